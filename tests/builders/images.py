"""Sample images written field by field, for the Python tests and the demo folder.

Pure Python (struct only). Each builder returns the bytes of one image: PE32 and
PE32+ with imports and exports, ELF with or without section headers, DEX with
chosen code units and a correct Adler-32 checksum, thin and multi-architecture
Mach-O, Unix archives, TE images and COFF objects. The layouts match the C++
builders under tests/cpp/builders.
"""

import struct

__all__ = [
    "Import",
    "Export",
    "pe",
    "elf",
    "dex",
    "dex_checksum",
    "fix_dex_checksum",
    "macho",
    "fat_macho",
    "archive",
    "te",
    "coff",
]

_FILE_ALIGN = 0x200
_SECTION_ALIGN = 0x1000


def _round_up(x, a):
    """Round x up to a multiple of a.

    x: a non-negative integer.
    a: the alignment, a positive integer.
    """
    return (x + a - 1) // a * a


class _Buf:
    """A growable little- or big-endian byte buffer."""

    def __init__(self, big_endian=False):
        """Start an empty buffer.

        big_endian: store multi-byte integers most significant byte first.
        """
        self.b = bytearray()
        self.e = ">" if big_endian else "<"

    def grow(self, n):
        """Pad with zero bytes up to length n (never shrinks).

        n: the wanted minimum length.
        """
        if len(self.b) < n:
            self.b.extend(bytes(n - len(self.b)))

    def align(self, a):
        """Pad with zeros to a multiple of a and return the new length.

        a: the alignment.
        """
        self.grow(_round_up(len(self.b), a))
        return len(self.b)

    def put(self, off, fmt, value):
        """Store one integer at off.

        off: byte offset; the buffer grows as needed.
        fmt: a struct code (B, H, I or Q).
        value: the integer.
        """
        data = struct.pack(self.e + fmt, value)
        self.raw(off, data)

    def raw(self, off, data):
        """Store raw bytes at off.

        off: byte offset; the buffer grows as needed.
        data: bytes to write.
        """
        self.grow(off + len(data))
        self.b[off : off + len(data)] = data

    def append(self, data):
        """Append raw bytes and return their offset.

        data: bytes to append.
        """
        at = len(self.b)
        self.b.extend(data)
        return at

    def cstring(self, text):
        """Append text and a NUL; return its offset.

        text: str (encoded as UTF-8) or bytes.
        """
        if isinstance(text, str):
            text = text.encode("utf-8")
        return self.append(text + b"\0")


class Import:
    """One imported function: by name (with its hint) or by ordinal."""

    def __init__(self, name=None, hint=0, ordinal=None):
        """Describe an import.

        name: the function name (str) for an import by name.
        hint: the hint stored before the name.
        ordinal: the ordinal for an import by ordinal (name is then ignored).
        """
        self.name = name
        self.hint = hint
        self.ordinal = ordinal


class Export:
    """One exported function."""

    def __init__(self, name=None, rva=0x1000, forwarder=None):
        """Describe an export.

        name: the exported name, or None for an export by ordinal only.
        rva: the function's address (ignored for forwarders).
        forwarder: "DLL.Function" text for a forwarded export.
        """
        self.name = name
        self.rva = rva
        self.forwarder = forwarder


