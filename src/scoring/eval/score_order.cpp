#include "scoring/eval/score_order.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>

namespace talvorin::scoring::eval {

void score_order(std::vector<types::TokenInfo>& tokens) {
    if (tokens.size() < 2) return;
    // Sorting small (score, position) pairs and moving each token once beats
    // shuffling whole tokens around in a stable sort.
    std::vector<std::pair<int64_t, size_t>> keys;
    keys.reserve(tokens.size());
    for (size_t i = 0; i < tokens.size(); ++i) keys.emplace_back(tokens[i].score, i);
    std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<types::TokenInfo> sorted;
    sorted.reserve(tokens.size());
    for (const auto& k : keys) sorted.push_back(std::move(tokens[k.second]));
    tokens = std::move(sorted);
}

}  // namespace talvorin::scoring::eval
