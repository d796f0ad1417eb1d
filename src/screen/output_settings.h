// The process-wide output settings: set when the run state is built and by
// the options, read by the screen.
#pragma once

#include <cstdint>

/// Prompt after each screenful; -p clears it.
extern uint8_t g_pause;
/// Brief entry lines; -b sets it.
extern uint8_t g_brief;
/// Paged lines since the start or the last prompt.
extern int32_t g_line_count;

/// Puts every setting back to its start value, as a new run state does.
void reset_output_settings();
