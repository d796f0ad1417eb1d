// One item's metadata in the old system's terms: attribute bits, date and
// time words, size, and the extended-attribute list size.
#pragma once

#include <string>

#include "platform/host_dir_read.h"

/// Fills the metadata of the item named name in the directory open as fd
/// (whose host path is directory) from its lstat, and its identity when
/// identity is not null; present is false when it has gone. Allocates
/// nothing, so any thread may call it at any time.
void fetch_item_info(int fd, const std::string& directory, const char* name, ItemRecord& item,
                     ItemIdentity* identity);
