// Shared helpers of the tests: output capture, throw-away trees, and runs
// of the built program.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "screen/output_stream.h"

namespace test {

/// Captures everything the output stream writes while it lives.
struct CapturedOutput {
    std::string text;
    CapturedOutput() {
        out_flush();
        out_capture(&text);
    }
    ~CapturedOutput() {
        out_flush();
        out_capture(nullptr);
    }
    const std::string& str() {
        out_flush();
        return text;
    }
};

/// Seconds since the epoch of a UTC calendar time.
inline time_t utc(int year, int month, int day, int hour = 0, int minute = 0, int second = 0) {
    struct tm t {};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    return timegm(&t);
}

/// A directory tree under /tmp, removed when the object goes.
struct TempTree {
    std::string root;
    TempTree() {
        char pattern[] = "/tmp/vd-test-XXXXXX";
        char* made = mkdtemp(pattern);
        root = made != nullptr ? made : "";
    }
    ~TempTree() {
        if (root.empty()) return;
        std::error_code ignored;
        // Restore permissions a test took away so that removal succeeds.
        for (auto it = std::filesystem::recursive_directory_iterator(
                 root, std::filesystem::directory_options::skip_permission_denied, ignored);
             it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
            if (it->is_directory(ignored) && !it->is_symlink(ignored)) ::chmod(it->path().c_str(), 0755);
        }
        std::filesystem::remove_all(root, ignored);
    }
    std::string path(const std::string& relative) const { return root + "/" + relative; }
    void dir(const std::string& relative, mode_t mode = 0755) const {
        ::mkdir(path(relative).c_str(), mode);
    }
    void file(const std::string& relative, const std::string& content = "", mode_t mode = 0644) const {
        std::ofstream(path(relative), std::ios::binary) << content;
        ::chmod(path(relative).c_str(), mode);
    }
    void sized(const std::string& relative, off_t size) const {
        int fd = ::open(path(relative).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) {
            if (::ftruncate(fd, size) != 0) {}
            ::close(fd);
        }
    }
    void mtime(const std::string& relative, time_t when) const {
        struct timespec times[2] = {{when, 0}, {when, 0}};
        ::utimensat(AT_FDCWD, path(relative).c_str(), times, AT_SYMLINK_NOFOLLOW);
    }
};

/// What one run of the program gave.
struct RunResult {
    std::string out;
    std::string err;
    int status = -1;       ///< exit status, or -1
    int signal_number = 0; ///< the signal that ended it, or 0
};

inline std::string read_all(int fd) {
    std::string text;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
}

/// Runs vd with arguments in directory cwd, TZ=UTC, without a controlling
/// terminal (so a pause prompt reads Enter), with a time limit.
inline RunResult run_vd(const std::vector<std::string>& arguments, const std::string& cwd,
                        int time_limit_seconds = 60, const std::string& binary = VD_BINARY) {
    RunResult result;
    char out_name[] = "/tmp/vd-out-XXXXXX";
    char err_name[] = "/tmp/vd-err-XXXXXX";
    int out_fd = mkstemp(out_name);
    int err_fd = mkstemp(err_name);
    pid_t pid = fork();
    if (pid == 0) {
        setsid();
        dup2(out_fd, 1);
        dup2(err_fd, 2);
        int null_fd = ::open("/dev/null", O_RDONLY);
        dup2(null_fd, 0);
        if (::chdir(cwd.c_str()) != 0) _exit(126);
        setenv("TZ", "UTC", 1);
        alarm(static_cast<unsigned>(time_limit_seconds));
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(binary.c_str()));
        for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        execv(binary.c_str(), argv.data());
        _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal_number = WTERMSIG(status);
    lseek(out_fd, 0, SEEK_SET);
    lseek(err_fd, 0, SEEK_SET);
    result.out = read_all(out_fd);
    result.err = read_all(err_fd);
    ::close(out_fd);
    ::close(err_fd);
    ::unlink(out_name);
    ::unlink(err_name);
    return result;
}

/// Contents of a file of the source tree.
inline std::string source_file(const std::string& relative) {
    std::ifstream in(std::string(VD_SOURCE_DIR) + "/" + relative, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace test
