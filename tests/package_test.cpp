// The install and the Debian package as a new user makes them: in a fresh
// build folder configured from the source, after building vd alone. What
// the package holds (the program, the manual page, the copyright, the
// changelog, the shells' completions), its control fields, its dates and
// maintainer, that two builds of one commit give the same bytes, and what
// lintian makes of it where that is installed.
#include <gtest/gtest.h>


#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

// Runs a shell command; its standard output and error, and its exit status
// in *status.
std::string run_command(const std::string& command, int* status) {
    std::string out;
    // Standard error joins the same pipe, so a failure message carries the command's own
    // diagnostics, and a comparison with an exact text also fails on a warning.
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) {
        *status = -1;
        return out;
    }
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    // pclose waits for the shell and gives a wait status, not an exit code: exit 3 arrives in
    // *status as 3, an end by a signal as -1.
    const int result = ::pclose(pipe);
    *status = WIFEXITED(result) ? WEXITSTATUS(result) : -1;
    return out;
}

// The lookup is a builtin of the shell that popen starts; only its exit status counts, the path it
// prints is dropped.
bool have_program(const char* name) {
    int status = 0;
    run_command(std::string("command -v ") + name, &status);
    return status == 0;
}

std::string shell_quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

std::string file_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::stringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// cmake is beside the cpack that the build names.
std::string cmake_program() {
    return (std::filesystem::path(VD_CPACK).parent_path() / "cmake").string();
}

// The environment of a build: none of the variables that choose the
// package's maintainer and date, but those given.
std::string environment(const std::string& settings) {
    return "env -u DEBFULLNAME -u DEBEMAIL -u SOURCE_DATE_EPOCH " + settings + " ";
}

// Configures build from source as the README's first command does.
bool configure(const std::string& env, const std::string& source, const std::string& build,
               const std::string& options = "") {
    int status = 0;
    const std::string generator = have_program("ninja") ? " -G Ninja" : "";
    const std::string log = run_command(env + shell_quoted(cmake_program()) + " -S " + shell_quoted(source) +
                                            " -B " + shell_quoted(build) + generator + " " + options,
                                        &status);
    EXPECT_EQ(status, 0) << log;
    return status == 0;
}

// Then builds the vd target alone.
bool build_vd(const std::string& env, const std::string& build) {
    int status = 0;
    const std::string log =
        run_command(env + shell_quoted(cmake_program()) + " --build " + shell_quoted(build) + " --target vd", &status);
    EXPECT_EQ(status, 0) << log;
    return status == 0;
}

// Makes the package of build into out; its path, or "" with a failure noted.
std::string make_package(const std::string& env, const std::string& build, const std::string& out) {
    int status = 0;
    const std::string made = run_command(env + shell_quoted(VD_CPACK) + " -G DEB -B " + shell_quoted(out) +
                                             " --config " + shell_quoted(build + "/CPackConfig.cmake"),
                                         &status);
    EXPECT_EQ(status, 0) << made;
    std::vector<std::string> packages;
    for (const auto& item : std::filesystem::directory_iterator(out))
        if (item.path().extension() == ".deb") packages.push_back(item.path().filename());
    EXPECT_EQ(packages.size(), 1u) << made;
    if (packages.size() != 1) return "";
    EXPECT_EQ(packages[0].rfind("vd_0.91_", 0), 0u) << packages[0];
    return out + "/" + packages[0];
}

// A time in UTC, in the format strftime is given.
std::string utc_text(time_t when, const char* format) {
    char text[64];
    std::tm parts{};
    ::gmtime_r(&when, &parts);
    std::strftime(text, sizeof text, format, &parts);
    return text;
}

// As Debian's changelog writes it.
std::string changelog_date(time_t when) { return utc_text(when, "%a, %d %b %Y %H:%M:%S +0000"); }

// As tar --full-time lists it.
std::string listing_date(time_t when) { return utc_text(when, "%Y-%m-%d %H:%M:%S"); }

