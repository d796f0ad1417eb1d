// The pager: the count of lines since the last prompt, the prompt, and the
// key that ends the run. On a terminal whose size is known a page is what
// fits on it; elsewhere it is 24 lines.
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
// Columns the prompt takes, its carriage return aside.
constexpr std::size_t k_prompt_columns = k_prompt.size() - 1;
// Lines of a page where the terminal's size is not known.
constexpr int32_t k_page_lines = 24;

int read_terminal_key(void*, std::string_view prompt);

bool terminal_may_wait(void*) { return host_key_may_wait(); }

// The run's answers: keys from the terminal.
constexpr KeyReader k_terminal_keys{read_terminal_key, terminal_may_wait, nullptr};

// Where the answers come from, and the terminal's size while paging by it:
// rows 0 when lines are counted.
struct Pager {
    KeyReader keys = k_terminal_keys;
    int rows = 0;
    int columns = 0;
    bool quit = false;  ///< n was answered: the run ends
    WaitWork wait;      ///< what goes on while a key is awaited
};
Pager g_pager;

int read_terminal_key(void*, std::string_view prompt) {
    host_set_key_prompt(prompt);
    return host_read_key(g_pager.wait);
}

// Rows a page may fill: the terminal's less the prompt's, which wraps on a
// terminal narrower than itself.
std::size_t page_rows() {
    const std::size_t columns = static_cast<std::size_t>(g_pager.columns);
    const std::size_t prompt_rows = (k_prompt_columns + columns - 1) / columns;
    const std::size_t rows = static_cast<std::size_t>(g_pager.rows);
    return rows > prompt_rows ? rows - prompt_rows : 1;
}

// A resize is taken at the next line; a size that cannot be had keeps the
// last one.
void follow_resize() {
    if (!host_terminal_resized()) return;
    int rows = 0;
    int columns = 0;
    if (!host_terminal_size(&rows, &columns)) return;
    g_pager.rows = rows;
    g_pager.columns = columns;
    out_page_by_rows(columns);
}

// Waits for the key at the prompt; "n" ends the run with nothing more
// shown, not even a line held back for the next page, and on a terminal
// the prompt erased. The run then returns through its callers, who ask
// pager_quit. A prompt that could not be written waits for no key.
void answer_prompt(bool line_held) {
    if (out_write_error() != 0) return;
    const int key = g_pager.keys.read(g_pager.keys.context, k_prompt);
    // A key is a code point or a scan code; only one below 0x80 can be a letter.
    if (key >= 0 && key < 0x80 && fold_letter(static_cast<char>(key)) == 'n') {
        if (line_held) out_drop_held_line();
        out_clear_prompt(k_prompt_columns);
        out_stop();
        g_pager.quit = true;
    }
}

// The line just written fills the page, or would overflow it: then the
// prompt goes before it, and it starts the next page.
void page_by_rows() {
    follow_resize();
    PageRows rows = out_page_rows();
    if (rows.with_line > page_rows() && rows.before > 0) {
        out_prompt_before_line(k_prompt);
        g_line_count = 1;
        answer_prompt(true);
        follow_resize();
        rows = out_page_rows();
    }
    out_place_line();
    if (rows.with_line < page_rows()) return;
    out_prompt_at_end(k_prompt);
    g_line_count = 0;
    answer_prompt(false);
}

}  // namespace

bool pager_begin(int* error) {
    int rows = 0;
    int columns = 0;
    if (g_pause != 0) {
        if (!host_open_keyboard(error)) return false;
        if (host_stdout_is_terminal() && host_terminal_size(&rows, &columns)) host_watch_terminal_size();
    }
    pager_begin_with(k_terminal_keys, rows, columns);
    return true;
}

void pager_begin_with(KeyReader keys, int rows, int columns) {
    g_pager.keys = keys;
    g_pager.quit = false;
    g_pager.rows = rows > 0 && columns > 0 ? rows : 0;
    g_pager.columns = g_pager.rows > 0 ? columns : 0;
    out_page_by_rows(g_pager.columns);
}

bool pager_quit() { return g_pager.quit || out_write_error() != 0; }

void pager_wait_work(const WaitWork& work) { g_pager.wait = work; }

void pager_line() {
    if (g_pause == 0 || pager_quit()) return;
    ++g_line_count;
    if (g_pager.rows > 0) {
        page_by_rows();
        return;
    }
    if (g_line_count < k_page_lines) return;
    out_text(k_prompt);
    // On the screen before the wait; with no terminal there is none, and a
    // flush every screenful would only cost.
    if (g_pager.keys.may_wait(g_pager.keys.context)) out_flush();
    g_line_count = 0;
    answer_prompt(false);
}
