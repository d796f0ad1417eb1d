// The output stream's buffer, its growth and flushes, the pending field
// of the next item, the flush at exit, and what a terminal shows of it:
// its colour, and its rows for paging by the terminal's height.
#include "screen/output_stream.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/host.h"
#include "screen/decimal_text.h"

namespace {

bool write_standard_output(void*, const char* data, std::size_t size, int* error) {
    return host_write_stdout(data, size, error);
}

// What a terminal has made of the bytes it was sent: where its cursor is
// on the current page and whether a colour is on.
struct ScreenState {
    std::size_t row = 0;     ///< rows of the page above the cursor's
    std::size_t column = 0;  ///< columns used of the cursor's row
    bool coloured = false;   ///< the last escape sequence set a colour
    bool line_open = false;  ///< something was shown since the row's start
    int escape = 0;          ///< 0 outside a sequence, 1 after ESC, 2 in "ESC ["
    bool reset = true;       ///< the sequence so far is "ESC [" or "ESC [ 0"
};

// Flush once the buffer passes this; large, so a listing costs few writes.
constexpr std::size_t k_flush_threshold = 1 << 20;
// Room beyond the threshold, so that an item is seldom split by a flush.
constexpr std::size_t k_slack = 64 * 1024;
// The buffer starts this small and doubles as output comes, up to the
// threshold and its slack: a short listing takes little memory, and a long
// one reaches the full size after a few growths.
constexpr std::size_t k_first_capacity = 16 * 1024;
constexpr std::size_t k_full_capacity = k_flush_threshold + k_slack;

struct OutputStream {
    char* data = nullptr;        ///< bytes not yet handed to standard output
    std::size_t used = 0;        ///< how many of them there are
    std::size_t capacity = 0;    ///< size of the buffer at data
    int width = 0;               ///< field width of the next item, 0 when unset
    bool left = false;           ///< left alignment of padded items
    TerminalKind terminal = TerminalKind::none; ///< how names and paths are shown and measured
    BoxEncoding boxes = BoxEncoding::cp437;  ///< how box shapes are written
    bool escapes = true;         ///< write escape sequences (off for NO_COLOR)
    OutputSink sink{write_standard_output, nullptr};  ///< where flushed bytes go
    bool flushes_at_exit = false;   ///< whether flush_at_exit is installed
    bool track = false;          ///< standard output is a terminal: follow what it shows
    ScreenState screen;          ///< what the terminal shows after the bytes before mark
    std::size_t mark = 0;        ///< bytes of the buffer that screen has taken in
    std::size_t columns = 0;     ///< the terminal's width when paging by rows, else 0
    bool hold = false;           ///< a paged line waits before mark until the pager places it
    bool flush_wanted = false;   ///< a flush was asked for while a line was held
    bool stopped = false;        ///< the run has ended: nothing more goes out
    int write_error = 0;         ///< errno value of the sink's failed write, 0 while none failed
    bool data_from_new = false;  ///< data was had from new[], not from malloc
    // The buffer's first room, reserved with the program: output never
    // waits for memory, and a run short of it still shows what it listed.
    char first_buffer[k_first_capacity];
};

// The process's output stream.
OutputStream g_out;


// Takes count bytes in as a terminal does: escape sequences take no
// column, a line feed starts a row (the terminal adds the carriage
// return), and a character that does not fit on the row wraps to the next.
void advance(ScreenState& screen, const char* data, std::size_t count) {
    const std::string_view text(data, count);
    for (std::size_t at = 0; at < count;) {
        const unsigned char byte = static_cast<unsigned char>(data[at]);
        if (screen.escape == 1) {
            screen.escape = byte == '[' ? 2 : 0;
            screen.reset = true;
            ++at;
            continue;
        }
        if (screen.escape == 2) {
            if (byte >= 0x40 && byte <= 0x7E) {
                if (byte == 'm') screen.coloured = !screen.reset;
                screen.escape = 0;
            } else if (byte != '0') {
                screen.reset = false;
            }
            ++at;
            continue;
        }
        if (byte == 0x1B) {
            screen.escape = 1;
            ++at;
            continue;
        }
        if (byte == '\n') {
            ++screen.row;
            screen.column = 0;
            screen.line_open = false;
            ++at;
            continue;
        }
        if (byte == '\r') {
            screen.column = 0;
            screen.line_open = false;
            ++at;
            continue;
        }
        if (byte < 0x20 || byte == 0x7F) {
            if (byte == '\t') screen.line_open = true;
            ++at;
            continue;
        }
        const ShownCharacter character = shown_character(text, at, g_out.terminal);
        at += character.length;
        screen.line_open = true;
        if (character.columns == 0 || g_out.columns == 0) continue;
        if (screen.column + character.columns > g_out.columns) {
            ++screen.row;
            screen.column = character.columns;
        } else {
            screen.column += character.columns;
        }
    }
}

// What the terminal shows once it has the bytes up to end of the buffer.
void take_in(std::size_t end) {
    if (!g_out.track || end <= g_out.mark) return;
    advance(g_out.screen, g_out.data + g_out.mark, end - g_out.mark);
    g_out.mark = end;
}

// Hands bytes to the sink; false once a write has failed. A failure stops
// the stream for good: the driver sees the run end as after n at a prompt
// and returns, and main tells why. A reader gone ends the run here.
bool send(const char* data, std::size_t size) {
    if (g_out.write_error != 0) return false;
    int error = 0;
    if (g_out.sink.write(g_out.sink.context, data, size, &error)) return true;
    host_end_if_reader_gone(error);
    g_out.write_error = error != 0 ? error : EIO;
    g_out.stopped = true;
    return false;
}

// Hands the first size bytes of the buffer to the sink and keeps the rest
// for later.
void write_out(std::size_t size) {
    if (size == 0) return;
    // Once the run has ended, what is written goes nowhere, and the
    // terminal is left as the bytes sent left it.
    if (g_out.stopped) {
        g_out.used = 0;
        g_out.mark = 0;
        return;
    }
    take_in(size);
    // While the bytes go, the terminal may be in any colour they set, and
    // its cursor anywhere on a row.
    if (g_out.track && g_out.escapes) host_note_colour_left(true);
    if (g_out.track) host_note_line_open(true);
    if (!send(g_out.data, size)) {
        g_out.used = 0;
        g_out.mark = 0;
        return;
    }
    if (g_out.track) host_note_colour_left(g_out.screen.coloured);
    if (g_out.track) host_note_line_open(g_out.screen.line_open);
    std::memmove(g_out.data, g_out.data + size, g_out.used - size);
    g_out.used -= size;
    g_out.mark = g_out.mark > size ? g_out.mark - size : 0;
}

void flush_all() {
    g_out.flush_wanted = false;
    write_out(g_out.used);
}

// The platform promises that what was written is flushed however the run
// ends but by a write failure or a signal: main returning (n at the prompt
// too) runs this. A stream whose write failed is left alone: its bytes are
// lost, and a second failure would only say the same.
// A terminal is left in its normal colour, wherever the run ended, and
// with its cursor at the start of a row, where the shell's prompt goes: a
// row left open (the help screen's last) is ended there. A file or a pipe
// keeps the bytes as they are.
void flush_at_exit() {
    if (g_out.write_error != 0) return;
    flush_all();
    int error = 0;
    if (g_out.track && g_out.screen.line_open && g_out.sink.write(g_out.sink.context, "\n", 1, &error)) {
        g_out.screen.line_open = false;
        host_note_line_open(false);
    }
    if (g_out.track && g_out.screen.coloured) {
        if (g_out.sink.write(g_out.sink.context, "\x1b[0m", 4, &error)) host_note_colour_left(false);
    }
}

bool install_exit_flush() {
    if (!g_out.flushes_at_exit) g_out.flushes_at_exit = std::atexit(flush_at_exit) == 0;
    return g_out.flushes_at_exit;
}

// Moves the buffer to capacity bytes of the heap; false without memory for
// them. Grown in place where it can be, so that a growth does not hold
// both the old buffer and the new.
bool resize_buffer(std::size_t capacity) {
    char* resized = nullptr;
    if (g_out.data == g_out.first_buffer) {
        resized = static_cast<char*>(std::malloc(capacity));
        if (resized != nullptr) std::memcpy(resized, g_out.data, g_out.used);
    } else if (!g_out.data_from_new) {
        resized = static_cast<char*>(std::realloc(g_out.data, capacity));
    }
    if (resized == nullptr) return false;
    g_out.data = resized;
    g_out.capacity = capacity;
    return true;
}

// The same where the run cannot do without it: without the memory, the
// failure goes to the caller's caller, as any other of the library's.
void resize_buffer_or_throw(std::size_t capacity) {
    char* resized = new char[capacity];
    std::memcpy(resized, g_out.data, g_out.used);
    if (g_out.data_from_new) {
        delete[] g_out.data;
    } else if (g_out.data != g_out.first_buffer) {
        std::free(g_out.data);
    }
    g_out.data = resized;
    g_out.data_from_new = true;
    g_out.capacity = capacity;
}

void make_room(std::size_t extra) {
    if (!g_out.flushes_at_exit) install_exit_flush();
    if (g_out.capacity == 0) {
        g_out.data = g_out.first_buffer;
        g_out.capacity = k_first_capacity;
        if (g_out.used + extra <= g_out.capacity) return;
    }
    // Until the buffer has its full size it grows rather than flushes; when
    // there is no memory to grow, a flush makes room just as well.
    if (g_out.capacity < k_full_capacity) {
        std::size_t capacity = g_out.capacity * 2;
        while (capacity < g_out.used + extra && capacity < k_full_capacity) capacity *= 2;
        if (capacity > k_full_capacity) capacity = k_full_capacity;
        if (capacity >= g_out.used + extra && resize_buffer(capacity)) return;
    }
    out_flush();
    // A line held for the pager that outgrows the buffer goes out as it is.
    if (g_out.used + extra > g_out.capacity) flush_all();
    if (extra <= g_out.capacity) return;
    // Only an item larger than the buffer needs memory the run cannot do
    // without: room for the item alone, if not more.
    // Not met: every item is far smaller than the buffer's first room.
    if (resize_buffer(extra + k_slack)) return;
    resize_buffer_or_throw(extra);
}

// Room for extra more bytes at the end of the buffer.
inline char* reserve(std::size_t extra) {
    if (g_out.used + extra > g_out.capacity) make_room(extra);
    return g_out.data + g_out.used;
}

inline void maybe_flush() {
    if (g_out.used >= k_flush_threshold) out_flush();
}

// Blanks that the pending field needs beside an item of columns screen
// columns.
inline std::size_t field_fill(std::size_t columns) {
    const std::size_t width = g_out.width > 0 ? static_cast<std::size_t>(g_out.width) : 0;
    return width > columns ? width - columns : 0;
}

// Completes a field of an item of length bytes and fill blanks, reserved at
// out: the blanks go before the item when aligned right, after it when
// aligned left. The width is dropped, as it applies to one item. Returns
// where the item's bytes go.
inline char* place_field(char* out, std::size_t length, std::size_t fill) {
    char* item = out;
    if (fill > 0) {
        if (g_out.left) {
            std::memset(out + length, ' ', fill);
        } else {
            std::memset(out, ' ', fill);
            item += fill;
        }
    }
    g_out.used += length + fill;
    g_out.width = 0;
    return item;
}

// Writes an already formatted item, one column a byte, in the pending field.
inline void put_item(const char* data, std::size_t length) {
    const std::size_t fill = field_fill(length);
    char* out = reserve(length + fill);
    std::memcpy(place_field(out, length, fill), data, length);
}

// The encoding VD_BOX asks for, at asked; null when it asks for none. A
// value that names none is reported and left aside.
const BoxEncoding* asked_box_encoding(BoxEncoding* asked) {
    const std::string_view setting = host_box_setting();
    if (setting.empty()) return nullptr;
    if (parse_box_encoding(setting, asked)) return asked;
    char message[160];
    std::snprintf(message, sizeof message, "VD_BOX=%.*s is not utf8, cp437 or ascii; ",
                  static_cast<int>(setting.size() < 64 ? setting.size() : 64), setting.data());
    host_report(message, "the box is drawn as without it");
    return nullptr;
}

}  // namespace

