// The analysis step shared by the directory and in-memory roads, the core of
// the single-file road, and what they hand back.
#pragma once

#include "core/error.hpp"
#include "processing/files/processor.hpp"
#include "processing/files/results.hpp"
#include "scoring/eval/combinations.hpp"
#include "types/file_info/file_info.hpp"
#include "types/tokens/token_info.hpp"

#include <string>
#include <tuple>
#include <vector>

namespace talvorin::lib {

using scoring::eval::Combination;
using scoring::eval::CombinationMap;
using scoring::eval::PerFileMap;

struct AnalysisResults {
    CombinationMap string_combis;
    std::vector<Combination> string_superrules;
    CombinationMap utf16_combis;
    std::vector<Combination> utf16_superrules;
    CombinationMap opcode_combis;                // always empty: opcodes form no combinations
    std::vector<Combination> opcode_superrules;  // always empty
    PerFileMap file_strings;
    PerFileMap file_opcodes;
    PerFileMap file_utf16strings;
    processing::FileInfoMap file_infos;
};

}  // namespace talvorin::lib
