/*
 * Turns comma-separated directive text into Directive records and picks a target's level from
 * them. parse_filter trims each piece and reads a bare level word as the default, any other bare
 * word as an area at trace, and "area=level" as that area's level. level_for keeps the covering
 * directive with the longest area.
 */
#include "core/log_filter.hpp"

#include <optional>

namespace talvorin::log {
namespace {

std::string_view trim(std::string_view s) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char c = a[i];
        // Only `a` is lowered, since `b` is always a lowercase name from kWords; "INFO" therefore
        // matches "info".
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != b[i]) return false;
    }
    return true;
}

std::optional<spdlog::level::level_enum> parse_level(std::string_view word) {
    using L = spdlog::level::level_enum;
    struct Word {
        std::string_view name;
        L level;
    };
    static constexpr Word kWords[] = {
        {"off", L::off},   {"error", L::err},     {"warn", L::warn},       {"warning", L::warn},
        {"info", L::info}, {"debug", L::debug},   {"trace", L::trace},     {"critical", L::critical},
    };
    for (const auto& w : kWords)
        if (iequals(word, w.name)) return w.level;
    return std::nullopt;
}

// True when `area` is `target` itself or one of the areas above it.
bool covers(std::string_view area, std::string_view target) {
    // An empty area is the default directive and covers every target.
    if (area.empty()) return true;
    if (target.size() < area.size() || target.substr(0, area.size()) != area) return false;
    // The "::" check keeps area "talvorin::pars" from covering "talvorin::parsing::opcodes".
    return target.size() == area.size() || target.substr(area.size(), 2) == "::";
}

}  // namespace

std::vector<Directive> parse_filter(std::string_view text) {
    std::vector<Directive> out;
    while (!text.empty()) {
        const size_t comma = text.find(',');
        const std::string_view piece = trim(text.substr(0, comma));
        text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
        // Empty pieces, as from ",," or a trailing comma, are skipped.
        if (piece.empty()) continue;

        const size_t eq = piece.find('=');
        if (eq == std::string_view::npos) {
            if (auto level = parse_level(piece))
                out.push_back({std::string(), *level});
            else
                out.push_back({std::string(piece), spdlog::level::trace});
            continue;
        }
        const std::string_view area = trim(piece.substr(0, eq));
        // An unknown level word after "=" drops the directive entirely, as with "talvorin=loud".
        if (auto level = parse_level(trim(piece.substr(eq + 1)))) out.push_back({std::string(area), *level});
    }
    return out;
}

spdlog::level::level_enum level_for(const std::vector<Directive>& directives, std::string_view target) {
    // With no covering directive the level stays err; "info,talvorin::scoring=debug" gives
    // talvorin::processing::files info and talvorin::scoring::eval debug.
    spdlog::level::level_enum level = spdlog::level::err;
    std::optional<size_t> best;  // length of the most specific area matched so far
    for (const auto& d : directives) {
        // ">=" so that a later directive for the same area replaces an earlier one.
        if (covers(d.area, target) && (!best || d.area.size() >= *best)) {
            best = d.area.size();
            level = d.level;
        }
    }
    return level;
}

}  // namespace talvorin::log
