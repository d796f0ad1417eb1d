// How many threads fetch item metadata: at first, at most, and how many
// spin or run steps at once.
#pragma once

#include <cstddef>

/// Threads that fetch item metadata at first, the caller's included: three
/// in four of the processors this process may run on (all of them below
/// four), or VD_THREADS; fewer under an address-space limit.
int host_worker_count();
/// Whether VD_THREADS is set to a value the run does not take as it stands
/// (not a number from 1 to 64); then note, of size bytes, says so and what
/// the run uses instead, in one line.
bool host_worker_setting_note(char* note, std::size_t size);
/// Threads the pool may grow to when the file system makes them wait: 64,
/// or VD_THREADS; fewer under an address-space limit.
int host_worker_limit();
/// Idle workers that watch for the next step at once, spinning, before they
/// sleep: half the processors, at least one. The others sleep at once.
int host_watching_workers();
/// Workers woken to run steps at once, as long as no step waited for the
/// file system: those of the default count, whatever VD_THREADS says, at
/// least one. Each step that waited allows one more.
int host_running_workers();
