// Filter directives of the logging backend: "info,talvorin::scoring=debug".
//
// A directive names an area of the target tree and a level; it covers that
// target and every target below it, and the most specific directive wins. A
// bare level word sets the default; a bare area name enables everything under
// it. Directives whose level word is unknown are ignored. Without a default
// directive only error records pass.
#pragma once

#include <spdlog/common.h>

#include <string>
#include <string_view>
#include <vector>

namespace talvorin::log {

struct Directive {
    std::string area;  // empty: the default level
    spdlog::level::level_enum level = spdlog::level::err;
};

std::vector<Directive> parse_filter(std::string_view text);

// The level that `directives` give to `target` (a full "a::b::c" path).
spdlog::level::level_enum level_for(const std::vector<Directive>& directives, std::string_view target);

}  // namespace talvorin::log
