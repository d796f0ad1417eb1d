// The list store's error lines, shown where they happened in the listing.
#pragma once

#include "list/list_store.h"

/// The writer that puts each of the list store's error lines, and a line
/// feed, into the output stream after what was written before; not a paged
/// line.
ListErrorWriter out_list_error_writer();
