// Drive C: and backslash paths over the host's single file system.
#include "platform/system/paths.h"
#include "platform/dos_types.h"
#include "platform/system/unique_fd.h"
#include "platform/system/working_directory.h"
#include "platform/system_text.h"

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// The current directory as last written in the system's syntax, when its
// host path holds a backslash: that spelling cannot be read back by
// replacing separators, so it is read back as the directory it was given for.
struct GivenSpelling {
    std::string text;       ///< drive-less, without the leading separator
    std::string host_path;  ///< the directory it names
};
GivenSpelling g_given;

// "home\ann" for /home/ann, empty for the root.
std::string system_directory_text(const std::string& host_path) {
    std::string text = host_path.substr(host_path.empty() || host_path[0] != '/' ? 0 : 1);
    for (char& c : text)
        if (c == '/') c = '\\';
    if (host_path.find('\\') != std::string::npos) {
        g_given.text = text;
        g_given.host_path = host_path;
    } else {
        g_given.text.clear();
        g_given.host_path.clear();
    }
    return text;
}

// End of the given spelling at start (past the leading separators) of an
// absolute drive-less path, or 0 when the path does not start with it.
std::size_t given_spelling_length(const std::string& path, std::size_t start) {
    const std::string& given = g_given.text;
    if (given.empty() || path.compare(start, given.size(), given) != 0) return 0;
    const std::size_t end = start + given.size();
    return end == path.size() || is_separator(path[end]) ? end : 0;
}

bool host_strip_drive(const std::string& system_path, std::string* rest) {
    if (system_path.size() >= 2 && system_path[1] == ':' && is_ascii_letter(system_path[0])) {
        if (system_path[0] != 'C' && system_path[0] != 'c') return false;
        *rest = system_path.substr(2);
    } else {
        *rest = system_path;
    }
    return true;
}

bool host_current_directory(std::string* host_path) {
    // Left in a directory whose items were read: not the current one.
    if (working_directory_lost()) {
        errno = EACCES;
        return false;
    }
    std::string buffer(256, '\0');
    for (;;) {
        if (getcwd(buffer.data(), buffer.size()) != nullptr) {
            buffer.resize(buffer.find('\0'));
            *host_path = std::move(buffer);
            return true;
        }
        if (errno != ERANGE) return false;
        buffer.resize(buffer.size() * 2);
    }
}

bool host_resolve_path(const std::string& drive_less_path, std::string* host_path) {
    std::string result;
    std::size_t position = 0;
    if (!drive_less_path.empty() && is_separator(drive_less_path[0])) {
        while (position < drive_less_path.size() && is_separator(drive_less_path[position])) ++position;
        if (const std::size_t end = given_spelling_length(drive_less_path, position)) {
            result = g_given.host_path;
            position = end;
        } else {
            result = "/";
        }
    } else if (!host_current_directory(&result)) {
        return false;
    }
    while (position < drive_less_path.size()) {
        if (is_separator(drive_less_path[position])) {
            ++position;
            continue;
        }
        std::size_t end = position;
        while (end < drive_less_path.size() && !is_separator(drive_less_path[end])) ++end;
        if (result.back() != '/') result += '/';
        result.append(drive_less_path, position, end - position);
        position = end;
    }
    *host_path = std::move(result);
    return true;
}

}  // namespace

bool host_translate_path(const std::string& system_path, std::string* host_path) {
    std::string rest;
    if (!host_strip_drive(system_path, &rest)) return false;
    return host_resolve_path(rest, host_path);
}

int host_open_path(const std::string& host_path, int flags) {
    flags |= O_CLOEXEC;
    if (host_path.size() < PATH_MAX) return open(host_path.c_str(), flags);
    // Too long for one call: walked in pieces of at most PATH_MAX - 1 bytes,
    // each ending at a separator, as the kernel walks a path.
    UniqueFd base;
    std::size_t start = 0;
    if (host_path[0] == '/') {
        base.reset(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (base.get() < 0) return -1;
        start = 1;
    }
    for (;;) {
        while (start < host_path.size() && host_path[start] == '/') ++start;
        const int from = base.get() >= 0 ? base.get() : AT_FDCWD;
        if (host_path.size() - start < PATH_MAX) return openat(from, host_path.c_str() + start, flags);
        const std::size_t piece_end = host_path.rfind('/', start + PATH_MAX - 1);
        if (piece_end == std::string::npos || piece_end <= start) {
            errno = ENAMETOOLONG;
            return -1;
        }
        const std::string piece = host_path.substr(start, piece_end - start);
        UniqueFd next(openat(from, piece.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (next.get() < 0) return -1;
        base = std::move(next);
        start = piece_end + 1;
    }
}

APIRET DosQueryCurrentDisk(unsigned long* drive_number, unsigned long* drive_map) {
    if (drive_number != nullptr) *drive_number = HOST_DRIVE_NUMBER;
    if (drive_map != nullptr) *drive_map = 1UL << (HOST_DRIVE_NUMBER - 1);
    return NO_ERROR;
}

APIRET DosQueryCurrentDir(unsigned long drive, std::string* directory) {
    if (drive != 0 && drive != HOST_DRIVE_NUMBER) return ERROR_INVALID_DRIVE;
    std::string host_path;
    if (!host_current_directory(&host_path)) return ERROR_PATH_NOT_FOUND;
    if (directory != nullptr) *directory = system_directory_text(host_path);
    return NO_ERROR;
}

PathKind host_path_kind(const std::string& system_path, int* error) {
    *error = 0;
    std::string host_path;
    if (!host_translate_path(system_path, &host_path)) return PathKind::not_directory;
    struct stat status;
    int rc;
    if (host_path.size() < PATH_MAX) {
        rc = stat(host_path.c_str(), &status);
    } else {
        const UniqueFd item(host_open_path(host_path, O_PATH));
        rc = item.get() < 0 ? -1 : fstat(item.get(), &status);
    }
    if (rc == 0) return S_ISDIR(status.st_mode) ? PathKind::directory : PathKind::not_directory;
    switch (errno) {
        // Nothing of that name, or nothing that could be one: a name too long
        // for any directory, a loop of links.
        case ENOENT: case ENOTDIR: case ENAMETOOLONG: case ELOOP:
            return PathKind::not_directory;
        default:
            *error = errno != 0 ? errno : EIO;
            return PathKind::unknown;
    }
}
