#include "scoring/eval/combinations.hpp"

#include "core/console.hpp"
#include "core/log.hpp"
#include "core/pool.hpp"
#include "scoring/eval/filter_opcodes.hpp"
#include "scoring/eval/filter_strings.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>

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

namespace {

using log::Target;

// The threshold below which a token is rare enough for its files' own lists.
constexpr uint64_t kPerFileCountLimit = 20;

using NameSet = std::unordered_set<std::string_view, types::TextHash, std::equal_to<>>;

std::vector<TokenInfo>& list_of(PerFileMap& per_file, const std::string& name) {
    auto it = per_file.find(std::string_view(name));
    if (it == per_file.end()) it = per_file.emplace(name, std::vector<TokenInfo>{}).first;
    return it->second;
}

// With a non-const map the tokens are consumed: the last of a token's files
// takes the token itself, the others get copies (most tokens have one file).
// Names are shared, one copy per sample, so a name's list (null when the file
// is skipped) is found by the name's address without hashing its text for
// every token.
template <class Tokens>
void group_by_file(Tokens& tokens, PerFileMap& per_file, uint64_t lo, uint64_t hi, const NameSet& skipped) {
    std::unordered_map<const std::string*, std::vector<TokenInfo>*> by_address;
    auto list_at = [&](const std::string& name) {
        auto [it, fresh] = by_address.try_emplace(&name, nullptr);
        if (fresh && !skipped.contains(std::string_view(name))) it->second = &list_of(per_file, name);
        return it->second;
    };
    for (auto& [text, token] : tokens) {
        if (token.count < lo || token.count >= hi) continue;
        std::vector<TokenInfo>* last = nullptr;
        for (const auto& name : token.files) {
            std::vector<TokenInfo>* list = list_at(*name);
            if (!list) continue;
            if (last) last->push_back(token);
            last = list;
        }
        if (last) last->push_back(std::move(token));
    }
}

// The escaped key (see CombinationMap): unlike the plain join, one per set.
std::string escaped_key(const types::FileSet& files) {
    std::string key;
    bool first = true;
    for (const auto& n : files) {
        if (!first) key += ':';
        first = false;
        for (char ch : *n) {
            if (ch == '\\' || ch == ':') key += '\\';
            key += ch;
        }
    }
    return key;
}

// The combination of the token's own file set. The first set with a plain key
// takes it; a different set with that key goes to `strays`, by escaped key
// (empty unless names hold ":"). Comparing sets costs little: equal sets
// mostly share their name objects.
Combination& combination_of(CombinationMap& combis, CombinationMap& strays, const types::FileSet& files) {
    auto [it, fresh] = combis.try_emplace(combination_key(files));
    Combination& held = it->second;
    if (fresh) held.files = files;
    if (fresh || held.files == files) return held;
    auto [stray, new_stray] = strays.try_emplace(escaped_key(files));
    if (new_stray) stray->second.files = files;
    return stray->second;
}

bool names_before(const types::FileSet& a, const types::FileSet& b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                        [](const types::Name& x, const types::Name& y) { return *x < *y; });
}

// Every set that shares its plain key moves to its escaped key, suffixed when
// taken. Keys are handed out in name order, after the sets that keep their
// plain key, so that hash order never decides who gets a suffix.
void rekey_collisions(CombinationMap& combis, CombinationMap&& strays) {
    std::vector<std::string> shared;
    shared.reserve(strays.size());
    for (const auto& [key, c] : strays) shared.push_back(combination_key(c.files));
    for (const std::string& plain : shared) {
        auto first = combis.extract(plain);  // empty when an earlier stray took it out
        if (first.empty()) continue;
        std::string key = escaped_key(first.mapped().files);
        strays.emplace(std::move(key), std::move(first.mapped()));
    }
    std::vector<std::pair<const std::string, Combination>*> order;
    order.reserve(strays.size());
    for (auto& entry : strays) order.push_back(&entry);
    std::sort(order.begin(), order.end(),
              [](const auto* a, const auto* b) { return names_before(a->second.files, b->second.files); });
    for (auto* entry : order) {
        std::string key = entry->first;
        for (uint64_t n = 2; combis.contains(key); ++n) key = fmt::format("{}#{}", entry->first, n);
        combis.emplace(std::move(key), std::move(entry->second));
    }
}

