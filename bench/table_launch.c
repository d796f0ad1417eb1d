/* Starts a command the way a small program, make, xargs or a script's
 * subprocess does: from a process whose highest open descriptor is 2, so
 * that the command begins with the kernel's smallest descriptor table.
 *
 *     table_launch [-g SLOT] COMMAND [ARG ...]
 *
 * Every descriptor above 2 is closed, then the launcher forks (a fork's
 * table is sized for the highest descriptor open in its parent) and the
 * child runs COMMAND. With -g, descriptor SLOT stays open on /dev/null
 * through the fork and the exec, as after `exec 300</dev/null` in a shell:
 * the command's table starts grown to hold it. The launcher waits for the
 * command and exits as it did, so its rusage is the command's. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

static int close_from(unsigned first, unsigned last) {
    if (first > last) return 0;
    return (int)syscall(SYS_close_range, first, last, 0);
}

/* Closes every descriptor above 2 but slot (none when slot is -1). */
static void close_above_standard(int slot) {
    const int done = slot < 0 ? close_from(3, ~0U) == 0
                              : close_from(3, (unsigned)slot - 1) == 0 && close_from((unsigned)slot + 1, ~0U) == 0;
    if (done) return;
    long most = sysconf(_SC_OPEN_MAX);
    if (most < 0 || most > 1 << 20) most = 1 << 20;
    for (int fd = 3; fd < most; ++fd)
        if (fd != slot) close(fd);
}

int main(int argc, char** argv) {
    int slot = -1;
    int first = 1;
    if (argc > 2 && strcmp(argv[1], "-g") == 0) {
        slot = atoi(argv[2]);
        first = 3;
    }
    if (first >= argc || (slot >= 0 && slot < 3)) {
        fprintf(stderr, "usage: table_launch [-g SLOT] COMMAND [ARG ...]\n");
        return 2;
    }
    if (slot >= 0) {
        int null = open("/dev/null", O_RDONLY);
        if (null < 0 || dup2(null, slot) < 0) {
            perror("table_launch: /dev/null");
            return 2;
        }
        if (null != slot) close(null);
    }
    close_above_standard(slot);
    pid_t child = fork();
    if (child < 0) {
        perror("table_launch: fork");
        return 2;
    }
    if (child == 0) {
        execvp(argv[first], argv + first);
        fprintf(stderr, "table_launch: %s: %s\n", argv[first], strerror(errno));
        _exit(127);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0)
        if (errno != EINTR) return 2;
    if (WIFSIGNALED(status)) {
        signal(WTERMSIG(status), SIG_DFL);
        raise(WTERMSIG(status));
        return 128 + WTERMSIG(status);
    }
    return WEXITSTATUS(status);
}
