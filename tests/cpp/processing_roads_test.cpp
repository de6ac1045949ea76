// The three extraction roads against each other. One generated folder goes
// through the directory road, through the single-file road file by file in
// listing order, and as buffers through the buffer road. Where the roads are
// meant to agree (which samples are kept, their facts, every token's count,
// files, flags and text) they must agree exactly; the places where they are
// meant to differ are named below and taken out before comparing:
//   - names: paths on the file roads, "buffer_<index>" on the buffer road;
//     all three are compared by the file's name inside the folder;
//   - order: map order is unspecified, so maps are compared sorted;
//   - the buffer road has no extension filter and no 15-byte minimum, so it is
//     handed only the files that the file roads read;
//   - the buffer road does not fold UTF-16LE tokens: its result is folded
//     before comparing.
// The directory and buffer roads merge flat per-sample counts, the
// single-file road merges full tokens one sample at a time; texts met several
// times in one file are what tell a count of occurrences from a count of
// files, so the folder has them in every token kind.
#include "processing/files/buffers.hpp"
#include "processing/files/listing.hpp"
#include "processing/files/processor.hpp"

#include "builders/elf.hpp"
#include "processing_fixtures.hpp"

#include <cctype>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <type_traits>

using namespace talvorin;
using processing::ProcessingResults;
using processing::files::FileProcessor;
using processing_test::TempDir;

namespace {

// Sample bytes written text by text. NULs around every text make each one a
// token of its own; UTF-16LE texts start at an even offset.
struct SampleBytes {
    std::string bytes = std::string(12, '\0');

