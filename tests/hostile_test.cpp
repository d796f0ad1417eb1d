// Whole runs of the built program on trees nobody controls and on outputs
// that fail: every run ends in time, with the listing and status expected.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <initializer_list>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"


namespace {

using test::Launch;
using test::LaunchResult;
using test::PipeSignal;
using test::RunResult;
using test::Stdout;
using test::count_of;
using test::environment_with_utc;
using test::launch_vd;
using test::pointers;
using test::read_file_from_start;
using test::temporary_file;
using test::utc;

const time_t k_stamp = utc(2001, 2, 3, 4, 5, 6);
const char* const k_stamp_text = " 3 Feb 101   4:05.03";
const char* const k_first_date = " 1 Jan 80   0:00.00";
const char* const k_last_date = "31 Dec 207  23:59.29";
const std::string k_prompt = "More ( Y, n )\r";

// ---- expected output -------------------------------------------------------

std::string padded_left(const std::string& text, std::size_t width) {
    return text.size() >= width ? text : text + std::string(width - text.size(), ' ');
}

std::string padded_right(const std::string& text, std::size_t width) {
    return text.size() >= width ? text : std::string(width - text.size(), ' ') + text;
}

// One entry line as a redirected run writes it: names of more than 25 bytes
// take a line of their own.
std::string entry_line(const std::string& name, uint64_t size, const std::string& date_text,
                       const std::string& attributes) {
    std::string line = name.size() <= 25 ? padded_left(name, 25) : padded_left(name, 79) + "\n" + std::string(25, ' ');
    line += "   " + padded_right(std::to_string(size), 9) + "   " + padded_right("0", 6) + "   ";
    return line + date_text + "  " + attributes + "\n";
}

std::string file_line(const std::string& name, uint64_t size = 0) {
    return entry_line(name, size, k_stamp_text, "...a");
}

// A directory header: the path in chunks of 75 bytes, one line each.
std::string header(const std::string& path) {
    std::string text;
    const std::size_t last = path.size() / 75;
    for (std::size_t line = 0; line <= last; ++line) {
        const std::size_t count = line == last ? path.size() % 75 : 75;
        text += "\x1b[32m";
        text += line == 0 ? "[ " : "  ";
        text += path.substr(line * 75, count);
        text += line == last ? " ]" : "  ";
        text += "\x1b[0m\n";
    }
    return text;
}

std::string summary_line(uint64_t files, const std::string& total_size) {
    return "\xB3 " + padded_right(std::to_string(files), 6) + " files(s)           " + padded_right(total_size, 9) +
           "   " + padded_right("0", 6) + std::string(30, ' ') + "\xB3";
}

const std::string k_summary_start = "\x1b[0m\xD5";

// What a run printed between the banner (five lines) and the summary box;
// "<no summary>" when the box is missing.
std::string body_of(const std::string& out) {
    std::size_t start = 0;
    for (int line = 0; line < 5 && start != std::string::npos; ++line) {
        start = out.find('\n', start);
        if (start != std::string::npos) ++start;
    }
    const std::size_t end = out.rfind(k_summary_start);
    if (start == std::string::npos || end == std::string::npos || end < start) return "<no summary>";
    return out.substr(start, end - start);
}

// The middle line of the summary box.
std::string summary_of(const std::string& out) {
    const std::size_t start = out.rfind(k_summary_start);
    if (start == std::string::npos) return "<no summary>";
    const std::size_t line = out.find('\n', start);
    if (line == std::string::npos) return "<no summary>";
    return out.substr(line + 1, out.find('\n', line + 1) - line - 1);
}

// A listing reduced to what these tests look at: each directory header as
// "[path]" and each entry as its name, a line each, from the lines between
// the banner and the summary. The golden tests check the layout itself.
std::string outline_of(const std::string& out) {
    const std::string body = test::without_escapes(body_of(out));
    std::string outline;
    std::string path;
    std::size_t start = 0;
    while (start < body.size()) {
        std::size_t end = body.find('\n', start);
        if (end == std::string::npos) end = body.size();
        const std::string line = body.substr(start, end - start);
        start = end + 1;
        const bool header_line = line.rfind("[ ", 0) == 0 || (!path.empty() && line.rfind("  ", 0) == 0);
        if (header_line) {
            const bool last = line.size() >= 2 && line.compare(line.size() - 2, 2, " ]") == 0;
            path += line.substr(2, line.size() - 4);
            if (last) {
                outline += "[" + path + "]\n";
                path.clear();
            }
            continue;
        }
        // A name of more than 25 columns has a line of its own.
        const bool long_form = line.size() == 79 && body.compare(start, 25, std::string(25, ' ')) == 0;
        std::string name = long_form ? line : line.substr(0, 25);
        if (long_form) start = body.find('\n', start) + 1;
        name.erase(name.find_last_not_of(' ') + 1);
        outline += name + "\n";
    }
    return outline;
}

std::string outline_header(const std::string& path) { return "[" + path + "]\n"; }

std::string outline_name(const std::string& name) { return name + "\n"; }

// ---- fixtures --------------------------------------------------------------

void stamp(const std::string& path, time_t when = k_stamp) {
    struct timespec times[2] = {{when, 0}, {when, 0}};
    ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

bool is_root() { return ::geteuid() == 0; }

// A TempTree on tmpfs, which holds files of 2^63 - 1 bytes and any time stamp.
struct MemoryTree {
    test::TempTree tree;
    MemoryTree() {
        ::rmdir(tree.root.c_str());
        char pattern[] = "/dev/shm/vd-test-XXXXXX";
        const char* made = ::mkdtemp(pattern);
        tree.root = made != nullptr ? made : "";
    }
};

// Removes what a TempTree cannot: a tree whose paths are too long for the
// host, walked by descriptors.
void remove_below(int parent, const char* name) {
    const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
        DIR* directory = ::fdopendir(fd);
        std::vector<std::string> names;
        while (const dirent* item = ::readdir(directory)) {
            if (std::strcmp(item->d_name, ".") != 0 && std::strcmp(item->d_name, "..") != 0) names.push_back(item->d_name);
        }
        for (const std::string& child : names) remove_below(fd, child.c_str());
        ::closedir(directory);
    }
    if (::unlinkat(parent, name, AT_REMOVEDIR) != 0) ::unlinkat(parent, name, 0);
}

// ---- runs ------------------------------------------------------------------

// Runs vd with a pseudo-terminal as its controlling terminal. With
// stdout_to_terminal false, standard output goes to a file and the terminal
// serves only the pause prompt: at each prompt, on_prompt(number) runs and
// then a 'y' is typed. Returns the file's text, or what the terminal showed.
RunResult run_on_terminal(const std::vector<std::string>& arguments, const std::string& cwd, bool stdout_to_terminal,
                          const std::function<void(int)>& on_prompt = {}, unsigned time_limit = 60) {
    RunResult result;
    std::vector<std::string> argument_texts{VD_BINARY};
    argument_texts.insert(argument_texts.end(), arguments.begin(), arguments.end());
    std::vector<std::string> environment_texts = environment_with_utc();
    std::vector<char*> argv = pointers(argument_texts);
    std::vector<char*> envp = pointers(environment_texts);
    std::string out_name;
    std::string err_name;
    const int out_fd = temporary_file(&out_name);
    const int err_fd = temporary_file(&err_name);

    // No output processing: the terminal shows exactly the bytes written.
    termios settings{};
    ::cfmakeraw(&settings);
    winsize size{25, 80, 0, 0};
    int master = -1;
    const pid_t pid = ::forkpty(&master, nullptr, &settings, &size);
    if (pid == 0) {
        if (!stdout_to_terminal) ::dup2(out_fd, 1);
        ::dup2(err_fd, 2);
        if (::chdir(cwd.c_str()) != 0) ::_exit(126);
        ::alarm(time_limit);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    if (pid < 0) return result;

    std::string shown;
    int prompts_answered = 0;
    int status = 0;
    for (;;) {
        pollfd ready{master, POLLIN, 0};
        if (::poll(&ready, 1, 10) > 0) {
            char buffer[4096];
            const ssize_t n = ::read(master, buffer, sizeof buffer);
            if (n > 0) shown.append(buffer, static_cast<std::size_t>(n));
        }
        if (::waitpid(pid, &status, WNOHANG) == pid) break;
        if (stdout_to_terminal) continue;
        const int prompts = static_cast<int>(count_of(read_file_from_start(out_fd), k_prompt));
        if (prompts > prompts_answered) {
            prompts_answered = prompts;
            if (on_prompt) on_prompt(prompts);
            const char key = 'y';
            if (::write(master, &key, 1) != 1) break;
        }
    }
    for (;;) {  // what the terminal still holds
        char buffer[4096];
        const ssize_t n = ::read(master, buffer, sizeof buffer);
        if (n <= 0) break;
        shown.append(buffer, static_cast<std::size_t>(n));
    }
    record_status(status, &result);
    result.out = stdout_to_terminal ? shown : read_file_from_start(out_fd);
    result.err = read_file_from_start(err_fd);
    ::close(master);
    ::close(out_fd);
    ::close(err_fd);
    ::unlink(out_name.c_str());
    ::unlink(err_name.c_str());
    return result;
}

std::string without_prompts(std::string text) {
    for (std::size_t at = text.find(k_prompt); at != std::string::npos; at = text.find(k_prompt, at))
        text.erase(at, k_prompt.size());
    return text;
}

void expect_clean_end(const RunResult& result) {
    EXPECT_EQ(result.signal_number, 0);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
}

// A run that listed what it could and named, on standard error, what it
// could not.
void expect_incomplete_end(const RunResult& result, const std::string& messages) {
    EXPECT_EQ(result.signal_number, 0);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, messages);
}

// A run that ended before it listed anything, with the one message.
void expect_refused_start(const RunResult& result, const std::string& message) {
    EXPECT_EQ(result.signal_number, 0);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, message);
    EXPECT_EQ(result.out, "");
}

