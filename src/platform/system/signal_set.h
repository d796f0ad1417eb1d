// The signals whose handlers touch the terminal, as one set: the run's
// other threads keep them blocked, so that they reach the walk's thread.
#pragma once

#include <csignal>

constexpr int k_ending_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

/// Fills *set with those that end the run, stop it and continue it.
void host_handled_signals(sigset_t* set);
