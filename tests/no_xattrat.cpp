// vd_no_xattrat [--refuse-unshare] program [argument...]
// Runs the program as on a kernel without the extended-attribute calls
// relative to a descriptor (older than Linux 6.13), and, with
// --refuse-unshare, in a sandbox that refuses unshare; whatever it starts
// inherits that.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <unistd.h>

#include "xattrat_filter.h"

int main(int argc, char** argv) {
    int first = 1;
    bool refuse_unshare = false;
    if (first < argc && std::strcmp(argv[first], "--refuse-unshare") == 0) {
        refuse_unshare = true;
        ++first;
    }
    if (first >= argc) {
        std::fprintf(stderr, "usage: %s [--refuse-unshare] program [argument...]\n", argv[0]);
        return 2;
    }
    if (!test::install_xattrat_filter(refuse_unshare)) {
        std::fprintf(stderr, "%s: cannot install the filter: %s\n", argv[0], std::strerror(errno));
        return 125;
    }
    execvp(argv[first], argv + first);
    std::fprintf(stderr, "%s: cannot run %s: %s\n", argv[0], argv[first], std::strerror(errno));
    return 127;
}
