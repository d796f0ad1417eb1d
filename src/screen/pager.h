// The line counter that stops the output after each screenful.
#pragma once

/// Readies the pager before anything is listed: the terminal that keys are
/// read from is opened, and on a terminal whose size is known a page is
/// what fits on it. Ends the run when a terminal exists but cannot be
/// opened, since its prompts would answer themselves.
void pager_begin();
/// Counts one paged line; with pausing on, after a page (24 lines, or on a
/// terminal the rows it shows less the prompt's) writes the prompt and
/// waits for a key. "n" ends the run with status 0.
void pager_line();
