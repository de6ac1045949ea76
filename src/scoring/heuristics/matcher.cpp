#include "scoring/heuristics/matcher.hpp"

#include "core/unicode.hpp"
#include "scoring/heuristics/pattern_rewrite.hpp"
#include "scoring/heuristics/pcre_pattern.hpp"

#include <re2/re2.h>
#include <re2/set.h>

#include <array>
#include <memory>
#include <mutex>
#include <vector>

namespace talvorin::scoring::heuristics {
namespace {

constexpr int64_t kSetMaxMem = 64 << 20;

// An RE2 set over some rows of a table; `rows[k]` is the row of set entry k.
struct RowSetMatcher {
    std::unique_ptr<RE2::Set> set;  // null when it could not be built
    std::vector<size_t> rows;
    RowSet covered;

    // Nothing when the set is missing or RE2 gave up (out of memory, say).
    std::optional<RowSet> match(std::string_view text) const {
        if (!set) return std::nullopt;
        std::vector<int> hits;
        RE2::Set::ErrorInfo info{};
        if (!set->Match(re2::StringPiece(text.data(), text.size()), &hits, &info)) {
            if (info.kind != RE2::Set::kNoError) return std::nullopt;
        }
        RowSet out;
        for (int k : hits) out.set(rows[static_cast<size_t>(k)]);
        return out;
    }
};

// Builds a set of every row whose pattern `transform` accepts.
template <class Transform>
RowSetMatcher build_set(const regex_base::Table& table, Transform transform) {
    RE2::Options opts;
    opts.set_max_mem(kSetMaxMem);
    opts.set_log_errors(false);
    RowSetMatcher m;
    auto set = std::make_unique<RE2::Set>(opts, RE2::UNANCHORED);
    for (size_t i = 0; i < table.rows.size(); ++i) {
        std::optional<std::string> pattern = transform(table.rows[i].pattern);
        if (!pattern) continue;
        if (set->Add(re2::StringPiece(*pattern), nullptr) < 0) continue;  // left to PCRE2
        m.rows.push_back(i);
        m.covered.set(i);
    }
    if (set->Compile()) m.set = std::move(set);
    else m.covered.reset();
    return m;
}

struct PcreRows {
    std::vector<Result<PcrePattern>> rows;
};

// The compiled forms of one table, each built on its first use.
struct Compiled {
    std::once_flag ascii_once, unicode_once, pcre_once;
    RowSetMatcher ascii, unicode;
    std::unique_ptr<PcreRows> pcre;
};

Compiled& compiled(const regex_base::Table& table) {
    static std::array<Compiled, regex_base::kTableCount> all;
    return all[static_cast<size_t>(table.id)];
}

const RowSetMatcher& ascii_set(const regex_base::Table& table) {
    Compiled& c = compiled(table);
    std::call_once(c.ascii_once, [&] {
        c.ascii = build_set(table, [](std::string_view p) { return std::optional<std::string>(p); });
    });
    return c.ascii;
}

const RowSetMatcher& unicode_set(const regex_base::Table& table) {
    Compiled& c = compiled(table);
    std::call_once(c.unicode_once, [&] {
        c.unicode = build_set(table, [](std::string_view p) { return rewrite_pattern(p, Dialect::Re2Unicode); });
    });
    return c.unicode;
}

const PcreRows& pcre_rows(const regex_base::Table& table) {
    Compiled& c = compiled(table);
    std::call_once(c.pcre_once, [&] {
        auto rows = std::make_unique<PcreRows>();
        rows->rows.reserve(table.rows.size());
        for (const auto& row : table.rows) {
            std::optional<std::string> pattern = rewrite_pattern(row.pattern, Dialect::Pcre2);
            if (pattern) rows->rows.push_back(PcrePattern::compile(*pattern));
            else rows->rows.push_back(runtime_error("heuristics pattern has an escape without a Unicode form"));
        }
        c.pcre = std::move(rows);
    });
    return *c.pcre;
}

// Searches every row of `todo` on PCRE2 and adds the matching ones to `out`.
Result<> search_pcre(const regex_base::Table& table, std::string_view text, const RowSet& todo, RowSet& out) {
    const PcreRows& rows = pcre_rows(table);
    for (size_t i = 0; i < table.rows.size(); ++i) {
        if (!todo.test(i)) continue;
        const Result<PcrePattern>& p = rows.rows[i];
        if (!p) return Error(p.error()).context(ErrorKind::Runtime, "heuristics row " + std::string(table.rows[i].name));
        Result<bool> hit = p->search(text);
        if (!hit) return std::move(hit).error().context("heuristics row " + std::string(table.rows[i].name));
        if (*hit) out.set(i);
    }
    return Ok{};
}

RowSet all_rows(const regex_base::Table& table) {
    RowSet r;
    for (size_t i = 0; i < table.rows.size(); ++i) r.set(i);
    return r;
}

}  // namespace

bool is_printable_ascii(std::string_view text) {
    for (char c : text)
        if (c < 0x20 || c > 0x7E) return false;
    return true;
}

Result<RowSet> match_rows(const regex_base::Table& table, std::string_view text, Road road) {
    static_assert(kMaxRows >= 67, "row sets must hold the larger table");
    if (road == Road::Auto && is_printable_ascii(text)) {
        if (auto hits = ascii_set(table).match(text)) return *hits;
    }
    if (!unicode::is_valid_utf8(text)) return value_error("token text is not valid UTF-8");
    RowSet out;
    RowSet todo = all_rows(table);
    if (road != Road::Pcre) {
        const RowSetMatcher& set = unicode_set(table);
        if (auto hits = set.match(text)) {
            out = *hits;
            todo &= ~set.covered;
        }
    }
    if (todo.any()) {
        Result<> r = search_pcre(table, text, todo, out);
        if (!r) return std::move(r).error();
    }
    return out;
}

RowSet set_rows(const regex_base::Table& table, Road road) {
    switch (road) {
        case Road::Auto: return ascii_set(table).covered;
        case Road::Unicode: return unicode_set(table).covered;
        case Road::Pcre: break;
    }
    return {};
}

}  // namespace talvorin::scoring::heuristics
