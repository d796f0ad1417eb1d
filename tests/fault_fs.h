// A mount of the fault-injecting passthrough (fault_fs.c) for the time a
// test holds it.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "test_support.h"

namespace test {

/// The source tree seen at a mount point through fault_fs, with the rules
/// (FAULT_FS_RULES) and the request budget (FAULT_FS_FAIL_AFTER, < 0: none)
/// in its environment. Unmounted, and its server reaped, when it goes.
class FaultFs {
public:
    FaultFs(const std::string& source, const std::string& mount_point, const std::string& rules = "",
            long fail_after = -1)
        : mount_point_(mount_point) {
#ifndef VD_FAULT_FS
        (void)source;
        (void)rules;
        (void)fail_after;
        reason_ = "the fault_fs server was not built (pkg-config found no libfuse3)";
#else
        if (::access("/dev/fuse", R_OK | W_OK) != 0) {
            reason_ = std::string("/dev/fuse is not usable: ") + std::strerror(errno);
            return;
        }
        start(source, rules, fail_after);
#endif
    }
    ~FaultFs() {
        if (pid_ <= 0) return;
        if (mounted_) {
            if (::geteuid() == 0) ::umount2(mount_point_.c_str(), MNT_DETACH);
            else run_fusermount();
        }
        // Unmounted, the server's session ends; one that hangs is ended.
        if (!reaped(5000)) {
            ::kill(pid_, SIGTERM);
            if (!reaped(2000)) {
                ::kill(pid_, SIGKILL);
                reaped(-1);
            }
        }
        ::unlink(log_.c_str());
    }
    FaultFs(const FaultFs&) = delete;
    FaultFs& operator=(const FaultFs&) = delete;

    /// Why the mount cannot be used; empty when it can.
    const std::string& skip_reason() const { return reason_; }

private:
    static bool is_fuse(const std::string& path) {
        struct statfs about;
        return ::statfs(path.c_str(), &about) == 0 && static_cast<unsigned long>(about.f_type) == 0x65735546UL;
    }

    // Waits up to milliseconds (< 0: for ever) for the server to end.
    bool reaped(long milliseconds) {
        const long until = now_ms() + milliseconds;
        for (;;) {
            int status = 0;
            const pid_t got = ::waitpid(pid_, &status, milliseconds < 0 ? 0 : WNOHANG);
            if (got == pid_ || (got < 0 && errno == ECHILD)) {
                pid_ = 0;
                return true;
            }
            if (milliseconds >= 0 && now_ms() >= until) return false;
            ::usleep(10000);
        }
    }

    void run_fusermount() {
        const pid_t child = ::fork();
        if (child == 0) {
            ::execlp("fusermount3", "fusermount3", "-u", "-z", mount_point_.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        int status = 0;
        if (child > 0) ::waitpid(child, &status, 0);
    }

#ifdef VD_FAULT_FS
    void start(const std::string& source, const std::string& rules, long fail_after) {
        std::vector<std::string> argument_texts{VD_FAULT_FS, source, mount_point_, "-f"};
        std::vector<std::string> environment_texts;
        for (const std::string& entry : environment_with_utc()) {
            if (entry.rfind("FAULT_FS_", 0) != 0) environment_texts.push_back(entry);
        }
        if (!rules.empty()) environment_texts.push_back("FAULT_FS_RULES=" + rules);
        if (fail_after >= 0) environment_texts.push_back("FAULT_FS_FAIL_AFTER=" + std::to_string(fail_after));
        std::vector<char*> argv = pointers(argument_texts);
        std::vector<char*> envp = pointers(environment_texts);
        const int log_fd = temporary_file(&log_);
        const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);

        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(null_fd, 0);
            ::dup2(log_fd, 1);
            ::dup2(log_fd, 2);
            ::close_range(3, ~0U, 0);
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        ::close(null_fd);
        if (pid_ < 0) {
            reason_ = std::string("cannot start fault_fs: ") + std::strerror(errno);
            ::close(log_fd);
            return;
        }
        const long until = now_ms() + 5000;
        while (!is_fuse(mount_point_)) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = 0;
                reason_ = "fault_fs ended (" + describe(status) + ") before mounting: " + read_file_from_start(log_fd);
                break;
            }
            if (now_ms() >= until) {
                reason_ = "fault_fs did not mount within 5 s: " + read_file_from_start(log_fd);
                break;
            }
            ::usleep(10000);
        }
        mounted_ = reason_.empty();
        ::close(log_fd);
    }
#endif

    std::string mount_point_;
    std::string reason_;
    std::string log_;
    pid_t pid_ = 0;
    bool mounted_ = false;
};

}  // namespace test
