// Shared helpers of the tests: output capture, throw-away trees, and runs
// of the built program.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "thread_filter.h"
#include "platform/host.h"
#include "screen/output_stream.h"

extern char** environ;

namespace test {

/// Owns one descriptor of a test and closes it when it goes.
struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int value) : fd(value) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    void reset(int value = -1) {
        if (fd >= 0) ::close(fd);
        fd = value;
    }
};

/// How many times piece occurs in text, without overlap.
inline std::size_t count_of(const std::string& text, const std::string& piece) {
    std::size_t count = 0;
    for (std::size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + piece.size())) ++count;
    return count;
}

/// Milliseconds of the monotonic clock.
inline long now_ms() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000L + t.tv_nsec / 1000000L;
}

/// A wait status in words.
inline std::string describe(int status) {
    if (status == -1) return "no status (timed out)";
    if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return std::string("signal ") + strsignal(WTERMSIG(status));
    if (WIFSTOPPED(status)) return std::string("stopped by ") + strsignal(WSTOPSIG(status));
    return "status " + std::to_string(status);
}

/// The text with every escape sequence the program writes (ESC [ ... m) taken out.
inline std::string without_escapes(const std::string& text) {
    std::string plain;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
            const std::size_t end = text.find('m', i);
            if (end != std::string::npos) {
                i = end;
                continue;
            }
        }
        plain.push_back(text[i]);
    }
    return plain;
}

/// A search result as the host delivers one.
inline FILEFINDBUF4 search_result(const char* name, uint32_t attributes = FILE_ARCHIVED, uint64_t size = 0,
                                  uint32_t list_size = 4, uint16_t date = 0, uint16_t time = 0) {
    FILEFINDBUF4 result{};
    std::strncpy(result.achName, name, sizeof result.achName - 1);
    result.cchName = static_cast<uint8_t>(std::strlen(result.achName));
    result.attrFile = attributes;
    result.cbFile = size;
    result.cbList = list_size;
    result.fdateLastWrite = date;
    result.ftimeLastWrite = time;
    return result;
}

inline bool append_to_text(void* text, const char* data, std::size_t size, int*) {
    static_cast<std::string*>(text)->append(data, size);
    return true;
}

/// A sink for the output stream that appends to *text.
inline OutputSink text_sink(std::string* text) { return {append_to_text, text}; }

/// Sends what the output stream hands on to *text from now on; nullptr
/// sends it to standard output again.
inline void out_capture(std::string* text) {
    out_set_sink(text != nullptr ? text_sink(text) : standard_output_sink());
}

/// Captures everything the output stream writes while it lives.
struct CapturedOutput {
    std::string text;
    OutputSink replaced;
    CapturedOutput() {
        out_flush();
        replaced = out_set_sink(text_sink(&text));
    }
    ~CapturedOutput() {
        out_flush();
        out_set_sink(replaced);
    }
    CapturedOutput(const CapturedOutput&) = delete;
    CapturedOutput& operator=(const CapturedOutput&) = delete;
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
    // Under TMPDIR when it is set, so that the suite can be run on any
    // file system.
    TempTree() {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base != nullptr && base[0] != '\0' ? base : "/tmp") + "/vd-test-XXXXXX";
        char* made = mkdtemp(pattern.data());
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

enum class Stdout { file, dev_full, closed, early_closed_pipe };
enum class PipeSignal { default_action, ignored, blocked };

struct Launch {
    std::vector<std::string> arguments;   ///< after the program name
    std::string cwd;
    Stdout out = Stdout::file;
    rlim_t descriptor_limit = 0;          ///< RLIMIT_NOFILE; 0 leaves it
    rlim_t file_size_limit = 0;           ///< RLIMIT_FSIZE, SIGXFSZ ignored; 0 leaves it
    rlim_t stack_limit = 0;               ///< RLIMIT_STACK in bytes; 0 leaves it
    PipeSignal pipe_signal = PipeSignal::default_action;
    std::size_t pipe_bytes = 16;          ///< read before the pipe is closed
    unsigned time_limit = 60;
    std::string binary = VD_BINARY;       ///< the program run
    bool refuse_threads = false;          ///< the system refuses every thread the run asks for
    std::vector<std::string> environment; ///< set besides TZ=UTC
};

struct LaunchResult {
    RunResult run;
    double seconds_after_close = 0;       ///< early-closed pipe: from the close to the end
};

inline std::vector<std::string> environment_with_utc() {
    std::vector<std::string> entries;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        if (std::strncmp(*entry, "TZ=", 3) != 0) entries.push_back(*entry);
    }
    entries.push_back("TZ=UTC");
    return entries;
}

