#include "scoring/eval/score_order.hpp"

#include <algorithm>

namespace talvorin::scoring::eval {

void score_order(std::vector<types::TokenInfo>& tokens) {
    std::stable_sort(tokens.begin(), tokens.end(),
                     [](const types::TokenInfo& a, const types::TokenInfo& b) { return a.score > b.score; });
}

}  // namespace talvorin::scoring::eval