def _idata(imports, rva, pe32plus, iat_only):
    """Build the import section's contents.

    imports: list of (dll name, list of Import).
    rva: where the section will be mapped.
    pe32plus: 8-byte thunks when true, 4-byte otherwise.
    iat_only: leave the lookup-table RVAs 0.
    """
    b = _Buf()
    w, fmt = (8, "Q") if pe32plus else (4, "I")
    flag = (1 << 63) if pe32plus else (1 << 31)
    at = (len(imports) + 1) * 20
    tables = []
    for _, funcs in imports:
        ilt = at
        at += (len(funcs) + 1) * w
        iat = at
        at += (len(funcs) + 1) * w
        tables.append((ilt, iat))
    b.grow(at)
    for i, ((dll, funcs), (ilt, iat)) in enumerate(zip(imports, tables)):
        d = i * 20
        if not iat_only:
            b.put(d, "I", rva + ilt)
        b.put(d + 16, "I", rva + iat)
        for j, f in enumerate(funcs):
            if f.ordinal is not None:
                entry = flag | f.ordinal
            else:
                hn = b.align(2)
                b.put(hn, "H", f.hint)
                b.cstring(f.name)
                entry = rva + hn
            if not iat_only:
                b.put(ilt + j * w, fmt, entry)
            b.put(iat + j * w, fmt, entry)
        b.put(d + 12, "I", rva + b.cstring(dll))
    return bytes(b.b)


def _edata(exports, rva, dll, ordinal_base):
    """Build the export section's contents.

    exports: list of Export, in address-table order.
    rva: where the section will be mapped.
    dll: the DLL name stored in the directory.
    ordinal_base: the directory's ordinal base.
    """
    b = _Buf()
    n = len(exports)
    named = sum(1 for e in exports if e.name is not None)
    functions, names = 40, 40 + 4 * n
    ordinals = names + 4 * named
    b.grow(ordinals + 2 * named)
    b.put(16, "I", ordinal_base)
    b.put(20, "I", n)
    b.put(24, "I", named)
    b.put(28, "I", rva + functions)
    b.put(32, "I", rva + names)
    b.put(36, "I", rva + ordinals)
    b.put(12, "I", rva + b.cstring(dll))
    k = 0
    for i, e in enumerate(exports):
        address = e.rva if e.forwarder is None else rva + b.cstring(e.forwarder)
        b.put(functions + 4 * i, "I", address)
        if e.name is None:
            continue
        b.put(names + 4 * k, "I", rva + b.cstring(e.name))
        b.put(ordinals + 2 * k, "H", i)
        k += 1
    return bytes(b.b)