inline std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> result;
    for (std::string& text : texts) result.push_back(text.data());
    result.push_back(nullptr);
    return result;
}

// Not inherited: a run under a descriptor limit gets only the descriptors
// it is given.
inline int temporary_file(std::string* name) {
    char pattern[] = "/tmp/vd-run-XXXXXX";
    const int fd = ::mkostemp(pattern, O_CLOEXEC);
    *name = pattern;
    return fd;
}

// By pread, leaving the descriptor's offset alone: a run that shares the
// open file may still be writing at it.
inline std::string read_file_from_start(int fd) {
    std::string text;
    char buffer[65536];
    for (off_t at = 0;;) {
        const ssize_t n = ::pread(fd, buffer, sizeof buffer, at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
        at += n;
    }
    return text;
}

inline void record_status(int status, RunResult* run) {
    if (WIFEXITED(status)) run->status = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) run->signal_number = WTERMSIG(status);
}

// Runs vd as run_vd does (no terminal, TZ=UTC, time limit) with the limits,
// signal state and standard output of the launch. Everything the child does
// between fork and exec is async-signal-safe.
inline LaunchResult launch_vd(const Launch& launch) {
    LaunchResult result;
    std::vector<std::string> argument_texts{launch.binary};
    argument_texts.insert(argument_texts.end(), launch.arguments.begin(), launch.arguments.end());
    std::vector<std::string> environment_texts = environment_with_utc();
    environment_texts.insert(environment_texts.end(), launch.environment.begin(), launch.environment.end());
    std::vector<char*> argv = pointers(argument_texts);
    std::vector<char*> envp = pointers(environment_texts);

    std::string out_name;
    std::string err_name;
    int out_fd = -1;
    int pipe_fds[2] = {-1, -1};
    if (launch.out == Stdout::file) out_fd = temporary_file(&out_name);
    if (launch.out == Stdout::dev_full) out_fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    if (launch.out == Stdout::early_closed_pipe && ::pipe2(pipe_fds, O_CLOEXEC) != 0) return result;
    const int err_fd = temporary_file(&err_name);
    const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);

    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setsid();
        ::dup2(null_fd, 0);
        if (launch.out == Stdout::closed) ::close(1);
        else ::dup2(launch.out == Stdout::early_closed_pipe ? pipe_fds[1] : out_fd, 1);
        ::dup2(err_fd, 2);
        // Only the three standard descriptors: whatever started the tests
        // may have left others open, which a descriptor limit would count.
        ::close_range(3, ~0U, 0);
        if (launch.descriptor_limit != 0) {
            const rlimit limit{launch.descriptor_limit, launch.descriptor_limit};
            if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(125);
        }
        if (launch.file_size_limit != 0) {
            ::signal(SIGXFSZ, SIG_IGN);
            const rlimit limit{launch.file_size_limit, launch.file_size_limit};
            if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(125);
        }
        if (launch.stack_limit != 0) {
            const rlimit limit{launch.stack_limit, launch.stack_limit};
            if (::setrlimit(RLIMIT_STACK, &limit) != 0) ::_exit(125);
        }
        if (launch.pipe_signal == PipeSignal::ignored) ::signal(SIGPIPE, SIG_IGN);
        if (launch.pipe_signal == PipeSignal::blocked) {
            sigset_t set;
            sigemptyset(&set);
            sigaddset(&set, SIGPIPE);
            ::sigprocmask(SIG_BLOCK, &set, nullptr);
        }
        if (::chdir(launch.cwd.c_str()) != 0) ::_exit(126);
        ::alarm(launch.time_limit);
        if (launch.refuse_threads && !install_thread_refusal()) ::_exit(124);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }

    if (launch.out == Stdout::early_closed_pipe) {
        ::close(pipe_fds[1]);
        std::string got;
        char buffer[64];
        while (got.size() < launch.pipe_bytes) {
            const ssize_t n = ::read(pipe_fds[0], buffer, std::min(sizeof buffer, launch.pipe_bytes - got.size()));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got.append(buffer, static_cast<std::size_t>(n));
        }
        result.run.out = got;
        const auto closed_at = std::chrono::steady_clock::now();
        ::close(pipe_fds[0]);
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
        result.seconds_after_close = std::chrono::duration<double>(std::chrono::steady_clock::now() - closed_at).count();
        record_status(status, &result.run);
    } else {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
        record_status(status, &result.run);
        if (launch.out == Stdout::file) result.run.out = read_file_from_start(out_fd);
    }
    result.run.err = read_file_from_start(err_fd);
    if (out_fd >= 0) ::close(out_fd);
    ::close(err_fd);
    ::close(null_fd);
    if (!out_name.empty()) ::unlink(out_name.c_str());
    ::unlink(err_name.c_str());
    return result;
}

