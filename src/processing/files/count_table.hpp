// Scratch table that counts texts while a scanner walks one buffer.
//
// Scanners meet the same short texts again and again; a flat open-addressing
// table keyed by (hash, offset, length) counts them without allocating per
// occurrence and without building a std::string for texts seen before. Texts
// live in a caller-chosen backing store (the scanned data itself for ASCII, an
// append-only arena for UTF-16LE), referenced by offset so the store may grow.
// Only at the end is each distinct text turned into a token.
#pragma once

#include "core/text_hash.hpp"
#include "types/tokens/token_info.hpp"

#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

namespace talvorin::processing::files {

class CountTable {
public:
    CountTable() : slots_(kInitialSlots) {}

    // Counts the text base[offset, offset+len). Returns true when the text is
    // new: the table then refers to that range, which must stay unchanged.
    bool add(const char* base, size_t offset, size_t len) {
        const char* text = base + offset;
        const uint64_t h = hash::bytes(text, len);
        size_t mask = slots_.size() - 1;
        for (size_t i = h & mask;; i = (i + 1) & mask) {
            Slot& s = slots_[i];
            if (s.count == 0) {
                s = Slot{h, offset, len, 1};
                if (++used_ * 2 > slots_.size()) grow();
                return true;
            }
            if (s.hash == h && s.len == len && std::memcmp(base + s.offset, text, len) == 0) {
                ++s.count;
                return false;
            }
        }
    }

    size_t size() const { return used_; }

    // Builds the token map; `base` is the backing store of every counted text.
    types::TokenMap to_tokens(const char* base, types::TokenType typ) const {
        types::TokenMap out;
        out.reserve(used_);
        for (const Slot& s : slots_) {
            if (s.count == 0) continue;
            // Built in place in the node: the same fields as TokenInfo::make.
            std::string_view text(base + s.offset, s.len);
            types::TokenInfo& t = out.try_emplace(std::string(text)).first->second;
            t.reprz.assign(text);
            t.count = s.count;
            t.typ = typ;
            t.fullword = true;
        }
        return out;
    }

private:
    static constexpr size_t kInitialSlots = 256;  // power of two

    struct Slot {
        uint64_t hash = 0;
        size_t offset = 0;
        size_t len = 0;
        uint64_t count = 0;  // 0 marks a free slot
    };

    void grow() {
        std::vector<Slot> old(slots_.size() * 2);
        old.swap(slots_);
        const size_t mask = slots_.size() - 1;
        for (const Slot& s : old) {
            if (s.count == 0) continue;
            size_t i = s.hash & mask;
            while (slots_[i].count != 0) i = (i + 1) & mask;
            slots_[i] = s;
        }
    }

    std::vector<Slot> slots_;
    size_t used_ = 0;
};

}  // namespace talvorin::processing::files
