// Waiting for input while other work goes on: a user reading a page need
// not then wait for the next one.
#pragma once

/// Work done while a descriptor is waited for, on what context holds.
struct WaitWork {
    void* context = nullptr;
    int (*begin)(void* context) = nullptr;  ///< starts it: a descriptor readable whenever there is more to do, or -1
    void (*more)(void* context) = nullptr;  ///< does what there is, once that descriptor is readable
    void (*end)(void* context) = nullptr;   ///< the wait is over; only after a begin that gave a descriptor
};

/// Waits until fd can be read, has hung up or cannot be polled, doing work
/// meanwhile (none when its begin is null); false when a signal ended it.
bool host_wait_readable(int fd, const WaitWork& work);
