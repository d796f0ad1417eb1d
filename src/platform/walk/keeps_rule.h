// Which items a walk keeps, as the program above the layer decides it.
#pragma once

#include <cstddef>

/// Which items the walk keeps, called from any thread; one dropped costs no
/// call when the read gave its kind.
using WalkKeepsRule = bool (*)(const void* context, const char* name, std::size_t length, bool is_directory);
