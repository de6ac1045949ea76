"""The pure-Python image builders: checked with the standard library only."""

import struct
import zlib

import images


def test_dex_checksum_is_adler32_of_the_body():
    data = images.dex([([[0x0012, 0x0012], None], [[0x000E]]), None])
    assert data[:8] == b"dex\n035\0"
    assert struct.unpack_from("<I", data, 8)[0] == zlib.adler32(data[12:])
    assert struct.unpack_from("<I", data, 32)[0] == len(data)
    # Code units are stored little-endian after each 16-byte code item header.
    assert b"\x12\x00\x12\x00" in data and b"\x0e\x00" in data


def test_pe_headers_and_directories():
    for plus in (False, True):
        data = images.pe(
            pe32plus=plus,
            imports=[("KERNEL32.dll", [images.Import("ExitProcess", 283)]),
                     ("WS2_32.dll", [images.Import(ordinal=17)])],
            exports=[images.Export("Alpha"), images.Export("Fwd", forwarder="NTDLL.RtlFwd")],
        )
        lfanew = struct.unpack_from("<I", data, 0x3C)[0]
        assert data[:2] == b"MZ" and data[lfanew:lfanew + 4] == b"PE\0\0"
        opt = lfanew + 24
        assert struct.unpack_from("<H", data, opt)[0] == (0x20B if plus else 0x10B)
        assert struct.unpack_from("<H", data, lfanew + 6)[0] == 3  # .text, .idata, .edata
        dirs = opt + (112 if plus else 96)
        export_rva, _, import_rva, _ = struct.unpack_from("<IIII", data, dirs)
        assert export_rva and import_rva
        for text in (b"KERNEL32.dll\0", b"ExitProcess\0", b"Alpha\0", b"NTDLL.RtlFwd\0"):
            assert text in data


def test_pe_without_optional_header():
    data = images.pe(optional_header=False)
    lfanew = struct.unpack_from("<I", data, 0x3C)[0]
    assert struct.unpack_from("<H", data, lfanew + 20)[0] == 0


def test_elf_classes_byte_orders_and_sections():
    for is64 in (False, True):
        for big in (False, True):
            e = ">" if big else "<"
            data = images.elf(is64, big, 0x1000, [(".text", 0x1000, b"\x90" * 16)])
            assert data[:4] == b"\x7fELF" and data[4] == (2 if is64 else 1) and data[5] == (2 if big else 1)
            shoff = struct.unpack_from(e + ("Q" if is64 else "I"), data, 40 if is64 else 32)[0]
            shnum = struct.unpack_from(e + "H", data, 60 if is64 else 48)[0]
            assert shnum == 3 and shoff + shnum * (64 if is64 else 40) == len(data)
            bare = images.elf(is64, big, 0x1000, [(".text", 0x1000, b"\x90")], section_headers=False)
            assert struct.unpack_from(e + ("Q" if is64 else "I"), bare, 40 if is64 else 32)[0] == 0


def test_other_kinds_start_with_their_magic():
    assert images.macho()[:4] == b"\xcf\xfa\xed\xfe"
    assert images.macho(is64=False, big_endian=True)[:4] == b"\xfe\xed\xfa\xce"
    assert images.fat_macho()[:8] == b"\xca\xfe\xba\xbe\x00\x00\x00\x02"
    assert images.fat_macho(fat64=True)[:4] == b"\xca\xfe\xba\xbf"
    assert images.archive([("a.o", b"abc")]) == (
        b"!<arch>\na.o/            0           0     0     644     3         `\nabc\n")
    assert images.te(2)[:2] == b"VZ" and len(images.te(2)) == 120
    assert images.coff()[:2] == b"\x64\x86"
