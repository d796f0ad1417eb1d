// The directory header cut into lines of 75 path columns, and the three
// rows of the summary box.
#include "screen/header_summary.h"

#include <string_view>

#include "screen/display_text.h"
#include "screen/output_stream.h"
#include "screen/pager.h"

namespace {

constexpr std::size_t k_header_chunk = 75;

}  // namespace

void print_directory_header(std::string_view path) {
    // Lines of at most 75 path columns (bytes, but for a UTF-8 terminal),
    // cut between characters. A full line is followed by another, even one
    // that has no path characters left.
    std::size_t start = 0;
    for (bool first = true;; first = false) {
        std::size_t used = 0;
        const std::string_view rest = path.substr(start);
        const std::size_t count = shown_prefix(rest, out_terminal_kind(), k_header_chunk, &used);
        const bool last = count == rest.size() && used < k_header_chunk;
        out_escape("\x1b[32m");
        out_text(first ? "[ " : "  ");
        if (!last) {
            // A wide character that did not fit leaves a column to fill.
            out_left(true);
            out_width(static_cast<int>(k_header_chunk));
        }
        out_name(rest.substr(0, count));
        out_left(false);
        out_text(last ? " ]" : "  ");
        out_escape("\x1b[0m");
        out_end_line_flush();
        pager_line();
        if (last) return;
        start += count;
    }
}

void print_summary(const RunTotals& totals) {
    out_escape("\x1b[0m");
    out_box(BoxShape::top_left);
    out_box_run(BoxShape::horizontal, 75);
    out_box(BoxShape::top_right);
    out_end_line();
    pager_line();

    out_box(BoxShape::vertical);
    out_char(' ');
    out_width(6);
    out_unsigned(totals.file_count);
    out_text(" files(s)           ");
    out_width(9);
    out_unsigned128(totals.total_size);
    out_text("   ");
    out_width(6);
    out_unsigned128(totals.total_ea);
    out_text("                              ");
    out_box(BoxShape::vertical);
    out_end_line();
    pager_line();

    out_box(BoxShape::bottom_left);
    out_box_run(BoxShape::horizontal, 75);
    out_box(BoxShape::bottom_right);
    out_end_line();
    pager_line();
}
