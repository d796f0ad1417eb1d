// Drive C: and backslash paths over the host's one file system: the
// current drive and directory, and what a path in the system's syntax names.
#pragma once

#include <string>

#include "platform/dos_types.h"

/// Current drive number (3, C:) into *drive_number; *drive_map gets bit 2 set.
APIRET DosQueryCurrentDisk(unsigned long* drive_number, unsigned long* drive_map);
/// Current directory of drive (0 current, 3 C:) without drive or leading
/// backslash, separators written as backslashes; empty at the root.
APIRET DosQueryCurrentDir(unsigned long drive, std::string* directory);

/// Turns a path in the system's syntax (optional C:, \ or / separators) into
/// a host path: absolute when it starts with a separator, else below the
/// current directory; separators collapsed. False for another drive letter
/// or when getcwd fails.
bool host_translate_path(const std::string& system_path, std::string* host_path);

enum class PathKind { directory, not_directory, unknown };
/// Whether the path in the system's syntax names an existing directory, as
/// a change of directory follows links, whether or not it may be entered or
/// read. not_directory when nothing of that name can exist (no such item, a
/// file on the way, another drive); unknown, with the errno value in *error,
/// when it cannot be told (no search right on the way, no descriptor or
/// memory left).
PathKind host_path_kind(const std::string& system_path, int* error);

/// Opens a host path of any length with open()'s flags (O_CLOEXEC added);
/// a descriptor, or -1 with errno set.
int host_open_path(const std::string& host_path, int flags);