def pe(
    pe32plus=False,
    sections=None,
    imports=None,
    exports=None,
    optional_header=True,
    image_base=0x400000,
    entry_rva=0x1000,
    iat_only=False,
    export_dll="sample.dll",
    ordinal_base=1,
):
    """Build a PE32 or PE32+ image.

    pe32plus: PE32+ (64-bit) headers and thunks when true.
    sections: list of (name, data) or (name, data, virtual_size) tuples, mapped at
        RVA 0x1000, 0x2000, ...; default one ".text" of 0x90 bytes.
    imports: list of (dll name, list of Import), placed in an ".idata" section.
    exports: list of Export, placed in an ".edata" section.
    optional_header: False writes SizeOfOptionalHeader 0 (no entry point, no
        data directories).
    image_base: ImageBase.
    entry_rva: AddressOfEntryPoint.
    iat_only: leave every OriginalFirstThunk 0, so readers use the address table.
    export_dll: the name in the export directory.
    ordinal_base: the export directory's ordinal base.
    """
    if sections is None:
        sections = [(".text", b"\x90" * 64)]
    secs = [(s[0], bytes(s[1]), s[2] if len(s) > 2 else None) for s in sections]
    imports = imports or []
    exports = exports or []
    count = len(secs) + bool(imports) + bool(exports)
    lfanew = 0x40
    coff = lfanew + 4
    opt = coff + 20
    opt_size = (240 if pe32plus else 224) if optional_header else 0
    dirs = opt + (112 if pe32plus else 96)
    table = opt + opt_size
    headers = _round_up(table + 40 * count, _FILE_ALIGN)

    vas = []
    next_va = _SECTION_ALIGN

    def place(vsize):
        nonlocal next_va
        vas.append(next_va)
        next_va += _round_up(max(vsize, 1), _SECTION_ALIGN)

    for _, data, vsize in secs:
        place(len(data) if vsize is None else vsize)
    idata_rva = edata_rva = 0
    edata_size = 0
    if imports:
        idata_rva = next_va
        data = _idata(imports, idata_rva, pe32plus, iat_only)
        secs.append((".idata", data, None))
        place(len(data))
    if exports:
        edata_rva = next_va
        data = _edata(exports, edata_rva, export_dll, ordinal_base)
        edata_size = len(data)
        secs.append((".edata", data, None))
        place(len(data))

    b = _Buf()
    b.raw(0, b"MZ")
    b.put(0x3C, "I", lfanew)
    b.raw(lfanew, b"PE\0\0")
    b.put(coff, "H", 0x8664 if pe32plus else 0x14C)
    b.put(coff + 2, "H", count)
    b.put(coff + 16, "H", opt_size)
    b.put(coff + 18, "H", 0x0102)
    if optional_header:
        b.put(opt, "H", 0x20B if pe32plus else 0x10B)
        b.put(opt + 16, "I", entry_rva)
        if pe32plus:
            b.put(opt + 24, "Q", image_base)
        else:
            b.put(opt + 28, "I", image_base)
        b.put(opt + 32, "I", _SECTION_ALIGN)
        b.put(opt + 36, "I", _FILE_ALIGN)
        b.put(opt + 56, "I", next_va)
        b.put(opt + 60, "I", headers)
        b.put(dirs - 4, "I", 16)
        if exports:
            b.put(dirs, "I", edata_rva)
            b.put(dirs + 4, "I", edata_size)
        if imports:
            b.put(dirs + 8, "I", idata_rva)
            b.put(dirs + 12, "I", (len(imports) + 1) * 20)
    b.grow(headers)
    for i, (name, data, vsize) in enumerate(secs):
        h = table + 40 * i
        raw = b.align(_FILE_ALIGN)
        b.raw(h, name.encode("utf-8")[:8])
        b.put(h + 8, "I", len(data) if vsize is None else vsize)
        b.put(h + 12, "I", vas[i])
        b.put(h + 16, "I", _round_up(len(data), _FILE_ALIGN))
        b.put(h + 20, "I", raw if data else 0)
        b.raw(raw, data)
        b.grow(raw + _round_up(len(data), _FILE_ALIGN))
    return bytes(b.b)


def elf(is64=True, big_endian=False, entry=0, sections=None, section_headers=True):
    """Build an ELF executable image.

    is64: ELFCLASS64 when true, ELFCLASS32 otherwise.
    big_endian: ELFDATA2MSB when true.
    entry: e_entry.
    sections: list of (name, addr, data) tuples; their bytes follow the ELF
        header, then ".shstrtab", then the section header table (null header,
        these sections, .shstrtab).
    section_headers: False leaves out the section header table (e_shoff 0).
    """
    sections = sections or []
    b = _Buf(big_endian)
    ehsize, w = (64, "Q") if is64 else (52, "I")
    shentsize = 64 if is64 else 40
    b.raw(0, b"\x7fELF")
    b.put(4, "B", 2 if is64 else 1)
    b.put(5, "B", 2 if big_endian else 1)
    b.put(6, "B", 1)
    b.put(16, "H", 2)
    b.put(18, "H", 62 if is64 else 3)
    b.put(20, "I", 1)
    b.put(24, w, entry)
    b.put(52 if is64 else 40, "H", ehsize)
    b.grow(ehsize)
    data_at = [b.append(bytes(data)) for _, _, data in sections]
    names = _Buf()
    names.append(b"\0")
    name_at = [names.cstring(name) for name, _, _ in sections]
    shstrtab_name = names.cstring(".shstrtab")
    shstrtab_at = b.append(bytes(names.b))
    if not section_headers:
        return bytes(b.b)
    shoff = b.align(8)
    count = len(sections) + 2
    b.grow(shoff + count * shentsize)

    def header(i, name, typ, addr, off, size):
        h = shoff + i * shentsize
        b.put(h, "I", name)
        b.put(h + 4, "I", typ)
        if is64:
            b.put(h + 16, "Q", addr)
            b.put(h + 24, "Q", off)
            b.put(h + 32, "Q", size)
        else:
            b.put(h + 12, "I", addr)
            b.put(h + 16, "I", off)
            b.put(h + 20, "I", size)

    for i, (_, addr, data) in enumerate(sections):
        header(i + 1, name_at[i], 1, addr, data_at[i], len(data))
    header(count - 1, shstrtab_name, 3, 0, shstrtab_at, len(names.b))
    b.put(40 if is64 else 32, w, shoff)
    b.put(58 if is64 else 46, "H", shentsize)
    b.put(60 if is64 else 48, "H", count)
    b.put(62 if is64 else 50, "H", count - 1)
    return bytes(b.b)


