// The analysis step shared by the directory and in-memory roads, the core of
// the single-file road, and what they hand back.
#pragma once

#include "core/error.hpp"
#include "processing/files/processor.hpp"
#include "processing/files/results.hpp"
#include "scoring/eval/combinations.hpp"
#include "scoring/eval/scoring_engine.hpp"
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

// The analysis step of the directory and in-memory roads: the combination
// pass over the ASCII and the UTF-16LE map, then each file's list re-filtered
// (strings by the string filter, opcodes, grouped without count bounds, by the
// opcode filter). Consumes `results`; the engine's per-run maps keep every
// filter call's entries. Fails only with a filter's failure, which tokens made
// by extraction never cause.
Result<AnalysisResults> process_results(processing::ProcessingResults&& results,
                                        scoring::eval::ScoringEngine& engine);

using FileRoadResult = std::tuple<std::vector<types::TokenInfo>, std::vector<types::TokenInfo>,
                                  std::vector<types::TokenInfo>, processing::FileInfoMap>;

// The single-file road on copies: adds `path` to the processor (a skipped file
// leaves it as it was), then filters all of its ASCII, opcode and UTF-16LE
// tokens on the engine. Returns (ASCII, opcodes, UTF-16LE, file facts); the
// processor's OS error for an unreadable path.
Result<FileRoadResult> process_file_core(processing::files::FileProcessor fp, scoring::eval::ScoringEngine engine,
                                         std::string path);

// The directory road's record after the logging set-up.
void log_processing_start();

}  // namespace talvorin::lib
