#include "scoring/eval/combinations.hpp"

#include <limits>

namespace talvorin::scoring::eval {

using types::TokenInfo;

std::string combination_key(const types::FileSet& files) {
    // A FileSet keeps its names sorted byte-wise already.
    size_t len = files.empty() ? 0 : files.size() - 1;
    for (const auto& n : files) len += n->size();
    std::string key;
    key.reserve(len);
    bool first = true;
    for (const auto& n : files) {
        if (!first) key += ':';
        first = false;
        key += *n;
    }
    return key;
}

void extract_stats_by_file(const types::TokenMap& tokens, PerFileMap& per_file, std::optional<uint64_t> min,
                           std::optional<uint64_t> max) {
    const uint64_t lo = min.value_or(0);
    const uint64_t hi = max.value_or(std::numeric_limits<uint64_t>::max());
    for (const auto& [text, token] : tokens) {
        if (token.count < lo || token.count >= hi) continue;
        for (const auto& name : token.files) {
            auto it = per_file.find(std::string_view(*name));
            if (it == per_file.end()) it = per_file.emplace(*name, std::vector<TokenInfo>{}).first;
            it->second.push_back(token);
        }
    }
}

}  // namespace talvorin::scoring::eval
