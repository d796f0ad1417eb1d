// The entry line: name field, size columns, date, time and attribute
// letters, formatted for every entry of a listing.
#include "screen/entry_line.h"

#include <string_view>

#include "screen/decimal_text.h"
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

// Appends value in decimal, filled on the left with pad to width places,
// as the stream would write it; returns the new end. The digits go straight
// into place: this runs five times for every entry line.
inline char* put_decimal(char* p, uint64_t value, int width, char pad) {
    const int length = decimal_length(value);
    for (int fill = width - length; fill > 0; --fill) *p++ = pad;
    decimal_digits(value, p + length);
    return p + length;
}

// "00" to "99", for the fields of the date and time, which nearly always
// hold fewer than three digits.
struct TwoDigits {
    char pairs[200];
    constexpr TwoDigits() : pairs() {
        for (int value = 0; value < 100; ++value) {
            pairs[2 * value] = static_cast<char>('0' + value / 10);
            pairs[2 * value + 1] = static_cast<char>('0' + value % 10);
        }
    }
};
constexpr TwoDigits k_two_digits;

// put_decimal with a width of 2.
inline char* put_two_places(char* p, uint32_t value, char pad) {
    if (value >= 100) return put_decimal(p, value, 2, pad);
    const char* pair = k_two_digits.pairs + 2 * value;
    p[0] = value < 10 ? pad : pair[0];
    p[1] = pair[1];
    return p + 2;
}

char* put_text(char* p, const char* text) {
    while (*text != '\0') *p++ = *text++;
    return p;
}

}  // namespace

char* zero_pad(char* buffer, int32_t value, int width) {
    char* p = buffer;
    if (value < 0) *p++ = '-';
    // The sign takes one of the places, as printf's %0*d has it.
    p = put_decimal(p, value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value),
                    width - static_cast<int>(p - buffer), '0');
    *p = '\0';
    return buffer;
}

namespace {

// The date and time columns, from the day to the two-second count.
char* put_date_time(char* p, const FileEntry* entry) {
    p = put_two_places(p, entry->day, ' ');
    *p++ = ' ';
    p = put_text(p, month_text(entry->month));
    *p++ = ' ';
    p = put_two_places(p, entry->year, ' ');
    p = put_text(p, "  ");
    p = put_two_places(p, entry->hour, ' ');
    *p++ = ':';
    p = put_two_places(p, entry->minute, '0');
    *p++ = '.';
    return put_two_places(p, entry->twosecs, '0');
}

char* put_attributes(char* p, const FileEntry* entry) {
    const uint32_t attributes = entry->attributes;
    *p++ = (attributes & FILE_READONLY) ? 'r' : '.';
    *p++ = (attributes & FILE_HIDDEN) ? 'h' : '.';
    *p++ = (attributes & FILE_SYSTEM) ? 's' : '.';
    *p++ = (attributes & FILE_ARCHIVED) ? 'a' : '.';
    return p;
}

}  // namespace

void print_date_time(const FileEntry* entry) {
    char line[32];
    out_text(std::string_view(line, static_cast<std::size_t>(put_date_time(line, entry) - line)));
}

void print_attributes(const FileEntry* entry) {
    char letters[4];
    out_text(std::string_view(letters, static_cast<std::size_t>(put_attributes(letters, entry) - letters)));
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
    // The columns after the name, formatted in one piece as the stream
    // would write them (right-aligned, no field cut short): this runs for
    // every entry line.
    char columns[96];
    char* p = columns;
    p = put_decimal(p, entry->size, 9, ' ');
    p = put_text(p, "   ");
    p = put_decimal(p, entry->ea_size, 6, ' ');
    p = put_text(p, "   ");
    if (!g_brief) {
        p = put_date_time(p, entry);
        p = put_text(p, "  ");
        p = put_attributes(p, entry);
    }
    out_text(std::string_view(columns, static_cast<std::size_t>(p - columns)));
    if (styled) out_escape("\x1b[0m");
    out_end_line();
    pager_line();
}
