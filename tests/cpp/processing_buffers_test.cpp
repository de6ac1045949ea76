/*
 * Tests the in-memory road, which turns a list of byte buffers into processing results and names
 * each buffer "buffer_<index>". The local run helper builds spans over the owned vectors, captures
 * stdout around process_buffers_with_stats, and unwraps the result. keys reduces a file-info map
 * to a sorted set of names. The tests cover an empty list, a failing buffer that is dropped with a
 * debug line, duplicate content kept at its lowest index, the size cut with no wide-to-ASCII
 * folding, equal results at one and four pool workers, and the per-buffer job itself.
 */
#include "processing/files/buffers.hpp"

#include "core/pool.hpp"
#include "processing/files/processor.hpp"
#include "processing_fixtures.hpp"

using namespace talvorin;
using processing::files::process_buffers_with_stats;
using processing_test::MapView;
using processing_test::view;

namespace {

// Each character becomes one byte, and no terminating NUL is added.
std::vector<uint8_t> buf(const std::string& s) { return {s.begin(), s.end()}; }

processing::ProcessingResults run(const config::Config& c, const std::vector<std::vector<uint8_t>>& bufs,
                                  std::string* printed = nullptr) {
    // The spans point into bufs, which the caller keeps alive for the whole call.
    const std::vector<std::span<const uint8_t>> views(bufs.begin(), bufs.end());
    testing::internal::CaptureStdout();
    auto r = process_buffers_with_stats(c, views);
    std::string out = testing::internal::GetCapturedStdout();
    if (printed) *printed = out;
    // The road as a whole is expected to succeed even when single buffers fail, because a failed
    // buffer is dropped rather than returned as an error.
    EXPECT_TRUE(r.ok());
    return std::move(r).value();
}

std::set<std::string> keys(const processing::FileInfoMap& m) {
    std::set<std::string> out;
    for (auto& [k, v] : m) out.insert(k);
    return out;
}

}  // namespace

TEST(ProcessingBufferRoad, EmptyListPrintsNothing) {
    config::Config c;
    c.debug = true;
    std::string printed;
    auto r = run(c, {}, &printed);
    // An empty list gives four empty maps and prints nothing, not even in debug mode.
    EXPECT_TRUE(r.file_infos.empty() && r.strings.empty() && r.utf16strings.empty() && r.opcodes.empty());
    EXPECT_EQ(printed, "");
}

TEST(ProcessingBufferRoad, FailedBufferIsDroppedAndNamesKeepPositions) {
    config::Config c;
    c.debug = true;
    std::string printed;
    auto r = run(c, {buf("abc"), buf("ten_bytes!")}, &printed);
    // Buffer 0 holds 3 bytes, which is under the step's 4-byte minimum; the printed line wraps the
    // job's own message, and that message already names index 0.
    EXPECT_EQ(printed, "[-] Error processing buffer 0: Failed to process buffer 0: file len is less than 4 bytes\n");
    // Names keep each buffer's position in the list, so the only survivor is buffer_1, not
    // buffer_0.
    EXPECT_EQ(keys(r.file_infos), (std::set<std::string>{"buffer_1"}));
    EXPECT_EQ(view(r.strings), (MapView{{"ten_bytes!", {1, {"buffer_1"}, false}}}));

    c.debug = false;
    // With debug off, the same failure is silent.
    run(c, {buf("abc")}, &printed);
    EXPECT_EQ(printed, "");
}

TEST(ProcessingBufferRoad, LowestIndexWinsDuplicates) {
    const std::string same = "duplicate_text";
    // Buffers 1 and 3 share their content, so only buffer_1 keeps it, and the shared token is
    // counted once.
    auto r = run({}, {buf("zero_text"), buf(same), buf("two__text"), buf(same)});
    EXPECT_EQ(keys(r.file_infos), (std::set<std::string>{"buffer_0", "buffer_1", "buffer_2"}));
    EXPECT_EQ(r.strings.at(same).count, 1u);
    EXPECT_EQ(view(r.strings).at(same).files, (std::set<std::string>{"buffer_1"}));
}

