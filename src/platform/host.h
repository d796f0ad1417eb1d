// The old platform's services, provided on Linux. Everything above this
// header sees drive C:, backslash paths, sorted directory searches and
// single-key input; all POSIX calls stay in this folder's .cpp files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/search_item.h"

/// Result of a platform call: 0 on success, an error number otherwise.
using APIRET = unsigned long;
/// Handle of a directory search.
using HDIR = unsigned long;

constexpr APIRET NO_ERROR = 0;
constexpr APIRET ERROR_PATH_NOT_FOUND = 3;
constexpr APIRET ERROR_TOO_MANY_OPEN_FILES = 4;
constexpr APIRET ERROR_INVALID_HANDLE = 6;
constexpr APIRET ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr APIRET ERROR_INVALID_DRIVE = 15;
constexpr APIRET ERROR_NO_MORE_FILES = 18;
constexpr APIRET ERROR_BUFFER_OVERFLOW = 111;

/// The process's standing search handle; a new search on it ends the last.
constexpr HDIR HDIR_SYSTEM = 1;
/// Information level that delivers the extended-attribute list size.
constexpr unsigned long FIL_QUERYEASIZE = 2;

/// The only drive: the host's whole file system.
constexpr unsigned long HOST_DRIVE_NUMBER = 3;

/// Current drive number (3, C:) into *drive_number; *drive_map gets bit 2 set.
APIRET DosQueryCurrentDisk(unsigned long* drive_number, unsigned long* drive_map);
/// Current directory of drive (0 current, 3 C:) without drive or leading
/// backslash, separators written as backslashes; empty at the root.
APIRET DosQueryCurrentDir(unsigned long drive, std::string* directory);

/// Starts a search of the directory named by all but the last component of
/// search_text (the name pattern, which is taken as "*.*": every item is
/// delivered, whatever the pattern and the attribute mask). Delivers the
/// first item into *result; non-zero when there is none or the directory
/// cannot be read: ERROR_TOO_MANY_OPEN_FILES when no descriptor was left to
/// open it, ERROR_NOT_ENOUGH_MEMORY when it does not fit in memory. Items come in ascending byte order of names.
APIRET DosFindFirst(const char* search_text, HDIR* handle, unsigned long attribute_mask,
                    FILEFINDBUF4* result, unsigned long result_length,
                    unsigned long* result_count, unsigned long info_level);
/// Delivers the next item of the search; ERROR_NO_MORE_FILES at the end,
/// which also releases everything the search held.
APIRET DosFindNext(HDIR handle, FILEFINDBUF4* result, unsigned long result_length,
                   unsigned long* result_count);

/// Which items the walk keeps: keeps(context, name, length, is_directory),
/// called from any thread; an item it drops is not delivered and costs no
/// metadata call when the directory read gave its kind.
using WalkKeepsRule = bool (*)(const void* context, const char* name, std::size_t length, bool is_directory);

class Traversal;
class DirectoryReader;
/// The host's file system, as walks read it.
const DirectoryReader& host_directory_reader();

/// One walk of a directory tree, owned by the driver from the start
/// directory's listing to its end. While it lives, DosFindFirst serves the
/// walk: the child announced by enter, else a new start. Destroyed, it
/// stops and joins every thread the walk started.
class HostWalk {
public:
    /// A walk that keeps what keeps says of each item, reading directories
    /// through reader.
    HostWalk(WalkKeepsRule keeps, const void* context, const DirectoryReader& reader = host_directory_reader());
    ~HostWalk();
    HostWalk(const HostWalk&) = delete;
    HostWalk& operator=(const HostWalk&) = delete;

    /// The next search is of the subdirectory name, as the search of the
    /// directory the walk is in delivered it: it is opened from that
    /// directory, not found again from the search text.
    void enter(const char* name);
    /// The walk is done with the directory it searched or announced last,
    /// and with all below it.
    void leave();

private:
    std::unique_ptr<Traversal> traversal_;
    Traversal* previous_;
};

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

