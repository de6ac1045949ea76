// Times the directory road (FileProcessor::parse_sample_dir) over one folder.
// The pool size comes from TALVORIN_THREADS. Prints "files", "bytes",
// "seconds", "peak_rss_kb" and the map sizes for bench/dir_bench.sh.
//
//     dir_bench <dir> [max_file_size_mb]
#include "core/pool.hpp"
#include "processing/files/processor.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

// The timing covers only parse_sample_dir; creating the processor and reading the pool size happen
// before the clock starts.
int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: dir_bench <dir> [max_file_size_mb]\n");
        return 2;
    }
    talvorin::config::Config c;
    c.recursive = true;
    // A second argument sets max_file_size_mb, read as a whole number of megabytes; without one,
    // 64 is used.
    c.max_file_size_mb = argc > 2 ? std::stoull(argv[2]) : 64;
    auto p = talvorin::processing::files::FileProcessor::create(c);
    if (!p) {
        std::fprintf(stderr, "%s\n", p.error().message().c_str());
        return 2;
    }
    const size_t workers = talvorin::pool::concurrency();
    const auto t0 = std::chrono::steady_clock::now();
    auto run = p->parse_sample_dir(argv[1]);
    // The elapsed time is taken before the result is checked, so a failed run also ends the clock.
    // It then exits with 2 and prints nothing on stdout.
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!run) {
        std::fprintf(stderr, "%s\n", run.error().message().c_str());
        return 2;
    }
    const auto& r = *run;
    uint64_t bytes = 0;
    // The byte total is the sum of the size recorded in each file info, one entry per file the run
    // kept.
    for (auto& [k, fi] : r.file_infos) bytes += fi.size;
    struct rusage ru {};
    // ru_maxrss is the process's peak resident set, which Linux reports in kilobytes and which is
    // printed as peak_rss_kb.
    getrusage(RUSAGE_SELF, &ru);
    std::fflush(stdout);
    std::printf("workers %zu\nfiles %zu\nbytes %llu\nseconds %.6f\npeak_rss_kb %ld\nstrings %zu\nutf16strings %zu\n",
                workers, r.file_infos.size(), static_cast<unsigned long long>(bytes), s, ru.ru_maxrss,
                r.strings.size(), r.utf16strings.size());
    return 0;
}