// ---- hostile trees -----------------------------------------------------------

TEST(HostileTree, UnreadableAndUnsearchableDirectoriesAsAnUnprivilegedUser) {
    if (!is_root() || ::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "needs root and setpriv";
    test::TempTree t;
    ::chmod(t.root.c_str(), 0755);
    t.dir("t");
    t.file("t/top");
    t.file("t/unreadable-file", "x", 0000);
    for (const char* name : {"a", "closed", "names-only", "search-only", "z"}) t.dir(std::string("t/") + name);
    t.file("t/a/a1");
    t.file("t/closed/secret");
    t.file("t/names-only/inner");
    t.file("t/search-only/inner");
    t.dir("t/search-only/deeper");
    t.file("t/z/z1");
    for (const char* path : {"t/top", "t/unreadable-file", "t/a/a1", "t/z/z1"}) stamp(t.path(path));
    ::chmod(t.path("t/closed").c_str(), 0000);
    ::chmod(t.path("t/names-only").c_str(), 0444);
    ::chmod(t.path("t/search-only").c_str(), 0311);

    RunResult result = test::run_vd({"--reuid=65534", "--regid=65534", "--clear-groups", VD_BINARY, "-p", "-r", "t"},
                                    t.root, 30, "/usr/bin/setpriv");
    // Each closed directory shows its header and nothing of its items, and
    // is named once on standard error, however it is closed; the walk goes
    // on with the next one.
    expect_incomplete_end(result, "vd: cannot read 't\\closed': Permission denied\n"
                                  "vd: cannot read 't\\names-only': Permission denied\n"
                                  "vd: cannot read 't\\search-only': Permission denied\n");
    EXPECT_EQ(outline_of(result.out), outline_header("t") + outline_name("top") + outline_name("unreadable-file") +
                                       outline_header("t\\a") + outline_name("a1") + outline_header("t\\closed") + outline_header("t\\names-only") +
                                       outline_header("t\\search-only") + outline_header("t\\z") + outline_name("z1"));
    EXPECT_EQ(summary_of(result.out), summary_line(4, "1"));
}

// The system's spelling of a host path: C:, then the path with backslashes.
std::string system_spelling(const std::string& host_path) {
    std::string text = "C:" + host_path;
    for (char& c : text) {
        if (c == '/') c = '\\';
    }
    return text;
}

// Started in a directory the user may enter but not read, a directory
// argument is found from there, and a directory the user may not even
// search ends the run before anything is tried.
TEST(StartDirectory, ExecuteOnlyCurrentDirectoryAsAnUnprivilegedUser) {
    if (!is_root() || ::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "needs root and setpriv";
    test::TempTree t;
    ::chmod(t.root.c_str(), 0755);
    t.dir("x");
    t.dir("x/sub");
    t.file("x/sub/inner");
    stamp(t.path("x/sub/inner"));
    t.dir("x/sub/sub");
    t.file("x/sub/sub/wrong");
    stamp(t.path("x/sub/sub/wrong"));
    ::chmod(t.path("x").c_str(), 0311);
    const std::vector<std::string> as_nobody = {"--reuid=65534", "--regid=65534", "--clear-groups", VD_BINARY};

    auto with = [&](std::vector<std::string> arguments) {
        std::vector<std::string> all = as_nobody;
        all.insert(all.end(), arguments.begin(), arguments.end());
        return all;
    };
    RunResult recursive = test::run_vd(with({"-p", "-r", "sub"}), t.path("x"), 30, "/usr/bin/setpriv");
    expect_clean_end(recursive);
    EXPECT_EQ(outline_of(recursive.out), outline_header("sub") + outline_name("inner") + outline_header("sub\\sub") + outline_name("wrong"));

    ::chmod(t.path("x").c_str(), 0000);
    RunResult closed = test::run_vd(with({"-p", "sub"}), t.path("x"), 30, "/usr/bin/setpriv");
    expect_refused_start(closed, "vd: cannot open 'sub': Permission denied\n");
}

// An argument naming another user's private directory is the starting
// directory, shown as any unreadable one; one whose kind cannot be told, or
// that no descriptor is left to open, ends the run with status 1 instead of
// listing a directory nobody asked for.
TEST(StartDirectory, UnenterableDirectoryArgumentAsAnUnprivilegedUser) {
    if (!is_root() || ::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "needs root and setpriv";
    test::TempTree t;
    ::chmod(t.root.c_str(), 0755);
    t.dir("private");
    t.dir("private/sub");
    t.file("private/secret");
    t.file("mine");
    ::chmod(t.path("private").c_str(), 0700);
    // Run straight from setpriv: a shell between would run as the user
    // already, and could not reach a binary built in a private folder.
    auto as_nobody = [&](std::vector<std::string> arguments, rlim_t descriptors = 0) {
        test::Launch launch;
        launch.arguments = {"--reuid=65534", "--regid=65534", "--clear-groups", VD_BINARY};
        launch.arguments.insert(launch.arguments.end(), arguments.begin(), arguments.end());
        launch.cwd = t.root;
        launch.binary = "/usr/bin/setpriv";
        launch.descriptor_limit = descriptors;
        launch.time_limit = 30;
        return test::launch_vd(launch).run;
    };
    // One descriptor beyond the standard three: telling the argument's kind
    // takes none, so it is the same run.
    std::vector<rlim_t> limits = {0};
    // A sanitizer's runtime needs descriptors of its own.
    if (!test::under_sanitizer()) limits.push_back(4);
    for (rlim_t descriptors : limits) {
        for (const char* option : {"-p", "-pr"}) {
            RunResult shown = as_nobody({option, "private"}, descriptors);
            expect_incomplete_end(shown, "vd: cannot read 'private': Permission denied\n");
            EXPECT_EQ(outline_of(shown.out), outline_header("private")) << option << descriptors;
            EXPECT_EQ(summary_of(shown.out), summary_line(0, "0")) << option << descriptors;
        }
        RunResult untold = as_nobody({"-pr", "private/sub"}, descriptors);
        expect_refused_start(untold, "vd: cannot open 'private/sub': Permission denied\n");
    }
}

// An empty argument names no directory, not the root: the current one is
// listed with its subdirectories only, as for a specification matching
// nothing.
TEST(StartDirectory, EmptyArgumentListsOnlyTheCurrentDirectorysSubdirectories) {
    test::TempTree t;
    t.dir("sub");
    t.file("sub/inner");
    t.file("top");
    const std::string start = system_spelling(t.root);
    RunResult flat = test::run_vd({"-p", ""}, t.root, 30);
    expect_clean_end(flat);
    EXPECT_EQ(outline_of(flat.out), outline_header(start) + outline_name("sub"));
    RunResult recursive = test::run_vd({"-pr", ""}, t.root, 30);
    expect_clean_end(recursive);
    EXPECT_EQ(outline_of(recursive.out), outline_header(start) + outline_header(start + "\\sub"));
}

// A directory named a\b beside a real a/b: the run lists the one it was
// started in, and a relative argument is found below it.
TEST(StartDirectory, NameHoldingABackslashIsTheDirectoryStartedIn) {
    test::TempTree t;
    t.dir("a");
    t.dir("a/b");
    t.dir("a/b/sub");
    t.file("a/b/slash-file");
    t.file("a/b/sub/slash-inner");
    t.dir("a\\b");
    t.dir("a\\b/sub");
    t.file("a\\b/backslash-file");
    t.file("a\\b/sub/backslash-inner");
    for (const char* path : {"a/b/slash-file", "a/b/sub/slash-inner", "a\\b/backslash-file", "a\\b/sub/backslash-inner"})
        stamp(t.path(path));
    const std::string start = system_spelling(t.root) + "\\a\\b";

    RunResult plain = test::run_vd({"-p", "-r"}, t.path("a\\b"), 30);
    expect_clean_end(plain);
    EXPECT_EQ(outline_of(plain.out), outline_header(start) + outline_name("backslash-file") + outline_header(start + "\\sub") +
                                      outline_name("backslash-inner"));
    RunResult relative = test::run_vd({"-p", "sub"}, t.path("a\\b"), 30);
    expect_clean_end(relative);
    EXPECT_EQ(outline_of(relative.out), outline_header("sub") + outline_name("backslash-inner"));

    // Without the look-alike the same run lists the same directory.
    std::filesystem::remove_all(t.path("a/b"));
    RunResult alone = test::run_vd({"-p", "-r"}, t.path("a\\b"), 30);
    expect_clean_end(alone);
    EXPECT_EQ(alone.out, plain.out);
}

// A current directory removed before the run cannot be named: nothing else
// is listed in its place.
TEST(StartDirectory, RemovedCurrentDirectoryEndsTheRun) {
    test::TempTree t;
    t.dir("gone");
    RunResult result = test::run_vd({"-c", "cd gone && rmdir ../gone && exec \"$0\" -p", VD_BINARY}, t.root, 30, "/bin/sh");
    EXPECT_EQ(result.signal_number, 0);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "vd: cannot find the current directory\n");
    EXPECT_EQ(result.out, "DosQueryCurrentDir Failed\n");
}

TEST(HostileTree, SymbolicLinksAreListedAndNeverEntered) {
    test::TempTree t;
    t.dir("t");
    t.dir("t/sub");
    t.file("t/sub/s1");
    struct Link {
        const char* path;
        const char* target;
    } links[] = {
        {"t/loop-a", "loop-b"}, {"t/loop-b", "loop-a"}, {"t/self", "."},      {"t/up", ".."},
        {"t/root", "/"},        {"t/dangling", "nowhere/at/all"},             {"t/sub/back", "../.."},
    };
    for (const Link& link : links) {
        ASSERT_EQ(::symlink(link.target, t.path(link.path).c_str()), 0) << link.path;
        stamp(t.path(link.path));
    }
    stamp(t.path("t/sub/s1"));

    RunResult result = test::run_vd({"-p", "-r", "t"}, t.root, 30);
    expect_clean_end(result);
    EXPECT_EQ(outline_of(result.out), outline_header("t") + outline_name("dangling") + outline_name("loop-a") + outline_name("loop-b") +
                                       outline_name("root") + outline_name("self") + outline_name("up") + outline_header("t\\sub") +
                                       outline_name("back") + outline_name("s1"));
    // A link's size is the length of its target.
    EXPECT_EQ(summary_of(result.out), summary_line(8, "35"));
}

// Why the tree's root cannot be bind-mounted on target in a private mount
// namespace here; empty when it can.
std::string why_no_private_bind_mount(const test::TempTree& t, const std::string& target) {
    const RunResult probe = test::run_vd({"-m", "--propagation", "private", "mount", "--bind", t.root, t.path(target)},
                                         t.root, 30, "/usr/bin/unshare");
    return probe.status == 0 ? std::string() : "no private mount namespace here: " + probe.err;
}

TEST(HostileTree, BindMountOfAnAncestorIsListedButNotEntered) {
    if (!is_root() || ::access("/usr/bin/unshare", X_OK) != 0) GTEST_SKIP() << "needs root and unshare";
    test::TempTree t;
    t.dir("start");
    t.dir("start/sub");
    t.dir("start/sub/self");
    t.dir("start/sub/up");
    t.file("start/s1");
    t.file("start/sub/s2");
    stamp(t.path("start/s1"));
    stamp(t.path("start/sub/s2"));
    if (const std::string why = why_no_private_bind_mount(t, "start/sub/up"); !why.empty()) GTEST_SKIP() << why;

    // "self" is the starting directory, "up" the directory above it.
    const std::string script = "mount --bind \"$1\" \"$2\" && mount --bind \"$3\" \"$4\" && exec \"$5\" -p -r start";
    RunResult result = test::run_vd({"-m", "--propagation", "private", "sh", "-c", script, "sh", t.path("start"),
                                     t.path("start/sub/self"), t.root, t.path("start/sub/up"), VD_BINARY},
                                    t.root, 30, "/usr/bin/unshare");
    expect_clean_end(result);
    EXPECT_EQ(outline_of(result.out), outline_header("start") + outline_name("s1") + outline_header("start\\sub") + outline_name("s2") +
                                       outline_header("start\\sub\\self") + outline_header("start\\sub\\up"));
    EXPECT_EQ(summary_of(result.out), summary_line(2, "0"));
}

// The directory a run starts in is listed and walked even when it is a bind
// mount of one of its own ancestors, given as the argument or entered as
// the current directory; below it such a mount is listed, not entered.
TEST(HostileTree, BindMountOfTheStartIsListedAndWalked) {
    if (!is_root() || ::access("/usr/bin/unshare", X_OK) != 0) GTEST_SKIP() << "needs root and unshare";
    test::TempTree t;
    t.dir("rootview");
    t.dir("d");
    t.dir("d/inner");
    t.dir("d/sub");
    t.file("d/f");
    t.file("d/sub/g");
    stamp(t.path("d/f"));
    stamp(t.path("d/sub/g"));
    if (const std::string why = why_no_private_bind_mount(t, "rootview"); !why.empty()) GTEST_SKIP() << why;
    // $1 is vd; the mounts: / on rootview, d on d/inner.
    auto in_namespace = [&](const std::string& command, const std::string& cwd) {
        const std::string script = "mount --bind / \"$2\" && mount --bind \"$3\" \"$4\" && cd \"$5\" && " + command;
        return test::run_vd({"-m", "--propagation", "private", "sh", "-c", script, "sh", VD_BINARY, t.path("rootview"),
                             t.path("d"), t.path("d/inner"), cwd},
                            t.root, 60, "/usr/bin/unshare");
    };

    // The root seen through rootview: every name of /.
    RunResult root = in_namespace("exec \"$1\" -p rootview", t.root);
    expect_clean_end(root);
    const std::string root_outline = outline_of(root.out);
    DIR* directory = ::opendir("/");
    ASSERT_NE(directory, nullptr);
    int names = 0;
    while (const dirent* item = ::readdir(directory)) {
        const std::string name = item->d_name;
        if (name == "." || name == ".." || name.size() > 25) continue;
        EXPECT_NE(root_outline.find("\n" + name + "\n"), std::string::npos) << name;
        ++names;
    }
    ::closedir(directory);
    EXPECT_GT(names, 3);

    // d/inner is d: walked once, its own inner listed but not entered.
    const std::string d_outline = outline_header("d/inner") + outline_name("f") + outline_header("d/inner\\inner") +
                                  outline_header("d/inner\\sub") + outline_name("g");
    RunResult argument = in_namespace("exec \"$1\" -p -r d/inner", t.root);
    expect_clean_end(argument);
    EXPECT_EQ(outline_of(argument.out), d_outline);
    EXPECT_EQ(summary_of(argument.out), summary_line(2, "0"));

    // Started inside it: the same tree under the current directory's name.
    RunResult inside = in_namespace("exec \"$1\" -p -r", t.path("d/inner"));
    expect_clean_end(inside);
    const std::string start = system_spelling(t.path("d/inner"));
    EXPECT_EQ(outline_of(inside.out), outline_header(start) + outline_name("f") + outline_header(start + "\\inner") +
                                          outline_header(start + "\\sub") + outline_name("g"));
}

TEST(HostileTree, NamesOfEveryKindKeepTheirBytesInRedirectedOutput) {
    test::TempTree t;
    t.dir("t");
    const std::string long_file(255, 'n');
    const std::string long_directory(255, 'd');
    std::vector<std::string> files = {
        "new\nline", "carriage\rreturn", "esc\x1b[2J\x1b[31mred", "osc\x1b]0;owned\x07", "bad\xff\xfeutf8", "half\xc3",
        "-r",        "--help",            "star*",                "what?",               "a*b?c",           "back\\slash",
        long_file,
    };
    // Directories with such names are entered like any other, the one
    // holding a backslash too: it is entered by its name, never read back
    // as a path.
    std::vector<std::string> directories = {"-p", "*", "?", "\x1b[2J", "sub\nline", long_directory, "..\\.."};
    for (const std::string& name : files) {
        t.file("t/" + name);
        stamp(t.path("t/" + name));
    }
    for (const std::string& name : directories) {
        t.dir("t/" + name);
        t.file("t/" + name + "/inside");
        stamp(t.path("t/" + name + "/inside"));
    }

    RunResult result = test::run_vd({"-p", "-r", "t"}, t.root, 30);
    expect_clean_end(result);

    std::vector<std::string> listed = files;
    std::sort(listed.begin(), listed.end());
    std::string expected = header("t");
    for (const std::string& name : listed) expected += file_line(name);
    std::sort(directories.begin(), directories.end());
    for (const std::string& name : directories) expected += header("t\\" + name) + file_line("inside");
    EXPECT_EQ(body_of(result.out), expected);
    // A directory adds nothing to the files or their size.
    EXPECT_EQ(summary_of(result.out), summary_line(files.size() + directories.size(), "0"));

    // Without -r its line is a directory's.
    RunResult flat = test::run_vd({"-p", "t"}, t.root, 30);
    expect_clean_end(flat);
    EXPECT_NE(flat.out.find("\x1b[36m..\\..  "), std::string::npos);
    EXPECT_EQ(summary_of(flat.out), summary_line(files.size(), "0"));
}

TEST(HostileTree, DeeperThanTheHandlesReachEndsWithTheLevelLimitMessage) {
    test::TempTree t;
    std::string path = "t";
    std::string expected;
    for (int level = 0; level < 60; ++level) {
        t.dir(path);
        t.file(path + "/f");
        stamp(t.path(path + "/f"));
        std::string shown_path = path;
        std::replace(shown_path.begin(), shown_path.end(), '/', '\\');
        // The start and 48 levels below it have lists; the 49th has none.
        if (level < 49) expected += header(shown_path) + file_line("f");
        if (level == 49) expected += header(shown_path) + "CRITICAL LIST ERROR [l_gethandleon handle [-1]\n";
        path += "/d";
    }
    t.dir("t/z");
    t.file("t/z/zf");
    stamp(t.path("t/z/zf"));
    expected += header("t\\z") + file_line("zf");

    RunResult result = test::run_vd({"-p", "-r", "t"}, t.root, 30);
    // The directories left out are named, and the run does not end as if
    // the tree were whole.
    std::string too_deep = "t";
    for (int level = 0; level < 49; ++level) too_deep += "\\d";
    expect_incomplete_end(result, "vd: cannot list '" + too_deep + "': more than 48 levels below the start\n");
    EXPECT_EQ(body_of(result.out), expected);
    EXPECT_EQ(summary_of(result.out), summary_line(50, "0"));
}

// The walk's stack does not depend on `ulimit -s`: from 24 KB up, a tree
// deeper than the level limit lists exactly as with the default stack.
// Below that the dynamic loader itself may run out of stack before vd
// starts (seen at 16 KB: once in 200 runs, inside ld.so mapping libc).
TEST(HostileTree, SmallStackListsEveryLevel) {
    if (test::under_sanitizer()) GTEST_SKIP() << "a sanitizer's runtime needs more stack than these limits";
    test::TempTree t;
    std::string path = "t";
    for (int level = 0; level < 55; ++level) {
        t.dir(path);
        t.file(path + "/f");
        stamp(t.path(path + "/f"));
        path += "/d";
    }
    const RunResult unlimited = test::run_vd({"-p", "-r", "t"}, t.root, 30);
    EXPECT_EQ(unlimited.status, 1);
    ASSERT_NE(unlimited.out.find("CRITICAL LIST ERROR [l_gethandleon handle [-1]\n"), std::string::npos);
    for (rlim_t kib : {24, 32, 40, 64}) {
        test::Launch launch;
        launch.arguments = {"-p", "-r", "t"};
        launch.cwd = t.root;
        launch.stack_limit = kib * 1024;
        launch.time_limit = 30;
        const RunResult limited = test::launch_vd(launch).run;
        expect_incomplete_end(limited, unlimited.err);
        EXPECT_EQ(limited.out, unlimited.out) << "ulimit -s " << kib;
    }
}

// Builds below t/<top> a chain of levels directories named component, each
// holding the files f and g<level> with pinned times; returns the path of
// the deepest directory in the system's syntax, relative to t.
std::string build_chain(const test::TempTree& t, const std::string& top, const std::string& component, int levels) {
    int fd = ::open(t.path(top).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return "";
    std::string shown_path = top;
    for (int level = 0; level < levels; ++level) {
        for (const std::string& name : {std::string("f"), std::string("g").append(std::to_string(level))}) {
            const int file = ::openat(fd, name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
            if (file < 0) break;
            if (::ftruncate(file, level) != 0) {}
            struct timespec times[2] = {{k_stamp, 0}, {k_stamp, 0}};
            ::futimens(file, times);
            ::close(file);
        }
        if (::mkdirat(fd, component.c_str(), 0755) != 0) break;
        const int child = ::openat(fd, component.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::close(fd);
        if (child < 0) return "";
        fd = child;
        shown_path += "\\" + component;
    }
    ::close(fd);
    return shown_path;
}

// Every line but the headers, which name the paths.
std::string without_headers(const std::string& out) {
    std::string kept;
    std::size_t start = 0;
    while (start < out.size()) {
        std::size_t end = out.find('\n', start);
        end = end == std::string::npos ? out.size() : end + 1;
        if (out.compare(start, 5, "\x1b[32m") != 0) kept.append(out, start, end - start);
        start = end;
    }
    return kept;
}

// Paths far past PATH_MAX list exactly as the same tree with short names:
// every level, every file, and a header with the whole path.
TEST(HostileTree, PathsLongerThanPathMaxListLikeShortOnes) {
    test::TempTree t;
    t.dir("long");
    t.dir("short");
    struct Cleanup {
        const test::TempTree& tree;
        ~Cleanup() { remove_below(AT_FDCWD, tree.path("long").c_str()); }
    } cleanup{t};
    const int levels = 36;  // 36 names of 250 bytes: host paths past 9,000 bytes
    const std::string component(250, 'p');
    const std::string deepest = build_chain(t, "long", component, levels);
    ASSERT_FALSE(build_chain(t, "short", "q", levels).empty());
    ASSERT_GT(deepest.size(), 8192u);

    RunResult long_run = test::run_vd({"-p", "-r", "long"}, t.root, 30);
    RunResult short_run = test::run_vd({"-p", "-r", "short"}, t.root, 30);
    expect_clean_end(long_run);
    expect_clean_end(short_run);
    EXPECT_EQ(summary_of(long_run.out), summary_line(2 * levels, std::to_string(levels * (levels - 1))));
    EXPECT_EQ(without_headers(long_run.out), without_headers(short_run.out));
    EXPECT_NE(long_run.out.find(header(deepest)), std::string::npos);

    // A directory argument past PATH_MAX: the level below the 20th.
    std::string argument = "long";
    for (int level = 0; level < 20; ++level) argument += "/" + component;
    ASSERT_GT(argument.size(), static_cast<std::size_t>(PATH_MAX));
    RunResult deep = test::run_vd({"-p", "-r", argument}, t.root, 30);
    expect_clean_end(deep);
    EXPECT_EQ(summary_of(deep.out), summary_line(2 * (levels - 20), std::to_string((20 + 35) * 16)));
    EXPECT_NE(deep.out.find(header(argument)), std::string::npos);
}

// The pause prompt holds the run after the starting directory has been
// searched and while it is printed, before any descent; the tree is changed
// there, then the run continues. Its subdirectories are removed, replaced
// by a file and replaced by a link to a directory outside the tree. The
// walk reads ahead while the prompt waits: each of them shows either
// nothing or what it held when it was read, before the change, and never
// what the link leads to.
TEST(HostileTree, TreeChangedBetweenTheSearchAndTheDescent) {
    test::TempTree t;
    t.dir("t");
    t.dir("outside");
    t.file("outside/escaped");
    std::string expected = outline_header("t");
    for (int i = 0; i < 30; ++i) {
        char name[8];
        std::snprintf(name, sizeof name, "f%02d", i);
        t.file(std::string("t/") + name);
        stamp(t.path(std::string("t/") + name));
        expected += outline_name(name);
    }
    for (const char* name : {"a", "b", "c", "d", "e"}) {
        t.dir(std::string("t/") + name);
        t.file(std::string("t/") + name + "/" + name + "1");
        stamp(t.path(std::string("t/") + name + "/" + name + "1"));
    }
    bool changed = false;
    auto change_tree = [&](int prompt) {
        if (prompt != 1) return;
        std::error_code ignored;
        std::filesystem::remove_all(t.path("t/b"), ignored);
        std::filesystem::remove_all(t.path("t/c"), ignored);
        std::filesystem::remove_all(t.path("t/d"), ignored);
        std::filesystem::remove(t.path("t/f29"), ignored);
        changed = ::symlink("../outside", t.path("t/c").c_str()) == 0;
        t.file("t/d", "now a file");
    };
    RunResult result = run_on_terminal({"-r", "t"}, t.root, false, change_tree);
    expect_clean_end(result);
    ASSERT_TRUE(changed);
    // f29 was searched before it went, so it is still listed.
    expected += outline_header("t\\a") + outline_name("a1");
    const std::string out = without_prompts(result.out);
    const std::string outline = outline_of(out);
    ASSERT_EQ(outline.substr(0, expected.size()), expected);
    std::size_t at = expected.size();
    int files = 32;
    for (const char* name : {"b", "c", "d"}) {
        const std::string header = outline_header(std::string("t\\") + name);
        ASSERT_EQ(outline.compare(at, header.size(), header), 0) << name << " in\n" << outline;
        at += header.size();
        const std::string before = outline_name(std::string(name) + "1");
        if (outline.compare(at, before.size(), before) == 0) {
            at += before.size();
            ++files;
        }
    }
    EXPECT_EQ(outline.substr(at), outline_header("t\\e") + outline_name("e1"));
    EXPECT_EQ(out.find("escaped"), std::string::npos) << "a link put in place of a directory was followed";
    EXPECT_EQ(summary_of(out), summary_line(files, "0"));
}

// The same, one level down: a directory already searched and being printed
// is moved away and a link to a directory outside the tree takes its name,
// so the path of its subdirectory now leads through the link.
TEST(HostileTree, DirectoryReplacedByALinkWhileItsItemsArePrinted) {
    test::TempTree t;
    t.dir("t");
    t.dir("t/c");
    t.dir("t/c/x");
    t.file("t/c/x/x1");
    stamp(t.path("t/c/x/x1"));
    t.dir("outside");
    t.dir("outside/x");
    t.file("outside/x/escaped");
    std::string expected = outline_header("t") + outline_header("t\\c");
    for (int i = 0; i < 30; ++i) {
        char name[8];
        std::snprintf(name, sizeof name, "f%02d", i);
        t.file(std::string("t/c/") + name);
        stamp(t.path(std::string("t/c/") + name));
        expected += outline_name(name);
    }
    bool changed = false;
    auto change_tree = [&](int prompt) {
        if (prompt != 1) return;
        changed = ::rename(t.path("t/c").c_str(), t.path("moved").c_str()) == 0 &&
                  ::symlink("../outside", t.path("t/c").c_str()) == 0;
    };
    RunResult result = run_on_terminal({"-r", "t"}, t.root, false, change_tree);
    expect_clean_end(result);
    ASSERT_TRUE(changed);
    const std::string out = without_prompts(result.out);
    // Either x is searched after the change, through the path that now holds
    // a link, and nothing is found; or it was read before the change and its
    // old items are shown. Never what lies behind the link.
    const std::string before_change = expected + outline_header("t\\c\\x") + outline_name("x1");
    expected += outline_header("t\\c\\x");
    if (outline_of(out) == before_change) {
        EXPECT_EQ(summary_of(out), summary_line(31, "0"));
    } else {
        EXPECT_EQ(outline_of(out), expected);
        EXPECT_EQ(summary_of(out), summary_line(30, "0"));
    }
    EXPECT_EQ(out.find("escaped"), std::string::npos) << "the walk went through a link put in place of a directory";
}

TEST(HostileTree, FifosSocketsAndDevicesAreListedAsSystemItemsWithoutBlocking) {
    if (!is_root()) GTEST_SKIP() << "device nodes need root";
    test::TempTree t;
    t.dir("t");
    ASSERT_EQ(::mkfifo(t.path("t/fifo").c_str(), 0644), 0);
    ASSERT_EQ(::mknod(t.path("t/char-device").c_str(), S_IFCHR | 0644, makedev(1, 3)), 0);
    ASSERT_EQ(::mknod(t.path("t/block-device").c_str(), S_IFBLK | 0644, makedev(7, 0)), 0);
    // A socket with its server still listening, and a FIFO named like a directory.
    const int server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socket_path = t.path("t/socket");
    ASSERT_LT(socket_path.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
    ASSERT_EQ(::bind(server, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(server, 1), 0);
    ::chmod(socket_path.c_str(), 0644);
    ASSERT_EQ(::mkfifo(t.path("t/fifo.dir").c_str(), 0444), 0);
    for (const char* name : {"fifo", "char-device", "block-device", "socket", "fifo.dir"}) stamp(t.path(std::string("t/") + name));

    RunResult result = test::run_vd({"-p", "-r", "t"}, t.root, 20);
    ::close(server);
    expect_clean_end(result);
    EXPECT_EQ(body_of(result.out), header("t") + entry_line("block-device", 0, k_stamp_text, "..s.") +
                                       entry_line("char-device", 0, k_stamp_text, "..s.") +
                                       entry_line("fifo", 0, k_stamp_text, "..s.") +
                                       entry_line("fifo.dir", 0, k_stamp_text, "r.s.") +
                                       entry_line("socket", 0, k_stamp_text, "..s."));
    EXPECT_EQ(summary_of(result.out), summary_line(5, "0"));
}

TEST(HostileTree, SparseFilesOfTwoToTheSixtySecondBytesAndMoreSumExactly) {
    MemoryTree memory;
    const test::TempTree& t = memory.tree;
    ASSERT_FALSE(t.root.empty());
    t.dir("t");
    t.dir("t/sub");
    const uint64_t largest = static_cast<uint64_t>(INT64_MAX);
    struct Sparse {
        const char* path;
        uint64_t size;
    } files[] = {
        {"t/a", uint64_t{1} << 62}, {"t/b", (uint64_t{1} << 62) + 1}, {"t/c", largest}, {"t/sub/d", largest}, {"t/sub/e", largest},
    };
    for (const Sparse& file : files) {
        t.sized(file.path, static_cast<off_t>(file.size));
        struct stat status;
        ASSERT_EQ(::stat(t.path(file.path).c_str(), &status), 0);
        if (static_cast<uint64_t>(status.st_size) != file.size) GTEST_SKIP() << "this file system refuses sparse files of 2^62 bytes";
        stamp(t.path(file.path));
    }
    RunResult result = test::run_vd({"-p", "-r", "t"}, t.root, 30);
    expect_clean_end(result);
    EXPECT_EQ(body_of(result.out), header("t") + file_line("a", uint64_t{1} << 62) + file_line("b", (uint64_t{1} << 62) + 1) +
                                       file_line("c", largest) + header("t\\sub") + file_line("d", largest) +
                                       file_line("e", largest));
    // 2^62 + 2^62 + 1 + 3 * (2^63 - 1) = 2^65 - 2: past 64 bits.
    EXPECT_EQ(summary_of(result.out), summary_line(5, "36893488147419103230"));
}

TEST(HostileTree, ModificationTimesOutsideTheDateRangeAreClamped) {
    MemoryTree memory;
    const test::TempTree& t = memory.tree;
    ASSERT_FALSE(t.root.empty());
    t.dir("t");
    struct Stamp {
        const char* name;
        int64_t seconds;
        const char* shown;
    } stamps[] = {
        {"a-before-1970", -1, k_first_date},
        {"b-last-of-1979", utc(1979, 12, 31, 23, 59, 59), k_first_date},
        {"c-first-of-1980", utc(1980, 1, 1), k_first_date},
        {"d-int32-min", INT32_MIN, k_first_date},
        {"e-int32-max", INT32_MAX, "19 Jan 138   3:14.03"},
        {"f-last-of-2107", utc(2107, 12, 31, 23, 59, 59), k_last_date},
        {"g-first-of-2108", utc(2108, 1, 1), k_last_date},
        {"h-year-36812", int64_t{1} << 40, k_last_date},
        {"i-past-localtime", int64_t{1} << 57, k_last_date},
        {"j-before-localtime", -(int64_t{1} << 57), k_first_date},
        {"k-int64-max", INT64_MAX, k_last_date},
        {"l-int64-min", INT64_MIN, k_first_date},
    };
    std::string expected = header("t");
    int kept = 0;
    for (const Stamp& s : stamps) {
        t.file(std::string("t/") + s.name);
        struct timespec times[2] = {{static_cast<time_t>(s.seconds), 0}, {static_cast<time_t>(s.seconds), 0}};
        struct stat status;
        const bool stored = ::utimensat(AT_FDCWD, t.path(std::string("t/") + s.name).c_str(), times, 0) == 0 &&
                            ::stat(t.path(std::string("t/") + s.name).c_str(), &status) == 0 &&
                            status.st_mtim.tv_sec == static_cast<time_t>(s.seconds);
        if (!stored) {
            std::printf("time stamp %lld not kept by this file system; not checked\n", static_cast<long long>(s.seconds));
            std::remove(t.path(std::string("t/") + s.name).c_str());
            continue;
        }
        expected += entry_line(s.name, 0, s.shown, "...a");
        ++kept;
    }
    ASSERT_GE(kept, 6) << "the file system keeps too few of the time stamps";
    RunResult result = test::run_vd({"-p", "t"}, t.root, 30);
    expect_clean_end(result);
    EXPECT_EQ(body_of(result.out), expected);
    EXPECT_EQ(summary_of(result.out), summary_line(static_cast<uint64_t>(kept), "0"));
}

TEST(HostileTree, KernelFileSystemsEndWithoutCrashOrHang) {
    struct Case {
        const char* directory;
        const char* known_line_start;  ///< an item every such tree has
    } cases[] = {{"/proc", "cpuinfo "}, {"/sys/kernel", "uevent_seqnum "}};
    int checked = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.directory);
        struct stat status;
        if (::stat(c.directory, &status) != 0) continue;
        ++checked;
        RunResult result = test::run_vd({"-p", "-r", c.directory}, "/", 100);
        // Some of /proc may be closed even to root (another process's
        // descriptors): each such directory is named, and the run says so.
        EXPECT_EQ(result.signal_number, 0);
        EXPECT_EQ(result.status, result.err.empty() ? 0 : 1) << result.err;
        for (std::size_t at = 0; at < result.err.size(); at = result.err.find('\n', at) + 1) {
            const std::string line = result.err.substr(at, result.err.find('\n', at) - at);
            EXPECT_TRUE(line.rfind("vd: cannot read '", 0) == 0 || line.find(" not shown") != std::string::npos) << line;
        }
        EXPECT_EQ(body_of(result.out).rfind(header(c.directory), 0), 0u);
        EXPECT_NE(result.out.find("\n" + std::string(c.known_line_start)), std::string::npos);
        EXPECT_EQ(result.out.find("CRITICAL LIST ERROR"), std::string::npos);
        EXPECT_NE(summary_of(result.out), "<no summary>");
    }
    if (checked == 0) GTEST_SKIP() << "neither /proc nor /sys/kernel is mounted";
}

// The walk holds each directory of its path open, to open its children
// from; when descriptors run out, the directories above give theirs back
// and their later children are found by path, checked by identity. Side
// directories come after the deep one, so they are opened after it.
TEST(HostileTree, FromFiveDescriptorsUpFortyEightLevelsListCompletely) {
    test::TempTree t;
    std::string path = "t";
    std::size_t headers = 0;
    for (int level = 0; level <= 48; ++level) {
        t.dir(path);
        ++headers;
        // Enough items that a level's metadata is fetched by the worker
        // threads, and side directories that can be read ahead of the walk.
        for (int i = 0; i < 30; ++i) t.file(path + "/f" + std::to_string(i));
        for (int i = 0; i < 30; ++i) stamp(t.path(path + "/f" + std::to_string(i)));
        for (int side = 0; level < 48 && side < 8; ++side) {
            t.dir(path + "/s" + std::to_string(side));
            t.file(path + "/s" + std::to_string(side) + "/leaf");
            ++headers;
        }
        path += "/d";
    }
    Launch launch;
    launch.arguments = {"-p", "-r", "t"};
    launch.cwd = t.root;
    const RunResult unlimited = launch_vd(launch).run;
    expect_clean_end(unlimited);
    EXPECT_EQ(count_of(unlimited.out, "\x1b[32m[ t"), headers);
    EXPECT_EQ(count_of(unlimited.out, "\nleaf "), 48u * 8);
    EXPECT_EQ(count_of(unlimited.out, "CRITICAL"), 0u);
    EXPECT_EQ(summary_of(unlimited.out), summary_line(49 * 30 + 48 * 8, "0"));
    // The standard three, one for the walk's search and one for the way up
    // from the start, and up to where directories are read ahead. A
    // sanitizer's runtime needs descriptors of its own to check memory, so
    // its builds start at sixteen.
    std::vector<rlim_t> limits = {16, 32, 64, 70, 100, 130, 200};
    if (!test::under_sanitizer()) limits.insert(limits.begin(), {5, 6, 8});
    for (rlim_t limit : limits) {
        SCOPED_TRACE(limit);
        launch.descriptor_limit = limit;
        const RunResult limited = launch_vd(launch).run;
        expect_clean_end(limited);
        EXPECT_EQ(limited.out, unlimited.out);
    }
}

// ---- output failures ---------------------------------------------------------

// A standard output that fails as each case says.
struct WriteFailure {
    const char* name;
    Stdout out;
    rlim_t file_size_limit;
    int error;
};

// Each failing output ends the run with status 1 and the one line that
// says why; what could be written is the complete listing's beginning,
// unchanged.
void expect_write_failures(const Launch& full_run, const std::string& complete,
                           std::initializer_list<WriteFailure> cases) {
    for (const WriteFailure& c : cases) {
        SCOPED_TRACE(c.name);
        Launch launch = full_run;
        launch.out = c.out;
        launch.file_size_limit = c.file_size_limit;
        const RunResult result = launch_vd(launch).run;
        EXPECT_EQ(result.signal_number, 0);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, "vd: write error: " + std::string(std::strerror(c.error)) + "\n");
        if (c.out == Stdout::file) {
            EXPECT_TRUE(result.out == complete.substr(0, c.file_size_limit)) << result.out.size();
        }
    }
}

TEST(OutputFailure, UnwritableStandardOutputEndsWithStatusOneAndOneLine) {
    test::TempTree t;
    t.dir("t");
    for (int i = 0; i < 40; ++i) t.file("t/file" + std::to_string(i), "x");
    Launch full_run;
    full_run.arguments = {"-p", "-r", "t"};
    full_run.cwd = t.root;
    const std::string complete = launch_vd(full_run).run.out;
    ASSERT_GT(complete.size(), 1000u);
    expect_write_failures(full_run, complete,
                          {
                              {"/dev/full", Stdout::dev_full, 0, ENOSPC},
                              {"closed descriptor", Stdout::closed, 0, EBADF},
                              {"file size limit mid-run", Stdout::file, 1000, EFBIG},
                          });
}

// A write that fails while the walk's workers read ahead (at the start, or
// past the first megabyte, deep in the walk) ends the run as any write
// failure does: the walk is given up on the way out and its threads
// joined, which under ThreadSanitizer a thread left running would tell on
// standard error, and the one line says why.
TEST(OutputFailure, WriteFailingWhileTheWalkReadsAheadEndsWithOneLine) {
    test::TempTree t;
    t.dir("t");
    // Long names make long lines: the listing passes a megabyte early.
    const std::string stem(240, 'n');
    for (int d = 0; d < 40; ++d) {
        const std::string dir = "t/d" + std::to_string(d);
        t.dir(dir);
        for (int f = 0; f < 180; ++f) t.file(dir + "/" + stem + std::to_string(f));
    }
    Launch full_run;
    full_run.arguments = {"-p", "-r", "t"};
    full_run.cwd = t.root;
    full_run.environment = {"VD_THREADS=16"};
    const RunResult complete = launch_vd(full_run).run;
    expect_clean_end(complete);
    ASSERT_GT(complete.out.size(), 1u << 21);
    expect_write_failures(full_run, complete.out,
                          {
                              {"/dev/full", Stdout::dev_full, 0, ENOSPC},
                              {"file size limit within the first flush", Stdout::file, 600 * 1000, EFBIG},
                              {"file size limit within the second flush", Stdout::file, 1500 * 1000, EFBIG},
                          });
}

TEST(OutputFailure, PipeClosedEarlyEndsTheRunAtOnceAndSilently) {
    struct Case {
        const char* name;
        PipeSignal pipe_signal;
    } cases[] = {
        {"SIGPIPE default", PipeSignal::default_action},
        {"SIGPIPE ignored by the parent", PipeSignal::ignored},
        {"SIGPIPE blocked by the parent", PipeSignal::blocked},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Launch launch;
        launch.arguments = {"-p", "-r", "/"};
        launch.cwd = std::string("/");
        launch.out = Stdout::early_closed_pipe;
        launch.pipe_bytes = 16;
        launch.pipe_signal = c.pipe_signal;
        launch.time_limit = 30;
        const LaunchResult result = launch_vd(launch);
        // The banner's first bytes: its colour reset and the top border.
        EXPECT_EQ(result.run.out, "\x1b[0m\xD5" + std::string(11, '\xCD'));
        // Ended by the closed pipe as other tools are, not by the time limit.
        EXPECT_EQ(result.run.signal_number, SIGPIPE);
        EXPECT_EQ(result.run.err, "");
        EXPECT_LT(result.seconds_after_close, 5.0);
    }
}

}  // namespace
