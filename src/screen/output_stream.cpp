#include "screen/output_stream.h"

#include <cstdlib>
#include <cstring>

#include "platform/host.h"

OutputStream g_out;

namespace {

// Flush once the buffer passes this; large, so a listing costs few writes.
constexpr std::size_t FLUSH_THRESHOLD = 1 << 20;

void flush_at_exit() { out_flush(); }

struct ExitFlush {
    ExitFlush() {
        g_out.buffer.reserve(FLUSH_THRESHOLD + 4096);
        std::atexit(flush_at_exit);
    }
};
const ExitFlush g_exit_flush;

void pad(std::size_t length) {
    if (g_out.width > 0 && length < static_cast<std::size_t>(g_out.width))
        g_out.buffer.append(static_cast<std::size_t>(g_out.width) - length, ' ');
}

void maybe_flush() {
    if (g_out.buffer.size() >= FLUSH_THRESHOLD) out_flush();
}

// Writes an already formatted item with the pending width, then drops it.
void put_item(const char* data, std::size_t length) {
    if (g_out.width > 0 && !g_out.left) pad(length);
    g_out.buffer.append(data, length);
    if (g_out.width > 0 && g_out.left) pad(length);
    g_out.width = 0;
    maybe_flush();
}

// Digits of value, written backwards into the end of a 40-byte buffer.
char* format_unsigned(unsigned __int128 value, char* end) {
    char* p = end;
    do {
        *--p = static_cast<char>('0' + static_cast<int>(value % 10));
        value /= 10;
    } while (value != 0);
    return p;
}

const char* const g_box_cp437[] = {"\xD5", "\xCD", "\xB8", "\xB3", "\xD4", "\xBE"};
const char* const g_box_utf8[] = {"\xE2\x95\x92", "\xE2\x95\x90", "\xE2\x95\x95",
                                  "\xE2\x94\x82", "\xE2\x95\x98", "\xE2\x95\x9B"};

}  // namespace

void out_configure(bool stdout_is_terminal, bool locale_is_utf8) {
    g_out.sanitize = stdout_is_terminal;
    g_out.utf8_boxes = stdout_is_terminal && locale_is_utf8;
}

void out_capture(std::string* sink) { g_out.capture = sink; }

void out_text(std::string_view text) { put_item(text.data(), text.size()); }

void out_name(std::string_view name) {
    if (!g_out.sanitize) {
        put_item(name.data(), name.size());
        return;
    }
    // A name must not be able to send escape sequences to the terminal.
    if (g_out.width > 0 && !g_out.left) pad(name.size());
    std::size_t name_start = g_out.buffer.size();
    g_out.buffer.append(name.data(), name.size());
    for (std::size_t i = name_start; i < g_out.buffer.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(g_out.buffer[i]);
        if (c < 0x20 || c == 0x7F) g_out.buffer[i] = '?';
    }
    if (g_out.width > 0 && g_out.left) pad(name.size());
    g_out.width = 0;
    maybe_flush();
}

void out_char(char c) { put_item(&c, 1); }

void out_signed(int64_t value) {
    char digits[48];
    char* end = digits + sizeof digits;
    uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    char* p = format_unsigned(magnitude, end);
    if (value < 0) *--p = '-';
    put_item(p, static_cast<std::size_t>(end - p));
}

void out_unsigned(uint64_t value) { out_unsigned128(value); }

void out_unsigned128(unsigned __int128 value) {
    char digits[48];
    char* end = digits + sizeof digits;
    char* p = format_unsigned(value, end);
    put_item(p, static_cast<std::size_t>(end - p));
}

void out_box(BoxShape shape) {
    int index = static_cast<int>(shape);
    g_out.buffer.append(g_out.utf8_boxes ? g_box_utf8[index] : g_box_cp437[index]);
    g_out.width = 0;
}

void out_box_run(BoxShape shape, int count) {
    for (int i = 0; i < count; ++i) out_box(shape);
}

void out_width(int width) { g_out.width = width < 0 ? 0 : width; }

void out_left(bool on) { g_out.left = on; }

void out_end_line() {
    g_out.buffer.push_back('\n');
    g_out.width = 0;
    maybe_flush();
}

void out_end_line_flush() {
    out_end_line();
    out_flush();
}

void out_flush() {
    if (g_out.buffer.empty()) return;
    if (g_out.capture != nullptr) {
        g_out.capture->append(g_out.buffer);
        g_out.buffer.clear();
        return;
    }
    int error = 0;
    bool written = host_write_stdout(g_out.buffer.data(), g_out.buffer.size(), &error);
    g_out.buffer.clear();
    if (!written) host_fail_write(error);
}
