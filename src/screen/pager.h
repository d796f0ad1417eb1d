// The line counter that stops the output after each screenful.
#pragma once

/// Counts one paged line; after 24 of them, with pausing on, writes the
/// prompt and waits for a key. "n" ends the run with status 0.
void pager_line();
