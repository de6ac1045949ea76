#include "processing/files/scanners.hpp"

#include "processing/files/count_table.hpp"

#include <algorithm>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace talvorin::processing::files {
namespace {

using types::TokenMap;
using types::TokenType;

inline bool printable_byte(uint8_t b) { return static_cast<uint8_t>(b - 0x20) < 0x5F; }

// Unit i of little-endian 16-bit data.
inline uint16_t unit_at(const uint8_t* p, size_t i) { return static_cast<uint16_t>(p[2 * i] | (p[2 * i + 1] << 8)); }
inline bool printable_unit(uint16_t u) { return static_cast<uint16_t>(u - 0x20) < 0x5F; }

// Bit j set when byte base+j is printable, for 64 bytes.
inline uint64_t ascii_block_mask(const uint8_t* p) {
#if defined(__SSE2__)
    // Shifting 0x20..0x7E by 0x60 maps it onto the signed range -128..-34, the
    // only bytes below -33 after the shift; one signed compare tests the range.
    const __m128i shift = _mm_set1_epi8(0x60);
    const __m128i limit = _mm_set1_epi8(-33);
    uint64_t m = 0;
    for (int k = 0; k < 4; ++k) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
        __m128i in = _mm_cmplt_epi8(_mm_add_epi8(v, shift), limit);
        m |= static_cast<uint64_t>(static_cast<uint16_t>(_mm_movemask_epi8(in))) << (16 * k);
    }
    return m;
#else
    uint64_t m = 0;
    for (int j = 0; j < 64; ++j) m |= static_cast<uint64_t>(printable_byte(p[j])) << j;
    return m;
#endif
}

// Bit j set when unit base+j is printable, for 64 units (128 bytes).
inline uint64_t utf16_block_mask(const uint8_t* p) {
#if defined(__SSE2__)
    // Units above 0x7FFF are negative as signed lanes and fail the first test.
    const __m128i lo = _mm_set1_epi16(0x1F);
    const __m128i hi = _mm_set1_epi16(0x7F);
    uint64_t m = 0;
    for (int k = 0; k < 4; ++k) {
        __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32 * k));
        __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32 * k + 16));
        __m128i ia = _mm_and_si128(_mm_cmpgt_epi16(a, lo), _mm_cmplt_epi16(a, hi));
        __m128i ib = _mm_and_si128(_mm_cmpgt_epi16(b, lo), _mm_cmplt_epi16(b, hi));
        m |= static_cast<uint64_t>(static_cast<uint16_t>(_mm_movemask_epi8(_mm_packs_epi16(ia, ib)))) << (16 * k);
    }
    return m;
#else
    uint64_t m = 0;
    for (int j = 0; j < 64; ++j) m |= static_cast<uint64_t>(printable_unit(unit_at(p, j))) << j;
    return m;
#endif
}

// Bit j of the high half set when the 128-bit window has bits j+64-k+1 ..
// j+64 all set: element j of the current block closes at least k printable
// elements in a row. Built from doubling runs: A(a+b) = A(a) & (A(b) << a).
inline uint64_t run_tail_mask(unsigned __int128 window, unsigned k) {
    unsigned __int128 res = ~static_cast<unsigned __int128>(0);
    unsigned res_len = 0;
    unsigned __int128 pw = window;
    unsigned pw_len = 1;
    for (unsigned kk = k; kk != 0;) {
        if (kk & 1) {
            res &= pw << res_len;
            res_len += pw_len;
        }
        kk >>= 1;
        if (kk != 0) {
            pw &= pw << pw_len;
            pw_len *= 2;
        }
    }
    return static_cast<uint64_t>(res >> 64);
}

inline unsigned highest_bit(uint64_t x) { return 63u - static_cast<unsigned>(__builtin_clzll(x)); }

