// How a worker tells a step held up by the file system (a network share,
// a cold disk), which more requests in flight would answer, from one held
// up by busy processors.
#pragma once

#include <cstdint>

/// Times a worker's steps, one after another on its thread.
struct StepClock {
    unsigned steps = 0;
    bool previous_slow = false;
    bool measured = false;
    int64_t wall_start = 0;
    int64_t cpu_start = 0;
    long sleeps_start = 0;
    long last_step_sleeps = 0;  ///< times the last step went to sleep, when it was measured

    /// Before a step.
    void start();
    /// After it: whether it spent most of its time asleep in its calls.
    bool held_up_by_file_system();
};
