// The old system's result codes, search handle and search constants.
#pragma once

#include "platform/search_item.h"

using APIRET = unsigned long;  ///< 0 on success, an error number otherwise
using HDIR = unsigned long;    ///< a directory search

constexpr APIRET NO_ERROR = 0;
constexpr APIRET ERROR_PATH_NOT_FOUND = 3;
constexpr APIRET ERROR_TOO_MANY_OPEN_FILES = 4;
constexpr APIRET ERROR_INVALID_HANDLE = 6;
constexpr APIRET ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr APIRET ERROR_INVALID_DRIVE = 15;
constexpr APIRET ERROR_NO_MORE_FILES = 18;
constexpr APIRET ERROR_BUFFER_OVERFLOW = 111;

constexpr HDIR HDIR_SYSTEM = 1;  ///< the process's standing search: a new one ends the last
constexpr unsigned long FIL_QUERYEASIZE = 2;  ///< information level with the EA list size
constexpr unsigned long HOST_DRIVE_NUMBER = 3;  ///< the only drive: the host's whole file system