// The changelog's trailer line: " -- maintainer  date".
std::string trailer_of(const std::string& changelog) {
    for (const std::string& line : lines_of(changelog))
        if (line.rfind(" -- ", 0) == 0) return line;
    return "";
}

// The time of the source's last commit, or -1 where git cannot tell.
time_t last_commit_time() {
    if (!have_program("git") || !std::filesystem::exists(std::string(VD_SOURCE_DIR) + "/.git")) return -1;
    int status = 0;
    const std::string out =
        run_command("git -C " + shell_quoted(VD_SOURCE_DIR) + " log -1 --format=%ct 2>/dev/null", &status);
    return status == 0 && !out.empty() ? static_cast<time_t>(std::stoll(out)) : -1;
}

// Each file and link of the package's data (not the folders) with its
// time as listed in UTC.
std::map<std::string, std::string> package_files(const std::string& package, std::set<std::string>* times) {
    int status = 0;
    const std::string listing = run_command(
        "dpkg-deb --fsys-tarfile " + shell_quoted(package) + " | TZ=UTC tar -tv --full-time", &status);
    EXPECT_EQ(status, 0) << listing;
    std::map<std::string, std::string> files;
    for (const std::string& line : lines_of(listing)) {
        // mode owner size date time path
        std::stringstream fields(line);
        std::string mode, owner, size, day, time, path;
        fields >> mode >> owner >> size >> day >> time >> path;
        times->insert(day + " " + time);
        if (mode[0] != 'd') files[path] = mode;
    }
    return files;
}

bool can_package(std::string* reason) {
    const std::string cpack = VD_CPACK;
    if (cpack.empty() || !std::filesystem::exists(cpack)) {
        *reason = "no cpack";
    } else if (!std::filesystem::exists(cmake_program())) {
        *reason = "no cmake beside cpack";
    } else if (!have_program("dpkg-deb")) {
        *reason = "no dpkg-deb";
    } else if (!have_program("gzip")) {
        *reason = "no gzip";
    } else if (VD_TEST_SANITIZER) {
        *reason = "the package is made from a plain build, not this sanitized one";
    } else {
        return true;
    }
    return false;
}

const char k_default_maintainer[] = "Local build <local-build@vd.invalid>";

