// The pace's rule: what the steps show moves the walk into the waiting
// regime at once, the kind of waiting sets its chunks, and only a long run
// of steps without a wait brings it back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/walk/walk_tuning.h"

namespace {

StepMeasure quick() {
    StepMeasure step;
    step.measured = true;
    return step;
}

StepMeasure held_up(std::size_t chunk_items, long sleeps) {
    StepMeasure step;
    step.measured = true;
    step.held_up = true;
    step.sleeps = sleeps;
    step.chunk_items = chunk_items;
    return step;
}

TEST(WalkPace, StepsMoveThePaceAndItComesBack) {
    const WalkTuning& tuning = k_walk_tuning;
    struct Case {
        const char* name;
        std::vector<StepMeasure> steps;
        WalkPace expected;
        std::size_t chunk;  ///< the smallest chunk the regime gives then
    };
    const auto recover = static_cast<std::size_t>(tuning.prompt_steps_to_recover);
    std::vector<StepMeasure> almost(recover - 1, quick());
    std::vector<StepMeasure> enough(recover, quick());
    auto then = [](std::vector<StepMeasure> first, const std::vector<StepMeasure>& more) {
        first.insert(first.end(), more.begin(), more.end());
        return first;
    };
    StepMeasure unmeasured = held_up(128, 100);
    unmeasured.measured = false;
    const std::size_t prompt = tuning.prompt.smallest_chunk;
    const std::size_t unknown = tuning.waiting.smallest_chunk;
    const std::size_t items = tuning.chunk_waiting_on_items;
    const std::size_t reads = tuning.chunk_waiting_on_reads;
    const std::vector<Case> cases = {
        {"nothing yet", {}, WalkPace::prompt, prompt},
        {"quick steps", {quick(), quick()}, WalkPace::prompt, prompt},
        {"a step not measured", {unmeasured}, WalkPace::prompt, prompt},
        {"a listing that waited", {held_up(0, 3)}, WalkPace::waiting, unknown},
        {"a chunk that slept on each item", {held_up(128, 16)}, WalkPace::waiting, items},
        {"a chunk that slept on a read or two", {held_up(128, 2)}, WalkPace::waiting, reads},
        {"a listing keeps the kind known", {held_up(128, 2), held_up(0, 1)}, WalkPace::waiting, reads},
        {"the kind changes with the chunks", {held_up(128, 2), held_up(64, 8)}, WalkPace::waiting, items},
        {"not yet recovered", then({held_up(128, 16)}, almost), WalkPace::waiting, items},
        {"recovered", then({held_up(128, 16)}, enough), WalkPace::prompt, prompt},
        {"a wait starts the count again", then(then({held_up(128, 16)}, almost), then({held_up(0, 1)}, almost)),
         WalkPace::waiting, items},
        {"waiting again after recovery", then(then({held_up(128, 16)}, enough), {held_up(0, 1)}), WalkPace::waiting,
         unknown},
    };
    for (const Case& c : cases) {
        Pace pace(tuning);
        StepTally tally;
        uint64_t newly_held_up = 0;
        for (const StepMeasure& step : c.steps) {
            tally_step(tally, step, tuning);
            newly_held_up += pace.note(tally);
        }
        EXPECT_EQ(static_cast<int>(pace.regime()), static_cast<int>(c.expected)) << c.name;
        EXPECT_EQ(pace.limits().smallest_chunk, c.chunk) << c.name;
        const PaceLimits& row = c.expected == WalkPace::prompt ? tuning.prompt : tuning.waiting;
        EXPECT_EQ(pace.limits().read_ahead_directories, row.read_ahead_directories) << c.name;
        EXPECT_EQ(newly_held_up, tally.held_up) << c.name << ": each step held up is told once";
    }
}

// The walk looks at the steps now and then, not after each: what several
// steps showed at once moves the pace as they would one by one.
TEST(WalkPace, ALookAfterManyStepsSeesThemAll) {
    const WalkTuning& tuning = k_walk_tuning;
    Pace pace(tuning);
    StepTally tally;
    for (const StepMeasure& step : {held_up(128, 2), quick(), held_up(128, 100)}) tally_step(tally, step, tuning);
    EXPECT_EQ(pace.note(tally), 2u);
    EXPECT_EQ(static_cast<int>(pace.regime()), static_cast<int>(WalkPace::waiting));
    for (uint64_t k = 0; k < tuning.prompt_steps_to_recover; ++k) tally_step(tally, quick(), tuning);
    EXPECT_EQ(pace.note(tally), 0u);
    EXPECT_EQ(static_cast<int>(pace.regime()), static_cast<int>(WalkPace::prompt));
}

}  // namespace
