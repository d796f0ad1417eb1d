// The command line: options, the starting directory, file specifications.
#pragma once

#include <string>

#include "driver/run_state.h"

/// Fills the run state and globals from the arguments (the first, the
/// program's path, is skipped); false when the help screen is wanted. A
/// directory argument whose kind cannot be told ends the parse there, named
/// in state.unopened_argument.
bool parse_command_line(RunState& state, int argc, char** argv);
/// Applies one lower-cased argument that begins with '-'; false for help.
bool parse_option(RunState& state, const char* argument);
/// Turns every '?' of text into a blank.
void question_marks_to_blanks(std::string& text);
