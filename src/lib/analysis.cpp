#include "lib/analysis.hpp"

#include "core/log.hpp"
#include "core/pool.hpp"
#include "scoring/eval/filter_opcodes.hpp"
#include "scoring/eval/filter_strings.hpp"
#include "scoring/heuristics/result_cache.hpp"

#include <algorithm>
#include <future>
#include <memory>
#include <utility>

namespace talvorin::lib {
namespace {

using scoring::eval::ScoringEngine;
using types::TokenInfo;
using Filter = Result<std::vector<TokenInfo>> (*)(ScoringEngine&, std::vector<TokenInfo>);

Result<std::vector<TokenInfo>> opcode_filter(ScoringEngine& engine, std::vector<TokenInfo> tokens) {
    return scoring::eval::filter_opcode_set(engine, std::move(tokens));
}

// Each file's list filtered on its own, under the file's name. The lists are
// this step's own, so they are handed to the filter rather than copied.
Result<PerFileMap> refilter(PerFileMap&& per_file, ScoringEngine& engine, Filter filter) {
    PerFileMap out;
    out.reserve(per_file.size());
    for (auto& [name, tokens] : per_file) {
        auto filtered = filter(engine, std::move(tokens));
        if (!filtered) return std::move(filtered).error();
        out.emplace(name, std::move(filtered).value());
    }
    return out;
}

// As refilter with the string filter, the lists being scored all at once on
// the pool (scoring only reads the engine) and then recorded one by one in the
// map's order.
Result<PerFileMap> refilter_strings(PerFileMap&& per_file, ScoringEngine& engine) {
    std::vector<PerFileMap::iterator> files;
    files.reserve(per_file.size());
    for (auto it = per_file.begin(); it != per_file.end(); ++it) files.push_back(it);
    auto scored = pool::parallel_map(files.size(), [&](size_t i) -> Result<scoring::eval::ScoredStrings> {
        return scoring::eval::score_string_set(engine, std::move(files[i]->second));
    });
    PerFileMap out;
    out.reserve(per_file.size());
    for (size_t i = 0; i < files.size(); ++i) {
        if (!scored[i]) return std::move(scored[i]).error();
        auto filtered = scoring::eval::record_string_set(engine, std::move(scored[i]).value());
        if (!filtered) return std::move(filtered).error();
        out.emplace(files[i]->first, std::move(filtered).value());
    }
    return out;
}

std::vector<TokenInfo> tokens_of(types::TokenMap&& map) {
    std::vector<TokenInfo> out;
    out.reserve(map.size());
    for (auto& [text, token] : map) out.push_back(std::move(token));
    types::TokenMap().swap(map);
    return out;
}

using TextBatches = std::shared_ptr<const std::vector<scoring::heuristics::TextBatch>>;

// The texts of both string maps that the string filter may take to the
// heuristics (goodware never gets there), gathered on the pool a range of
// buckets at a time: first those of tokens of several files, which the
// combination pass meets first, then the others.
std::pair<TextBatches, TextBatches> heuristics_texts(const processing::ProcessingResults& results,
                                                     const ScoringEngine& engine) {
    constexpr size_t kBucketsPerBatch = 4096;
    std::vector<std::pair<const types::TokenMap*, size_t>> parts;  // map, first bucket
    for (const types::TokenMap* map : {&results.strings, &results.utf16strings})
        for (size_t b = 0; b < map->bucket_count(); b += kBucketsPerBatch) parts.emplace_back(map, b);
    auto several = std::make_shared<std::vector<scoring::heuristics::TextBatch>>(parts.size());
    auto single = std::make_shared<std::vector<scoring::heuristics::TextBatch>>(parts.size());
    pool::run_indexed(parts.size(), [&](size_t i) {
        const auto [map, first] = parts[i];
        for (size_t b = first; b < std::min(map->bucket_count(), first + kBucketsPerBatch); ++b)
            for (auto it = map->begin(b); it != map->end(b); ++it)
                if (!engine.good_strings_db.contains(it->first))
                    scoring::heuristics::add_text(it->second.files.size() >= 2 ? (*several)[i] : (*single)[i],
                                                  it->first);
    });
    return {several, single};
}

// Waits for background work however the analysis ends.
struct Awaited {
    std::future<void> work;
    ~Awaited() {
        if (work.valid()) work.wait();
    }
};

}  // namespace

Result<AnalysisResults> process_results(processing::ProcessingResults&& results, ScoringEngine& engine) {
    // The heuristics answers are worked out by the pool's workers while the
    // combination pass runs here; the filter calls then mostly look them up.
    auto [several, single] = heuristics_texts(results, engine);
    Awaited warm_several{scoring::heuristics::cache_prewarm(std::move(several))};
    Awaited warm_single{scoring::heuristics::cache_prewarm(std::move(single))};

    auto ascii = scoring::eval::sample_string_evaluation(engine, std::move(results.strings));
    if (!ascii) return std::move(ascii).error();
    auto& [string_combis, string_superrules, ascii_per_file] = ascii.value();

    auto utf16 = scoring::eval::sample_string_evaluation(engine, std::move(results.utf16strings));
    if (!utf16) return std::move(utf16).error();
    auto& [utf16_combis, utf16_superrules, utf16_per_file] = utf16.value();

    PerFileMap opcode_per_file;
    scoring::eval::extract_stats_by_file(results.opcodes, opcode_per_file, std::nullopt, std::nullopt);
    types::TokenMap().swap(results.opcodes);

    auto file_strings = refilter_strings(std::move(ascii_per_file), engine);
    if (!file_strings) return std::move(file_strings).error();
    auto file_utf16strings = refilter_strings(std::move(utf16_per_file), engine);
    if (!file_utf16strings) return std::move(file_utf16strings).error();
    auto file_opcodes = refilter(std::move(opcode_per_file), engine, opcode_filter);
    if (!file_opcodes) return std::move(file_opcodes).error();

    return AnalysisResults{
        std::move(string_combis),
        std::move(string_superrules),
        std::move(utf16_combis),
        std::move(utf16_superrules),
        CombinationMap{},
        std::vector<Combination>{},
        std::move(file_strings).value(),
        std::move(file_opcodes).value(),
        std::move(file_utf16strings).value(),
        std::move(results.file_infos),
    };
}

Result<FileRoadResult> process_file_core(processing::files::FileProcessor fp, ScoringEngine engine,
                                         std::string path) {
    TLV_INFO(log::Target::Root, "Processing malware file...");
    // A skipped file (extension, size, duplicate) is no error: the maps keep
    // what the processor held, and those are what this road reports.
    if (auto added = fp.process_file_with_checks(path); !added) return std::move(added).error();

    auto strings = scoring::eval::filter_string_set(engine, tokens_of(std::move(fp.strings)));
    if (!strings) return std::move(strings).error();
    auto opcodes = scoring::eval::filter_opcode_set(engine, tokens_of(std::move(fp.opcodes)));
    if (!opcodes) return std::move(opcodes).error();
    auto utf16 = scoring::eval::filter_string_set(engine, tokens_of(std::move(fp.utf16strings)));
    if (!utf16) return std::move(utf16).error();
    return FileRoadResult{std::move(strings).value(), std::move(opcodes).value(), std::move(utf16).value(),
                          std::move(fp.file_infos)};
}

void log_processing_start() { TLV_INFO(log::Target::Root, "Processing malware files..."); }

}  // namespace talvorin::lib