TEST(Package, InstallsAndPackagesAfterTheProgramAlone) {
    std::string reason;
    if (!can_package(&reason)) GTEST_SKIP() << reason;

    test::TempTree work;
    const std::string build = work.path("build");
    const std::string env = environment("");
    ASSERT_TRUE(configure(env, VD_SOURCE_DIR, build));
    ASSERT_TRUE(build_vd(env, build));

    // cmake --install into a prefix of its own.
    int status = 0;
    const std::string prefix = work.path("prefix");
    const std::string installed = run_command(shell_quoted(cmake_program()) + " --install " + shell_quoted(build) +
                                                  " --prefix " + shell_quoted(prefix), &status);
    ASSERT_EQ(status, 0) << installed;
    const std::map<std::string, std::string> completions = {
        {"share/bash-completion/completions/vd", "completions/vd.bash"},
        {"share/zsh/vendor-completions/_vd", "completions/_vd"},
        {"share/fish/vendor_completions.d/vd.fish", "completions/vd.fish"}};
    for (const auto& [path, source] : completions)
        EXPECT_EQ(file_text(prefix + "/" + path), test::source_file(source)) << path;
    for (const char* path : {"bin/vd", "share/man/man1/vd.1.gz", "share/doc/vd/copyright", "share/doc/vd/changelog.gz"})
        EXPECT_TRUE(std::filesystem::exists(prefix + "/" + path)) << path;

    work.dir("out");
    const std::string package = make_package(env, build, work.path("out"));
    ASSERT_FALSE(package.empty());

    EXPECT_EQ(run_command("dpkg-deb -f " + shell_quoted(package) + " Package Version Maintainer", &status),
              std::string("Package: vd\nVersion: 0.91\nMaintainer: ") + k_default_maintainer + "\n");
    EXPECT_NE(run_command("dpkg-deb -f " + shell_quoted(package) + " Depends", &status).find("libc6"), std::string::npos);
    // Debian's visidata ships /usr/bin/vd too: one or the other.
    EXPECT_EQ(run_command("dpkg-deb -f " + shell_quoted(package) + " Conflicts", &status), "visidata\n");

    std::set<std::string> times;
    const std::map<std::string, std::string> files = package_files(package, &times);
    const std::map<std::string, std::string> expected_files = {
        {"./usr/bin/vd", "-rwxr-xr-x"},
        {"./usr/share/man/man1/vd.1.gz", "-rw-r--r--"},
        {"./usr/share/doc/vd/copyright", "-rw-r--r--"},
        {"./usr/share/doc/vd/changelog.gz", "-rw-r--r--"},
        {"./usr/share/bash-completion/completions/vd", "-rw-r--r--"},
        {"./usr/share/zsh/vendor-completions/_vd", "-rw-r--r--"},
        {"./usr/share/fish/vendor_completions.d/vd.fish", "-rw-r--r--"}};
    EXPECT_EQ(files, expected_files);
    // Every time in the package is the last commit's.
    const time_t committed = last_commit_time();
    if (committed >= 0) {
        EXPECT_EQ(times, std::set<std::string>{listing_date(committed)});
    }

    const std::string root = work.path("root");
    ASSERT_EQ(run_command("dpkg-deb -x " + shell_quoted(package) + " " + shell_quoted(root), &status), "");
    ASSERT_EQ(status, 0);
    test::RunResult version = test::run_vd({"--version"}, work.root, 20, root + "/usr/bin/vd");
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "vd 0.91\n");
    // The packaged program carries no compiler notes.
    if (have_program("readelf")) {
        EXPECT_EQ(run_command("readelf -S " + shell_quoted(root + "/usr/bin/vd"), &status).find(".comment"),
                  std::string::npos);
    }
    for (const auto& [path, source] : completions)
        EXPECT_EQ(file_text(root + "/usr/" + path), test::source_file(source)) << path;
    EXPECT_EQ(run_command("gzip -dc " + shell_quoted(root + "/usr/share/man/man1/vd.1.gz"), &status),
              test::source_file("vd.1"));
    EXPECT_EQ(status, 0);
    const std::string changelog = run_command("gzip -dc " + shell_quoted(root + "/usr/share/doc/vd/changelog.gz"), &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(changelog.rfind("vd (0.91) unstable; urgency=medium\n", 0), 0u) << changelog;
    if (committed >= 0) {
        EXPECT_EQ(trailer_of(changelog), std::string(" -- ") + k_default_maintainer + "  " + changelog_date(committed));
    }

    // What apt-get install ./vd_*.deb would do, without doing it.
    if (have_program("apt-get")) {
        const std::string plan = run_command("cd " + shell_quoted(work.path("out")) + " && apt-get install -s " +
                                                 shell_quoted(package), &status);
        EXPECT_EQ(status, 0) << plan;
        EXPECT_NE(plan.find("Inst vd "), std::string::npos) << plan;
    }

    if (!have_program("lintian")) {
        std::printf("lintian is not installed (apt-get install lintian): the package was not checked by it\n");
        return;
    }
    // Every tag lintian gives is a line "X: vd: tag ..."; none is expected.
    const std::string report = run_command("lintian -I --pedantic " + shell_quoted(package), &status);
    EXPECT_EQ(status, 0) << report;
    for (const std::string& line : lines_of(report))
        EXPECT_FALSE(line.size() > 2 && line[1] == ':' && line[2] == ' ') << report;
}

