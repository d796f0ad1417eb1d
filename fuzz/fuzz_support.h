// Included once by every fuzz target.
#pragma once

// The fuzz build compiles the undefined-behaviour checks in recover mode, in
// which a report would only be printed; any report must end the run so that
// libFuzzer keeps the input.
extern "C" const char* __ubsan_default_options() { return "halt_on_error=1:print_stacktrace=1"; }
