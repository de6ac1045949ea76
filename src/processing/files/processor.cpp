#include "processing/files/processor.hpp"

#include "core/console.hpp"
#include "core/log.hpp"
#include "processing/files/extension.hpp"
#include "processing/files/listing.hpp"
#include "processing/files/run_merge.hpp"
#include "processing/files/sample_jobs.hpp"

#include <fmt/format.h>

#include <string>
#include <vector>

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

Result<std::optional<SampleCounts>> process_sample_file(const SampleSource& source, const config::Config& config,
                                                        bool* short_of_resources) {
    print_if(config.debug, fmt::format("Processing file {}\n", source.name));
    if (auto ext = skipped_extension(source.name, config.extensions)) {
        print_if(config.debug, fmt::format(kExtensionSkip, *ext, source.name) + "\n");
        return std::optional<SampleCounts>{};
    }
    auto sample = open_checked(source, kMinSampleSize, /*regular_only=*/true, short_of_resources);
    if (!sample) return std::move(sample).error();
    if (sample->too_small) {
        if (config.debug) TLV_DEBUG(kTarget, kSmallSkip, source.name);
        return std::optional<SampleCounts>{};
    }
    auto counts = count_checked(*sample, source.name, config, short_of_resources);
    if (!counts) return std::move(counts).error();
    return std::optional<SampleCounts>(std::move(counts).value());
}

Result<ProcessingResults> FileProcessor::parse_sample_dir(std::string_view dir) {
    auto listed = list_samples(dir, config.recursive, config.max_file_count);
    if (!listed) return std::move(listed).error();
    const SampleList& files = *listed;
    const size_t n = files.paths.size();
    print_if(config.debug, fmt::format("[+] Processing {} files in parallel\n", n));

    const config::Config shared = config;
    // The jobs keep flat counts; tokens are built once, after the merge.
    auto ran = run_sample_jobs(
        n, [&](size_t i, bool& is_short) { return process_sample_file(files.source(i), shared, &is_short); },
        [&](size_t i) { return fmt::format("Failed to read file: {}", files.paths[i]); });
    if (!ran) return std::move(ran).error();
    auto& results = *ran;

    RunMerger merger(n);
    for (size_t i = 0; i < results.size(); ++i) {
        auto& r = results[i];
        if (!r) {
            print_if(config.debug, fmt::format("[-] Error during processing: {}\n", r.error().message()));
            continue;
        }
        if (r->has_value()) merger.offer(files.paths[i], std::move(**r));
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
    if (auto ext = skipped_extension(file_path, config.extensions)) {
        TLV_DEBUG(kTarget, kExtensionSkip, *ext, file_path);
        return false;
    }
    // The size is checked on the file that is then read, opened without
    // blocking: a FIFO put in the path's place is answered by its size (0),
    // never waited on.
    auto checked = open_checked(SampleSource::path(file_path), kMinSampleSize, /*regular_only=*/false);
    if (!checked) return std::move(checked).error();
    if (checked->too_small) {
        TLV_DEBUG(kTarget, kSmallSkip, file_path);
        return false;
    }
    auto sample = scan_checked(*checked, file_path, config);
    if (!sample) return std::move(sample).error();
    const uint64_t size = static_cast<uint64_t>(checked->st.st_size);
    checked->fd.reset();
    name_tokens(*sample, types::make_name(std::string(file_path)));

    // Every file held counts, whichever road added it; one call tests one file.
    if (!merge_sample({file_infos, strings, utf16strings, opcodes}, std::string(file_path), std::move(*sample))) {
        print_if(config.debug,
                 fmt::format("[-] Skipping strings/opcodes from {} due to SHA256 duplicate detection\n", file_path));
        return false;
    }
    deduplicate_strings();
    print_if(config.debug, fmt::format("[+] Processed {} Size: {} Strings: {} Utf16Strings: {} OpCodes: {}\n",
                                       file_path, size, strings.size(), utf16strings.size(), opcodes.size()));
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
