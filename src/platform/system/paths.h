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
/// a host path; false for another drive letter.
bool host_translate_path(const std::string& system_path, std::string* host_path);

/// What a path names, for telling a directory argument from a file
/// specification.
enum class PathKind { directory, not_directory, unknown };
/// Whether the path in the system's syntax names an existing directory,
/// links followed as a change of directory would follow them, whether or
/// not it may be entered or read. not_directory when nothing of that name
/// can exist (no such item, a file on the way, another drive); unknown, with
/// the errno value in *error, when it cannot be told (a search right
/// missing on the way, no descriptor or memory left).
PathKind host_path_kind(const std::string& system_path, int* error);

/// Splits the optional drive prefix off system_path into *rest; false for a
/// drive other than C:.
bool host_strip_drive(const std::string& system_path, std::string* rest);
/// Host path of a drive-less path in the system's syntax: absolute when it
/// starts with a separator, else below the current directory; separators
/// collapsed, no trailing one except the root's. False when getcwd fails.
bool host_resolve_path(const std::string& drive_less_path, std::string* host_path);
/// Opens a host path of any length with open()'s flags (O_CLOEXEC added);
/// a descriptor, or -1 with errno set.
int host_open_path(const std::string& host_path, int flags);
/// The host's current directory, any length; false when getcwd fails.
bool host_current_directory(std::string* host_path);
