// Which items a walk keeps, as the program above the layer decides it.
#pragma once

#include <cstddef>

/// Which items the walk keeps: keeps(context, name, length, is_directory),
/// called from any thread; an item it drops is not delivered and costs no
/// metadata call when the directory read gave its kind.
using WalkKeepsRule = bool (*)(const void* context, const char* name, std::size_t length, bool is_directory);
