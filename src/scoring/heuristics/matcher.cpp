#include "scoring/heuristics/matcher.hpp"

#include "core/thread_objects.hpp"
#include "core/unicode.hpp"
#include "scoring/heuristics/pattern_rewrite.hpp"
#include "scoring/heuristics/pcre_pattern.hpp"

#include <re2/re2.h>
#include <re2/set.h>

#include <array>
#include <cctype>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

namespace talvorin::scoring::heuristics {
namespace {

constexpr int64_t kSetMaxMem = 64 << 20;

// An entry of a set: a row of one of the tables.
struct RowRef {
    regex_base::TableId table;
    size_t row;
};

// One per thread, kept between matches so that its room is reused.
std::vector<int>& hit_buffer() {
    thread_local std::vector<int>* hits = nullptr;  // owned by core/thread_objects
    return thread_objects::for_this_thread(hits, [] { return std::make_unique<std::vector<int>>(); });
}

// An RE2 set over some rows; `rows[k]` is the row of set entry k.
struct RowSetMatcher {
    std::unique_ptr<RE2::Set> set;  // null when it could not be built
    std::vector<RowRef> rows;

    // Adds the hits to `out`; false when the set is missing or RE2 gave up
    // (out of memory, say).
    bool match(std::string_view text, BothTables& out) const {
        if (!set) return false;
        std::vector<int>& hits = hit_buffer();
        hits.clear();
        RE2::Set::ErrorInfo info{};
        if (!set->Match(re2::StringPiece(text.data(), text.size()), &hits, &info) && info.kind != RE2::Set::kNoError)
            return false;
        for (int k : hits) {
            const RowRef& r = rows[static_cast<size_t>(k)];
            out[static_cast<size_t>(r.table)].set(r.row);
        }
        return true;
    }

