// The directory walk: header, search, selection, order, print, descent.
#pragma once

#include "driver/run_state.h"

/// Lists one directory (and, recursing, its subdirectories); -1 when no list
/// handle was free, 0 when an entry could not be stored, else l_free's result.
int list_directory(RunState& state, const char* directory);
/// Lists each subdirectory of the directory just listed, in list order.
void list_subdirectories(RunState& state, const char* parent, int handle);
/// Prints the directory's entries in print order and adds to the totals.
void print_entries(RunState& state, int handle);
