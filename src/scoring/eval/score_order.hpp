// The system's one order for scored tokens.
#pragma once

#include "types/tokens/token_info.hpp"

#include <vector>

namespace talvorin::scoring::eval {

// Highest score first (signed comparison); equal scores keep their order.
void score_order(std::vector<types::TokenInfo>& tokens);

}  // namespace talvorin::scoring::eval
