// How many threads a walk runs: counted from the host when the walk starts.
#pragma once

#include <cstddef>

#include "platform/walk/walk_tuning.h"

/// The host's counts for a walk tuned by tuning: at first three in four of
/// the processors this process may run on (all of them below four), or
/// VD_THREADS; up to most_threads while requests wait, or VD_THREADS;
/// fewer under an address-space limit.
WalkThreads host_walk_threads(const WalkTuning& tuning);
/// The run's walk: k_walk_tuning and the host's counts.
WalkSetup host_walk_setup();
/// Whether VD_THREADS is set to a value the run does not take as it stands
/// (not a number from 1 to 64); then note, of size bytes, says so and what
/// the run uses instead, in one line.
bool host_worker_setting_note(char* note, std::size_t size);
