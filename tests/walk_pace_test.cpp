// The pace detector's rule: what a step shows moves the pace, and steps
// that stop waiting bring it back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/walk/walk_pace.h"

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
    struct Case {
        const char* name;
        std::vector<StepMeasure> steps;
        WalkPace expected;
    };
    const int recover = k_walk_tuning.prompt_steps_to_recover;
    std::vector<StepMeasure> almost(static_cast<std::size_t>(recover - 1), quick());
    std::vector<StepMeasure> enough(static_cast<std::size_t>(recover), quick());
    auto then = [](std::vector<StepMeasure> first, const std::vector<StepMeasure>& more) {
        first.insert(first.end(), more.begin(), more.end());
        return first;
    };
    StepMeasure unmeasured = held_up(128, 100);
    unmeasured.measured = false;
    const std::vector<Case> cases = {
        {"nothing yet", {}, WalkPace::prompt},
        {"quick steps", {quick(), quick()}, WalkPace::prompt},
        {"a step not measured", {unmeasured}, WalkPace::prompt},
        {"a listing that waited", {held_up(0, 3)}, WalkPace::waits},
        {"a chunk that slept on each item", {held_up(128, 16)}, WalkPace::slow_items},
        {"a chunk that slept on a read or two", {held_up(128, 2)}, WalkPace::slow_reads},
        {"a listing keeps the kind known", {held_up(128, 2), held_up(0, 1)}, WalkPace::slow_reads},
        {"the kind changes with the chunks", {held_up(128, 2), held_up(64, 8)}, WalkPace::slow_items},
        {"not yet recovered", then({held_up(128, 16)}, almost), WalkPace::slow_items},
        {"recovered", then({held_up(128, 16)}, enough), WalkPace::prompt},
        {"a wait starts the count again", then(then({held_up(128, 16)}, almost), then({held_up(0, 1)}, almost)),
         WalkPace::slow_items},
        {"waiting again after recovery", then(then({held_up(128, 16)}, enough), {held_up(0, 1)}), WalkPace::waits},
    };
    for (const Case& c : cases) {
        PaceDetector detector(k_walk_tuning);
        for (const StepMeasure& step : c.steps) detector.note_step(step);
        EXPECT_EQ(static_cast<int>(detector.pace()), static_cast<int>(c.expected)) << c.name;
        EXPECT_EQ(&detector.limits(), &k_walk_tuning.paces[static_cast<int>(c.expected)]) << c.name;
    }
}

// A fixed pace is held whatever the steps show: what a test asks for.
TEST(WalkPace, AFixedPaceStays) {
    WalkTuning tuning = k_walk_tuning;
    tuning.fixed = true;
    tuning.fixed_pace = WalkPace::slow_reads;
    PaceDetector detector(tuning);
    detector.note_step(held_up(128, 100));
    for (int k = 0; k < tuning.prompt_steps_to_recover + 1; ++k) detector.note_step(quick());
    EXPECT_EQ(static_cast<int>(detector.pace()), static_cast<int>(WalkPace::slow_reads));
}

}  // namespace
