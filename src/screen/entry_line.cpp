#include "screen/entry_line.h"

#include <cstdio>
#include <string_view>

#include "screen/output_settings.h"
#include "screen/output_stream.h"
#include "screen/pager.h"

const char* const month_names[13] = {"",    "Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

namespace {

constexpr int k_name_width = 25;
constexpr int k_long_name_width = 79;

// A damaged time stamp can hold months 13 to 15, which have no name.
const char* month_text(int32_t month) {
    if (month >= 0 && month <= 12) return month_names[month];
    return "???";
}

}  // namespace

char* zero_pad(char* buffer, int32_t value, int width) {
    // Hand-formatted: this runs twice for every entry line.
    if (value >= 0 && value < 100 && width == 2) {
        buffer[0] = static_cast<char>('0' + value / 10);
        buffer[1] = static_cast<char>('0' + value % 10);
        buffer[2] = '\0';
        return buffer;
    }
    std::snprintf(buffer, static_cast<std::size_t>(width) + 12, "%0*d", width, value);
    return buffer;
}

namespace {

// Appends value as a signed decimal, blank-filled on the left to width, as
// the stream would write it; returns the new end.
char* put_signed(char* p, int64_t value, int width) {
    char digits[24];
    char* end = digits + sizeof digits;
    char* d = end;
    uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    do {
        *--d = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    if (value < 0) *--d = '-';
    for (int fill = width - static_cast<int>(end - d); fill > 0; --fill) *p++ = ' ';
    while (d < end) *p++ = *d++;
    return p;
}

char* put_text(char* p, const char* text) {
    while (*text != '\0') *p++ = *text++;
    return p;
}

}  // namespace

void print_date_time(const FileEntry* entry) {
    // Formatted in one piece: this runs for every entry line.
    char line[96];
    char digits[16];
    char* p = line;
    p = put_signed(p, entry->day, 2);
    *p++ = ' ';
    p = put_text(p, month_text(entry->month));
    *p++ = ' ';
    p = put_signed(p, entry->year, 2);
    p = put_text(p, "  ");
    p = put_signed(p, entry->hour, 2);
    *p++ = ':';
    p = put_text(p, zero_pad(digits, entry->minute, 2));
    *p++ = '.';
    p = put_text(p, zero_pad(digits, entry->twosecs, 2));
    out_text(std::string_view(line, static_cast<std::size_t>(p - line)));
}

void print_attributes(const FileEntry* entry) {
    char letters[5];
    const uint32_t attributes = entry->attributes;
    letters[0] = (attributes & FILE_READONLY) ? 'r' : '.';
    letters[1] = (attributes & FILE_HIDDEN) ? 'h' : '.';
    letters[2] = (attributes & FILE_SYSTEM) ? 's' : '.';
    letters[3] = (attributes & FILE_ARCHIVED) ? 'a' : '.';
    letters[4] = '\0';
    out_text(letters);
}

void print_entry(const FileEntry* entry, bool show_directories) {
    bool styled = false;
    if (entry->type_class == TYPE_PROGRAM) {
        out_escape("\x1b[1m");
        styled = true;
    } else if (entry->type_class == TYPE_DIRECTORY) {
        if (!show_directories) return;
        out_escape("\x1b[36m");
        styled = true;
    }
    out_left(true);
    // In screen columns on a UTF-8 terminal, in bytes everywhere else.
    const std::string_view name = entry->name;
    if (out_name_columns(name) <= static_cast<std::size_t>(k_name_width)) {
        out_width(k_name_width);
        out_name(name);
        out_text("   ");
    } else {
        out_width(k_long_name_width);
        out_name(name);
        out_end_line();
        pager_line();
        out_width(k_name_width);
        out_text("");
        out_text("   ");
    }
    out_left(false);
    out_width(9);
    out_unsigned(entry->size);
    out_text("   ");
    out_width(6);
    out_unsigned(entry->ea_size);
    out_text("   ");
    if (!g_brief) {
        print_date_time(entry);
        out_text("  ");
        print_attributes(entry);
    }
    if (styled) out_escape("\x1b[0m");
    out_end_line();
    pager_line();
}
