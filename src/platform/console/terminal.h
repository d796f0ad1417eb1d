// The terminal: single keys from it, and its settings and colour given
// back however the run ends.
#pragma once

#include <string_view>

#include "platform/console/readable_wait.h"

/// One key from the terminal, without echo or Enter; a character typed as
/// several UTF-8 bytes is one key, its code point; cursor and function
/// keys give 0xE0 and then their scan code at the next call. Without a
/// terminal it returns 13 (Enter) at once. When standard output is not a
/// terminal, the key prompt is shown on the terminal while it waits and
/// erased there once the key is read.
int KbdCharIn();
/// Reads a key as KbdCharIn does, doing work while it waits (the walk's
/// reading ahead, which its owner hands down).
int host_read_key(const WaitWork& work);
/// Opens the terminal that KbdCharIn reads, for the whole run, before the
/// walk can use up the descriptors. True when it is open or the process has
/// no terminal (its prompts then answer themselves); false with the errno
/// value in *error when there is one that could not be opened.
bool host_open_keyboard(int* error);
/// Whether KbdCharIn may wait for a key: false once it has found that the
/// process has no terminal, when every key is answered at once.
bool host_key_may_wait();
/// The prompt that KbdCharIn shows on the terminal while it waits when
/// standard output is not the terminal, and writes again if the run is
/// stopped and continued in the foreground while it waits; empty for none.
/// prompt must outlive the reads: a literal.
void host_set_key_prompt(std::string_view prompt);

/// From now on a resize of the terminal is noted for host_terminal_resized.
void host_watch_terminal_size();
/// Whether the terminal was resized since the last call.
bool host_terminal_resized();
/// Whether the locale's character set is UTF-8: the terminal's state keeps
/// it, learned once, as a report may come from any thread.
bool host_locale_is_utf8();

/// Whether the terminal may be left in a colour other than the normal one
/// by what was written to it: a run ended by a signal then resets it.
void host_note_colour_left(bool on);
/// Whether the terminal's cursor may be left inside a row by what was
/// written to it: a run ended by a signal then ends the row.
void host_note_line_open(bool open);
/// Leaves standard output's terminal with its cursor at the start of a
/// clean row for the shell: erases the key prompt there if a key is being
/// read, and ends a row left open (host_note_line_open). Safe in a signal
/// handler.
void host_end_terminal_line();
/// Gives the terminal its settings back if a key is being read, and erases
/// the prompt's copy there; safe in a signal handler.
void host_restore_terminal();
/// Puts single-key mode back if a key is being read and the run is in the
/// terminal's foreground; safe in a signal handler.
void host_resume_terminal();
/// After a stop, if a key is being read and the run was continued in the
/// foreground: single-key mode again, and the key prompt written again to
/// standard output when that is a terminal, else its copy to the terminal.
/// Safe in a signal handler.
void host_continue_terminal();
/// Writes the normal colour to standard output when what it was sent may
/// have left it in another (host_note_colour_left); safe in a signal handler.
void host_reset_colour();