OutputSink standard_output_sink() { return {write_standard_output, nullptr}; }

OutputSink out_set_sink(OutputSink sink) {
    const OutputSink replaced = g_out.sink;
    g_out.sink = sink;
    // A new sink takes what is written from now on, even after the run
    // ended for the last one or its write failed.
    g_out.stopped = false;
    g_out.write_error = 0;
    return replaced;
}

bool out_flush_at_exit() { return install_exit_flush(); }

void out_configure(bool stdout_is_terminal, bool locale_is_utf8, bool escapes) {
    BoxEncoding asked = BoxEncoding::cp437;
    g_out.terminal = !stdout_is_terminal ? TerminalKind::none
                     : locale_is_utf8    ? TerminalKind::utf8
                                         : TerminalKind::eight_bit;
    g_out.boxes = choose_box_encoding(stdout_is_terminal, locale_is_utf8, asked_box_encoding(&asked));
    g_out.escapes = escapes;
    g_out.track = stdout_is_terminal;
    // What the terminal shows is followed from here, on a page of its own.
    g_out.screen = ScreenState{};
    g_out.mark = g_out.used;
}

void out_text(std::string_view text) {
    put_item(text.data(), text.size());
    maybe_flush();
}

void out_name(std::string_view name) {
    if (g_out.terminal == TerminalKind::none) {
        put_item(name.data(), name.size());
        maybe_flush();
        return;
    }
    // A name must not be able to send control sequences to the terminal,
    // and its field is filled by the columns it takes, not its bytes: those
    // are known once it is written.
    // Room for the name and the most blanks its field can need.
    char* out = reserve(name.size() + field_fill(0));
    std::size_t columns = 0;
    const std::size_t length = show_text(name, g_out.terminal, out, &columns);
    const std::size_t fill = field_fill(columns);
    // Already written where a left-aligned item goes: moved first when the
    // blanks go before it.
    if (fill > 0 && !g_out.left) std::memmove(out + fill, out, length);
    place_field(out, length, fill);
    maybe_flush();
}