// The copyright file is Debian's machine-readable format, its licence the
// Expat (MIT) terms of LICENSE word for word, with LICENSE's holder.
TEST(Package, CopyrightFileHoldsTheLicence) {
    std::string reason;
    if (!can_package(&reason)) GTEST_SKIP() << reason;
    const std::string license = test::source_file("LICENSE");
    ASSERT_EQ(license.rfind("MIT License\n\nCopyright (c) ", 0), 0u) << license;
    const std::size_t holder_at = license.find("Copyright (c) ") + 14;
    const std::string holder = license.substr(holder_at, license.find('\n', holder_at) - holder_at);
    EXPECT_TRUE(holder == "2026-2027 the VD authors" || holder == "2027 the VD authors") << holder;
    std::string terms = license.substr(license.find("\n\n", holder_at) + 2);
    while (!terms.empty() && terms.back() == '\n') terms.pop_back();

    test::TempTree work;
    const std::string build = work.path("build");
    ASSERT_TRUE(configure(environment(""), VD_SOURCE_DIR, build, "-DVD_TESTS=OFF -DVD_BENCH=OFF"));
    const std::string copyright = file_text(build + "/package-doc/copyright");

    // Paragraphs of fields; a continuation line begins with a blank, and
    // " ." is an empty line of a field's text.
    std::vector<std::map<std::string, std::string>> paragraphs(1);
    std::string field;
    for (const std::string& line : lines_of(copyright)) {
        if (line.empty()) {
            if (!paragraphs.back().empty()) paragraphs.emplace_back();
        } else if (line[0] == ' ') {
            ASSERT_FALSE(field.empty()) << "a continuation line before any field: " << line;
            paragraphs.back()[field] += "\n" + (line == " ." ? std::string() : line.substr(1));
        } else {
            const std::size_t colon = line.find(": ");
            ASSERT_NE(colon, std::string::npos) << "not a field: " << line;
            field = line.substr(0, colon);
            paragraphs.back()[field] = line.substr(colon + 2);
        }
    }
    if (paragraphs.back().empty()) paragraphs.pop_back();
    ASSERT_EQ(paragraphs.size(), 3u) << copyright;
    EXPECT_EQ(paragraphs[0]["Format"], "https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/");
    EXPECT_EQ(paragraphs[0]["Upstream-Name"], "vd");
    EXPECT_EQ(paragraphs[1], (std::map<std::string, std::string>{
                                 {"Files", "*"}, {"Copyright", holder}, {"License", "Expat"}}));
    EXPECT_EQ(paragraphs[2].size(), 1u);
    EXPECT_EQ(paragraphs[2]["License"], "Expat\n" + terms);
}