def dex_checksum(data):
    """Return the Adler-32 checksum of data[12:], as a DEX header stores it.

    data: the whole DEX file.
    """
    a, b = 1, 0
    for byte in data[12:]:
        a = (a + byte) % 65521
        b = (b + a) % 65521
    return (b << 16) | a


def fix_dex_checksum(data):
    """Return data with its stored DEX checksum recomputed.

    data: a DEX file (bytes or bytearray) of at least 12 bytes.
    """
    out = bytearray(data)
    out[8:12] = struct.pack("<I", dex_checksum(out))
    return bytes(out)


def _uleb(x):
    """Encode a non-negative integer as ULEB128.

    x: the value.
    """
    out = bytearray()
    while True:
        byte = x & 0x7F
        x >>= 7
        out.append(byte | (0x80 if x else 0))
        if not x:
            return bytes(out)


def dex(classes):
    """Build a DEX file (version 035) with a correct checksum.

    classes: list of class entries, in class-definition order. Each entry is
        None (a class without class data) or a pair (direct, virtual) of method
        lists; each method is a list of 16-bit code units, or None for an
        abstract method without code.
    """
    b = _Buf()
    b.raw(0, b"dex\n035\0")
    b.put(36, "I", 0x70)
    b.put(40, "I", 0x12345678)
    b.put(96, "I", len(classes))
    b.put(100, "I", 0x70 if classes else 0)
    b.grow(0x70 + 32 * len(classes))
    data_start = b.align(4)
    code_items = []
    code_off = []
    for entry in classes:
        offs = []
        if entry is not None:
            for method in list(entry[0]) + list(entry[1]):
                if method is None:
                    offs.append(0)
                    continue
                at = b.align(4)
                code_items.append(at)
                offs.append(at)
                b.put(at, "H", 1)
                b.put(at + 12, "I", len(method))
                for i, unit in enumerate(method):
                    b.put(at + 16 + 2 * i, "H", unit)
                b.grow(at + 16 + 2 * len(method))
        code_off.append(offs)
    class_data_start = len(b.b)
    with_data = 0
    for c, entry in enumerate(classes):
        d = 0x70 + 32 * c
        b.put(d, "I", c)
        b.put(d + 8, "I", 0xFFFFFFFF)
        b.put(d + 16, "I", 0xFFFFFFFF)
        if entry is None:
            continue
        with_data += 1
        b.put(d + 24, "I", len(b.b))
        direct, virtual = list(entry[0]), list(entry[1])
        b.append(_uleb(0) + _uleb(0) + _uleb(len(direct)) + _uleb(len(virtual)))
        k = 0
        for methods in (direct, virtual):
            for i in range(len(methods)):
                b.append(_uleb(k if i == 0 else 1) + _uleb(1) + _uleb(code_off[c][k]))
                k += 1
    map_off = b.align(4)
    items = [(0x0000, 1, 0)]
    if classes:
        items.append((0x0006, len(classes), 0x70))
    if code_items:
        items.append((0x2001, len(code_items), code_items[0]))
    if with_data:
        items.append((0x2000, with_data, class_data_start))
    items.append((0x1000, 1, map_off))
    b.put(map_off, "I", len(items))
    for i, (typ, size, off) in enumerate(items):
        at = map_off + 4 + 12 * i
        b.put(at, "H", typ)
        b.put(at + 4, "I", size)
        b.put(at + 8, "I", off)
    b.put(52, "I", map_off)
    b.put(32, "I", len(b.b))
    b.put(104, "I", len(b.b) - data_start)
    b.put(108, "I", data_start)
    return fix_dex_checksum(b.b)