// Calls on_run(start, end) for every maximal stretch of printable elements
// among `count` that is at least `min_run` long (stretches shorter than that
// may or may not be reported), in order; `end == count` only for a stretch
// still open at the end of the data. Works on 64-element bit masks: only the
// stretches long enough to count are visited one by one, so data full of
// short printable bursts (machine code, tables) costs a few mask operations
// per block.
template <class BlockMask, class ElemTest, class OnRun>
void for_each_run(size_t count, uint64_t min_run, BlockMask block_mask, ElemTest test, OnRun on_run) {
    const unsigned k = static_cast<unsigned>(std::min<uint64_t>(std::max<uint64_t>(min_run, 1), 64));
    uint64_t prev = 0;
    bool open = false;  // a stretch runs into the current block from before
    size_t open_start = 0;
    for (size_t base = 0; base < count; base += 64) {
        uint64_t m;
        if (count - base >= 64) {
            m = block_mask(base);
        } else {
            m = 0;  // elements past the end read as not printable
            for (size_t j = 0; base + j < count; ++j) m |= static_cast<uint64_t>(test(base + j)) << j;
        }
        if (open && (m & 1) == 0) {
            on_run(open_start, base);
            open = false;
        }
        if (m == 0) {
            prev = 0;
            continue;
        }
        if (m == ~uint64_t{0}) {
            if (!open) open_start = base;
            open = true;
            prev = m;
            continue;
        }
        const unsigned __int128 window = (static_cast<unsigned __int128>(m) << 64) | prev;
        // Last elements of long-enough stretches that end inside this block.
        uint64_t ends = run_tail_mask(window, k) & ~(m >> 1) & (~uint64_t{0} >> 1);
        while (ends != 0) {
            const unsigned j = static_cast<unsigned>(__builtin_ctzll(ends));
            ends &= ends - 1;
            const uint64_t gaps = ~m & ((uint64_t{1} << j) - 1);
            const size_t s = gaps != 0 ? base + highest_bit(gaps) + 1 : (open ? open_start : base);
            on_run(s, base + j + 1);
        }
        open = (m >> 63) != 0;
        if (open) open_start = base + highest_bit(~m) + 1;
        prev = m;
    }
    if (open) on_run(open_start, count);
}

// Low bytes of units [from, from+n), all known printable.
void gather_units(const uint8_t* p, size_t from, size_t n, char* out) {
    const uint8_t* src = p + 2 * from;
    size_t i = 0;
#if defined(__SSE2__)
    for (; i + 16 <= n; i += 16) {
        __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 2 * i));
        __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 2 * i + 16));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_packus_epi16(a, b));
    }
#endif
    for (; i < n; ++i) out[i] = static_cast<char>(src[2 * i]);
}

}  // namespace

CountTable count_ascii_strings(std::span<const uint8_t> data, uint64_t min_len, uint64_t max_len) {
    // A zero minimum would count empty texts; no token may have one.
    const uint64_t min = std::max<uint64_t>(min_len, 1);
    CountTable table;
    if (max_len < min || data.empty()) return table;
    const uint8_t* p = data.data();
    const char* text = reinterpret_cast<const char*>(p);
    auto count = [&](size_t s, size_t n) {
        const std::string_view t(text + s, n);
        table.add(hash::text(t), t, 1);
    };
    for_each_run(
        data.size(), min, [p](size_t base) { return ascii_block_mask(p + base); },
        [p](size_t i) { return printable_byte(p[i]); },
        [&](size_t s, size_t e) {
            // A stretch longer than max_len: pieces of max_len, each followed by
            // the dropped byte that found the run full, then the remainder.
            while (e - s > max_len) {
                count(s, max_len);
                s += max_len + 1;
            }
            if (e - s >= min) count(s, e - s);
        });
    return table;
}

CountTable count_utf16_strings(std::span<const uint8_t> data, uint64_t min_len, uint64_t max_len) {
    const uint64_t min = std::max<uint64_t>(min_len, 1);
    const size_t units = data.size() / 2;
    CountTable table;
    if (units < min) return table;
    const uint8_t* p = data.data();
    for_each_run(
        units, min, [p](size_t base) { return utf16_block_mask(p + 2 * base); },
        [p](size_t i) { return printable_unit(unit_at(p, i)); },
        [&](size_t s, size_t e) {
            const size_t len = e - s;
            if (len < min) return;
            // The text is gathered at the arena's tail and kept only if new.
            gather_units(p, s, len, table.tail_space(len));
            const size_t off = table.tail();
            bool keep = false;
            if (e < units) {
                keep = table.add_from_arena(off, len);
            } else {
                // The run open at the end: its first max_len characters, then
                // the rest when that is long enough, uncut.
                const size_t first = static_cast<size_t>(std::min<uint64_t>(len, max_len));
                if (first > 0) keep = table.add_from_arena(off, first);
                if (len > max_len && len - max_len >= min)
                    keep = table.add_from_arena(off + static_cast<size_t>(max_len), len - static_cast<size_t>(max_len)) || keep;
            }
            if (keep) table.keep_tail(off + len);
        });
    table.close_tail();
    return table;
}

TokenMap extract_and_count_ascii_strings(std::span<const uint8_t> data, uint64_t min_len, uint64_t max_len) {
    return count_ascii_strings(data, min_len, max_len).to_tokens(TokenType::ASCII);
}

TokenMap extract_and_count_utf16_strings(std::span<const uint8_t> data, uint64_t min_len, uint64_t max_len) {
    return count_utf16_strings(data, min_len, max_len).to_tokens(TokenType::UTF16LE);
}

}  // namespace talvorin::processing::files
