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
#include <type_traits>

namespace talvorin::processing::files {
namespace {

constexpr uint64_t kMinSampleSize = 15;
constexpr auto kTarget = log::Target::ProcessingFiles;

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

namespace {

// Steps of the per-file job before the file is read: true when it is to be
// scanned, false when the extension filter or the size minimum skips it.
Result<bool> wanted_sample_file(std::string_view path, const config::Config& config) {
    print_if(config.debug, fmt::format("Processing file {}\n", path));
    if (auto ext = skipped_extension(path, config.extensions)) {
        print_if(config.debug, fmt::format("[-] EXTENSION {} - Skipping file {}\n", *ext, path));
        return false;
    }
    auto size = file_size_of(path);
    if (!size) return std::move(size).error();
    if (*size < kMinSampleSize) {
        if (config.debug) TLV_DEBUG(kTarget, "[-] File is empty - Skipping file {}", path);
        return false;
    }
    return true;
}

template <class R>
struct result_value;
template <class T>
struct result_value<Result<T>> {
    using type = T;
};
template <class Read>
using read_value = typename result_value<std::invoke_result_t<Read, std::string_view, const config::Config&>>::type;

// The per-file job around a reader of the file: none for a skipped file.
template <class Read>
Result<std::optional<read_value<Read>>> sample_job(std::string_view path, const config::Config& config, Read read) {
    using T = read_value<Read>;
    auto wanted = wanted_sample_file(path, config);
    if (!wanted) return std::move(wanted).error();
    if (!*wanted) return std::optional<T>{};
    auto sample = read(path, config);
    if (!sample) return std::move(sample).error();
    return std::optional<T>(std::move(sample).value());
}

}  // namespace

Result<std::optional<SampleResult>> scan_sample_file(std::string_view path, const config::Config& config) {
    return sample_job(path, config, process_file_inner);
}

Result<ProcessingResults> process_sample_file(std::string_view path, const config::Config& config) {
    auto scanned = scan_sample_file(path, config);
    if (!scanned) return std::move(scanned).error();
    ProcessingResults r;
    if (auto& s = *scanned) {
        r.file_infos.emplace(std::string(path), std::move(s->file_info));
        r.strings = std::move(s->strings);
        r.utf16strings = std::move(s->utf16strings);
        r.opcodes = std::move(s->opcodes);
    }
    return r;
}

ProcessingResults FileProcessor::parse_sample_dir(std::string_view dir) {
    const auto files = get_files(dir, config.recursive, config.max_file_count);
    print_if(config.debug, fmt::format("[+] Processing {} files in parallel\n", files.size()));

    const config::Config shared = config;
    // The jobs keep flat counts; tokens are built once, after the merge.
    auto results =
        pool::parallel_map(files.size(), [&](size_t i) { return sample_job(files[i], shared, count_file); });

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
    if (auto ext = skipped_extension(file_path, config.extensions)) {
        TLV_DEBUG(kTarget, "[-] EXTENSION {} - Skipping file {}", *ext, file_path);
        return false;
    }
    auto size = file_size_of(file_path);
    if (!size) return std::move(size).error();
    if (*size < kMinSampleSize) {
        TLV_DEBUG(kTarget, "[-] File is empty - Skipping file {}", file_path);
        return false;
    }
    auto sample = process_single_file(file_path);
    if (!sample) return std::move(sample).error();

    // Every file held counts, whichever road added it; one call tests one file.
    const std::string& sha = sample->file_info.sha256;
    for (const auto& [key, fi] : file_infos) {
        if (fi.sha256 == sha) {
            print_if(config.debug,
                     fmt::format("[-] Skipping strings/opcodes from {} due to SHA256 duplicate detection\n", file_path));
            return false;
        }
    }
    file_infos.insert_or_assign(std::string(file_path), std::move(sample->file_info));
    types::merge_stats(std::move(sample->strings), strings);
    types::merge_stats(std::move(sample->utf16strings), utf16strings);
    types::merge_stats(std::move(sample->opcodes), opcodes);
    deduplicate_strings();
    print_if(config.debug, fmt::format("[+] Processed {} Size: {} Strings: {} Utf16Strings: {} OpCodes: {}\n",
                                       file_path, *size, strings.size(), utf16strings.size(), opcodes.size()));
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
