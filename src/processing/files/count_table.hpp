// Counted texts of one sample (or one shard of a run) in flat storage.
//
// Scanners meet the same short texts again and again, and a run merges
// millions of (text, count) pairs; a std::unordered_map of full tokens costs
// several allocations per text and a pointer chase per lookup. Here texts are
// bytes in one arena, entries are a dense vector in first-seen order, and the
// index is an open-addressing table of 8-byte slots (entry number and a hash
// tag). Full tokens are built only once, at the end.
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
    struct Entry {
        uint64_t hash;
        size_t offset;  // into the arena
        size_t len;
        uint64_t count;
    };
    static constexpr size_t npos = ~size_t{0};

    CountTable() : slots_(kInitialSlots) {}

    size_t size() const { return entries_.size(); }
    const Entry& entry(size_t i) const { return entries_[i]; }
    std::string_view text(size_t i) const { return {arena_.data() + entries_[i].offset, entries_[i].len}; }
    void add_count(size_t i, uint64_t n) { entries_[i].count += n; }  // wraps like token counts

    size_t find(uint64_t h, std::string_view text) const {
        size_t slot;
        return probe(h, text, slot);
    }

    // Adds `n` to the count of `text`, copying the text in when it is new.
    // Returns the entry number.
    size_t add(uint64_t h, std::string_view text, uint64_t n) {
        size_t slot;
        if (const size_t e = probe(h, text, slot); e != npos) {
            entries_[e].count += n;
            return e;
        }
        const size_t offset = arena_.size();
        arena_.insert(arena_.end(), text.begin(), text.end());
        return insert_at(slot, Entry{h, offset, text.size(), n});
    }
    size_t add(std::string_view text, uint64_t n = 1) { return add(hash::text(text), text, n); }

    // For texts gathered into the arena's tail by the caller (tail_space):
    // counts the `len` bytes at `offset` and keeps them only when new.
    char* tail_space(size_t n) {
        arena_.resize(tail_ + n);
        return arena_.data() + tail_;
    }
    size_t tail() const { return tail_; }
    const char* arena() const { return arena_.data(); }
    // Counts arena[offset, offset+len) once; true when it became a new entry.
    bool add_from_arena(size_t offset, size_t len) {
        const std::string_view text(arena_.data() + offset, len);
        const uint64_t h = hash::text(text);
        size_t slot;
        if (const size_t e = probe(h, text, slot); e != npos) {
            ++entries_[e].count;
            return false;
        }
        insert_at(slot, Entry{h, offset, len, 1});
        return true;
    }
    // Keeps the tail bytes up to `end` (texts that became entries).
    void keep_tail(size_t end) { tail_ = end; }
    // Ends tail use: drops the unused bytes after the kept ones.
    void close_tail() { arena_.resize(tail_); }

    // Fresh tokens (TokenInfo::make) of every entry, naming no file.
    types::TokenMap to_tokens(types::TokenType typ) const {
        types::TokenMap out;
        out.reserve(entries_.size());
        for (size_t i = 0; i < entries_.size(); ++i) {
            const std::string_view t = text(i);
            out.try_emplace(std::string(t), types::TokenInfo::make(std::string(t), entries_[i].count, typ));
        }
        return out;
    }

private:
    static constexpr size_t kInitialSlots = 16;  // power of two; small samples are common

    struct Slot {
        uint32_t index = 0;  // entry number + 1; 0 marks a free slot
        uint32_t tag = 0;
    };
    static uint32_t tag_of(uint64_t h) { return static_cast<uint32_t>(h >> 32); }

    bool matches(size_t e, uint64_t h, std::string_view text) const {
        const Entry& x = entries_[e];
        return x.hash == h && x.len == text.size() && std::memcmp(arena_.data() + x.offset, text.data(), x.len) == 0;
    }

    // The entry holding `text`, or npos with `slot` set to where it would go.
    size_t probe(uint64_t h, std::string_view text, size_t& slot) const {
        const size_t mask = slots_.size() - 1;
        for (size_t i = h & mask;; i = (i + 1) & mask) {
            const Slot s = slots_[i];
            if (s.index == 0) {
                slot = i;
                return npos;
            }
            if (s.tag == tag_of(h) && matches(s.index - 1, h, text)) return s.index - 1;
        }
    }

    size_t insert_at(size_t slot, const Entry& e) {
        entries_.push_back(e);
        slots_[slot] = Slot{static_cast<uint32_t>(entries_.size()), tag_of(e.hash)};
        if (entries_.size() * 2 > slots_.size()) grow();
        return entries_.size() - 1;
    }

    void grow() {
        std::vector<Slot> bigger(slots_.size() * 2);
        const size_t mask = bigger.size() - 1;
        for (size_t e = 0; e < entries_.size(); ++e) {
            size_t i = entries_[e].hash & mask;
            while (bigger[i].index != 0) i = (i + 1) & mask;
            bigger[i] = Slot{static_cast<uint32_t>(e + 1), tag_of(entries_[e].hash)};
        }
        slots_.swap(bigger);
    }

    std::vector<Slot> slots_;
    std::vector<Entry> entries_;
    std::vector<char> arena_;
    size_t tail_ = 0;
};

}  // namespace talvorin::processing::files
