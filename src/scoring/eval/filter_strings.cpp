#include "scoring/eval/filter_strings.hpp"

#include "core/console.hpp"
#include "core/log.hpp"
#include "scoring/eval/hidden_text.hpp"
#include "scoring/eval/score_order.hpp"
#include "scoring/heuristics/filter_rg.hpp"
#include "scoring/heuristics/result_cache.hpp"

#include <cmath>
#include <algorithm>
#include <limits>
#include <span>

namespace talvorin::scoring::eval {
namespace {

using types::TokenInfo;

constexpr size_t kEncodedMinLength = 9;  // texts of 8 bytes or fewer are not tested for encodings
constexpr int64_t kGoodwareBonus = 5;
constexpr int64_t kBase64Bonus = 10;
constexpr int64_t kHexBonus = 8;
constexpr int64_t kReversedBonus = 10;
// Lists at least this long get their heuristics answers worked out on the
// worker pool first, a block at a time so that the cache holds a whole block.
constexpr size_t kPrewarmMin = 64;
constexpr size_t kPrewarmBlock = 16384;

int64_t clamp64(__int128 v) {
    if (v > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
    if (v < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(v);
}

bool is_ascii_byte(char c) { return static_cast<unsigned char>(c) < 0x80; }

// Base64 step: s itself, s cut by one byte at either end, and s with the
// padding it may have lost. Only candidates whose length is a multiple of 4
// can pass, so only those are built.
void base64_step(ScoringEngine& engine, TokenInfo& t) {
    const std::string_view s = t.reprz;
    const std::string_view tail = s.substr(1);
    const std::string_view head = s.substr(0, s.size() - 1);
    auto test = [&](std::string_view candidate) {
        if (candidate.size() % 4 != 0) return;
        std::optional<std::string> decoded = decode_base64_candidate(candidate);
        if (!decoded) return;
        t.score = types::sat_add(t.score, kBase64Bonus);
        engine.base64strings.insert_or_assign(t.reprz, std::move(*decoded));
        t.b64 = true;
    };
    test(s);
    test(tail);
    test(head);
    if ((tail.size() + 1) % 4 == 0) test(std::string(tail) + "=");
    if ((s.size() + 1) % 4 == 0) test(std::string(s) + "=");
    if ((s.size() + 2) % 4 == 0) test(std::string(s) + "==");
}

// Hexadecimal step: s itself and s with everything but ASCII letters and
// digits removed (separators such as blanks, colons or "\x"). A letter past
// "f" sinks both candidates, so most texts are settled by one scan.
void hex_step(ScoringEngine& engine, TokenInfo& t) {
    for (char c : t.reprz)
        if ((c >= 'g' && c <= 'z') || (c >= 'G' && c <= 'Z')) return;
    std::string alnum;
    alnum.reserve(t.reprz.size());
    for (char c : t.reprz)
        if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) alnum.push_back(c);
    for (const std::string* candidate : {&t.reprz, &alnum}) {
        std::optional<std::string> decoded = decode_hex_candidate(*candidate);
        if (!decoded) continue;
        t.score = types::sat_add(t.score, kHexBonus);
        engine.hex_enc_strings.insert_or_assign(t.reprz, std::move(*decoded));
        t.hexed = true;
        t.fullword = false;
    }
}

void reversed_step(ScoringEngine& engine, TokenInfo& t) {
    if (engine.good_strings_db.empty()) return;
    thread_local std::string r;
    reverse_chars(t.reprz, r);
    if (!engine.good_strings_db.contains(std::string_view(r))) return;
    t.score = types::sat_add(t.score, kReversedBonus);
    engine.reversed_strings.insert_or_assign(t.reprz, r);
    t.reversed = true;
}

// Scores one token. Returns false when the token is dropped.
Result<bool> score_token(ScoringEngine& engine, TokenInfo& t) {
    const std::string& s = t.reprz;
    if (s.empty()) {
        console::print_line(types::debug_form(t) + "\n");
        return runtime_error("empty token");
    }

    std::optional<uint64_t> good_count;
    if (auto it = engine.good_strings_db.find(s); it != engine.good_strings_db.end()) {
        if (engine.excludegood) return false;
        good_count = it->second;
        t.score = clamp64(static_cast<__int128>(t.score) - it->second + kGoodwareBonus);
    }
    // Refused before this token leaves any trace: the base64 step cuts one byte
    // off either end, which must be a whole character.
    if (!good_count && s.size() >= kEncodedMinLength && (!is_ascii_byte(s.front()) || !is_ascii_byte(s.back())))
        return value_error("token text longer than 8 bytes must begin and end with an ASCII character");

    if (auto hit = blacklist_lookup(engine, s); hit && !hit->category.empty()) {
        TLV_DEBUG(log::Target::ScoringEval, "PESTUDIO_STR: {}-{}-{}", s, hit->score, hit->category);
        engine.pestudio_marker.insert_or_assign(s, std::string(hit->category));
        t.from_pestudio = true;
        if (good_count) {
            const double thousands = std::trunc(static_cast<double>(*good_count) / 1000.0);
            t.score = clamp64(static_cast<__int128>(hit->score) - static_cast<int64_t>(thousands));
        } else {
            t.score = hit->score;
        }
    }
    if (good_count) return true;

    TLV_INFO(log::Target::ScoringEval, "before heur: {}", t.score);
    t.notes.reserve(t.notes.size() + 2);
    if (Result<> r = heuristics::filter_both(t); !r) return std::move(r).error();
    if (s.size() >= kEncodedMinLength) {
        base64_step(engine, t);
        hex_step(engine, t);
    }
    reversed_step(engine, t);
    return true;
}

// Goodware texts never reach the heuristics.
void prewarm_heuristics(const ScoringEngine& engine, std::span<const TokenInfo> tokens) {
    std::vector<std::string_view> texts;
    texts.reserve(tokens.size());
    for (const TokenInfo& t : tokens)
        if (!engine.good_strings_db.contains(t.reprz)) texts.push_back(t.reprz);
    heuristics::cache_prewarm(texts);
}

}  // namespace

Result<std::vector<TokenInfo>> filter_string_set(ScoringEngine& engine, std::vector<TokenInfo> tokens) {
    std::vector<TokenInfo> out;
    out.reserve(tokens.size());
    for (size_t i = 0; i < tokens.size(); ++i) {
        if (tokens.size() >= kPrewarmMin && i % kPrewarmBlock == 0)
            prewarm_heuristics(engine, std::span(tokens).subspan(i, std::min(kPrewarmBlock, tokens.size() - i)));
        TokenInfo& t = tokens[i];
        Result<bool> kept = score_token(engine, t);
        if (!kept) return std::move(kept).error();
        if (!*kept) continue;
        // The cut does not depend on the order, so a token below it is moved
        // into the record instead of copied and never reaches the sort.
        if (t.score < engine.min_score) {
            std::string key = t.reprz;
            engine.string_scores.insert_or_assign(std::move(key), std::move(t));
            continue;
        }
        engine.string_scores.insert_or_assign(t.reprz, t);
        out.push_back(std::move(t));
    }
    score_order(out);
    return out;
}

}  // namespace talvorin::scoring::eval
