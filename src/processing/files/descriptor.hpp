// An owned file descriptor, closed on every path out of its scope.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <utility>

namespace talvorin::processing::files {

struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            reset();
            fd = std::exchange(o.fd, -1);
        }
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }

    bool valid() const { return fd >= 0; }

    // Closing keeps errno: callers report the failure that came before it.
    void reset() {
        if (fd < 0) return;
        const int saved = errno;
        ::close(fd);
        errno = saved;
        fd = -1;
    }
};

}  // namespace talvorin::processing::files
