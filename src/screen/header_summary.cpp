#include "screen/header_summary.h"

#include <cstring>
#include <string_view>

#include "screen/output_stream.h"
#include "screen/pager.h"

namespace {

constexpr std::size_t HEADER_CHUNK = 75;

}  // namespace

void print_directory_header(const RunState& state) {
    std::string_view path = state.current_dir != nullptr ? state.current_dir : "";
    std::size_t length = path.size();
    std::size_t last = length / HEADER_CHUNK;
    for (std::size_t line = 0; line <= last; ++line) {
        std::size_t start = line * HEADER_CHUNK;
        std::size_t count = line == last ? length % HEADER_CHUNK : HEADER_CHUNK;
        out_text("\x1b[32m");
        out_text(line == 0 ? "[ " : "  ");
        out_name(path.substr(start, count));
        out_text(line == last ? " ]" : "  ");
        out_text("\x1b[0m");
        out_end_line_flush();
        pager_line();
    }
}

void print_summary(const RunState& state) {
    out_text("\x1b[0m");
    out_box(BoxShape::top_left);
    out_box_run(BoxShape::horizontal, 75);
    out_box(BoxShape::top_right);
    out_end_line();
    pager_line();

    out_box(BoxShape::vertical);
    out_char(' ');
    out_width(6);
    out_unsigned(state.file_count);
    out_text(" files(s)           ");
    out_width(9);
    out_unsigned128(state.total_size);
    out_text("   ");
    out_width(6);
    out_unsigned128(state.total_ea);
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
