// The terminal: single keys from it, and its settings and colour given
// back however the run ends.
#pragma once

#include <string_view>

#include "platform/console/readable_wait.h"

/// One key, without echo or Enter: a UTF-8 character is its code point;
/// cursor and function keys give 0xE0, then their scan code next call; 13
/// (Enter) at once without a terminal. With standard output not a terminal,
/// the key prompt is shown on the terminal while it waits, then erased.
int KbdCharIn();
/// KbdCharIn doing work while it waits (the walk's reading ahead).
int host_read_key(const WaitWork& work);
/// Opens KbdCharIn's terminal for the run, before the walk can use up the
/// descriptors. True when open or there is none (prompts then answer
/// themselves); false with errno's value in *error when it failed.
bool host_open_keyboard(int* error);
/// False once KbdCharIn found no terminal: every key is answered at once.
bool host_key_may_wait();
/// The prompt KbdCharIn shows on the terminal while it waits when standard
/// output is not the terminal, and writes again after a stop and continue
/// in the foreground; empty for none. It must outlive the reads: a literal.
void host_set_key_prompt(std::string_view prompt);

void host_watch_terminal_size();  ///< from now on a resize is noted
bool host_terminal_resized();     ///< since the last call
/// Whether the locale's character set is UTF-8; learned once, as a report
/// may come from any thread.
bool host_locale_is_utf8();

/// What was written may have left the terminal in another colour, or its
/// cursor inside a row: a run ended by a signal then puts that right.
void host_note_colour_left(bool on);
void host_note_line_open(bool open);

// Safe in a signal handler:
/// Leaves standard output's cursor at the start of a clean row: erases the
/// key prompt there if a key is being read, and ends a row left open.
void host_end_terminal_line();
/// If a key is being read, gives the terminal its settings back and erases
/// the prompt's copy.
void host_restore_terminal();
/// Puts single-key mode back if a key is being read in the foreground.
void host_resume_terminal();
/// After a stop, if a key is being read in the foreground: single-key mode
/// again, and the key prompt written again (to standard output when that
/// is a terminal, else its copy).
void host_continue_terminal();
/// Writes the normal colour to standard output when it may be in another.
void host_reset_colour();
