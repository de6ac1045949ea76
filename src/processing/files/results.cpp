#include "processing/files/results.hpp"

#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace talvorin::processing {
namespace {

using types::TokenMap;

// Removes the given names from every token's files. A token that named files
// and named only removed ones came from duplicates alone and is dropped.
void strip_names(TokenMap& map, const std::unordered_set<std::string_view>& names) {
    for (auto it = map.begin(); it != map.end();) {
        types::FileSet& files = it->second.files;
        bool touched = false;
        for (const auto& n : files) touched = touched || names.count(*n) != 0;
        if (!touched) { ++it; continue; }
        types::FileSet kept;
        for (const auto& n : files)
            if (names.count(*n) == 0) kept.insert(n);  // sorted input: appends
        if (kept.empty()) { it = map.erase(it); continue; }
        files = std::move(kept);
        ++it;
    }
}

void merge_tokens(SampleMaps into, TokenMap&& strings, TokenMap&& utf16strings, TokenMap&& opcodes) {
    types::merge_stats(std::move(strings), into.strings);
    types::merge_stats(std::move(utf16strings), into.utf16strings);
    types::merge_stats(std::move(opcodes), into.opcodes);
}

SampleMaps maps_of(ProcessingResults& r) { return {r.file_infos, r.strings, r.utf16strings, r.opcodes}; }

}  // namespace

bool holds_duplicate(const FileInfoMap& held, const types::FileInfo& info) {
    for (const auto& [key, fi] : held)
        if (duplicate_key(fi) == duplicate_key(info)) return true;
    return false;
}

bool merge_sample(SampleMaps into, std::string name, files::SampleResult&& sample) {
    if (holds_duplicate(into.file_infos, sample.file_info)) return false;
    into.file_infos.insert_or_assign(std::move(name), std::move(sample.file_info));
    merge_tokens(into, std::move(sample.strings), std::move(sample.utf16strings), std::move(sample.opcodes));
    return true;
}

void ProcessingResults::merge(ProcessingResults&& other) {
    if (other.file_infos.empty()) return;

    if (other.file_infos.size() == 1) {
        // What every road merges: one file, tested against all held digests.
        auto node = other.file_infos.extract(other.file_infos.begin());
        merge_sample(maps_of(*this), std::move(node.key()),
                     files::SampleResult{std::move(node.mapped()), std::move(other.strings),
                                         std::move(other.utf16strings), std::move(other.opcodes)});
        return;
    }

    // Several files (a whole run's result merged from Python). Digests held,
    // with multiplicity, so that replacing an entry under the same key stops
    // its old digest from counting.
    std::unordered_map<std::string, size_t> held;
    held.reserve(file_infos.size() + other.file_infos.size());
    for (const auto& [key, fi] : file_infos) ++held[duplicate_key(fi)];

    // The token maps of `other` are not split by file: they are merged once if
    // any file is accepted. Names of the rejected files are first removed from
    // the incoming tokens, and a token found only in rejected files is dropped
    // (its content is already held under the accepted twin). Counts of tokens
    // shared by accepted and rejected files cannot be split and stay whole.
    std::vector<std::string> rejected;
    bool accepted_any = false;
    while (!other.file_infos.empty()) {
        auto node = other.file_infos.extract(other.file_infos.begin());
        const std::string& sha = duplicate_key(node.mapped());
        if (auto h = held.find(sha); h != held.end() && h->second > 0) {
            rejected.push_back(std::move(node.key()));
            continue;
        }
        ++held[sha];
        if (auto old = file_infos.find(node.key()); old != file_infos.end()) {
            --held[duplicate_key(old->second)];
            old->second = std::move(node.mapped());
        } else {
            file_infos.insert(std::move(node));
        }
        accepted_any = true;
    }
    if (!accepted_any) return;
    if (!rejected.empty()) {
        std::unordered_set<std::string_view> names(rejected.begin(), rejected.end());
        strip_names(other.strings, names);
        strip_names(other.utf16strings, names);
        strip_names(other.opcodes, names);
    }
    merge_tokens(maps_of(*this), std::move(other.strings), std::move(other.utf16strings), std::move(other.opcodes));
}

void ProcessingResults::deduplicate() { fold_utf16_into_ascii(strings, utf16strings); }

void fold_utf16_into_ascii(TokenMap& ascii, TokenMap& utf16) {
    // Pairs are found first, walking the smaller map; erasing a map element
    // leaves iterators to the others valid.
    std::vector<std::pair<TokenMap::iterator, types::TokenInfo*>> pairs;
    if (utf16.size() <= ascii.size()) {
        for (auto it = utf16.begin(); it != utf16.end(); ++it)
            if (auto a = ascii.find(it->first); a != ascii.end()) pairs.emplace_back(it, &a->second);
    } else {
        for (auto& [key, tok] : ascii)
            if (auto w = utf16.find(key); w != utf16.end()) pairs.emplace_back(w, &tok);
    }
    for (auto& [w, a] : pairs) {
        a->count += w->second.count;  // wraps like every token count
        a->files.merge(w->second.files);
        a->also_wide = true;
        utf16.erase(w);
    }
}

}  // namespace talvorin::processing
