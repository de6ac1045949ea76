// Times get_file_info over one file held in memory (mapped, read once before
// timing) and prints the best of several passes as seconds and MB/s.
//
//   file_info_bench FILE [PASSES]
#include "types/file_info/file_info.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s FILE [PASSES]\n", argv[0]);
        return 2;
    }
    // atoi gives 0 for text that is not a number. With 0 or fewer passes the loop never runs, so
    // the output shows the 1e300 starting value and an empty digest.
    const int passes = argc > 2 ? std::atoi(argv[2]) : 5;
    const int fd = open(argv[1], O_RDONLY);
    struct stat st {};
    // Open or fstat failures and files shorter than 4 bytes all end here with exit code 1.
    if (fd < 0 || fstat(fd, &st) != 0 || st.st_size < 4) {
        std::perror(argv[1]);
        return 1;
    }
    const size_t size = static_cast<size_t>(st.st_size);
    // MAP_POPULATE reads the pages in now, so page faults fall outside the timed passes.
    void* map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
    if (map == MAP_FAILED) {
        std::perror("mmap");
        return 1;
    }
    const std::span<const uint8_t> data(static_cast<const uint8_t*>(map), size);

    // The starting value is above any real duration, so the first pass always replaces it.
    double best = 1e300;
    std::string digest;
    for (int i = 0; i < passes; ++i) {
        const auto start = std::chrono::steady_clock::now();
        auto fi = talvorin::types::get_file_info(data);
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (!fi) return 1;
        digest = fi->sha256;
        if (s < best) best = s;
    }
    std::printf("file: %s\nsize: %zu bytes\nsha256: %s\nbest of %d: %.4f s, %.1f MB/s\n", argv[1], size,
                digest.c_str(), passes, best, static_cast<double>(size) / 1e6 / best);
    munmap(map, size);
    close(fd);
    return 0;
}
