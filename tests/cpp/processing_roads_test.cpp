// The three extraction roads against each other. One generated folder goes
// through the directory road, through the single-file road file by file in
// listing order, and as buffers through the buffer road. Where the roads are
// meant to agree (which samples are kept, their facts, every token's count,
// files, flags and text) they must agree exactly; the places where they are
// meant to differ are named below and taken out before comparing:
//   - names: paths on the file roads, "buffer_<index>" on the buffer road;
//     all three are compared by listing position;
//   - order: map order is unspecified, so maps are compared sorted;
//   - the buffer road has no extension filter and no 15-byte minimum, so it is
//     handed only the files that the file roads read;
//   - the buffer road does not fold UTF-16LE tokens: its result is folded
//     before comparing.
#include "processing/files/buffers.hpp"
#include "processing/files/listing.hpp"
#include "processing/files/processor.hpp"

#include "builders/elf.hpp"
#include "processing_fixtures.hpp"

#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <tuple>

using namespace talvorin;
using processing::ProcessingResults;
using processing::files::FileProcessor;
using processing_test::TempDir;

namespace {

// `head`, then `text` in UTF-16LE at an even offset, with NULs around it.
std::string with_wide(std::string head, std::string_view text) {
    head.append(2 + head.size() % 2, '\0');
    for (char c : text) {
        head.push_back(c);
        head.push_back('\0');
    }
    return head + std::string(4, '\0');
}

std::string elf_with_code(uint8_t fill) {
    std::vector<uint8_t> code = {0x55, 0x48, 0x89, 0xe5, 0x48, 0x83, 0xec, 0x10, 0xc7, 0x45, 0xfc};
    code.insert(code.end(), 12, fill);
    const auto bytes = builders::build_elf({true, false, 0x1000, {{".text", 0x1000, code}}}).bytes;
    return {bytes.begin(), bytes.end()};
}

// The folder: duplicates by content under other names, ASCII and UTF-16LE
// twins across files and within one, a file under the size minimum, an
// excluded extension, a file without extension and two ELF images whose
// entry code gives opcode tokens.
TempDir sample_folder() {
    TempDir d;
    const std::string pad(12, '\0');
    const std::string a = with_wide(pad + "shared ascii words" + pad + "only in a", "twin across files");
    d.write("a.bin", a);
    d.write("a_copy.bin", a);
    d.write("b.txt", with_wide(pad + "shared ascii words" + pad + "twin across files" + pad + "twin within", "twin within"));
    d.write("c", with_wide(with_wide(pad, "wide only words"), "shared ascii words"));
    d.write("tiny.bin", "tiny words!");  // 11 bytes
    d.write("skip.dll", pad + "excluded extension words" + pad);
    d.write("elf1.bin", elf_with_code(0x90) + "elf one text" + pad);
    d.write("elf2.bin", elf_with_code(0x91) + "elf two text" + pad);
    d.write("elf1_again.bin", elf_with_code(0x90) + "elf one text" + pad);
    return d;
}

config::Config folder_config() {
    config::Config c;
    c.extensions = std::vector<std::string>{"bin", "txt"};
    c.extract_opcodes = true;
    return c;
}

// A token with its sample names replaced by listing positions.
using TokenRow = std::tuple<std::string, uint64_t, int, std::set<size_t>, std::vector<std::string>, int64_t,
                            std::array<bool, 7>>;
using MapRows = std::map<std::string, TokenRow>;

struct Outcome {
    std::map<size_t, std::tuple<uint64_t, std::string, std::string, std::vector<std::string>, std::string>> infos;
    MapRows strings, utf16strings, opcodes;
    bool operator==(const Outcome&) const = default;
};

template <class Position>
MapRows rows(const types::TokenMap& m, Position position) {
    MapRows out;
    for (const auto& [key, t] : m) {
        std::set<size_t> files;
        for (const auto& n : t.files) files.insert(position(*n));
        out[key] = {t.reprz, t.count, static_cast<int>(t.typ), files, t.notes, t.score,
                    {t.fullword, t.b64, t.hexed, t.reversed, t.from_pestudio, t.also_wide, t.good_string}};
    }
    return out;
}

template <class Position>
Outcome outcome(const processing::FileInfoMap& infos, const types::TokenMap& strings,
                const types::TokenMap& utf16strings, const types::TokenMap& opcodes, Position position) {
    Outcome o;
    for (const auto& [name, fi] : infos)
        o.infos[position(name)] = {fi.size, std::string(fi.magic.begin(), fi.magic.end()), fi.sha256, fi.exports,
                                   fi.imphash};
    o.strings = rows(strings, position);
    o.utf16strings = rows(utf16strings, position);
    o.opcodes = rows(opcodes, position);
    return o;
}

std::string read_all(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

}  // namespace

TEST(ProcessingRoads, DirectorySingleFileAndBufferRoadsAgree) {
    const TempDir d = sample_folder();
    const config::Config c = folder_config();
    testing::internal::CaptureStdout();
    const std::vector<std::string> listing = processing::files::get_files(d.str(), false, 10000);
    testing::internal::GetCapturedStdout();
    std::map<std::string, size_t> at;
    for (size_t i = 0; i < listing.size(); ++i) at[listing[i]] = i;
    auto by_path = [&](const std::string& path) { return at.at(path); };

    // Directory road.
    FileProcessor dir_road = FileProcessor::create(c).value();
    testing::internal::CaptureStdout();
    dir_road.parse_sample_dir(d.str());
    testing::internal::GetCapturedStdout();
    const Outcome from_dir = outcome(dir_road.file_infos, dir_road.strings, dir_road.utf16strings, dir_road.opcodes, by_path);

    // Single-file road, in listing order; the buffer road gets the files it reads.
    FileProcessor single_road = FileProcessor::create(c).value();
    std::vector<std::string> read;
    std::vector<size_t> read_at;
    std::set<size_t> added;
    for (size_t i = 0; i < listing.size(); ++i) {
        auto check = processing::files::precheck_sample_file(listing[i], c);
        ASSERT_TRUE(check.ok());
        if (check->outcome == processing::files::Precheck::Read) {
            read.push_back(read_all(listing[i]));
            read_at.push_back(i);
        }
        auto r = single_road.process_file_with_checks(listing[i]);
        ASSERT_TRUE(r.ok()) << listing[i];
        if (*r) added.insert(i);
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
    auto by_buffer = [&](const std::string& name) { return read_at.at(std::stoul(name.substr(7))); };
    const Outcome from_buf = outcome(from_buffers.file_infos, from_buffers.strings, from_buffers.utf16strings,
                                     from_buffers.opcodes, by_buffer);

    // The fixture shows what it should: duplicates dropped, skips skipped,
    // twins folded, opcodes found.
    std::set<size_t> kept;
    for (const auto& [i, info] : from_dir.infos) kept.insert(i);
    EXPECT_EQ(kept, added);
    std::set<std::string> kept_names;
    for (size_t i : kept) kept_names.insert(listing[i].substr(d.str().size() + 1));
    EXPECT_EQ(kept_names.size(), 5u);
    for (const char* gone : {"tiny.bin", "skip.dll"}) EXPECT_EQ(kept_names.count(gone), 0u) << gone;
    EXPECT_EQ(kept_names.count("a.bin") + kept_names.count("a_copy.bin"), 1u);
    EXPECT_EQ(kept_names.count("elf1.bin") + kept_names.count("elf1_again.bin"), 1u);
    const auto& twin = from_dir.strings.at("twin across files");
    EXPECT_EQ(std::get<1>(twin), 2u);
    EXPECT_TRUE(std::get<6>(twin)[5]);  // also_wide
    EXPECT_EQ(from_dir.utf16strings.count("twin across files"), 0u);
    EXPECT_EQ(from_dir.utf16strings.count("wide only words"), 1u);
    EXPECT_EQ(std::get<1>(from_dir.strings.at("shared ascii words")), 3u);
    EXPECT_FALSE(from_dir.opcodes.empty());

    EXPECT_TRUE(from_single == from_dir);
    EXPECT_TRUE(from_buf == from_dir);
}
