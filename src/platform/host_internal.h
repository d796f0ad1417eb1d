// Declarations shared by the host layer's own files; nothing above the
// layer includes this.
#pragma once

#include <cstddef>
#include <csignal>
#include <cstdint>
#include <ctime>
#include <new>
#include <string>

#include <unistd.h>

/// Makes a T in static storage of its own (one place per type) and answers
/// it: for the layer's process-wide state, which must not need the heap
/// before main, where a failed allocation cannot be answered, and is never
/// destroyed, so that no thread meets it destroyed while the process exits.
/// Called again, it makes a fresh T in the same place, abandoning the old
/// one: how a child of fork starts over.
template <typename T>
T* make_lasting() {
    alignas(T) static unsigned char storage[sizeof(T)];
    return new (storage) T;
}

/// Splits the optional drive prefix off system_path into *rest; false for a
/// drive other than C:.
bool host_strip_drive(const std::string& system_path, std::string* rest);
/// Host path of a drive-less path in the system's syntax: absolute when it
/// starts with a separator, else below the current directory; separators
/// collapsed, no trailing one except the root's. False when getcwd fails.
bool host_resolve_path(const std::string& drive_less_path, std::string* host_path);
/// Owns one open descriptor and closes it when it goes.
struct UniqueFd {
    int fd = -1;  ///< the descriptor, or -1

    UniqueFd() = default;
    explicit UniqueFd(int descriptor) : fd(descriptor) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd&& other) noexcept : fd(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    /// The descriptor, still owned.
    int get() const { return fd; }
    /// Gives the descriptor up without closing it.
    int release() {
        const int released = fd;
        fd = -1;
        return released;
    }
    /// Closes the descriptor held, if any, and takes descriptor instead.
    void reset(int descriptor = -1) {
        if (fd >= 0) ::close(fd);
        fd = descriptor;
    }
};

/// Opens a host path of any length with open()'s flags (O_CLOEXEC added);
/// a descriptor, or -1 with errno set.
int host_open_path(const std::string& host_path, int flags);
/// The host's current directory, any length; false when getcwd fails.
bool host_current_directory(std::string* host_path);

/// Packs seconds since the epoch as local date and time words, clamped to
/// 1980-01-01 00:00:00 .. 2107-12-31 23:59:58. Thread-safe.
void host_pack_time(int64_t seconds, uint16_t* date, uint16_t* time);
/// Drops the cached UTC offsets when TZ changed since the last call, and
/// then answers true; called from the main thread before a directory's
/// times are packed.
bool host_time_sync_zone();

/// Fills *set with the signals whose handlers touch the terminal.
void host_handled_signals(sigset_t* set);
/// Gives the terminal its settings back if a key is being read; safe in a
/// signal handler.
void host_restore_terminal();
/// Puts single-key mode back if a key is being read and the run is in the
/// terminal's foreground; safe in a signal handler.
void host_resume_terminal();
/// After a stop, if a key is being read and the run was continued in the
/// foreground: single-key mode again, and the key prompt written again
/// when standard output is a terminal. Safe in a signal handler.
void host_continue_terminal();
/// Writes the normal colour to standard output when what it was sent may
/// have left it in another (host_note_colour_left); safe in a signal handler.
void host_reset_colour();
/// Drops what the directory search read ahead; called while the run waits
/// for a key, since the tree may change before it goes on.
void host_search_pause();
/// Stops and joins the workers of the walk in progress, before the process
/// exits around it.
void host_stop_walk_workers();

/// Makes failed allocations give back what was read ahead, then end the run.
void host_install_memory_handler();
