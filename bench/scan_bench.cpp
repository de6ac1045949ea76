// Times ASCII + UTF-16LE extraction (counting included) over one file held in
// memory. Prints "file <path>", "bytes <n>", "seconds <best>" and the token
// counts; bench/scan.sh compares the figure with GNU strings.
//
//     scan_bench [file] [min_len] [max_len] [rounds]
//
// Without a file (or with an empty argument) it takes the largest regular file under /usr/lib.
#include "processing/files/scanners.hpp"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

static std::string largest_under(const fs::path& root) {
    std::string best;
    uintmax_t best_size = 0;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
         it != end; it.increment(ec)) {
        if (ec) { ec.clear(); continue; }
        if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
        const uintmax_t s = it->file_size(ec);
        if (!ec && s > best_size) { best_size = s; best = it->path().string(); }
    }
    return best;
}

int main(int argc, char** argv) {
    const std::string path = argc > 1 && argv[1][0] != 0 ? argv[1] : largest_under("/usr/lib");
    const uint64_t min_len = argc > 2 ? std::stoull(argv[2]) : 5;
    const uint64_t max_len = argc > 3 ? std::stoull(argv[3]) : 128;
    const int rounds = argc > 4 ? std::stoi(argv[4]) : 5;

    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (data.empty()) { std::fprintf(stderr, "cannot read %s\n", path.c_str()); return 1; }

    double best = 1e300;
    size_t ascii = 0, wide = 0;
    for (int r = 0; r < rounds; ++r) {
        const auto t0 = std::chrono::steady_clock::now();
        auto a = talvorin::processing::files::extract_and_count_ascii_strings(data, min_len, max_len);
        auto w = talvorin::processing::files::extract_and_count_utf16_strings(data, min_len, max_len);
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (s < best) best = s;
        ascii = a.size();
        wide = w.size();
    }
    std::printf("file %s\nbytes %zu\nseconds %.6f\nascii_tokens %zu\nutf16_tokens %zu\n", path.c_str(), data.size(), best,
                ascii, wide);
    return 0;
}
