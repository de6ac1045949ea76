#include "scoring/eval/filter_strings.hpp"

#include "core/console.hpp"
#include "core/log.hpp"
#include "core/pool.hpp"
#include "core/thread_objects.hpp"
#include "scoring/eval/hidden_text.hpp"
#include "scoring/eval/score_order.hpp"
#include "scoring/heuristics/filter_rg.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>

namespace talvorin::scoring::eval {
namespace {

using types::TokenInfo;

constexpr size_t kEncodedMinLength = 9;  // texts of 8 bytes or fewer are not tested for encodings
constexpr int64_t kGoodwareBonus = 5;
constexpr int64_t kBase64Bonus = 10;
constexpr int64_t kHexBonus = 8;
constexpr int64_t kReversedBonus = 10;

int64_t clamp64(__int128 v) {
    if (v > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
    if (v < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(v);
}

bool is_ascii_byte(char c) { return static_cast<unsigned char>(c) < 0x80; }

// Base64 step: s itself, s cut by one byte at either end, and s with the
// padding it may have lost. Only candidates whose length is a multiple of 4
// can pass, so only those are built.
void base64_step(TokenInfo& t, StringFindings& found) {
    const std::string_view s = t.reprz;
    const std::string_view tail = s.substr(1);
    const std::string_view head = s.substr(0, s.size() - 1);
    auto test = [&](std::string_view candidate) {
        if (candidate.size() % 4 != 0) return;
        std::optional<std::string> decoded = decode_base64_candidate(candidate);
        if (!decoded) return;
        t.score = types::sat_add(t.score, kBase64Bonus);
        found.base64 = std::move(decoded);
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
void hex_step(TokenInfo& t, StringFindings& found) {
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
        found.hex = std::move(decoded);
        t.hexed = true;
        t.fullword = false;
    }
}

// One per thread, kept between tokens so that its room is reused.
std::string& reversed_buffer() {
    thread_local std::string* r = nullptr;  // owned by core/thread_objects
    return thread_objects::for_this_thread(r, [] { return std::make_unique<std::string>(); });
}

void reversed_step(const ScoringEngine& engine, TokenInfo& t, StringFindings& found) {
    if (engine.good_strings_db.empty()) return;
    std::string& r = reversed_buffer();
    reverse_chars(t.reprz, r);
    if (!engine.good_strings_db.contains(std::string_view(r))) return;
    t.score = types::sat_add(t.score, kReversedBonus);
    found.reversed = r;
    t.reversed = true;
}

// Scores one token; reads the engine only. Returns false when the token is dropped.
Result<bool> score_token(const ScoringEngine& engine, TokenInfo& t, StringFindings& found) {
    const std::string& s = t.reprz;
    if (s.empty()) return runtime_error("empty token");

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

    if (auto hit = engine.pestudio_strings.lookup(s); hit && !hit->category.empty()) {
        found.pestudio_category = std::string(hit->category);
        found.pestudio_score = hit->score;
        t.from_pestudio = true;
        if (good_count) {
            const double thousands = std::trunc(static_cast<double>(*good_count) / 1000.0);
            t.score = clamp64(static_cast<__int128>(hit->score) - static_cast<int64_t>(thousands));
        } else {
            t.score = hit->score;
        }
    }
    if (good_count) return true;

    found.before_heuristics = t.score;
    t.notes.reserve(t.notes.size() + 2);
    if (Result<> r = heuristics::filter_both(t); !r) return std::move(r).error();
    if (s.size() >= kEncodedMinLength) {
        base64_step(t, found);
        hex_step(t, found);
    }
    reversed_step(engine, t, found);
    return true;
}

void record_findings(ScoringEngine& engine, const std::string& s, StringFindings& found) {
    if (found.pestudio_category) {
        TLV_DEBUG(log::Target::ScoringEval, "PESTUDIO_STR: {}-{}-{}", s, found.pestudio_score, *found.pestudio_category);
        engine.pestudio_marker.insert_or_assign(s, std::move(*found.pestudio_category));
    }
    if (found.before_heuristics) TLV_INFO(log::Target::ScoringEval, "before heur: {}", *found.before_heuristics);
    if (found.base64) engine.base64strings.insert_or_assign(s, std::move(*found.base64));
    if (found.hex) engine.hex_enc_strings.insert_or_assign(s, std::move(*found.hex));
    if (found.reversed) engine.reversed_strings.insert_or_assign(s, std::move(*found.reversed));
}

// Lists at least this long are scored on the worker pool, in jobs of this many tokens.
constexpr size_t kParallelMin = 64;
constexpr size_t kJobTokens = 32;

std::vector<ScoredString> score_all(const ScoringEngine& engine, std::vector<TokenInfo>& tokens) {
    std::vector<ScoredString> scored(tokens.size());
    auto job = [&](size_t j) {
        const size_t end = std::min(tokens.size(), (j + 1) * kJobTokens);
        for (size_t i = j * kJobTokens; i < end; ++i) scored[i].kept = score_token(engine, tokens[i], scored[i].found);
    };
    const size_t jobs = (tokens.size() + kJobTokens - 1) / kJobTokens;
    if (tokens.size() < kParallelMin) {
        for (size_t j = 0; j < jobs; ++j) job(j);
    } else {
        pool::run_indexed(jobs, job);
    }
    return scored;
}

}  // namespace

ScoredStrings score_string_set(const ScoringEngine& engine, std::vector<TokenInfo> tokens) {
    std::vector<ScoredString> scored = score_all(engine, tokens);
    return ScoredStrings{std::move(tokens), std::move(scored)};
}

Result<std::vector<TokenInfo>> record_string_set(ScoringEngine& engine, ScoredStrings&& list) {
    auto& [tokens, scored] = list;
    std::vector<TokenInfo> out;
    out.reserve(tokens.size());
    for (size_t i = 0; i < tokens.size(); ++i) {
        TokenInfo& t = tokens[i];
        record_findings(engine, t.reprz, scored[i].found);
        Result<bool>& kept = scored[i].kept;
        if (!kept) {
            if (t.reprz.empty()) console::print_line(types::debug_form(t) + "\n");
            return std::move(kept).error();
        }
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

Result<std::vector<TokenInfo>> filter_string_set(ScoringEngine& engine, std::vector<TokenInfo> tokens) {
    return record_string_set(engine, score_string_set(engine, std::move(tokens)));
}

}  // namespace talvorin::scoring::eval