/// One key from the terminal, without echo or Enter; a character typed as
/// several UTF-8 bytes is one key, its code point; cursor and function
/// keys give 0xE0 and then their scan code at the next call. Without a
/// terminal it returns 13 (Enter) at once.
int KbdCharIn();
/// Opens the terminal that KbdCharIn reads, for the whole run, before the
/// walk can use up the descriptors. True when it is open or the process has
/// no terminal (its prompts then answer themselves); false with the errno
/// value in *error when there is one that could not be opened.
bool host_open_keyboard(int* error);
/// Rows and columns of the terminal that standard output is; false when it
/// is none or its size is not known (a failed query, or 0 rows or columns).
bool host_terminal_size(int* rows, int* columns);
/// From now on a resize of the terminal is noted for host_terminal_resized.
void host_watch_terminal_size();
/// Whether the terminal was resized since the last call.
bool host_terminal_resized();
/// Whether KbdCharIn may wait for a key: false once it has found that the
/// process has no terminal, when every key is answered at once.
bool host_key_may_wait();
/// The prompt that KbdCharIn writes to standard output again, when that is
/// a terminal, if the run is stopped and continued in the foreground while
/// it waits; empty for none. prompt must outlive the reads: a literal.
void host_set_key_prompt(std::string_view prompt);

/// Whether the terminal may be left in a colour other than the normal one
/// by what was written to it: a run ended by a signal then resets it.
void host_note_colour_left(bool on);
/// Whether standard output is a terminal.
bool host_stdout_is_terminal();
/// Whether the locale's character set is UTF-8.
bool host_locale_is_utf8();
/// Writes all bytes to standard output; false with errno-style *error.
bool host_write_stdout(const char* data, std::size_t size, int* error);
/// Reports a write failure on standard error and ends the run with status 1;
/// a closed pipe ends it silently.
[[noreturn]] void host_fail_write(int error);
/// Ends the process with status, restoring the terminal first.
[[noreturn]] void host_exit(int status);
/// Writes "vd: ", the texts and a line end to standard error without
/// allocating. On a terminal each text is masked as names are shown there;
/// elsewhere only C0 control bytes and DEL become '?'.
void host_report(std::string_view message, std::string_view detail = {});
/// Reports the message, then ends the run with status 1: what was written
/// is flushed and the terminal restored.
[[noreturn]] void host_fail(std::string_view message, std::string_view detail = {});
/// Reports the message, ": " and the text for an errno value, then ends the
/// run like host_fail.
[[noreturn]] void host_fail_with_reason(std::string_view message, int error);
/// "vd: not enough memory", then the end of the run with status 1.
[[noreturn]] void host_fail_memory();
/// While one lives, a failed allocation on this thread throws std::bad_alloc
/// (or makes a nothrow allocation return null) instead of ending the run.
struct AllocationMayFail {
    AllocationMayFail();
    ~AllocationMayFail();
    AllocationMayFail(const AllocationMayFail&) = delete;
    AllocationMayFail& operator=(const AllocationMayFail&) = delete;
};
/// Gives back memory held only for speed (what the directory search read
/// ahead); true when there was some, so a failed allocation may be tried again.
bool host_release_memory();
/// The one answer to a failed allocation that a caller can wait for:
/// attempt() once, and once more after what was read ahead is given back.
/// attempt answers true on success; so does this, then.
template <typename Attempt>
bool host_retry_after_release(Attempt attempt) {
    return attempt() || (host_release_memory() && attempt());
}
/// Runs function(argument) with at least bytes of stack: on the process's
/// own stack when its limit leaves room, else on a thread made for it while
/// the caller waits. Ends the run when no such stack can be had.
void host_run_with_stack(std::size_t bytes, void (*function)(void*), void* argument);
/// Installs the signal handling that keeps the terminal sane and lets a
/// closed pipe end the run quietly. Called once by the program entry.
void host_init_process();
/// Screen columns of a Unicode character under the user's locale, as
/// wcwidth gives them; -1 for a character the locale gives no width.
int host_character_width(uint32_t code_point);
/// Whether NO_COLOR is set to a non-empty value: no escape sequences then.
bool host_no_color();
