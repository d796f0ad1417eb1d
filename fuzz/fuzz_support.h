// Included once by every fuzz target: the sanitizer options, and the
// seams the targets hand the program.
#pragma once

#include <cstddef>
#include <string>

#include "list/list_store.h"
#include "screen/output_stream.h"

// The fuzz build compiles the undefined-behaviour checks in recover mode, in
// which a report would only be printed; any report must end the run so that
// libFuzzer keeps the input.
extern "C" const char* __ubsan_default_options() { return "halt_on_error=1:print_stacktrace=1"; }

inline bool append_to_text(void* text, const char* data, std::size_t size, int*) {
    static_cast<std::string*>(text)->append(data, size);
    return true;
}

/// A sink for the output stream that appends to *text.
inline OutputSink text_sink(std::string* text) { return {append_to_text, text}; }

/// Frees every list the store has set up: all 50 handles are free again.
inline void free_every_list() {
    for (int handle = 0; handle < L_MAX_HANDLES; ++handle) l_free(handle);
}
