// The Debian package that cpack makes from this build: its control fields,
// the files it holds, the program inside it, that apt would install it, and
// what lintian makes of it where that is installed.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

// Runs a shell command; its standard output, and its exit status in *status.
std::string run_command(const std::string& command, int* status) {
    std::string out;
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) {
        *status = -1;
        return out;
    }
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    const int result = ::pclose(pipe);
    *status = WIFEXITED(result) ? WEXITSTATUS(result) : -1;
    return out;
}

bool have_program(const char* name) {
    int status = 0;
    run_command(std::string("command -v ") + name, &status);
    return status == 0;
}

std::string shell_quoted(const std::string& text) { return "'" + text + "'"; }

// Makes the package from this build into out; its path, or "" with a
// failure noted.
std::string make_package(const test::TempTree& out) {
    int status = 0;
    const std::string made = run_command(shell_quoted(VD_CPACK) + " -G DEB -B " +
                                             shell_quoted(out.root) + " --config " +
                                             shell_quoted(std::string(VD_BUILD_DIR) + "/CPackConfig.cmake"),
                                         &status);
    EXPECT_EQ(status, 0) << made;
    std::vector<std::string> packages;
    for (const auto& item : std::filesystem::directory_iterator(out.root))
        if (item.path().extension() == ".deb") packages.push_back(item.path().filename());
    EXPECT_EQ(packages.size(), 1u) << made;
    if (packages.size() != 1) return "";
    EXPECT_EQ(packages[0].rfind("vd_0.91_", 0), 0u) << packages[0];
    return out.path(packages[0]);
}

bool have_cpack() {
    const std::string cpack = VD_CPACK;
    return !cpack.empty() && std::filesystem::exists(cpack);
}

TEST(Package, DebianPackageHoldsTheProgramAndItsManualPage) {
    if (!have_cpack()) GTEST_SKIP() << "no cpack";
    if (!have_program("dpkg-deb")) GTEST_SKIP() << "no dpkg-deb";
    if (!have_program("gzip")) GTEST_SKIP() << "no gzip";

    test::TempTree out;
    int status = 0;
    const std::string package = make_package(out);
    ASSERT_FALSE(package.empty());

    EXPECT_EQ(run_command("dpkg-deb -f " + shell_quoted(package) + " Package Version", &status),
              "Package: vd\nVersion: 0.91\n");
    EXPECT_NE(run_command("dpkg-deb -f " + shell_quoted(package) + " Depends", &status).find("libc6"), std::string::npos);
    // Debian's visidata ships /usr/bin/vd too: one or the other.
    EXPECT_EQ(run_command("dpkg-deb -f " + shell_quoted(package) + " Conflicts", &status), "visidata\n");

    const std::string listing = run_command("dpkg-deb -c " + shell_quoted(package), &status);
    ASSERT_EQ(status, 0) << listing;
    for (const char* file : {" ./usr/bin/vd\n", " ./usr/share/man/man1/vd.1.gz\n", " ./usr/share/doc/vd/copyright\n",
                             " ./usr/share/doc/vd/changelog.gz\n"})
        EXPECT_NE(listing.find(file), std::string::npos) << file << listing;
    EXPECT_EQ(listing.find(" ./usr/share/man/man1/vd.1\n"), std::string::npos) << listing;

    const std::string root = out.path("root");
    ASSERT_EQ(run_command("dpkg-deb -x " + shell_quoted(package) + " " + shell_quoted(root), &status), "");
    ASSERT_EQ(status, 0);
    test::RunResult version = test::run_vd({"--version"}, out.root, 20, root + "/usr/bin/vd");
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "vd 0.91\n");
    EXPECT_EQ(run_command("gzip -dc " + shell_quoted(root + "/usr/share/man/man1/vd.1.gz"), &status),
              test::source_file("vd.1"));
    EXPECT_EQ(status, 0);
    const std::string changelog = run_command("gzip -dc " + shell_quoted(root + "/usr/share/doc/vd/changelog.gz"), &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(changelog.rfind("vd (0.91) ", 0), 0u) << changelog;

    // What apt-get install ./vd_*.deb would do, without doing it.
    if (have_program("apt-get")) {
        const std::string plan = run_command("cd " + shell_quoted(out.root) + " && apt-get install -s " +
                                                 shell_quoted(package), &status);
        EXPECT_EQ(status, 0) << plan;
        EXPECT_NE(plan.find("Inst vd "), std::string::npos) << plan;
    }
}

TEST(Package, LintianFindsNoErrors) {
    if (!have_cpack()) GTEST_SKIP() << "no cpack";
    if (!have_program("lintian")) GTEST_SKIP() << "lintian is not installed (apt-get install lintian)";
    test::TempTree out;
    const std::string package = make_package(out);
    ASSERT_FALSE(package.empty());
    int status = 0;
    const std::string report = run_command("lintian --fail-on error " + shell_quoted(package), &status);
    EXPECT_EQ(status, 0) << report;
    // Each error is a line of its own, "E: vd: tag ...".
    EXPECT_EQ(report.find("E: "), std::string::npos) << report;
}

}  // namespace
