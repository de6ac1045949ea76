// The set of sample names a token was found in.
//
// Names are shared, immutable strings: one copy per sample, however many tokens
// name it. A FileSet is still a value (copying it copies the set, not the
// names), kept as a sorted vector because almost every set holds one or two
// names.
#pragma once

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace talvorin::types {

using Name = std::shared_ptr<const std::string>;

inline Name make_name(std::string s) { return std::make_shared<const std::string>(std::move(s)); }

class FileSet {
public:
    FileSet() = default;

    // A set from names already sorted by content and unique (the caller's
    // promise; nothing is checked). Builds large sets without a search or a
    // reallocation per name.
    static FileSet from_sorted_unique(std::vector<Name> names) {
        FileSet s;
        s.items_ = std::move(names);
        return s;
    }

    size_t size() const { return items_.size(); }
    bool empty() const { return items_.empty(); }
    auto begin() const { return items_.begin(); }
    auto end() const { return items_.end(); }

    bool contains(std::string_view s) const {
        auto it = lower(s);
        return it != items_.end() && **it == s;
    }

    void insert(const Name& n) {
        auto it = lower(*n);
        if (it == items_.end() || **it != *n) items_.insert(it, n);
    }
    void insert(std::string s) {
        auto it = lower(s);
        if (it == items_.end() || **it != s) items_.insert(it, make_name(std::move(s)));
    }

    void merge(const FileSet& other) {
        if (other.items_.empty()) return;
        if (items_.empty()) { items_ = other.items_; return; }
        if (other.items_.size() == 1) { insert(other.items_.front()); return; }
        std::vector<Name> out;
        out.reserve(items_.size() + other.items_.size());
        std::set_union(items_.begin(), items_.end(), other.items_.begin(), other.items_.end(),
                       std::back_inserter(out), Less{});
        items_ = std::move(out);
    }

    // Sets from one run hold the same name objects, so equal names are mostly
    // recognised by address, without reading their text.
    bool operator==(const FileSet& o) const {
        if (items_.size() != o.items_.size()) return false;
        return std::equal(items_.begin(), items_.end(), o.items_.begin(),
                          [](const Name& a, const Name& b) { return a == b || *a == *b; });
    }

private:
    struct Less {
        bool operator()(const Name& a, const Name& b) const { return *a < *b; }
    };
    std::vector<Name>::const_iterator lower(std::string_view s) const {
        return std::lower_bound(items_.begin(), items_.end(), s,
                                [](const Name& a, std::string_view b) { return std::string_view(*a) < b; });
    }
    std::vector<Name> items_;  // sorted by content, unique
};

}  // namespace talvorin::types
