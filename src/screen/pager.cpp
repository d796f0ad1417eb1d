#include "screen/pager.h"

#include "platform/host.h"
#include "screen/output_settings.h"
#include "screen/output_stream.h"

void pager_line() {
    if (g_pause == 0) return;
    ++g_line_count;
    if (g_line_count < 24) return;
    out_text("More ( Y, n )");
    out_char('\r');
    out_flush();
    g_line_count = 0;
    int key = KbdCharIn();
    if (key >= 'A' && key <= 'Z') key += 'a' - 'A';
    if (key == 'n') {
        out_flush();
        host_exit(0);
    }
}
