#include "driver/run_state.h"

#include <cstdlib>

#include "list/list_store.h"
#include "platform/host.h"
#include "screen/output_stream.h"

int g_exit_status = 0;

RunState::RunState() { init_run_state(*this); }

RunState::~RunState() {
    l_free(pattern_list);
    std::free(order);
    order = nullptr;
}

RunState& init_run_state(RunState& state) {
    unsigned long drive = 0;
    unsigned long drive_map = 0;
    if (DosQueryCurrentDisk(&drive, &drive_map) != NO_ERROR) {
        out_text("DosQueryCurrentDisk Failed");
        out_end_line();
    }
    state.path.clear();
    state.path.push_back(static_cast<char>(64 + drive));
    state.path += ":\\";
    std::string directory;
    if (DosQueryCurrentDir(0, &directory) != NO_ERROR) {
        out_text("DosQueryCurrentDir Failed");
        out_end_line();
        state.path_known = false;
    } else {
        state.path_known = true;
        state.path += directory;
    }
    state.current_dir = nullptr;
    state.file_count = 0;
    state.total_size = 0;
    state.total_ea = 0;
    state.sort_key = SORT_NAME;
    state.class_mask = 0;
    state.recurse = 0;
    state.order = nullptr;
    state.entry_count = 0;
    g_brief = 0;
    g_line_count = 0;
    g_pause = 1;
    state.pattern_list = l_gethandle();
    return state;
}