std::size_t out_name_columns(std::string_view name) { return shown_columns(name, g_out.terminal); }

void out_escape(std::string_view sequence) {
    if (!g_out.escapes) return;
    std::memcpy(reserve(sequence.size()), sequence.data(), sequence.size());
    g_out.used += sequence.size();
}

void out_char(char c) {
    put_item(&c, 1);
    maybe_flush();
}

void out_signed(int64_t value) {
    char digits[k_decimal_room];
    char* end = digits + sizeof digits;
    const char* p = signed_decimal_digits(value, end);
    put_item(p, static_cast<std::size_t>(end - p));
    maybe_flush();
}

void out_unsigned(uint64_t value) {
    // The digits go straight into the buffer: two numbers on every entry line.
    const std::size_t length = static_cast<std::size_t>(decimal_length(value));
    const std::size_t fill = field_fill(length);
    char* item = place_field(reserve(length + fill), length, fill);
    decimal_digits(value, item + length);
    maybe_flush();
}

void out_unsigned128(unsigned __int128 value) {
    char digits[k_decimal_room];
    char* end = digits + sizeof digits;
    const char* p = decimal_digits(value, end);
    put_item(p, static_cast<std::size_t>(end - p));
    maybe_flush();
}

void out_box(BoxShape shape) {
    const std::string_view bytes = box_shape_bytes(shape, g_out.boxes);
    std::memcpy(reserve(bytes.size()), bytes.data(), bytes.size());
    g_out.used += bytes.size();
    g_out.width = 0;
}

