// The list store's error line, written through the output stream so that it
// stands where it happened in the listing.
#include "list/list_error_line.h"

#include "screen/output_stream.h"

void write_list_error_line(std::string_view line) {
    out_text(line);
    out_end_line();
}