    RowSet covered(regex_base::TableId table) const {
        RowSet c;
        if (set)
            for (const RowRef& r : rows)
                if (r.table == table) c.set(r.row);
        return c;
    }
};

RE2::Options set_options() {
    RE2::Options opts;
    opts.set_max_mem(kSetMaxMem);
    opts.set_log_errors(false);
    return opts;
}

// Adds `pattern` for `ref`; a pattern RE2 refuses is left to PCRE2.
void add_row(RE2::Set& set, RowSetMatcher& m, std::string_view pattern, RowRef ref) {
    if (set.Add(re2::StringPiece(pattern.data(), pattern.size()), nullptr) >= 0) m.rows.push_back(ref);
}

void finish(std::unique_ptr<RE2::Set> set, RowSetMatcher& m) {
    if (set->Compile()) m.set = std::move(set);
    else m.rows.clear();
}

const std::array<const regex_base::Table*, regex_base::kTableCount>& both_tables() {
    static const std::array<const regex_base::Table*, regex_base::kTableCount> t = {
        &regex_base::regex_insensitive(), &regex_base::regex_sensitive()};
    return t;
}

// True when `p` has a "|" outside every group and class: "^a|b" is not
// anchored as a whole.
bool has_top_level_alternation(std::string_view p) {
    int depth = 0;
    bool in_class = false;
    for (size_t i = 0; i < p.size(); ++i) {
        const char c = p[i];
        if (c == '\\') ++i;
        else if (in_class) in_class = c != ']';
        else if (c == '[') {
            in_class = true;
            if (i + 1 < p.size() && p[i + 1] == '^') ++i;
            if (i + 1 < p.size() && p[i + 1] == ']') ++i;
        } else if (c == '(') ++depth;
        else if (c == ')') --depth;
        else if (c == '|' && depth == 0) return true;
    }
    return false;
}

// The ASCII road's sets. A pattern that can only match at the start goes,
// without its "^", into a set searched from the start only: its automaton
// stops as soon as every row has failed instead of restarting the rows at
// every byte. Plain alternations of literals (no classes, repetitions or
// escapes other than quoted punctuation) share one set, whose automaton stays
// small; everything else shares a third.
enum AsciiGroup : size_t { kPlain = 0, kStart = 1, kOther = 2, kAsciiGroups = 3 };

AsciiGroup ascii_group(std::string_view p) {
    if (p.starts_with('^') && !has_top_level_alternation(p)) return kStart;
    for (size_t i = 0; i < p.size(); ++i) {
        const char c = p[i];
        if (c == '\\') {
            if (i + 1 < p.size() && std::isalnum(static_cast<unsigned char>(p[i + 1]))) return kOther;
            ++i;
        } else if (c == '[' || c == '{' || c == '+' || c == '*' || c == '^') {
            return kOther;
        }
    }
    return kPlain;
}

struct AsciiRoad {
    std::array<RowSetMatcher, kAsciiGroups> sets;
    BothTables uncovered;  // rows no set holds
};

AsciiRoad build_ascii_road() {
    AsciiRoad built;
    auto& road = built.sets;
    std::array<std::unique_ptr<RE2::Set>, kAsciiGroups> sets;
    for (size_t g = 0; g < kAsciiGroups; ++g)
        sets[g] = std::make_unique<RE2::Set>(set_options(), g == kStart ? RE2::ANCHOR_START : RE2::UNANCHORED);
    for (const regex_base::Table* t : both_tables())
        for (size_t i = 0; i < t->rows.size(); ++i) {
            const std::string_view p = t->rows[i].pattern;
            const AsciiGroup g = ascii_group(p);
            add_row(*sets[g], road[g], g == kStart ? p.substr(1) : p, {t->id, i});
        }
    for (size_t g = 0; g < kAsciiGroups; ++g) finish(std::move(sets[g]), road[g]);
    for (const regex_base::Table* t : both_tables()) {
        RowSet& u = built.uncovered[static_cast<size_t>(t->id)];
        for (size_t i = 0; i < t->rows.size(); ++i) u.set(i);
        for (const RowSetMatcher& m : road) u &= ~m.covered(t->id);
    }
    return built;
}

// One copy per thread: threads sharing an RE2 automaton queue on its lock
// whenever it meets a new state, which new texts do all the time. Built at
// the thread's first match.
const AsciiRoad& ascii_road() {
    thread_local const AsciiRoad* road = nullptr;  // owned by core/thread_objects
    return thread_objects::for_this_thread(road, [] { return std::make_unique<const AsciiRoad>(build_ascii_road()); });
}

RowSetMatcher build_unicode_set(const regex_base::Table& table) {
    RowSetMatcher m;
    auto set = std::make_unique<RE2::Set>(set_options(), RE2::UNANCHORED);
    for (size_t i = 0; i < table.rows.size(); ++i)
        if (auto pattern = rewrite_pattern(table.rows[i].pattern, Dialect::Re2Unicode))
            add_row(*set, m, *pattern, {table.id, i});
    finish(std::move(set), m);
    return m;
}

struct PcreRows {
    std::vector<Result<PcrePattern>> rows;
};

// The Unicode road's compiled forms of one table, each built on first use.
struct Compiled {
    std::once_flag unicode_once, pcre_once;
    RowSetMatcher unicode;
    std::unique_ptr<PcreRows> pcre;
};

Compiled& compiled(const regex_base::Table& table) {
    static std::array<Compiled, regex_base::kTableCount> all;
    return all[static_cast<size_t>(table.id)];
}

const RowSetMatcher& unicode_set(const regex_base::Table& table) {
    Compiled& c = compiled(table);
    std::call_once(c.unicode_once, [&] { c.unicode = build_unicode_set(table); });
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
            // A shortage is the process's, not the pattern's: kept, it would
            // fail every later match. Thrown, the rows are built again next time.
            if (!rows->rows.back() && rows->rows.back().error().kind() == ErrorKind::Memory) throw std::bad_alloc();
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


// The exact road for one table: its Unicode set, then PCRE2 for what the set
// does not cover (or for everything when the set is missing).
Result<RowSet> match_unicode(const regex_base::Table& table, std::string_view text, Road road) {
    BothTables found;
    RowSet todo = all_rows(table);
    if (road != Road::Pcre) {
        const RowSetMatcher& set = unicode_set(table);
        if (set.match(text, found)) todo &= ~set.covered(table.id);
    }
    RowSet& out = found[static_cast<size_t>(table.id)];
    if (todo.any()) {
        Result<> r = search_pcre(table, text, todo, out);
        if (!r) return std::move(r).error();
    }
    return out;
}

// Nothing when a set gave up; then the text takes the exact road. A row that
// RE2 refused (none does today) is searched on PCRE2 after the sets.
std::optional<Result<BothTables>> match_ascii(std::string_view text) {
    const AsciiRoad& road = ascii_road();
    BothTables out;
    for (const RowSetMatcher& m : road.sets)
        if (!m.match(text, out)) return std::nullopt;
    for (const regex_base::Table* t : both_tables()) {
        const RowSet& todo = road.uncovered[static_cast<size_t>(t->id)];
        if (!todo.any()) continue;
        Result<> r = search_pcre(*t, text, todo, out[static_cast<size_t>(t->id)]);
        if (!r) return Result<BothTables>(std::move(r).error());
    }
    return Result<BothTables>(out);
}

}  // namespace

bool is_printable_ascii(std::string_view text) {
    for (char c : text)
        if (c < 0x20 || c > 0x7E) return false;
    return true;
}

Result<BothTables> match_both(std::string_view text, Road road) {
    if (road == Road::Auto && is_printable_ascii(text))
        if (auto hits = match_ascii(text)) return std::move(*hits);
    if (!unicode::is_valid_utf8(text)) return value_error("token text is not valid UTF-8");
    BothTables out;
    for (const regex_base::Table* t : both_tables()) {
        Result<RowSet> r = match_unicode(*t, text, road == Road::Auto ? Road::Unicode : road);
        if (!r) return std::move(r).error();
        out[static_cast<size_t>(t->id)] = *r;
    }
    return out;
}

Result<RowSet> match_rows(const regex_base::Table& table, std::string_view text, Road road) {
    static_assert(kMaxRows >= 67, "row sets must hold the larger table");
    if (road == Road::Auto && is_printable_ascii(text)) {
        if (auto hits = match_ascii(text)) {
            if (!*hits) return std::move(*hits).error();
            return (**hits)[static_cast<size_t>(table.id)];
        }
    }
    if (!unicode::is_valid_utf8(text)) return value_error("token text is not valid UTF-8");
    return match_unicode(table, text, road == Road::Auto ? Road::Unicode : road);
}

RowSet set_rows(const regex_base::Table& table, Road road) {
    RowSet out;
    switch (road) {
        case Road::Auto:
            for (const RowSetMatcher& m : ascii_road().sets) out |= m.covered(table.id);
            break;
        case Road::Unicode: out = unicode_set(table).covered(table.id); break;
        case Road::Pcre: break;
    }
    return out;
}

}  // namespace talvorin::scoring::heuristics
