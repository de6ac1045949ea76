// Temporary sample trees for the processing tests.
#pragma once

#include "processing/files/results.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace processing_test {

namespace fs = std::filesystem;

// A fresh directory removed with everything in it at the end of the test.
struct TempDir {
    fs::path root;
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "talvorin-proc-XXXXXX").string();
        root = ::mkdtemp(tmpl.data());
    }
    ~TempDir() {
        std::error_code ec;
        fs::permissions(root, fs::perms::all, ec);
        fs::remove_all(root, ec);
    }
    std::string str() const { return root.string(); }
    std::string path(const std::string& rel) const { return (root / rel).string(); }
    std::string write(const std::string& rel, const std::string& content) const {
        const fs::path p = root / rel;
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << content;
        return p.string();
    }
};

// Bytes that give the ASCII token `word` and are 15 bytes or more.
inline std::string sample_with(const std::string& word) { return std::string(4, '\0') + word + std::string(12, '\0'); }

struct TokenView {
    uint64_t count;
    std::set<std::string> files;
    bool also_wide;
    bool operator==(const TokenView&) const = default;
};
using MapView = std::map<std::string, TokenView>;

inline MapView view(const talvorin::types::TokenMap& m) {
    MapView out;
    for (auto& [k, t] : m) {
        TokenView v{t.count, {}, t.also_wide};
        for (auto& n : t.files) v.files.insert(*n);
        out[k] = v;
    }
    return out;
}

// A map's texts in its iteration order, which decides the order among equal
// scores further on.
inline std::vector<std::string> order(const talvorin::types::TokenMap& m) {
    std::vector<std::string> out;
    out.reserve(m.size());
    for (auto& [k, t] : m) out.push_back(k);
    return out;
}

inline std::map<std::string, std::string> digests(const talvorin::processing::FileInfoMap& m) {
    std::map<std::string, std::string> out;
    for (auto& [k, fi] : m) out[k] = fi.sha256;
    return out;
}

}  // namespace processing_test
