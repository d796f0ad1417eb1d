// The one formatting output stream. Every byte the program shows passes
// through here, buffered, on its way to its sink, standard output; what is
// buffered is also written when the process exits through main's return.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "screen/box_shapes.h"
#include "screen/display_text.h"

/// Where the stream hands its bytes: write(context, data, size, error)
/// takes all size bytes, or answers false with an errno value in *error.
struct OutputSink {
    bool (*write)(void* context, const char* data, std::size_t size, int* error);
    void* context;
};
/// Standard output, the stream's sink from the start.
OutputSink standard_output_sink();
/// Hands what is written from now on to sink, what is buffered included;
/// answers the sink it replaces. A failed write to the last one is
/// forgotten.
OutputSink out_set_sink(OutputSink sink);

/// Sets how names are shown and measured and the box encoding from what
/// standard output is (VD_BOX may choose the encoding), and whether escape
/// sequences are written (not under NO_COLOR or TERM=dumb). What a terminal
/// shows is followed from here on: the bytes written since start a page,
/// the ones buffered before are not counted.
void out_configure(bool stdout_is_terminal, bool locale_is_utf8, bool escapes);
/// Arranges that what is written is flushed however the run ends, as the
/// process exits; false without the memory for it. Once, at the start.
bool out_flush_at_exit();

/// Writes a text unchanged; the field width applies to all of it.
void out_text(std::string_view text);
/// Writes a name or path: like out_text, but on a terminal the bytes that
/// could steer it become '?' and the field width counts screen columns.
void out_name(std::string_view name);
/// Screen columns that out_name gives name.
std::size_t out_name_columns(std::string_view name);
/// Writes an escape sequence, unless escape sequences are off; never
/// padded, and a pending field width stays for the next item.
void out_escape(std::string_view sequence);
/// Writes one byte.
void out_char(char c);
/// Writes a signed decimal.
void out_signed(int64_t value);
/// Writes an unsigned decimal.
void out_unsigned(uint64_t value);
/// Writes an unsigned 128-bit decimal.
void out_unsigned128(unsigned __int128 value);
/// Writes one box shape (never padded) in the run's box encoding.
void out_box(BoxShape shape);
/// Writes count copies of one box shape.
void out_box_run(BoxShape shape, int count);
/// Sets the field width of the next item.
void out_width(int width);
/// Switches left alignment on or off.
void out_left(bool on);
/// Writes a line feed.
void out_end_line();
/// Writes a line feed, then flushes.
void out_end_line_flush();
/// Hands everything buffered to standard output; while paging by rows,
/// everything the pager has placed, and the rest once it is placed.
void out_flush();
/// Pages by the rows a terminal of columns (> 0) shows: each paged line is
/// held until the pager places it, so that a prompt can still go before
/// it. Columns 0 stops it; only a terminal is paged this way.
void out_page_by_rows(int columns);
/// Rows of the page so far: before the line that waits for the pager, and
/// with it.
struct PageRows {
    std::size_t before;     ///< rows the placed lines take
    std::size_t with_line;  ///< rows once the waiting line is on the page too
};
/// The page's rows at the terminal's width; with_line equals before when
/// no line waits.
PageRows out_page_rows();
/// The waiting line is on the page: it goes out with the next flush, and
/// now if a flush was asked for meanwhile.
void out_place_line();
/// Writes the placed lines and then prompt, which ends on the row where
/// the next page starts; the waiting line stays, the first of that page.
void out_prompt_before_line(std::string_view prompt);
/// Writes everything, then prompt, and starts the next page on its row.
void out_prompt_at_end(std::string_view prompt);
/// Drops the waiting line: the run ends before it is shown.
void out_drop_held_line();
/// The run ends at the prompt just answered, the waiting line dropped: on a
/// terminal the prompt's columns are blanked and the cursor put back at
/// the row's start, for the shell's prompt; then everything is written.
void out_clear_prompt(std::size_t columns);
/// The run has ended: what was written goes out, and nothing written
/// after it does.
void out_stop();
/// The errno-style value of the sink's write that failed, 0 while none
/// has. A reader gone (EPIPE) ends the run at once by SIGPIPE; any other
/// failure stops the stream as out_stop does, but for good: what waits is
/// dropped, the sink is not asked again, not even at exit, and the run
/// ends as after n at a prompt (pager_quit).
int out_write_error();
/// How names and paths are shown and measured.
TerminalKind out_terminal_kind();
/// Whether no field width and no left alignment are pending.
bool out_format_is_reset();
