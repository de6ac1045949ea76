// Writes one seed file per fixture kind into the directory given as argv[1],
// using the same builders as the unit tests.
#include "builders/dex.hpp"
#include "builders/elf.hpp"
#include "builders/other_formats.hpp"
#include "builders/pe.hpp"

#include <cstdio>
#include <fstream>
#include <string>

using namespace talvorin::builders;

namespace {

// Opens dir/name in binary mode, replacing any file already there. The stream's state after the
// write reports whether the open or the write failed.
bool write(const std::string& dir, const std::string& name, const std::vector<uint8_t>& bytes) {
    std::ofstream out(dir + "/" + name, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

// A fixed byte run, used as the .text contents of both the PE and ELF seeds.
std::vector<uint8_t> code() {
    std::vector<uint8_t> c = {0x55, 0x48, 0x89, 0xE5, 0x48, 0x83, 0xEC, 0x10, 0x31, 0xC0, 0xE8, 0x00, 0x00, 0x00,
                              0x00, 0x90, 0x90, 0xC9, 0xC3, 0x00, 0x00, 0x00, 0x00, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC};
    return c;
}

// The PE spec has two sections and two import libraries, one whose entries have names and one
// whose entries have empty names. It also has three exports: a named one, one forwarded to another
// library, and one with no name.
PeSpec pe(bool plus) {
    PeSpec s;
    s.pe32plus = plus;
    // The explicit length of 14 keeps the three trailing NULs after the 11 characters of "hello
    // world"; building from the bare literal would stop at the first NUL.
    s.sections = {{".text", code(), std::nullopt}, {".data", to_bytes(std::string_view("hello world\0\0\0", 14)), std::nullopt}};
    s.imports = {{"KERNEL32.dll", {{"ExitProcess", 283, std::nullopt}, {"GetProcAddress", 500, std::nullopt}}},
                 {"WS2_32.dll", {{"", 0, 17}, {"", 0, 3}}}};
    s.exports = {{"Alpha", 0x1000, ""}, {"Fwd", 0, "NTDLL.RtlFwd"}, {"", 0x1004, ""}};
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    // The results are joined with &=, so every seed is still attempted after one fails, and any
    // single failure makes the exit code 1.
    bool ok = true;
    ok &= write(dir, "pe32", build_pe(pe(false)).bytes);
    ok &= write(dir, "pe32plus", build_pe(pe(true)).bytes);
    // Copies of the base spec change one flag each: imports read only through the IAT, or no
    // optional header.
    PeSpec iat = pe(false);
    iat.iat_only = true;
    ok &= write(dir, "pe32_iat_only", build_pe(iat).bytes);
    PeSpec bare = pe(true);
    bare.optional_header = false;
    ok &= write(dir, "pe_no_optional_header", build_pe(bare).bytes);
    // Both word sizes times both byte orders give four ELF specs. Each is written twice, with and
    // without section headers, making eight files such as elf32le and elf32le_no_sections.
    for (bool is64 : {false, true})
        for (bool big : {false, true}) {
            ElfSpec s{is64, big, 0x1004, {{".text", 0x1000, code()}, {".rodata", 0x2000, to_bytes(std::string_view("text\0", 5))}}};
            std::string name = std::string("elf") + (is64 ? "64" : "32") + (big ? "be" : "le");
            ok &= write(dir, name, build_elf(s).bytes);
            // The same spec is reused for the second write, with only section_headers turned off.
            s.section_headers = false;
            ok &= write(dir, name + "_no_sections", build_elf(s).bytes);
        }
    // One DEX seed, built from the nested class and method layout the dex builder takes.
    ok &= write(dir, "dex", build_dex({{{{{0x0012, 0x0F00, 0x000E}}, {{}, false}}, {{{0x1234, 0x6E20}}}},
                                       {{}, {}, false}})
                                .bytes);
    ok &= write(dir, "macho64", build_macho(true, false));
    ok &= write(dir, "macho32be", build_macho(false, true));
    // The fat Mach-O seeds wrap two thin images, and one image with the 64-bit fat header flag
    // set.
    ok &= write(dir, "fat_macho", build_fat_macho({build_macho(), build_macho(false)}));
    ok &= write(dir, "fat_macho64", build_fat_macho({build_macho()}, true));
    // The archive seed has two members: a.o holding "abc", and b.o holding twenty 0x90 bytes.
    ok &= write(dir, "archive", build_archive({{"a.o", "abc"}, {"b.o", std::string(20, '\x90')}}));
    ok &= write(dir, "te", build_te(2));
    ok &= write(dir, "coff", build_coff());
    if (!ok) {
        std::fprintf(stderr, "could not write seeds into %s\n", dir.c_str());
        return 1;
    }
    return 0;
}
