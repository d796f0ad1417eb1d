// The descriptor table grown by taking its highest slot for a moment.
#include "platform/system/descriptor_table.h"

#include <cerrno>
#include <climits>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

void host_size_descriptor_table(std::size_t count) {
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < count)
        count = static_cast<std::size_t>(limit.rlim_cur);
    if (count == 0) return;
    if (count > INT_MAX) count = INT_MAX;
    const int highest = static_cast<int>(count - 1);
    // Any open descriptor will do, the standard three nearly always are. The
    // copy takes the lowest free slot from highest on: nothing is replaced.
    for (int source = 0; source <= 2; ++source) {
        const int slot = fcntl(source, F_DUPFD_CLOEXEC, highest);
        if (slot >= 0) close(slot);
        if (slot >= 0 || errno != EBADF) return;
    }
    const int root = open("/", O_PATH | O_CLOEXEC);
    if (root < 0) return;
    const int slot = fcntl(root, F_DUPFD_CLOEXEC, highest);
    if (slot >= 0) close(slot);
    close(root);
}
