// Ending the run while the walk's workers are busy: "n" at a prompt while
// directories are read ahead. The walk's threads are stopped and joined on
// the way out, so a sanitizer sees no thread still reading what the exit
// destroys.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "terminal_session.h"
#include "test_support.h"

namespace {

using test::describe;
using test::PROMPT;
using test::VdOnTerminal;

// Wide and deep enough that the first prompt comes while much of the tree
// is still being read ahead.
struct BusyTree {
    test::TempTree tree;
    BusyTree() {
        tree.dir("t");
        for (int a = 0; a < 24; ++a) {
            const std::string top = "t/d" + std::to_string(a);
            tree.dir(top);
            for (int b = 0; b < 24; ++b) {
                const std::string sub = top + "/s" + std::to_string(b);
                tree.dir(sub);
                for (int f = 0; f < 6; ++f) tree.file(sub + "/f" + std::to_string(f));
            }
        }
    }
};

// What a sanitized build reads of its options, passed through to the run.
std::vector<std::string> sanitizer_options() {
    std::vector<std::string> options;
    for (const char* name : {"ASAN_OPTIONS", "TSAN_OPTIONS", "UBSAN_OPTIONS"}) {
        if (const char* value = std::getenv(name)) options.push_back(std::string(name) + "=" + value);
    }
    return options;
}

TEST(WalkEnd, QuitAtAPromptWhileReadingAheadEndsCleanly) {
    BusyTree fixture;
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        VdOnTerminal vd;
        ASSERT_TRUE(vd.start({"-r", "t"}, fixture.tree.root, "C", sanitizer_options())) << std::strerror(errno);
        const std::size_t prompt = vd.read_until(PROMPT, 0);
        ASSERT_NE(prompt, std::string::npos) << vd.seen;
        ASSERT_TRUE(vd.wait_single_key_mode());
        vd.type("n");
        const int status = vd.finish();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << describe(status) << vd.seen.substr(prompt);
        // Nothing after n but the prompt's erasure.
        EXPECT_EQ(vd.seen.substr(prompt), PROMPT + test::PROMPT_ERASED) << "written after n: " << vd.seen.substr(prompt);
    }
}

}  // namespace
