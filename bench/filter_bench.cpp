// String filter speed: filter_string_set over a list of distinct strings, in
// batches as the analysis roads call it, first on strings the heuristics have
// never seen and then on the same strings again (answers cached).
//
//     filter_bench STRINGS_FILE [GOODWARE_FILE [WARMUP_FILE]]
// Files hold one string per line. With WARMUP_FILE, other strings are
// filtered first (untimed), so that "first sight" means strings new to a
// process whose pattern automata have already seen a run of strings, as in a
// long analysis session. Prints "tokens N", "first_seconds S" and
// "second_seconds S", then a readable summary.
#include "scoring/eval/filter_strings.hpp"
#include "scoring/eval/scoring_engine.hpp"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

using namespace talvorin;
using namespace talvorin::scoring::eval;

namespace {

constexpr size_t kBatch = 1000;

std::vector<std::string> read_lines(const char* path) {
    std::vector<std::string> out;
    std::ifstream in(path, std::ios::binary);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) out.push_back(std::move(line));
    return out;
}

std::vector<std::vector<types::TokenInfo>> batches(const std::vector<std::string>& lines) {
    std::vector<std::vector<types::TokenInfo>> out;
    for (size_t i = 0; i < lines.size(); i += kBatch) {
        std::vector<types::TokenInfo> b;
        for (size_t k = i; k < lines.size() && k < i + kBatch; ++k)
            b.push_back(types::TokenInfo::make(lines[k], 1, types::TokenType::ASCII));
        out.push_back(std::move(b));
    }
    return out;
}

// Seconds for one pass; the token lists are copied before the clock starts.
double pass(ScoringEngine& engine, const std::vector<std::vector<types::TokenInfo>>& input, size_t& kept) {
    auto work = input;
    kept = 0;
    const auto t0 = std::chrono::steady_clock::now();
    for (auto& b : work) {
        auto r = filter_string_set(engine, std::move(b));
        if (!r) {
            std::fprintf(stderr, "filter failed: %s\n", r.error().message().c_str());
            std::exit(1);
        }
        kept += r->size();
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s STRINGS_FILE [GOODWARE_FILE]\n", argv[0]);
        return 2;
    }
    const auto lines = read_lines(argv[1]);
    ScoringEngine engine;
    engine.min_score = 0;
    if (argc > 2)
        for (auto& g : read_lines(argv[2])) engine.good_strings_db.try_emplace(std::move(g), 1);
    const auto input = batches(lines);

    size_t kept_first = 0, kept_second = 0;
    if (argc > 3) {
        pass(engine, batches(read_lines(argv[3])), kept_first);
        clear_context(engine);
    }
    const double first = pass(engine, input, kept_first);
    clear_context(engine);
    const double second = pass(engine, input, kept_second);

    const double n = static_cast<double>(lines.size());
    std::printf("tokens %zu\nfirst_seconds %.6f\nsecond_seconds %.6f\n", lines.size(), first, second);
    std::printf("first sight: %.0f tokens/s (%zu kept)\nsecond pass: %.0f tokens/s (%zu kept)\n", n / first,
                kept_first, n / second, kept_second);
    return 0;
}
