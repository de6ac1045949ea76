"""get_file_info, get_pe_info and the FileInfo records they give."""

import hashlib
import re
import struct

import pytest

import talvorin
from helpers import assert_write_refused

import images

FILE_INFO_FIELDS = ("imphash", "exports", "sha256", "size", "magic")
ERROR_1 = "File too small for PE header/File is not PE"
ERROR_2 = "File too small for PE header"
ERROR_3 = "Incorrect pehdr offset"
ERROR_4 = "no PEhdr Signature"


def dos_header(e_lfanew, size=64):
    """An "MZ" header of `size` bytes (at least 64) whose e_lfanew is given."""
    data = bytearray(b"MZ" + bytes(size - 2))
    data[60:64] = struct.pack("<I", e_lfanew)
    return data


def snapshot(fi):
    return {n: getattr(fi, n) for n in FILE_INFO_FIELDS}


@pytest.fixture
def record():
    fi = talvorin.get_file_info(b"\x7fELF" + bytes(60))
    fi.imphash = "kept"
    fi.exports = ["kept"]
    return fi


# ---- get_file_info --------------------------------------------------------------------------


@pytest.mark.parametrize("data", [b"", b"M", b"MZ", b"MZ\x00"])
def test_under_four_bytes_is_refused(data):
    with pytest.raises(TypeError) as err:
        talvorin.get_file_info(data)
    assert str(err.value) == "file len is less than 4 bytes"


@pytest.mark.parametrize(
    "data",
    [b"MZ\x00\x00", b"\x7fELF", b"dex\n035\x00" + bytes(100), bytes(dos_header(64)) + b"PE\x00\x00"],
    ids=["mz-4-bytes", "elf-4-bytes", "dex", "pe-headers-only"],
)
def test_record_of_plain_data(data):
    fi = talvorin.get_file_info(data)
    assert snapshot(fi) == {
        "imphash": "",
        "exports": [],
        "sha256": hashlib.sha256(data).hexdigest(),
        "size": len(data),
        "magic": data[:4],
    }


def test_bytes_subclass_is_accepted():
    class Sample(bytes):
        pass

    assert talvorin.get_file_info(Sample(b"abcdef")).size == 6


@pytest.mark.parametrize("value", [bytearray(b"abcd"), memoryview(b"abcd"), [1, 2, 3, 4], "abcd", None])
def test_file_data_is_bytes_only(value, record):
    with pytest.raises(TypeError, match="^argument 'file_data': "):
        talvorin.get_file_info(value)
    with pytest.raises(TypeError, match="^argument 'file_data': "):
        talvorin.get_pe_info(value, record)


@pytest.mark.parametrize("value", [None, b"abcd", talvorin.TokenType.ASCII])
def test_fi_must_be_a_file_info(value):
    with pytest.raises(TypeError, match="^argument 'fi': "):
        talvorin.get_pe_info(b"MZ\x00\x00", value)


# ---- get_pe_info header checks --------------------------------------------------------------

PE_ERRORS = [
    (b"", ERROR_1),
    (b"M", ERROR_1),
    (b"ZM" + bytes(200), ERROR_1),
    (b"\x7fELF" + bytes(200), ERROR_1),
    (b"MZ", ERROR_2),
    (b"MZ\x00\x00", ERROR_2),
    (bytes(dos_header(0xFFFFFFFF))[:63], ERROR_2),
    (bytes(dos_header(61)), ERROR_3),
    (bytes(dos_header(0xFFFFFFFF, size=100)), ERROR_3),
    (bytes(dos_header(0xFFFFFFFD, size=100)), ERROR_3),
    (bytes(dos_header(97, size=100)), ERROR_3),
    (bytes(dos_header(0)), ERROR_4),
    (bytes(dos_header(64)) + b"PE\x00\x01", ERROR_4),
    (bytes(dos_header(64)) + b"pe\x00\x00", ERROR_4),
    (bytes(dos_header(96, size=100)), ERROR_4),
]


@pytest.mark.parametrize("data, message", PE_ERRORS, ids=lambda v: v if isinstance(v, str) else f"{len(v)}B")
def test_pe_header_errors(data, message, record):
    before = snapshot(record)
    with pytest.raises(ValueError) as err:
        talvorin.get_pe_info(data, record)
    assert str(err.value) == message
    assert snapshot(record) == before


def test_signature_ending_at_the_last_byte_passes_the_offset_check(record):
    # e_lfanew + 4 equal to the length is allowed; the full parse then decides.
    data = bytes(dos_header(64)) + b"PE\x00\x00"
    before = snapshot(record)
    with pytest.raises(ValueError) as err:
        talvorin.get_pe_info(data, record)
    assert str(err.value) not in (ERROR_1, ERROR_2, ERROR_3, ERROR_4)
    assert len(str(err.value).split()) == 3
    assert snapshot(record) == before