def macho(is64=True, big_endian=False):
    """Build a thin Mach-O executable header with one LC_UUID command.

    is64: MH_MAGIC_64 when true, MH_MAGIC otherwise.
    big_endian: write the header most significant byte first.
    """
    b = _Buf(big_endian)
    header = 32 if is64 else 28
    b.put(0, "I", 0xFEEDFACF if is64 else 0xFEEDFACE)
    b.put(4, "I", 0x01000007 if is64 else 7)
    b.put(8, "I", 3)
    b.put(12, "I", 2)
    b.put(16, "I", 1)
    b.put(20, "I", 24)
    b.grow(header)
    b.put(header, "I", 0x1B)
    b.put(header + 4, "I", 24)
    b.grow(header + 24)
    return bytes(b.b)


def fat_macho(slices=None, fat64=False):
    """Build a multi-architecture Mach-O (big-endian fat header).

    slices: list of thin images (bytes); default two 64-bit Mach-O headers.
    fat64: use FAT_MAGIC_64 and 64-bit arch records.
    """
    if slices is None:
        slices = [macho(), macho(is64=False)]
    b = _Buf(big_endian=True)
    w = 32 if fat64 else 20
    b.put(0, "I", 0xCAFEBABF if fat64 else 0xCAFEBABE)
    b.put(4, "I", len(slices))
    b.grow(8 + w * len(slices))
    for i, data in enumerate(slices):
        at = b.align(0x1000)
        b.append(bytes(data))
        e = 8 + w * i
        b.put(e, "I", 0x01000007)
        b.put(e + 4, "I", 3)
        if fat64:
            b.put(e + 8, "Q", at)
            b.put(e + 16, "Q", len(data))
            b.put(e + 24, "I", 12)
        else:
            b.put(e + 8, "I", at)
            b.put(e + 12, "I", len(data))
            b.put(e + 16, "I", 12)
    return bytes(b.b)


def archive(members=None):
    """Build a Unix "!<arch>" archive.

    members: list of (name, data) pairs; name a str, data bytes. Default one
        member "a.o" holding b"abc".
    """
    if members is None:
        members = [("a.o", b"abc")]
    out = bytearray(b"!<arch>\n")
    for name, data in members:
        header = (name + "/").ljust(16) + "0".ljust(12) + "0".ljust(6) + "0".ljust(6)
        header += "644".ljust(8) + str(len(data)).ljust(10) + "`\n"
        out += header.encode("ascii") + bytes(data)
        if len(data) % 2:
            out += b"\n"
    return bytes(out)


def te(sections=1):
    """Build a TE (terse executable) image with empty section headers.

    sections: the number of 40-byte section headers after the TE header.
    """
    b = _Buf()
    b.raw(0, b"VZ")
    b.put(2, "H", 0x8664)
    b.put(4, "B", sections)
    b.put(5, "B", 10)
    b.put(6, "H", 0x1E0)
    b.put(8, "I", 0x1000)
    b.put(12, "I", 0x1000)
    b.put(16, "Q", 0x10000)
    b.grow(40 + 40 * sections)
    for i in range(sections):
        b.raw(40 + 40 * i, b".text")
    return bytes(b.b)


def coff():
    """Build an x86-64 COFF object with one empty section and no symbols."""
    b = _Buf()
    b.put(0, "H", 0x8664)
    b.put(2, "H", 1)
    b.grow(60)
    b.raw(20, b".text")
    return bytes(b.b)