    SampleBytes& ascii(std::string_view text, int times = 1) {
        for (int i = 0; i < times; ++i) bytes.append(text).append(12, '\0');
        return *this;
    }
    SampleBytes& wide(std::string_view text, int times = 1) {
        for (int i = 0; i < times; ++i) {
            bytes.append(2 + bytes.size() % 2, '\0');
            for (char c : text) {
                bytes.push_back(c);
                bytes.push_back('\0');
            }
            bytes.append(4, '\0');
        }
        return *this;
    }
};

// An ELF image whose entry section holds `pieces` copies of one code piece
// (entry code, then twelve `fill` bytes), split by NUL runs: each copy is one
// occurrence of the same opcode token.
std::string elf_with_code(uint8_t fill, int pieces) {
    std::vector<uint8_t> piece = {0x55, 0x48, 0x89, 0xe5, 0x48, 0x83, 0xec, 0x10, 0xc7, 0x45, 0xfc};
    piece.insert(piece.end(), 12, fill);
    std::vector<uint8_t> code;
    for (int i = 0; i < pieces; ++i) {
        code.insert(code.end(), piece.begin(), piece.end());
        code.insert(code.end(), 4, 0);
    }
    const auto bytes = builders::build_elf({true, false, 0x1000, {{".text", 0x1000, code}}}).bytes;
    return {bytes.begin(), bytes.end()};
}

// The folder: duplicates by content under other names, ASCII and UTF-16LE
// twins across files and within one, texts repeated within a file (ASCII
// only, UTF-16LE only, and a twin repeated in both encodings), a file under
// the size minimum, an excluded extension, a file without extension and ELF
// images whose entry code gives opcode tokens, one of them twice.
TempDir sample_folder() {
    TempDir d;
    const std::string a = SampleBytes{}
                              .ascii("shared ascii words")
                              .ascii("only in a")
                              .ascii("said four times", 3)
                              .wide("twin across files")
                              .bytes;
    d.write("a.bin", a);
    d.write("a_copy.bin", a);
    d.write("b.txt", SampleBytes{}
                         .ascii("shared ascii words")
                         .ascii("twin across files")
                         .ascii("twin within")
                         .wide("twin within")
                         .ascii("said four times")
                         .ascii("echo twin text", 3)
                         .wide("echo twin text", 2)
                         .bytes);
    d.write("c", SampleBytes{}
                     .wide("wide only words", 2)
                     .wide("shared ascii words")
                     .wide("echo twin text", 2)
                     .bytes);
    d.write("tiny.bin", "tiny words!");  // 11 bytes
    d.write("skip.dll", SampleBytes{}.ascii("excluded extension words").bytes);
    const std::string pad(12, '\0');
    d.write("elf1.bin", elf_with_code(0x90, 2) + "elf one text" + pad);
    d.write("elf2.bin", elf_with_code(0x91, 1) + "elf two text" + pad);
    d.write("elf1_again.bin", elf_with_code(0x90, 2) + "elf one text" + pad);
    return d;
}

config::Config folder_config() {
    config::Config c;
    c.extensions = std::vector<std::string>{"bin", "txt"};
    c.extract_opcodes = true;
    return c;
}

// A token with its sample names replaced by names inside the folder.
struct TokenRow {
    std::string reprz;
    uint64_t count = 0;
    int typ = 0;
    std::set<std::string> files;
    std::vector<std::string> notes;
    int64_t score = 0;
    bool fullword = false, b64 = false, hexed = false, reversed = false, from_pestudio = false, also_wide = false,
         good_string = false;
};

struct InfoRow {
    uint64_t size = 0;
    std::string magic;
    std::string sha256;
    std::vector<std::string> exports;
    std::string imphash;
};

using TokenRows = std::map<std::string, TokenRow>;

struct Outcome {
    std::map<std::string, InfoRow> infos;
    TokenRows strings, utf16strings, opcodes;
};

template <class Rename>
TokenRows rows(const types::TokenMap& m, Rename rename) {
    TokenRows out;
    for (const auto& [key, t] : m) {
        TokenRow& r = out[key];
        r = {t.reprz, t.count, static_cast<int>(t.typ), {}, t.notes, t.score, t.fullword, t.b64, t.hexed,
             t.reversed, t.from_pestudio, t.also_wide, t.good_string};
        for (const auto& n : t.files) r.files.insert(rename(*n));
    }
    return out;
}

template <class Rename>
Outcome outcome(const processing::FileInfoMap& infos, const types::TokenMap& strings,
                const types::TokenMap& utf16strings, const types::TokenMap& opcodes, Rename rename) {
    Outcome o;
    for (const auto& [name, fi] : infos)
        o.infos[rename(name)] = {fi.size, std::string(fi.magic.begin(), fi.magic.end()), fi.sha256, fi.exports,
                                 fi.imphash};
    o.strings = rows(strings, rename);
    o.utf16strings = rows(utf16strings, rename);
    o.opcodes = rows(opcodes, rename);
    return o;
}

// Field values as a failure message shows them; texts quoted, with bytes
// outside printable ASCII escaped, so that different values read differently.
std::string literal(std::string_view s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (std::isprint(c)) {
            out += static_cast<char>(c);
        } else {
            static constexpr char kHex[] = "0123456789abcdef";
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out + "\"";
}

template <class T>
std::string show(const T& v) {
    if constexpr (std::is_same_v<T, bool>) {
        return v ? "true" : "false";
    } else if constexpr (std::is_integral_v<T>) {
        return std::to_string(v);
    } else if constexpr (std::is_same_v<T, std::string>) {
        return literal(v);
    } else {
        std::string out = "{";
        for (const auto& x : v) out += (out.size() > 1 ? ", " : "") + literal(x);
        return out + "}";
    }
}

// The first field that differs, as `where.field: left vs right`.
struct FieldWalk {
    std::string where;
    std::string found;

    template <class T>
    FieldWalk& field(const char* name, const T& left, const T& right) {
        if (found.empty() && !(left == right))
            found = where + "." + name + ": " + show(left) + " vs " + show(right);
        return *this;
    }
};

std::string difference(const std::string& where, const InfoRow& l, const InfoRow& r) {
    return FieldWalk{where}
        .field("size", l.size, r.size)
        .field("magic", l.magic, r.magic)
        .field("sha256", l.sha256, r.sha256)
        .field("exports", l.exports, r.exports)
        .field("imphash", l.imphash, r.imphash)
        .found;
}

std::string difference(const std::string& where, const TokenRow& l, const TokenRow& r) {
    return FieldWalk{where}
        .field("count", l.count, r.count)
        .field("files", l.files, r.files)
        .field("reprz", l.reprz, r.reprz)
        .field("typ", l.typ, r.typ)
        .field("notes", l.notes, r.notes)
        .field("score", l.score, r.score)
        .field("fullword", l.fullword, r.fullword)
        .field("b64", l.b64, r.b64)
        .field("hexed", l.hexed, r.hexed)
        .field("reversed", l.reversed, r.reversed)
        .field("from_pestudio", l.from_pestudio, r.from_pestudio)
        .field("also_wide", l.also_wide, r.also_wide)
        .field("good_string", l.good_string, r.good_string)
        .found;
}

// Walks two sorted maps in step; the first key held by one side only, or the
// first differing field of a shared key.
template <class Row>
std::string difference(const std::string& map, const std::map<std::string, Row>& l,
                       const std::map<std::string, Row>& r, const std::string& left, const std::string& right) {
    auto i = l.begin();
    auto j = r.begin();
    while (i != l.end() || j != r.end()) {
        if (j == r.end() || (i != l.end() && i->first < j->first))
            return map + "[" + literal(i->first) + "]: only on the " + left;
        if (i == l.end() || j->first < i->first) return map + "[" + literal(j->first) + "]: only on the " + right;
        if (std::string d = difference(map + "[" + literal(i->first) + "]", i->second, j->second); !d.empty())
            return d;
        ++i;
        ++j;
    }
    return {};
}

// Empty when the two outcomes are equal.
std::string first_difference(const std::string& left, const Outcome& l, const std::string& right,
                             const Outcome& r) {
    for (std::string d : {difference("infos", l.infos, r.infos, left, right),
                          difference("strings", l.strings, r.strings, left, right),
                          difference("utf16strings", l.utf16strings, r.utf16strings, left, right),
                          difference("opcodes", l.opcodes, r.opcodes, left, right)})
        if (!d.empty()) return left + " vs " + right + ": " + d;
    return {};
}

std::string read_all(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

}  // namespace

// The roads' test is only as good as the comparison: it must name what
// differs, wherever it is.
TEST(ProcessingRoads, FirstDifferenceNamesMapKeyAndField) {
    Outcome base;
    base.infos["b.txt"] = {40, "ab\x01z", "00ff", {}, ""};
    base.strings["abcdef"] = {"abcdef", 3, 0, {"b.txt"}, {}, 0, true, false, false, false, false, false, false};
    base.opcodes["9090"] = {"9090", 1, 2, {"b.txt"}, {}, 0, true, false, false, false, false, false, false};
    struct Case {
        const char* name;
        void (*change)(Outcome&);
        std::string message;
    };
    const Case cases[] = {
        {"equal", [](Outcome&) {}, ""},
        {"count", [](Outcome& o) { o.strings["abcdef"].count = 1; },
         R"(L vs R: strings["abcdef"].count: 3 vs 1)"},
        {"files", [](Outcome& o) { o.opcodes["9090"].files.insert("c"); },
         R"(L vs R: opcodes["9090"].files: {"b.txt"} vs {"b.txt", "c"})"},
        {"flag", [](Outcome& o) { o.strings["abcdef"].also_wide = true; },
         R"(L vs R: strings["abcdef"].also_wide: false vs true)"},
        {"fact", [](Outcome& o) { o.infos["b.txt"].magic = "ab\x02z"; },
         R"(L vs R: infos["b.txt"].magic: "ab\x01z" vs "ab\x02z")"},
        {"token only left", [](Outcome& o) { o.strings.erase("abcdef"); },
         R"(L vs R: strings["abcdef"]: only on the L)"},
        {"token only right", [](Outcome& o) { o.utf16strings["wide"] = {}; },
         R"(L vs R: utf16strings["wide"]: only on the R)"},
    };
    for (const Case& c : cases) {
        Outcome changed = base;
        c.change(changed);
        EXPECT_EQ(first_difference("L", base, "R", changed), c.message) << c.name;
    }
}

TEST(ProcessingRoads, DirectorySingleFileAndBufferRoadsAgree) {
    const TempDir d = sample_folder();
    const config::Config c = folder_config();
    testing::internal::CaptureStdout();
    auto listed = processing::files::list_samples(d.str(), false, 10000);
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(listed.ok());
    const std::vector<std::string> listing = listed->paths;
    auto by_path = [&](const std::string& path) { return path.substr(d.str().size() + 1); };

    // Directory road.
    FileProcessor dir_road = FileProcessor::create(c).value();
    testing::internal::CaptureStdout();
    ASSERT_TRUE(dir_road.parse_sample_dir(d.str()).ok());
    testing::internal::GetCapturedStdout();
    const Outcome from_dir = outcome(dir_road.file_infos, dir_road.strings, dir_road.utf16strings, dir_road.opcodes, by_path);

    // Single-file road, in listing order; the buffer road gets the files the
    // file roads read (checked below: all but these two).
    const std::set<std::string> skipped = {"tiny.bin", "skip.dll"};
    FileProcessor single_road = FileProcessor::create(c).value();
    std::vector<std::string> read, read_names;
    std::set<std::string> added;
    for (const std::string& path : listing) {
        if (!skipped.count(by_path(path))) {
            read.push_back(read_all(path));
            read_names.push_back(by_path(path));
        }
        auto r = single_road.process_file_with_checks(path);
        ASSERT_TRUE(r.ok()) << path;
        if (*r) added.insert(by_path(path));
    }
    const Outcome from_single =
        outcome(single_road.file_infos, single_road.strings, single_road.utf16strings, single_road.opcodes, by_path);

    // Buffer road.
    std::vector<std::span<const uint8_t>> views;
    for (const auto& b : read) views.emplace_back(reinterpret_cast<const uint8_t*>(b.data()), b.size());
    auto buffers = processing::files::process_buffers_with_stats(c, views);
    ASSERT_TRUE(buffers.ok());
    ProcessingResults& from_buffers = buffers.value();
    EXPECT_FALSE(from_buffers.strings.at("twin across files").also_wide);  // not folded by the road itself
    from_buffers.deduplicate();
    auto by_buffer = [&](const std::string& name) { return read_names.at(std::stoul(name.substr(7))); };
    const Outcome from_buf = outcome(from_buffers.file_infos, from_buffers.strings, from_buffers.utf16strings,
                                     from_buffers.opcodes, by_buffer);

    {
        const std::string d1 = first_difference("single-file road", from_single, "directory road", from_dir);
        EXPECT_TRUE(d1.empty()) << d1;
        const std::string d2 = first_difference("buffer road", from_buf, "directory road", from_dir);
        EXPECT_TRUE(d2.empty()) << d2;
    }

    // The fixture shows what it should: duplicates dropped, skips skipped,
    // twins folded, repeats counted per occurrence, opcodes found.
    std::set<std::string> kept;
    for (const auto& [name, info] : from_dir.infos) kept.insert(name);
    EXPECT_EQ(kept, added);
    EXPECT_EQ(kept.size(), 5u);
    for (const std::string& gone : skipped) EXPECT_EQ(kept.count(gone), 0u) << gone;
    EXPECT_EQ(kept.count("a.bin") + kept.count("a_copy.bin"), 1u);
    EXPECT_EQ(kept.count("elf1.bin") + kept.count("elf1_again.bin"), 1u);
    const std::string a = kept.count("a.bin") ? "a.bin" : "a_copy.bin";
    const std::string elf1 = kept.count("elf1.bin") ? "elf1.bin" : "elf1_again.bin";

    struct Expected {
        const TokenRows& map;
        const char* map_name;
        std::string text;
        uint64_t count;
        std::set<std::string> files;
        bool also_wide;
    };
    const Expected expected[] = {
        {from_dir.strings, "strings", "only in a", 1, {a}, false},
        {from_dir.strings, "strings", "said four times", 4, {a, "b.txt"}, false},
        {from_dir.strings, "strings", "shared ascii words", 3, {a, "b.txt", "c"}, true},
        {from_dir.strings, "strings", "twin across files", 2, {a, "b.txt"}, true},
        {from_dir.strings, "strings", "twin within", 2, {"b.txt"}, true},
        {from_dir.strings, "strings", "echo twin text", 7, {"b.txt", "c"}, true},
        {from_dir.utf16strings, "utf16strings", "wide only words", 2, {"c"}, false},
        {from_dir.opcodes, "opcodes", "554889e54883ec10c745fc9090909090", 2, {elf1}, false},
        {from_dir.opcodes, "opcodes", "554889e54883ec10c745fc9191919191", 1, {"elf2.bin"}, false},
    };
    for (const Expected& e : expected) {
        const auto it = e.map.find(e.text);
        ASSERT_NE(it, e.map.end()) << e.map_name << "[" << literal(e.text) << "] missing";
        const std::string d = FieldWalk{std::string(e.map_name) + "[" + literal(e.text) + "]"}
                                  .field("count", it->second.count, e.count)
                                  .field("files", it->second.files, e.files)
                                  .field("also_wide", it->second.also_wide, e.also_wide)
                                  .found;
        EXPECT_TRUE(d.empty()) << "directory road vs expected: " << d;
    }
    for (const char* folded : {"twin across files", "twin within", "shared ascii words", "echo twin text"})
        EXPECT_EQ(from_dir.utf16strings.count(folded), 0u) << folded;
}
