// vd: a console directory lister and multi-file finder.
// driver/ runs the program and the walk, list/ holds the list store,
// entries/ the entry record, matching and sort orders, screen/ all output,
// platform/ the host layer that provides the old system's services.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

#include "driver/command_line.h"
#include "driver/directory_walk.h"
#include "driver/run_state.h"
#include "platform/host.h"
#include "screen/banner_help.h"
#include "screen/header_summary.h"
#include "screen/output_stream.h"
#include "screen/pager.h"

namespace {

// What the run may take of the stack: 49 levels of about a kilobyte each,
// and the deepest calls of the search and the printing below them, with
// room to spare.
constexpr std::size_t k_walk_stack_bytes = 512 * 1024;

enum class LongOption { none, help, version };

// The two long options every Linux tool answers, taken only as these exact
// arguments; the first of them, or an option asking for help, decides.
// Anything else, "--" forms included, goes through the letter scan.
LongOption long_option(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (argument == "--help") return LongOption::help;
        if (argument == "--version") return LongOption::version;
        if (argument.starts_with('-') && argument.find('?') != std::string_view::npos) return LongOption::none;
    }
    return LongOption::none;
}

// The program's arguments, and the status it ends with.
struct Program {
    int argc;
    char** argv;
    int status = 0;
};

// The run ends before anything is listed: the terminal given back, the
// line that says why, and status 1.
int refuse_run(std::string_view message) {
    host_restore_terminal();
    host_report(message);
    return host_final_status(1);
}

int refuse_run(std::string_view message, int error) {
    host_restore_terminal();
    host_report_with_reason(message, error);
    return host_final_status(1);
}

int run(int argc, char** argv) {
    // Said before anything is listed, so that it does not fall amid the
    // listing; the run goes on with what the note says.
    char note[200];
    if (host_worker_setting_note(note, sizeof note)) host_report(note);
    out_configure(host_stdout_is_terminal(), host_locale_is_utf8(), !host_no_color());
    const LongOption option = long_option(argc, argv);
    if (option == LongOption::version) {
        print_version();
        out_flush();
        return 0;
    }
    RunState state;
    if (option == LongOption::help || !parse_command_line(state, argc, argv)) {
        print_banner();
        print_usage();
        out_flush();
        return 0;
    }
    if (state.unopened_argument != nullptr)
        return refuse_run(std::string("cannot open '") + state.unopened_argument + "'", state.unopened_error);
    // Only the drive would be left: listing its root would list a
    // directory nobody asked for.
    if (!state.path_known) return refuse_run("cannot find the current directory");
    int error = 0;
    if (!pager_begin(&error)) return refuse_run("cannot open the terminal", error);
    print_banner();
    out_flush();
    list_directory(state, state.path.c_str());
    out_flush();
    // n at a prompt, or standard output failed: nothing more is shown.
    if (!pager_quit()) print_summary({state.file_count, state.total_size, state.total_ea});
    out_flush();
    // A failed write is the one failure told (by end_output).
    if (out_write_error() != 0) return 1;
    // 1 once anything was not listed, whatever the failure.
    return host_final_status(0);
}

// The one place a failed allocation that no directory's listing answered
// ends the run: the walk's threads were stopped and joined as it came up
// through the walk, what was listed is flushed, and the line says why.
// Nothing here takes memory.
void run_program(void* argument) {
    Program& program = *static_cast<Program*>(argument);
    try {
        program.status = run(program.argc, program.argv);
    } catch (const std::bad_alloc&) {
        out_flush();
        // A failed write is the one failure told (by end_output).
        if (out_write_error() != 0) {
            program.status = 1;
            return;
        }
        host_restore_terminal();
        host_report("not enough memory");
        program.status = host_final_status(1);
    }
}

// What is still buffered goes out once the run has ended however it ended,
// as the process exits; a write to standard output that failed, then or
// during the run, ends it with that line alone and status 1. The walk's
// threads were joined as the run came up through the walk.
int end_output(int status) {
    out_flush();
    const int error = out_write_error();
    if (error == 0) return status;
    host_restore_terminal();
    host_report("write error: ", std::strerror(error));
    return 1;
}

// As it loads, the C++ library takes the room that a failed allocation is
// thrown in; a process that had no memory for that, and has none now,
// could not answer its first failure. About that much is asked for.
constexpr std::size_t k_room_to_throw = 72 * 1024;

bool memory_to_start() {
    void* room = std::malloc(k_room_to_throw);
    std::free(room);
    return room != nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    host_init_process();
    // What was written goes out however the run ends.
    if (!memory_to_start() || !out_flush_at_exit()) {
        host_report("not enough memory");
        return 1;
    }
    // The whole run on a stack of known size: the walk goes 49 levels deep.
    Program program{argc, argv};
    const int error = host_run_with_stack(k_walk_stack_bytes, run_program, &program);
    if (error == ENOMEM) program.status = refuse_run("not enough memory");
    else if (error != 0) program.status = refuse_run("cannot make a stack for the walk", error);
    return end_output(program.status);
}