/// Runs vd with arguments in directory cwd, TZ=UTC, without a controlling
/// terminal (so a pause prompt reads Enter), with a time limit.
inline RunResult run_vd(const std::vector<std::string>& arguments, const std::string& cwd,
                        int time_limit_seconds = 60, const std::string& binary = VD_BINARY) {
    Launch launch;
    launch.arguments = arguments;
    launch.cwd = cwd;
    launch.time_limit = static_cast<unsigned>(time_limit_seconds);
    launch.binary = binary;
    return launch_vd(launch).run;
}

/// Makes death tests re-execute the test binary while it lives: a forked
/// copy of a process whose worker threads hold locks would find them held
/// with no thread left to give them back.
struct FreshProcessDeathTests {
    std::string saved = GTEST_FLAG_GET(death_test_style);
    FreshProcessDeathTests() { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
    ~FreshProcessDeathTests() { GTEST_FLAG_SET(death_test_style, saved); }
    FreshProcessDeathTests(const FreshProcessDeathTests&) = delete;
    FreshProcessDeathTests& operator=(const FreshProcessDeathTests&) = delete;
};

#if defined(__has_feature)
#define VD_TEST_HAS_FEATURE(feature) __has_feature(feature)
#else
#define VD_TEST_HAS_FEATURE(feature) 0
#endif
#if defined(__SANITIZE_THREAD__) || VD_TEST_HAS_FEATURE(thread_sanitizer)
#define VD_TEST_THREAD_SANITIZER 1
#else
#define VD_TEST_THREAD_SANITIZER 0
#endif
#if VD_TEST_THREAD_SANITIZER || defined(__SANITIZE_ADDRESS__) || VD_TEST_HAS_FEATURE(address_sanitizer) || \
    VD_TEST_HAS_FEATURE(undefined_behavior_sanitizer)
#define VD_TEST_SANITIZER 1
#else
#define VD_TEST_SANITIZER 0
#endif

/// Whether this build runs under a sanitizer, whose runtime needs more
/// stack and address space than the limits a resource test sets.
inline bool under_sanitizer() { return VD_TEST_SANITIZER != 0; }

/// Whether this build runs under ThreadSanitizer, whose runtime holds a
/// signal's handler back until a blocking read returns.
inline bool under_thread_sanitizer() { return VD_TEST_THREAD_SANITIZER != 0; }

/// Contents of a file of the source tree.
inline std::string source_file(const std::string& relative) {
    std::ifstream in(std::string(VD_SOURCE_DIR) + "/" + relative, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace test

// Called unqualified by the tests that hand the stream back to standard
// output in a child.
using test::out_capture;