# ---- the FileInfo class ---------------------------------------------------------------------


def test_file_info_class():
    cls = type(talvorin.get_file_info(b"abcd"))
    assert cls.__name__ == "FileInfo"
    assert cls.__module__ == "builtins"
    assert not hasattr(talvorin, "FileInfo")
    assert cls.__bases__ == (object,)
    with pytest.raises(TypeError) as err:
        cls()
    assert str(err.value) == "cannot create 'builtins.FileInfo' instances"
    with pytest.raises(TypeError):
        type("Derived", (cls,), {})
    fi = talvorin.get_file_info(b"abcd")
    with pytest.raises(AttributeError):
        fi.not_declared = 1
    assert fi != talvorin.get_file_info(b"abcd")


def test_str_of_a_plain_record():
    data = b"abcdef"
    fi = talvorin.get_file_info(data)
    assert str(fi) == f'FileInfo: imphash=, exports=[], sha256="{hashlib.sha256(data).hexdigest()}"'


def test_str_quotes_exports_and_sha256_but_not_imphash(record):
    record.imphash = 'a"b\\'
    record.exports = ['q"e', "t\tx", "\\", "e\u0301", "\x01"]
    record.sha256 = 'x"y'
    record.size = 1
    record.magic = b"\xff\xfe\xfd\xfc"
    assert str(record) == (
        'FileInfo: imphash=a"b\\, exports=["q\\"e", "t\\tx", "\\\\", "e\\u{301}", "\\u{1}"], sha256="x\\"y"'
    )


@pytest.mark.parametrize(
    "value, expected",
    [
        (b"\x00\x01\x02\x03", b"\x00\x01\x02\x03"),
        (bytearray(b"MZ\x90\x00"), b"MZ\x90\x00"),
        ([77, 90, 0, 255], b"MZ\x00\xff"),
        ((1, 2, 3, 4), b"\x01\x02\x03\x04"),
    ],
)
def test_magic_accepts_four_bytes(record, value, expected):
    record.magic = value
    assert record.magic == expected
    assert type(record.magic) is bytes


@pytest.mark.parametrize(
    "value, exc",
    [
        (b"abc", TypeError),
        (b"abcde", TypeError),
        ("abcd", TypeError),
        ([1, 2, 3], TypeError),
        ([1, 2, 3, 4, 5], TypeError),
        (["a", "b", "c", "d"], TypeError),
        ({1, 2, 3, 4}, TypeError),
        (None, TypeError),
        ([256, 0, 0, 0], OverflowError),
        ([-1, 0, 0, 0], OverflowError),
    ],
)
def test_magic_refusals(record, value, exc):
    before = snapshot(record)
    with pytest.raises(exc) as err:
        record.magic = value
    if exc is TypeError:
        assert str(err.value).startswith("argument 'magic': ")
    assert snapshot(record) == before


@pytest.mark.parametrize(
    "attr, value, exc",
    [
        ("imphash", b"x", TypeError),
        ("sha256", None, TypeError),
        ("exports", "abc", TypeError),
        ("exports", {"abc"}, TypeError),
        ("exports", [1], TypeError),
        ("size", -1, OverflowError),
        ("size", 2**64, OverflowError),
        ("size", 1.0, TypeError),
    ],
)
def test_attribute_refusals(record, attr, value, exc):
    assert_write_refused(record, attr, value, exc)


def test_attributes_are_copies_and_writes_unvalidated(record):
    record.exports.append("added")
    assert record.exports == ["kept"]
    record.exports = ("a", "b")
    record.sha256 = "not a digest"
    record.size = 2**64 - 1
    assert (record.exports, record.sha256, record.size) == (["a", "b"], "not a digest", 2**64 - 1)
    for attr in FILE_INFO_FIELDS:
        with pytest.raises(AttributeError, match="^can't delete attribute$"):
            delattr(record, attr)


# ---- PE images ------------------------------------------------------------------------------


def expected_imphash(imports):
    """The import hash: three lower-cased items per import, sorted byte-wise, joined, MD5."""
    items = []
    for dll, funcs in imports:
        for f in funcs:
            by_ordinal = f.ordinal is not None
            name = f"ORDINAL {f.ordinal}" if by_ordinal else f.name
            items += [dll.lower(), name.lower(), f"ordinal_{f.ordinal if by_ordinal else f.hint}"]
    items.sort(key=lambda item: item.encode("utf-8"))
    return hashlib.md5(",".join(items).encode("utf-8")).hexdigest()


