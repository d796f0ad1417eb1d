// How many threads a walk runs: counted from the host when the walk starts.
#pragma once

#include <cstddef>

#include "platform/walk/walk_tuning.h"

/// The host's counts for tuning: from the processors or VD_THREADS, fewer
/// under an address-space limit.
WalkThreads host_walk_threads(const WalkTuning& tuning);
/// The run's walk: k_walk_tuning and the host's counts.
WalkSetup host_walk_setup();
/// Whether VD_THREADS is not a number from 1 to 64; then note says so, and
/// what the run uses, in one line.
bool host_worker_setting_note(char* note, std::size_t size);
