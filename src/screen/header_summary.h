// The green header of each directory and the boxed summary of the run.
#pragma once

#include "driver/run_state.h"

/// Writes the header for current_dir: 75 path characters a line, green.
void print_directory_header(const RunState& state);
/// Writes the three-row summary box of the run totals.
void print_summary(const RunState& state);
