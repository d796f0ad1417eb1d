// The wait for a readable descriptor, and the work's descriptor beside it.
#include "platform/console/readable_wait.h"

#include <cerrno>

#include <poll.h>

bool host_wait_readable(int fd, const WaitWork& work) {
    const int progress = work.begin != nullptr ? work.begin(work.context) : -1;
    bool readable = true;
    for (;;) {
        pollfd ready[2] = {{fd, POLLIN, 0}, {progress, POLLIN, 0}};
        if (poll(ready, progress >= 0 ? 2 : 1, -1) < 0) {
            readable = errno != EINTR;
            break;
        }
        if (ready[0].revents != 0) break;
        if (ready[1].revents != 0) work.more(work.context);
    }
    if (progress >= 0) work.end(work.context);
    return readable;
}
