// Module functions. Each is a plain function over core values; the binding
// layer matches, converts and guards.
#include "surface/functions.hpp"

#include "core/log.hpp"
#include "lib/analysis.hpp"
#include "lib/text_utils.hpp"
#include "parsing/executables/pe_info.hpp"
#include "processing/files/buffers.hpp"
#include "processing/files/scanners.hpp"
#include "surface/classes.hpp"

#include <cstdlib>

namespace talvorin::surface {

using namespace talvorin::binding;
using lib::AnalysisResults;
using processing::files::FileProcessor;
using scoring::eval::Blacklist;
using scoring::eval::CountMap;
using scoring::eval::ScoringEngine;
using types::TokenMap;

namespace {

// Returns a pair of token maps over the same bytes: the first from ASCII runs, the second from
// UTF-16 runs, each limited to lengths from min_len to the maximum.
Result<std::tuple<TokenMap, TokenMap>> extract_strings(ByteBuffer file_data, uint64_t min_len,
                                                       std::optional<uint64_t> max_len) {
    // A zero minimum is refused up front, before either scan runs.
    if (min_len == 0) return value_error("min_string_len must be at least 1");
    // No max_len means no upper limit: UINT64_MAX lets any run length through.
    const uint64_t max = max_len.value_or(UINT64_MAX);
    return std::tuple{processing::files::extract_and_count_ascii_strings(file_data.data, min_len, max),
                      processing::files::extract_and_count_utf16_strings(file_data.data, min_len, max)};
}

Result<types::FileInfo> get_file_info(BytesArg file_data) { return types::get_file_info(file_data.data); }

Result<> get_pe_info(BytesArg file_data, Exclusive<types::FileInfo>& fi) {
    // Fills the caller's FileInfo in place through the exclusive hold; the Result carries only
    // success or the parser's error.
    return parsing::executables::get_pe_info(file_data.data, *fi);
}

std::string remove_non_ascii_drop(BytesArg data) {
    // Views the bytes as chars without copying them.
    return lib::remove_non_ascii_drop({reinterpret_cast<const char*>(data.data.data()), data.data.size()});
}
bool is_base_64(std::string_view s) noexcept { return lib::is_base_64(s); }
bool is_hex_encoded(std::string_view s, bool check_length) noexcept { return lib::is_hex_encoded(s, check_length); }
// Called millions of times: every step declared not to throw, so that they skip readiness.
static_assert(Callable<&is_base_64, false>::kNoThrow && Callable<&is_hex_encoded, false>::kNoThrow);

// Builds a processor from config, and an engine whose four count databases and blacklist start
// empty when they are not given. The other defaults are excludegood false, min_score 5 and
// superrule_overlap 5, the same values the docstring shows.
Result<std::tuple<FileProcessor, ScoringEngine>> init_analysis(
    std::optional<config::Config> config, Omittable<bool> excludegood, Omittable<int64_t> min_score,
    Omittable<uint64_t> superrule_overlap, std::optional<CountMap> good_strings_db,
    std::optional<CountMap> good_opcodes_db, std::optional<CountMap> good_imphashes_db,
    std::optional<CountMap> good_exports_db, std::optional<Blacklist> pestudio_strings) {
    auto fp = FileProcessor::create(std::move(config));
    // A processor that cannot be made ends the call with its error before any database is moved
    // into an engine.
    if (!fp) return std::move(fp).error();
    ScoringEngine engine;
    engine.good_strings_db = std::move(good_strings_db).value_or(CountMap{});
    engine.good_imphashes_db = std::move(good_imphashes_db).value_or(CountMap{});
    engine.good_exports_db = std::move(good_exports_db).value_or(CountMap{});
    engine.good_opcodes_db = std::move(good_opcodes_db).value_or(CountMap{});
    engine.pestudio_strings = std::move(pestudio_strings).value_or(Blacklist{});
    engine.excludegood = excludegood.value_or(false);
    engine.min_score = min_score.value_or(5);
    engine.superrule_overlap = superrule_overlap.value_or(5);
    return std::tuple{std::move(fp).value(), std::move(engine)};
}

// The first directory run installs the log backend, configured from the
// environment once; later runs leave it as it is.
void set_up_logging() {
    // Checked first, so a second run neither reads the environment again nor replaces the backend.
    if (log::backend_installed()) return;
    log::install_backend(std::getenv("TALVORIN_LOG"), std::getenv("TALVORIN_LOG_STYLE"));
}

Result<AnalysisResults> process_malware(std::string malware_path, Exclusive<FileProcessor>& fp,
                                        Exclusive<ScoringEngine>& scoring_engine) {
    // Logging is set up before the start message, so that message goes through the installed
    // backend.
    set_up_logging();
    lib::log_processing_start();
    auto extracted = fp->parse_sample_dir(malware_path);
    // A failed directory parse returns its error, and nothing is scored.
    if (!extracted) return std::move(extracted).error();
    return lib::process_results(std::move(extracted).value(), *scoring_engine);
}

// Works on copies (taken under shared holds during conversion): the caller's
// processor and engine never change.
auto process_file(std::string malware_path, FileProcessor fp, ScoringEngine scoring_engine) {
    return lib::process_file_core(std::move(fp), std::move(scoring_engine), std::move(malware_path));
}

Result<AnalysisResults> analyze_buffers_comprehensive(std::vector<ByteBuffer> buffers, Exclusive<FileProcessor>& fp,
                                                      Exclusive<ScoringEngine>& scoring_engine) {
    std::vector<std::span<const uint8_t>> views;
    views.reserve(buffers.size());
    // These are spans into the caller's buffers, not copies; buffers outlives views for the whole
    // function.
    for (const auto& b : buffers) views.push_back(b.data);
    auto results = processing::files::process_buffers_with_stats(fp->config, views);
    // Runs after the buffer pass whether or not it failed, so the hold on the processor is given
    // up before scoring or before returning the error.
    fp.reset();  // the processor is released when the buffer road ends
    if (!results) return std::move(results).error();
    return lib::process_results(std::move(results).value(), *scoring_engine);
}

// The doc names our own PE parser.
constexpr std::string_view kGetPeInfoDocHead =
    "get_pe_info(file_data, fi)\n--\n\nGet different PE attributes and hashes using ";

// Wraps method_def in a lambda, so the table stores makers and each definition is produced only
// when its maker is called.
template <auto Fn, TextSignature Doc>
FunctionMaker function() {
    return [] { return method_def<Fn, false, Doc>(); };
}

}  // namespace

const std::vector<FunctionMaker>& function_table() {
    // Function-local static, built on the first call and shared afterwards. Each entry pairs a
    // function with its text signature; get_pe_info's doc is joined at compile time from the head
    // above and the parser's name.
    static const std::vector<FunctionMaker> table = {
        function<&extract_strings, "extract_strings(file_data, min_len, max_len)\n--\n\n">(),
        function<&get_file_info, "get_file_info(file_data)\n--\n\n">(),
        function<&process_malware, "process_malware(malware_path, fp, scoring_engine)\n--\n\n">(),
        function<&process_file, "process_file(malware_path, fp, scoring_engine)\n--\n\n">(),
        function<&get_pe_info, joined<kGetPeInfoDocHead, parsing::executables::kPeParserName>()>(),
        function<&remove_non_ascii_drop,
                 "remove_non_ascii_drop(data)\n--\n\nRemove non-ASCII characters from bytes, keeping printable "
                 "ASCII 0x20..0x7E">(),
        function<&is_base_64, "is_base_64(s)\n--\n\nCheck if string is valid base64">(),
        function<&is_hex_encoded, "is_hex_encoded(s, check_length)\n--\n\nCheck if string is hex encoded">(),
        function<&init_analysis,
                 "init_analysis(config=None, excludegood=False, min_score=5, superrule_overlap=5, "
                 "good_strings_db=None, good_opcodes_db=None, good_imphashes_db=None, good_exports_db=None, "
                 "pestudio_strings=None)\n--\n\n">(),
        function<&analyze_buffers_comprehensive,
                 "analyze_buffers_comprehensive(buffers, fp, scoring_engine)\n--\n\n">(),
    };
    return table;
}

}  // namespace talvorin::surface
