#include "processing/files/processor.hpp"

#include "core/console.hpp"
#include "core/log.hpp"
#include "core/pool.hpp"
#include "processing/files/extension.hpp"
#include "processing/files/listing.hpp"
#include "processing/files/run_merge.hpp"
#include "processing/files/sys_path.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace talvorin::processing::files {
namespace {

constexpr uint64_t kMinSampleSize = 15;
constexpr auto kTarget = log::Target::ProcessingFiles;
// Skips are reported by both file roads, each its own way: the directory road
// prints the extension line and logs the size line only under `debug`; the
// single-file road logs both.
constexpr auto kExtensionSkip = "[-] EXTENSION {} - Skipping file {}";
constexpr auto kSmallSkip = "[-] File is empty - Skipping file {}";

void print_if(bool debug, const std::string& line) {
    if (debug) console::print_line(line);
}

}  // namespace

Result<FileProcessor> FileProcessor::create(std::optional<config::Config> config) {
    FileProcessor p;
    if (config) p.config = std::move(*config);
    if (auto v = p.config.validate(); !v) return std::move(v).error();
    return p;
}

Result<uint64_t> file_size_of(std::string_view path) {
    struct stat st {};
    if (stat_path(path, st) != 0)
        return os_error(std::strerror(errno)).context(fmt::format("Failed to get metadata for: {}", path));
    return static_cast<uint64_t>(st.st_size);
}

Result<Precheck> precheck_sample_file(std::string_view path, const config::Config& config) {
    if (auto ext = skipped_extension(path, config.extensions)) return Precheck{Precheck::WrongExtension, *ext, 0};
    auto size = file_size_of(path);
    if (!size) return std::move(size).error();
    return Precheck{*size < kMinSampleSize ? Precheck::TooSmall : Precheck::Read, {}, *size};
}

Result<std::optional<SampleCounts>> process_sample_file(std::string_view path, const config::Config& config) {
    print_if(config.debug, fmt::format("Processing file {}\n", path));
    auto check = precheck_sample_file(path, config);
    if (!check) return std::move(check).error();
    switch (check->outcome) {
        case Precheck::WrongExtension:
            print_if(config.debug, fmt::format(kExtensionSkip, check->extension, path) + "\n");
            return std::optional<SampleCounts>{};
        case Precheck::TooSmall:
            if (config.debug) TLV_DEBUG(kTarget, kSmallSkip, path);
            return std::optional<SampleCounts>{};
        case Precheck::Read:
            break;
    }
    auto counts = count_file(path, config);
    if (!counts) return std::move(counts).error();
    return std::optional<SampleCounts>(std::move(counts).value());
}

ProcessingResults FileProcessor::parse_sample_dir(std::string_view dir) {
    const auto files = get_files(dir, config.recursive, config.max_file_count);
    print_if(config.debug, fmt::format("[+] Processing {} files in parallel\n", files.size()));

    const config::Config shared = config;
    // The jobs keep flat counts; tokens are built once, after the merge.
    auto results = pool::parallel_map(files.size(), [&](size_t i) { return process_sample_file(files[i], shared); });

    RunMerger merger(files.size());
    for (size_t i = 0; i < results.size(); ++i) {
        auto& r = results[i];
        if (!r) {
            print_if(config.debug, fmt::format("[-] Error during processing: {}\n", r.error().message()));
            continue;
        }
        if (r->has_value()) merger.offer(files[i], std::move(**r));
    }
    results.clear();

    // Each run starts afresh: whatever the maps held before is discarded. The
    // run's maps are folded while merged, and the copy handed back is built
    // next to the processor's own.
    ProcessingResults copy;
    ProcessingResults run = std::move(merger).finish(/*fold=*/true, &copy);
    file_infos = std::move(run.file_infos);
    strings = std::move(run.strings);
    utf16strings = std::move(run.utf16strings);
    opcodes = std::move(run.opcodes);
    print_if(config.debug, fmt::format("[+] Summary - Files: {} Strings: {} Utf16Strings: {} OpCodes: {}\n",
                                       file_infos.size(), strings.size(), utf16strings.size(), opcodes.size()));
    return copy;
}

Result<bool> FileProcessor::process_file_with_checks(std::string_view file_path) {
    auto check = precheck_sample_file(file_path, config);
    if (!check) return std::move(check).error();
    switch (check->outcome) {
        case Precheck::WrongExtension:
            TLV_DEBUG(kTarget, kExtensionSkip, check->extension, file_path);
            return false;
        case Precheck::TooSmall:
            TLV_DEBUG(kTarget, kSmallSkip, file_path);
            return false;
        case Precheck::Read:
            break;
    }
    auto sample = process_single_file(file_path);
    if (!sample) return std::move(sample).error();

    // Every file held counts, whichever road added it; one call tests one file.
    if (!merge_sample({file_infos, strings, utf16strings, opcodes}, std::string(file_path),
                      std::move(sample->file_info), std::move(sample->strings), std::move(sample->utf16strings),
                      std::move(sample->opcodes))) {
        print_if(config.debug,
                 fmt::format("[-] Skipping strings/opcodes from {} due to SHA256 duplicate detection\n", file_path));
        return false;
    }
    deduplicate_strings();
    print_if(config.debug, fmt::format("[+] Processed {} Size: {} Strings: {} Utf16Strings: {} OpCodes: {}\n",
                                       file_path, check->size, strings.size(), utf16strings.size(), opcodes.size()));
    return true;
}

Result<SampleResult> FileProcessor::process_single_file(std::string_view file_path) const {
    return process_file_inner(file_path, config);
}

void FileProcessor::deduplicate_strings() { fold_utf16_into_ascii(strings, utf16strings); }

void FileProcessor::clear_context() {
    strings = {};
    utf16strings = {};
    opcodes = {};
    file_infos = {};
}

}  // namespace talvorin::processing::files