void out_box_run(BoxShape shape, int count) {
    for (int i = 0; i < count; ++i) out_box(shape);
}

void out_width(int width) { g_out.width = width < 0 ? 0 : width; }

void out_left(bool on) { g_out.left = on; }

void out_end_line() {
    *reserve(1) = '\n';
    g_out.used += 1;
    g_out.width = 0;
    maybe_flush();
}

void out_end_line_flush() {
    out_end_line();
    out_flush();
}

void out_flush() {
    if (!g_out.hold) {
        flush_all();
        return;
    }
    // Only what the pager has placed: a held line may still need a prompt
    // before it.
    write_out(g_out.mark);
    if (g_out.used > 0) g_out.flush_wanted = true;
}

void out_page_by_rows(int columns) {
    g_out.columns = columns > 0 ? static_cast<std::size_t>(columns) : 0;
    g_out.hold = g_out.track && g_out.columns > 0;
}

PageRows out_page_rows() {
    ScreenState with_line = g_out.screen;
    advance(with_line, g_out.data + g_out.mark, g_out.used - g_out.mark);
    return {g_out.screen.row, with_line.row};
}

void out_place_line() {
    take_in(g_out.used);
    if (g_out.flush_wanted) flush_all();
}

void out_prompt_before_line(std::string_view prompt) {
    write_out(g_out.mark);
    if (g_out.track) host_note_line_open(true);
    send(prompt.data(), prompt.size());
    advance(g_out.screen, prompt.data(), prompt.size());
    if (g_out.track) host_note_line_open(g_out.screen.line_open);
    g_out.screen.row = 0;
}

void out_prompt_at_end(std::string_view prompt) {
    out_text(prompt);
    flush_all();
    g_out.screen.row = 0;
}

void out_drop_held_line() {
    g_out.used = g_out.mark;
    g_out.flush_wanted = false;
}

void out_clear_prompt(std::size_t columns) {
    // The prompt ends in a carriage return: the shell's prompt would go
    // over it and leave the rest of ours in view.
    if (g_out.track) {
        char* out = reserve(columns + 1);
        std::memset(out, ' ', columns);
        out[columns] = '\r';
        g_out.used += columns + 1;
    }
    flush_all();
}

void out_stop() {
    flush_all();
    g_out.stopped = true;
}

int out_write_error() { return g_out.write_error; }

TerminalKind out_terminal_kind() { return g_out.terminal; }

bool out_format_is_reset() { return g_out.width == 0 && !g_out.left; }