TEST(ProcessingBufferRoad, NoFoldingAndPrefixOnly) {
    config::Config c;
    c.max_file_size_mb = 1;
    // The limit of 1 MB is 1<<20 bytes, so the 1048576 zero bytes fill the read window and the
    // tail starts just past it.
    std::vector<uint8_t> big(size_t{1} << 20, 0);
    const std::string tail = "past_the_limit";
    big.insert(big.end(), tail.begin(), tail.end());
    std::string both = "both_ways";
    std::vector<uint8_t> mixed = buf(both + std::string(3, '\0'));  // wide text at an even offset
    for (char ch : both) { mixed.push_back(static_cast<uint8_t>(ch)); mixed.push_back(0); }
    auto r = run(c, {big, mixed});
    // The recorded size is the cut length, not the buffer's full length.
    EXPECT_EQ(r.file_infos.at("buffer_0").size, uint64_t{1} << 20);
    EXPECT_EQ(r.strings.count(tail), 0u);
    ASSERT_EQ(r.strings.count(both), 1u);
    ASSERT_EQ(r.utf16strings.count(both), 1u);
    // The buffer road does not fold a wide token into its ASCII twin: the token stays in both maps
    // and also_wide stays false.
    EXPECT_FALSE(r.strings.at(both).also_wide);
}

TEST(ProcessingBufferRoad, ManyBuffersSameAtAnyPoolSize) {
    std::vector<std::vector<uint8_t>> bufs;
    // Content depends on i%40 and i%7; since 40 and 7 are coprime, the pairs repeat every 280
    // buffers, so the last 20 buffers duplicate earlier ones.
    for (int i = 0; i < 300; ++i) bufs.push_back(buf("common_token " + std::to_string(i % 40) + " tail_" + std::to_string(i % 7)));
    processing::ProcessingResults serial, parallel;
    {
        pool::ScopedWorkers one(1);
        serial = run({}, bufs);
    }
    {
        pool::ScopedWorkers four(4);
        parallel = run({}, bufs);
    }
    EXPECT_EQ(processing_test::digests(serial.file_infos), processing_test::digests(parallel.file_infos));
    EXPECT_EQ(view(serial.strings), view(parallel.strings));
    EXPECT_EQ(processing_test::order(serial.strings), processing_test::order(parallel.strings));
    EXPECT_EQ(serial.file_infos.size(), 280u);  // 40 x 7 distinct contents
}

// The per-buffer job: the first `limit` bytes counted, or the step's refusal
// wrapped with the buffer's index.
TEST(ProcessingBufferRoad, PerBufferJob) {
    const config::Config c;
    const auto data = buf("prefix_words|tail_words_cut_off");
    // Index 7 with a limit of 12 keeps "prefix_words", exactly 12 bytes; at the job level a
    // token's file set is still empty.
    auto cut = processing::files::process_sample_buffer(data, 7, c, 12);
    ASSERT_TRUE(cut.ok());
    EXPECT_EQ(cut->file_info.size, 12u);
    EXPECT_EQ(view(cut->strings.to_tokens(types::TokenType::ASCII)), (MapView{{"prefix_words", {1, {}, false}}}));
    // A limit above the data's 31 bytes reads everything.
    auto whole = processing::files::process_sample_buffer(data, 7, c, 1 << 20);
    ASSERT_TRUE(whole.ok());
    EXPECT_EQ(whole->file_info.size, data.size());
    auto small = processing::files::process_sample_buffer(buf("abc"), 7, c, 1 << 20);
    ASSERT_FALSE(small.ok());
    // The error names the index that was passed in, not a position in any list.
    EXPECT_EQ(small.error().message(), "Failed to process buffer 7: file len is less than 4 bytes");
}