def example_imports():
    return [
        ("KERNEL32.dll", [images.Import("ExitProcess", hint=283)]),
        ("WS2_32.dll", [images.Import(ordinal=17)]),
    ]


@pytest.mark.parametrize("pe32plus", [False, True], ids=["pe32", "pe32plus"])
@pytest.mark.parametrize("iat_only", [False, True], ids=["lookup", "iat"])
def test_imphash_of_the_example(pe32plus, iat_only):
    items = ["exitprocess", "kernel32.dll", "ordinal 17", "ordinal_17", "ordinal_283", "ws2_32.dll"]
    expected = hashlib.md5(",".join(items).encode()).hexdigest()
    data = images.pe(pe32plus=pe32plus, iat_only=iat_only, imports=example_imports())
    assert talvorin.get_file_info(data).imphash == expected


IMPORT_CASES = {
    "by-ordinal-only": [("WS2_32.dll", [("ord", 17), ("ord", 3), ("ord", 65535)])],
    "one-library-twice": [("a.dll", [("Beta", 2), ("alpha", 1)]), ("A.DLL", [("beta", 2)])],
    "hints-at-the-limits": [("x.dll", [("f", 0), ("g", 65535)])],
    "unicode-lowering": [("K\u0130RNEL.dll", [("\u00c9xit", 1)])],
}


@pytest.mark.parametrize("case", list(IMPORT_CASES))
def test_imphash_recipe(case):
    imports = [
        (dll, [images.Import(ordinal=v) if kind == "ord" else images.Import(kind, hint=v) for kind, v in funcs])
        for dll, funcs in IMPORT_CASES[case]
    ]
    fi = talvorin.get_file_info(images.pe(imports=imports))
    assert fi.imphash == expected_imphash(imports)
    assert re.fullmatch("[0-9a-f]{32}", fi.imphash)


def test_no_imports_gives_an_empty_imphash(record):
    data = images.pe()
    assert talvorin.get_file_info(data).imphash == ""
    talvorin.get_pe_info(data, record)
    assert record.imphash == ""  # replaced, not kept


EXPORTS = [
    ("alpha", None),
    (None, None),
    ("fwd", "KERNEL32.ExitProcess"),
    ("beta", None),
]


def test_exports_in_name_table_order_with_forwarders():
    data = images.pe(exports=[images.Export(name, forwarder=fwd) for name, fwd in EXPORTS])
    assert talvorin.get_file_info(data).exports == ["alpha", "fwd", "beta"]


def test_dll_exporting_by_ordinal_only_has_no_exports():
    data = images.pe(exports=[images.Export(None), images.Export(None)])
    assert talvorin.get_file_info(data).exports == []


def test_second_call_appends_the_exports_again():
    data = images.pe(imports=example_imports(), exports=[images.Export("one"), images.Export("two")])
    fi = talvorin.get_file_info(data)
    first = fi.imphash
    talvorin.get_pe_info(data, fi)
    assert fi.imphash == first
    assert fi.exports == ["one", "two", "one", "two"]


def test_pe_info_fills_a_record_in_place(record):
    data = images.pe(imports=example_imports(), exports=[images.Export("one")])
    assert talvorin.get_pe_info(data, record) is None
    assert record.imphash == expected_imphash(example_imports())
    assert record.exports == ["kept", "one"]
    assert record.magic == b"\x7fELF"  # nothing else is touched


def test_failed_parse_leaves_the_record_alone(record):
    data = bytearray(images.pe(imports=example_imports()))
    e_lfanew = struct.unpack_from("<I", data, 0x3C)[0]
    import_directory = e_lfanew + 4 + 20 + 96 + 8
    struct.pack_into("<I", data, import_directory, 0x7FFFFFF0)  # outside every section
    data = bytes(data)
    before = snapshot(record)
    with pytest.raises(ValueError) as err:
        talvorin.get_pe_info(data, record)
    assert str(err.value) not in (ERROR_1, ERROR_2, ERROR_3, ERROR_4)
    assert snapshot(record) == before
    fi = talvorin.get_file_info(data)
    assert (fi.imphash, fi.exports, fi.size) == ("", [], len(data))


def test_elf_image_has_no_pe_facts(record):
    data = images.elf()
    fi = talvorin.get_file_info(data)
    assert (fi.imphash, fi.exports, fi.magic) == ("", [], b"\x7fELF")
    with pytest.raises(ValueError, match=f"^{re.escape(ERROR_1)}$"):
        talvorin.get_pe_info(data, record)