// The maintainer comes from DEBFULLNAME and DEBEMAIL as Debian's tools take
// them, the date from SOURCE_DATE_EPOCH, both at configure time; the
// package's own times follow the changelog's, whatever cpack is run with.
TEST(Package, MaintainerAndDateComeFromTheEnvironment) {
    std::string reason;
    if (!can_package(&reason)) GTEST_SKIP() << reason;
    struct Case {
        const char* settings;
        std::string maintainer;
    };
    const Case cases[] = {
        {"DEBFULLNAME='Ann Example' DEBEMAIL=ann@example.org", "Ann Example <ann@example.org>"},
        {"DEBEMAIL='Ann Example <ann@example.org>'", "Ann Example <ann@example.org>"},
        {"DEBFULLNAME='Bo Builder' DEBEMAIL='Ann Example <ann@example.org>'", "Bo Builder <ann@example.org>"},
        {"DEBFULLNAME='Ann Example'", k_default_maintainer},
        {"DEBEMAIL=ann@example.org", k_default_maintainer},
        {"", k_default_maintainer},
    };
    // The first day of 2026 and the last second of 2027.
    const time_t epochs[] = {1767225600, 1830297599};

    test::TempTree work;
    const std::string build = work.path("build");
    const std::string options = "-DVD_TESTS=OFF -DVD_BENCH=OFF";
    for (const Case& c : cases) {
        for (time_t epoch : epochs) {
            SCOPED_TRACE(std::string(c.settings) + " SOURCE_DATE_EPOCH=" + std::to_string(epoch));
            ASSERT_TRUE(configure(environment(c.settings + std::string(" SOURCE_DATE_EPOCH=") + std::to_string(epoch)),
                                  VD_SOURCE_DIR, build, options));
            EXPECT_EQ(trailer_of(file_text(build + "/package-doc/changelog")),
                      " -- " + c.maintainer + "  " + changelog_date(epoch));
        }
    }

    // A SOURCE_DATE_EPOCH that is not a number of seconds is refused.
    int status = 0;
    const std::string refused = run_command(environment("SOURCE_DATE_EPOCH=yesterday") +
                                                shell_quoted(cmake_program()) + " -S " + shell_quoted(VD_SOURCE_DIR) +
                                                " -B " + shell_quoted(work.path("refused")) + " " + options,
                                            &status);
    EXPECT_NE(status, 0);
    EXPECT_NE(refused.find("SOURCE_DATE_EPOCH=yesterday is not a number of seconds"), std::string::npos) << refused;

    // A copy of the source without git history takes CMakeLists.txt's time.
    const std::string copy = work.path("copy");
    work.dir("copy");
    for (const char* item : {"CMakeLists.txt", "LICENSE", "vd.1", "completions", "src"})
        std::filesystem::copy(std::string(VD_SOURCE_DIR) + "/" + item, copy + "/" + item,
                              std::filesystem::copy_options::recursive);
    const time_t listed_time = 1780000000;
    run_command("touch -d @" + std::to_string(listed_time) + " " + shell_quoted(copy + "/CMakeLists.txt"), &status);
    ASSERT_EQ(status, 0);
    ASSERT_TRUE(configure(environment(""), copy, work.path("copy-build"), options));
    EXPECT_EQ(trailer_of(file_text(work.path("copy-build") + "/package-doc/changelog")),
              std::string(" -- ") + k_default_maintainer + "  " + changelog_date(listed_time));

    // The package of the first case, made by a cpack given another date.
    const std::string settings = std::string(cases[0].settings) + " SOURCE_DATE_EPOCH=" + std::to_string(epochs[0]);
    ASSERT_TRUE(configure(environment(settings), VD_SOURCE_DIR, build, options));
    ASSERT_TRUE(build_vd(environment(settings), build));
    work.dir("out");
    const std::string package = make_package(environment("SOURCE_DATE_EPOCH=1000000000"), build, work.path("out"));
    ASSERT_FALSE(package.empty());
    EXPECT_EQ(run_command("dpkg-deb -f " + shell_quoted(package) + " Maintainer", &status),
              cases[0].maintainer + "\n");
    std::set<std::string> package_times;
    package_files(package, &package_times);
    EXPECT_EQ(package_times, std::set<std::string>{listing_date(epochs[0])});
}

// Two build folders of one commit give the same program and package bytes.
TEST(Package, TwoBuildsOfOneCommitAreTheSameBytes) {
    std::string reason;
    if (!can_package(&reason)) GTEST_SKIP() << reason;
    test::TempTree work;
    const std::string env = environment("");
    std::vector<std::string> programs;
    std::vector<std::string> packages;
    // Folders of different depths and lengths.
    for (const std::string folder : {"one", "the-second/build"}) {
        const std::string build = work.path(folder);
        ASSERT_TRUE(configure(env, VD_SOURCE_DIR, build));
        ASSERT_TRUE(build_vd(env, build));
        std::filesystem::create_directories(build + "/out");
        const std::string package = make_package(env, build, build + "/out");
        ASSERT_FALSE(package.empty());
        programs.push_back(file_text(build + "/vd"));
        packages.push_back(file_text(package));
    }
    ASSERT_FALSE(programs[0].empty());
    EXPECT_TRUE(programs[0] == programs[1]) << "the two builds' vd differ";
    EXPECT_TRUE(packages[0] == packages[1]) << "the two packages differ (diffoscope shows where)";
}

}  // namespace
