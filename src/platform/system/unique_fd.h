// One open descriptor owned and closed when it goes.
#pragma once

#include <utility>

#include <unistd.h>

struct UniqueFd {
    int fd = -1;  ///< the descriptor, or -1

    UniqueFd() = default;
    explicit UniqueFd(int descriptor) : fd(descriptor) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd&& other) noexcept : fd(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const { return fd; }
    /// Gives the descriptor up without closing it.
    int release() { return std::exchange(fd, -1); }
    /// Closes the descriptor held, if any, and takes descriptor instead.
    void reset(int descriptor = -1) {
        if (fd >= 0) ::close(fd);
        fd = descriptor;
    }
};
