// vd: a console directory lister and multi-file finder.
// driver/ runs the program and the walk, list/ holds the list store,
// entries/ the entry record, matching and sort orders, screen/ all output,
// platform/ the host layer that provides the old system's services.
#include "driver/command_line.h"
#include "driver/directory_walk.h"
#include "driver/run_state.h"
#include "platform/host.h"
#include "screen/banner_help.h"
#include "screen/header_summary.h"
#include "screen/output_stream.h"

int main(int argc, char** argv) {
    host_init_process();
    out_configure(host_stdout_is_terminal(), host_locale_is_utf8());
    RunState state;
    if (!parse_command_line(state, argc, argv)) {
        print_banner();
        print_usage();
        out_flush();
        return 0;
    }
    // Only the drive would be left: listing its root would list a
    // directory nobody asked for.
    if (!state.path_known) host_fail("cannot find the current directory");
    print_banner();
    out_flush();
    list_directory(state, state.path.c_str());
    out_flush();
    print_summary(state);
    out_flush();
    return g_exit_status;
}
