// The banner's rows, the help screen's lines and the version line.
#include "screen/banner_help.h"

#include "screen/output_settings.h"
#include "screen/output_stream.h"

namespace {

// Spans 77 columns: a corner, 75 horizontals and a corner. Any text set between the two verticals
// has to be 75 columns wide to meet the right edge.
void border(BoxShape left, BoxShape right) {
    out_box(left);
    out_box_run(BoxShape::horizontal, 75);
    out_box(right);
    out_end_line();
}

// Neither pads nor cuts, so text must already be 75 columns wide, trailing blanks included.
void boxed_row(const char* text) {
    out_box(BoxShape::vertical);
    out_text(text);
    out_box(BoxShape::vertical);
    out_end_line();
}

// The columns line up only because the callers pad: left is 16 characters, middle 18; right may
// have any length.
void help_row(const char* left, const char* middle, const char* right) {
    out_text(left);
    out_box(BoxShape::vertical);
    out_text(middle);
    out_box(BoxShape::vertical);
    out_text(right);
    out_end_line();
}

}  // namespace

void print_banner() {
    // Clears any style still in force, so that the frame is drawn plain.
    out_escape("\x1b[0m");
    border(BoxShape::top_left, BoxShape::top_right);
    out_box(BoxShape::vertical);
    out_text("  ");
    out_escape("\x1b[1m");
    // Bold covers only the initials. The title is sent in pieces between escapes, which take no
    // columns: 2 + 8 + 6 + 1 + 58 = 75, the frame's inner width.
    out_text("VD     V");
    out_escape("\x1b[0m");
    out_text("elmor ");
    out_escape("\x1b[1m");
    out_text("D");
    out_escape("\x1b[0m");
    out_text("irquest v0.91    An object orientated Dir/Search Utility  ");
    out_box(BoxShape::vertical);
    out_end_line();
    boxed_row("                                               OS/2 32 bit Protected Mode  ");
    boxed_row("                                                           VD -? for help  ");
    border(BoxShape::bottom_left, BoxShape::bottom_right);
    // Two borders, the title and two boxed rows; a row added or removed above must change this
    // number too.
    g_line_count += 5;
}

// Leaves g_line_count alone, unlike the banner. The 19 lines are 2 of introduction, 5 of options,
// 11 from the array and the closing example.
void print_usage() {
    out_text("Use as a simple dir or a flexible multi-file find utility.");
    out_end_line();
    out_text("USAGE: VD [options] [directory] [filespec1] [filespec2] ...");
    out_end_line();
    help_row("Options:        ", "  Sort Options:   ", "   Pattern Options:");
    help_row("-b  brief       ", "  -sn unsorted    ", "   -x  find programs");
    help_row("-r  recurse     ", "  -st time        ", "   -g  find graphic images");
    help_row("-?  help        ", "  -ss size        ", "   -a  find archives");
    help_row("-p  no pause    ", "  -sx extension   ", "   -t  find text files");
    const char* const lines[] = {
        "Default options: verbose, don't recurse, pause, sort by name.",
        "Directory; starting directory. Default is current directory.",
        "Files: file(s) to find. Wildcards * ? allowed. Default is all files.",
        "File search rules of type:",
        "  x   .BAT .COM .EXE .EXP .CMD .DLL",
        "  g   .MAC .GEM .IMG .BMP .GIF .BMP .LBM .TGA .MSP .WPG .PIC .TIF .JPG",
        "  a   .ZIP .ARJ .LZH .SDN .ZOO .ARC",
        "  t   .TXT .WRI .DOC .1ST .ME  READ README",
        "Eg. vd -ar \\ will search the entire current drive for archive files",
        "    vd *.bat *.com  will display .bat and .com files in current directory",
        "    vd c:os!2?2.0?Desktop will display files in desktop directory",
    };
    for (const char* line : lines) {
        out_text(line);
        out_end_line();
    }
    // Kept out of the array because the loop ends every line it writes, and this one must stay
    // open.
    out_text("    vd -stpr c: will display all files in date order with no pause");
}

// The banner's title spells out the version separately, so both literals must change together.
void print_version() {
    out_text("vd 0.91");
    out_end_line();
}
