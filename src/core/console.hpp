// Progress lines on the process's own standard output (file descriptor 1),
// bypassing any buffering of the host language so that lines from worker
// threads never interleave inside a line.
#pragma once

#include <string_view>

namespace talvorin::console {

// Writes `line` (which carries its own line break) with one write call,
// retrying partial writes and interruptions. Errors are ignored.
void print_line(std::string_view line);

}  // namespace talvorin::console
