// The old platform's services on Linux, the one header the program above
// includes: drive C:, backslash paths, sorted directory searches and single
// keys. All POSIX calls stay in this folder's .cpp files.
#pragma once

#include "platform/console/terminal.h"
#include "platform/console/terminal_output.h"
#include "platform/dos_types.h"
#include "platform/system/paths.h"
#include "platform/system/process.h"
#include "platform/system/stack.h"
#include "platform/walk/dos_search.h"
#include "platform/walk/thread_count.h"
