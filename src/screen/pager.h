// The line counter that stops the output after each screenful.
#pragma once

#include <string_view>

#include "platform/host.h"

/// Where the pager's answers come from. read(context, prompt) gives the
/// next key as KbdCharIn does, prompt being what the screen shows while it
/// waits; may_wait(context) says whether a read can wait for the user at
/// all, which a run without a terminal never does.
struct KeyReader {
    int (*read)(void* context, std::string_view prompt);
    bool (*may_wait)(void* context);
    void* context;
};

/// Readies the pager before anything is listed: the terminal that keys are
/// read from is opened, and on a terminal whose size is known a page is
/// what fits on it. False with an errno-style *error when a terminal
/// exists but cannot be opened: the run must not go on, since its prompts
/// would answer themselves.
bool pager_begin(int* error);
/// Readies the pager to take its answers from keys: with rows > 0 a page is
/// what fits on a terminal of rows and columns, else 24 lines.
void pager_begin_with(KeyReader keys, int rows, int columns);
/// Counts one paged line; with pausing on, after a page (24 lines, or on a
/// terminal the rows it shows less the prompt's) writes the prompt and
/// waits for a key. "n" ends the run, with status 0 unless a failure was
/// reported: the callers return, asking pager_quit.
void pager_line();
/// Whether the run ends with nothing more shown: n was answered at a
/// prompt, or standard output failed (out_write_error), after which no
/// prompt waits for a key either.
bool pager_quit();
/// What goes on while the pager waits for a key at the terminal: the walk
/// in progress reads ahead for the next page. Handed down by the walk's
/// owner while the walk lives; none (WaitWork{}) otherwise.
void pager_wait_work(const WaitWork& work);
