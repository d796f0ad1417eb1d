// The pager: the count of lines since the last prompt, the prompt, and the
// key that ends the run.
#include "screen/pager.h"

#include <string_view>

#include "platform/host.h"
#include "platform/system_text.h"
#include "screen/output_settings.h"
#include "screen/output_stream.h"

namespace {

// Written again if the run is stopped and continued at the prompt, so its
// bytes are kept in one place.
constexpr std::string_view k_prompt = "More ( Y, n )\r";

}  // namespace

void pager_line() {
    if (g_pause == 0) return;
    ++g_line_count;
    if (g_line_count < 24) return;
    out_text(k_prompt);
    // On the screen before the wait; with no terminal there is none, and a
    // flush every screenful would only cost.
    if (host_key_may_wait()) out_flush();
    g_line_count = 0;
    host_set_key_prompt(k_prompt);
    const int key = KbdCharIn();
    // A key is a code point or a scan code; only one below 0x80 can be a letter.
    if (key >= 0 && key < 0x80 && fold_letter(static_cast<char>(key)) == 'n') {
        out_flush();
        host_exit(0);
    }
}
