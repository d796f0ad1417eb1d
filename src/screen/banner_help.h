// The banner box that opens every run, and the help screen.
#pragma once

/// Writes the five banner rows and adds 5 to g_line_count.
void print_banner();
/// Writes the 19 help lines, the last without a line feed.
void print_usage();
