// Drive C: and backslash paths over the host's single file system.
#include "platform/host.h"
#include "platform/host_internal.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Either slash counts, so paths in the host's own syntax pass through host_resolve_path as well.
bool is_separator(char c) { return c == '\\' || c == '/'; }

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// "home\ann" for /home/ann, empty for the root.
std::string system_directory_text(const std::string& host_path) {
    std::string text = host_path.substr(host_path.empty() || host_path[0] != '/' ? 0 : 1);
    for (char& c : text) {
        if (c == '/') c = '\\';
    }
    return text;
}

}  // namespace

// Only an ASCII letter followed by a colon counts as a drive: "C:\a" leaves "\a", "C:a" leaves
// "a", which then resolves below the current directory, and "1:a" stays whole as a name. On false
// *rest is left untouched.
bool host_strip_drive(const std::string& system_path, std::string* rest) {
    if (system_path.size() >= 2 && system_path[1] == ':' && is_ascii_letter(system_path[0])) {
        if (system_path[0] != 'C' && system_path[0] != 'c') return false;
        *rest = system_path.substr(2);
    } else {
        *rest = system_path;
    }
    return true;
}

// getcwd reports a buffer that is too small with ERANGE, so the size doubles from 256 until the
// path fits; any other error ends the loop with *host_path unchanged.
bool host_current_directory(std::string* host_path) {
    std::string buffer(256, '\0');
    for (;;) {
        if (getcwd(buffer.data(), buffer.size()) != nullptr) {
            // Cuts off the unused zero bytes, which would otherwise count as part of the path.
            buffer.resize(buffer.find('\0'));
            *host_path = std::move(buffer);
            return true;
        }
        if (errno != ERANGE) return false;
        buffer.resize(buffer.size() * 2);
    }
}

// "\a\\b/" becomes "/a/b"; with /home as current directory, "x\y" becomes "/home/x/y" and empty
// text "/home". "." and ".." are copied like other names, left for the host to resolve.
bool host_resolve_path(const std::string& drive_less_path, std::string* host_path) {
    std::string result;
    if (!drive_less_path.empty() && is_separator(drive_less_path[0])) {
        result = "/";
    } else if (!host_current_directory(&result)) {
        return false;
    }
    std::size_t position = 0;
    while (position < drive_less_path.size()) {
        if (is_separator(drive_less_path[position])) {
            ++position;
            continue;
        }
        std::size_t end = position;
        while (end < drive_less_path.size() && !is_separator(drive_less_path[end])) ++end;
        // The root already ends in a slash; a second one would give "//a".
        if (result.back() != '/') result += '/';
        result.append(drive_less_path, position, end - position);
        position = end;
    }
    *host_path = std::move(result);
    return true;
}

bool host_translate_path(const std::string& system_path, std::string* host_path) {
    std::string rest;
    if (!host_strip_drive(system_path, &rest)) return false;
    return host_resolve_path(rest, host_path);
}

bool host_getcwd(std::string* system_path) {
    std::string host_path;
    if (!host_current_directory(&host_path)) return false;
    *system_path = "C:\\" + system_directory_text(host_path);
    return true;
}

int host_chdir(const std::string& system_path) {
    // The empty text names the current directory.
    if (system_path.empty()) return 0;
    std::string host_path;
    if (!host_translate_path(system_path, &host_path)) return ENOENT;
    // Zero means success to the caller, so a failure must not return it.
    if (chdir(host_path.c_str()) != 0) return errno != 0 ? errno : ENOENT;
    return 0;
}

APIRET DosQueryCurrentDisk(unsigned long* drive_number, unsigned long* drive_map) {
    if (drive_number != nullptr) *drive_number = HOST_DRIVE_NUMBER;
    // Bit 0 stands for drive 1, so drive number 3 would give 4.
    if (drive_map != nullptr) *drive_map = 1UL << (HOST_DRIVE_NUMBER - 1);
    return NO_ERROR;
}

APIRET DosQueryCurrentDir(unsigned long drive, std::string* directory) {
    // Zero asks for the current drive, which is the only one here.
    if (drive != 0 && drive != HOST_DRIVE_NUMBER) return ERROR_INVALID_DRIVE;
    std::string host_path;
    if (!host_current_directory(&host_path)) return ERROR_PATH_NOT_FOUND;
    if (directory != nullptr) *directory = system_directory_text(host_path);
    return NO_ERROR;
}

// Holding a descriptor instead of a path lets restore() return even if the directory is renamed
// meanwhile. A failed open leaves a negative fd, and restore() then answers false.
CurrentDirectoryMark::CurrentDirectoryMark() { fd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); }

CurrentDirectoryMark::~CurrentDirectoryMark() {
    if (fd >= 0) close(fd);
}

bool CurrentDirectoryMark::restore() const { return fd >= 0 && fchdir(fd) == 0; }
