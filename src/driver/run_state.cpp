// The run state's construction from the current directory, and the exit
// status.
#include "driver/run_state.h"

#include <cstdlib>
#include <string>

#include "list/list_store.h"
#include "platform/host.h"
#include "screen/list_error_output.h"
#include "screen/output_stream.h"

RunState::RunState() { init_run_state(*this); }

RunState& init_run_state(RunState& state) {
    std::string& path = state.path;
    unsigned long drive = 0;
    unsigned long drive_map = 0;
    if (DosQueryCurrentDisk(&drive, &drive_map) != NO_ERROR) {
        out_text("DosQueryCurrentDisk Failed");
        out_end_line();
    }
    path.push_back(static_cast<char>(64 + drive));
    path += ":\\";
    std::string directory;
    if (DosQueryCurrentDir(0, &directory) != NO_ERROR) {
        out_text("DosQueryCurrentDir Failed");
        out_end_line();
        state.path_known = false;
    } else {
        path += directory;
    }
    reset_output_settings();
    // The list store's messages stand in the listing, from its first list on.
    l_set_error_writer(out_list_error_writer());
    state.pattern_list = l_gethandle();
    return state;
}

RunState::~RunState() {
    l_free(pattern_list);
    // list_directory frees and nulls order after printing each directory, so this is normally
    // free(nullptr), which does nothing.
    std::free(order);
    order = nullptr;
}