// A token too frequent for the per-file lists is needed by its combination
// only, which then takes it instead of a copy.
CombinationMap form_combinations(types::TokenMap& tokens, uint64_t& largest) {
    CombinationMap combis;
    CombinationMap strays;
    for (auto& [text, token] : tokens) {
        if (token.files.size() < 2) continue;
        Combination& c = combination_of(combis, strays, token.files);
        ++c.count;
        if (token.count >= kPerFileCountLimit) c.strings.push_back(std::move(token));
        else c.strings.push_back(token);
        largest = std::max(largest, c.count);
    }
    if (!strays.empty()) rekey_collisions(combis, std::move(strays));
    return combis;
}

// Combinations worth filtering, largest count first; equal counts keep the
// map's iteration order. One sort instead of one map scan per count value.
std::vector<Combination*> by_descending_count(CombinationMap& combis) {
    std::vector<Combination*> order;
    for (auto& [key, c] : combis)
        if (c.count >= 2) order.push_back(&c);
    std::stable_sort(order.begin(), order.end(),
                     [](const Combination* a, const Combination* b) { return a->count > b->count; });
    return order;
}

// The first token decides: combinations never mix kinds when they come from
// one extraction map.
bool is_opcode_list(const std::vector<TokenInfo>& strings) {
    return !strings.empty() && strings.front().typ == types::TokenType::BINARY;
}

// Scoring a string list only reads the engine, so the combinations' string
// lists are scored at once on the pool (nothing for opcode lists); the filter
// calls then only record, in order.
std::vector<Result<std::optional<ScoredStrings>>> score_string_lists(const ScoringEngine& engine,
                                                                     const std::vector<Combination*>& order) {
    return pool::parallel_map(order.size(), [&](size_t i) -> Result<std::optional<ScoredStrings>> {
        if (is_opcode_list(order[i]->strings)) return std::optional<ScoredStrings>{};
        return std::optional(score_string_set(engine, std::move(order[i]->strings)));
    });
}

}  // namespace

void extract_stats_by_file(const types::TokenMap& tokens, PerFileMap& per_file, std::optional<uint64_t> min,
                           std::optional<uint64_t> max) {
    group_by_file(tokens, per_file, min.value_or(0), max.value_or(std::numeric_limits<uint64_t>::max()), {});
}

Result<std::tuple<CombinationMap, std::vector<Combination>, PerFileMap>> sample_string_evaluation(
    ScoringEngine& engine, types::TokenMap&& token_stats) {
    console::print_line("[+] Generating statistical data ...\n");
    console::print_line(fmt::format("\t[INPUT] Strings: {}\n", token_stats.size()));

    uint64_t largest = 0;
    CombinationMap combis = form_combinations(token_stats, largest);

    TLV_INFO(Target::ScoringEval, "[+] Generating Super Rules ... (a lot of magic)");
    std::vector<Combination> super_rules;
    // Files a super rule covers get no per-file list. The lists are built
    // after the super rules, for the remaining files only: most copies would
    // otherwise be made just to be dropped.
    NameSet covered;
    if (largest >= 2) {
        const std::vector<Combination*> order = by_descending_count(combis);
        auto scored = score_string_lists(engine, order);
        for (size_t i = 0; i < order.size(); ++i) {
            Combination* c = order[i];
            if (!scored[i]) return std::move(scored[i]).error();
            auto filtered = *scored[i] ? record_string_set(engine, std::move(**scored[i]))
                                       : filter_opcode_set(engine, std::move(c->strings));
            if (!filtered) return std::move(filtered).error();
            c->strings = std::move(filtered).value();
            if (c->strings.size() < engine.superrule_overlap) continue;
            for (const auto& name : c->files) covered.insert(std::string_view(*name));
            TLV_INFO(Target::ScoringEval, "[-] Adding Super Rule with {} strings.", c->strings.size());
            super_rules.push_back(*c);
        }
    }
    PerFileMap per_file;
    group_by_file(token_stats, per_file, 0, kPerFileCountLimit, covered);
    // Freeing the consumed map's nodes takes a while: a worker does it while
    // this thread goes on. Nothing waits for it; the job owns the map.
    auto consumed = std::make_shared<types::TokenMap>();
    consumed->swap(token_stats);
    pool::run_in_background(1, [consumed](size_t) { consumed->clear(); });

    TLV_INFO(Target::ScoringEval, "OUTPUT: {} super rules", super_rules.size());
    return std::make_tuple(std::move(combis), std::move(super_rules), std::move(per_file));
}

}  // namespace talvorin::scoring::eval
