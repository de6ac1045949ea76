// The object-file parser over arbitrary bytes: every view it returns must lie
// inside the input.
#include "parsing/executables/pe_info.hpp"
#include "parsing/object/object.hpp"

namespace object = talvorin::parsing::object;

namespace {

// The input's byte range. Every string view the parser hands back must point inside it.
struct Bounds {
    const uint8_t* begin;
    const uint8_t* end;
    void check(std::string_view s) const {
        auto* p = reinterpret_cast<const uint8_t*>(s.data());
        // Empty views are skipped, since their data pointer need not point anywhere. A view that
        // starts before begin or runs past end traps.
        if (!s.empty() && (p < begin || p + s.size() > end)) __builtin_trap();
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const Bounds in{data, data + size};
    auto o = object::parse(std::span<const uint8_t>(data, size));
    if (!o) return 0;
    if (const auto* elf = o->elf())
        for (const auto& s : elf->sections)
            if (s.name) in.check(*s.name);
    // import_name and calculate_imphash run only so they see every parsed import table; their
    // results are dropped.
    if (const auto* pe = o->pe()) {
        for (const auto& i : pe->imports) {
            in.check(i.library);
            in.check(i.name);
            (void)object::import_name(i);
        }
        for (const auto& e : pe->exports) {
            if (e.name) in.check(*e.name);
            if (e.forwarder) in.check(*e.forwarder);
        }
        (void)talvorin::parsing::executables::calculate_imphash(pe->imports);
    }
    return 0;
}
