// Keeps the walk inside its tree: the directories it is in (and the real
// ones above its start) and the identities its searches found for their
// subdirectories, so that neither a loop nor a swapped link leads it out.
#pragma once

#include <string>

#include "platform/host.h"
#include "platform/host_pool.h"

/// NO_ERROR when the walk may enter the directory read as work for
/// host_path, which becomes the innermost; ERROR_PATH_NOT_FOUND when it is
/// one the walk is already inside or no longer the one its parent's search
/// found; ERROR_NOT_ENOUGH_MEMORY when that could not be checked.
APIRET enter_directory(const std::string& host_path, const WorkPointer& work);
/// Keeps the identities of the subdirectories that the finished search of
/// the innermost directory found.
void remember_children(DirectoryWork& work);
