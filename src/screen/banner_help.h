// The banner box that opens every run, the help screen and the version line.
#pragma once

/// Writes the five banner rows and adds 5 to g_line_count.
void print_banner();
/// Writes the 19 help lines, the last without a line feed.
void print_usage();
/// Writes the line "vd 0.91" that --version answers.
void print_version();
