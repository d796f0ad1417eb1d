// The Debian package that cpack makes from this build: its control fields,
// the files it holds, the program inside it, and that apt would install it.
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

// Keeps blanks and $ from the shell; the text must hold no single quote itself.
std::string shell_quoted(const std::string& text) { return "'" + text + "'"; }

TEST(Package, DebianPackageHoldsTheProgramAndItsManualPage) {
    const std::string cpack = VD_CPACK;
    if (cpack.empty() || !std::filesystem::exists(cpack)) GTEST_SKIP() << "no cpack";
    if (!have_program("dpkg-deb")) GTEST_SKIP() << "no dpkg-deb";

    test::TempTree out;
    int status = 0;
    // -B sends the package into the temporary tree, where the scan below finds it by extension,
    // since the end of its name depends on the architecture.
    const std::string made = run_command(shell_quoted(cpack) + " -G DEB -B " + shell_quoted(out.root) + " --config " +
                                             shell_quoted(std::string(VD_BUILD_DIR) + "/CPackConfig.cmake"),
                                         &status);
    ASSERT_EQ(status, 0) << made;
    std::vector<std::string> packages;
    for (const auto& item : std::filesystem::directory_iterator(out.root))
        if (item.path().extension() == ".deb") packages.push_back(item.path().filename());
    // Must stop the test here, as packages[0] is read from now on.
    ASSERT_EQ(packages.size(), 1u) << made;
    EXPECT_EQ(packages[0].rfind("vd_0.91_", 0), 0u) << packages[0];
    const std::string package = out.path(packages[0]);

    // Asked for two fields, dpkg-deb puts the name before each value; asked for one, as for
    // Depends below, it prints the bare value.
    EXPECT_EQ(run_command("dpkg-deb -f " + shell_quoted(package) + " Package Version", &status),
              "Package: vd\nVersion: 0.91\n");
    EXPECT_NE(run_command("dpkg-deb -f " + shell_quoted(package) + " Depends", &status).find("libc6"), std::string::npos);

    const std::string listing = run_command("dpkg-deb -c " + shell_quoted(package), &status);
    ASSERT_EQ(status, 0) << listing;
    // The blank before and the line feed after pin the whole path: vd.1.gz would not match below.
    EXPECT_NE(listing.find(" ./usr/bin/vd\n"), std::string::npos) << listing;
    EXPECT_NE(listing.find(" ./usr/share/man/man1/vd.1\n"), std::string::npos) << listing;

    const std::string root = out.path("root");
    ASSERT_EQ(run_command("dpkg-deb -x " + shell_quoted(package) + " " + shell_quoted(root), &status), "");
    ASSERT_EQ(status, 0);
    // Runs the unpacked program, not the one in the build directory.
    test::RunResult version = test::run_vd({"--version"}, out.root, 20, root + "/usr/bin/vd");
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "vd 0.91\n");
    std::ifstream page(root + "/usr/share/man/man1/vd.1", std::ios::binary);
    std::stringstream text;
    text << page.rdbuf();
    EXPECT_EQ(text.str(), test::source_file("vd.1"));

    // What apt-get install ./vd_*.deb would do, without doing it.
    if (have_program("apt-get")) {
        // -s only simulates, so no root rights are needed; without ./ apt-get would take the file
        // name for a package name.
        const std::string plan = run_command("cd " + shell_quoted(out.root) + " && apt-get install -s ./" + packages[0], &status);
        EXPECT_EQ(status, 0) << plan;
        EXPECT_NE(plan.find("Inst vd "), std::string::npos) << plan;
    }
}

}  // namespace
