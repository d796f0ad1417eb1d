// Whole runs whose arguments cannot list what was asked: the listing is
// what the arguments give, and standard error and the status say so.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support.h"

namespace {

// A specification holding a '/' can match no name (a directory mistyped,
// or a second one): it is taken as a specification all the same, so the
// listing is that of a specification matching nothing, and the user is
// told why, once for each.
TEST(FailureReport, SpecificationHoldingASlashIsNamedAndEndsWithStatusOne) {
    test::TempTree t;
    t.dir("apt");
    t.dir("default");
    t.dir("apt/sub");
    t.file("apt/sources.list");
    t.file("default/grub");
    struct Case {
        std::vector<std::string> arguments;
        std::vector<std::string> matching_nothing;  ///< the same run with specifications matching nothing
        std::string err;
    } cases[] = {
        {{"-p", "-r", "t/shar/doc"}, {"-p", "-r", "zzz"},
         "vd: 't/shar/doc' is not a directory; as a file specification it matches no name\n"},
        {{"-p", "apt", "default/"}, {"-p", "apt", "zzz"},
         "vd: 'default/' is not a directory; as a file specification it matches no name\n"},
        {{"-p", "apt", "x/y", "*.list", "a/b"}, {"-p", "apt", "zzz", "*.list", "zzz"},
         "vd: 'x/y' is not a directory; as a file specification it matches no name\n"
         "vd: 'a/b' is not a directory; as a file specification it matches no name\n"},
    };
    for (const Case& c : cases) {
        const test::RunResult run = test::run_vd(c.arguments, t.root, 30);
        const test::RunResult plain = test::run_vd(c.matching_nothing, t.root, 30);
        SCOPED_TRACE(c.arguments.back());
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, c.err);
        EXPECT_EQ(plain.status, 0) << plain.err;
        EXPECT_EQ(run.out, plain.out);
    }
    // Without a '/', or as the directory, nothing is said.
    for (const std::vector<std::string>& arguments :
         std::vector<std::vector<std::string>>{{"-p", "apt/"}, {"-p", "apt", "*.list"}, {"-p", "-?", "a/b"}}) {
        const test::RunResult run = test::run_vd(arguments, t.root, 30);
        EXPECT_EQ(run.status, 0) << arguments.back();
        EXPECT_EQ(run.err, "") << arguments.back();
    }
}

}  // namespace
