// The list store's error line, written through the output stream so that it
// stands where it happened in the listing.
#include "screen/list_error_output.h"

#include <string_view>

#include "screen/output_stream.h"

namespace {

void write_list_error_line(void*, std::string_view line) {
    out_text(line);
    out_end_line();
}

}  // namespace

ListErrorWriter out_list_error_writer() { return {write_list_error_line, nullptr}; }
