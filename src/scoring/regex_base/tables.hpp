// The two heuristics tables: telltale content of a string token, each row a
// category name, a pattern and the score it adds when the pattern is found
// anywhere in the token's text.
//
// The tables are plain constant data in a fixed order, so that the notes built
// from them read the same in every process; compiling the patterns is the
// heuristics matcher's job.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace talvorin::scoring::regex_base {

struct Row {
    std::string_view name;
    std::string_view pattern;
    int64_t score;
};

enum class TableId : uint8_t { Insensitive = 0, Sensitive = 1 };
inline constexpr int kTableCount = 2;

struct Table {
    TableId id;
    std::string_view name;
    std::span<const Row> rows;
};

const Table& regex_insensitive();  // REGEX_INSENSITIVE, 67 rows
const Table& regex_sensitive();    // REGEX_SENSITIVE, 10 rows

}  // namespace talvorin::scoring::regex_base
