/*
 * Writes a whole line to file descriptor 1, resuming after short writes and EINTR, and dropping
 * the rest on any other error.
 */
#include "core/console.hpp"

#include <unistd.h>

#include <cerrno>

namespace talvorin::console {

void print_line(std::string_view line) {
    const char* p = line.data();
    size_t left = line.size();
    while (left > 0) {
        const ssize_t n = ::write(1, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
}

}  // namespace talvorin::console
