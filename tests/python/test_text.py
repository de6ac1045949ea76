"""The text utilities and extract_strings, with the string scanners seen through it."""

import pytest

import talvorin
from helpers import TOKEN_FLAGS, Seq

ASCII, UTF16LE = talvorin.TokenType.ASCII, talvorin.TokenType.UTF16LE


def w(text):
    return text.encode("utf-16-le")


# ---- is_base_64 ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    "s, expected",
    [
        ("", False),
        ("abc", False),
        ("abcde", False),
        ("a===", False),
        ("ab=c", False),
        ("====", False),
        ("AAAA====", False),
        ("ab-c", False),
        ("ab_c", False),
        ("abc\n", False),
        ("abcdefg\n", False),
        ("\nabc", False),
        ("ab c", False),
        ("abé", False),  # four bytes in UTF-8
        ("abcd", True),
        ("ab==", True),
        ("abc=", True),
        ("+/09", True),
        ("QUJDRA==", True),
        ("A" * 400 + "=", False),
        ("A" * 399 + "=", True),
    ],
)
def test_is_base_64(s, expected):
    assert talvorin.is_base_64(s) is expected
    assert talvorin.is_base_64(s=s) is expected


@pytest.mark.parametrize("value", [b"abcd", None, 1234, ["abcd"]])
def test_is_base_64_takes_only_str(value):
    with pytest.raises(TypeError, match="^argument 's': "):
        talvorin.is_base_64(value)


# ---- is_hex_encoded -----------------------------------------------------------------------


@pytest.mark.parametrize(
    "s, check_length, expected",
    [
        ("", True, False),
        ("", False, False),
        ("ab cd", False, False),
        ("0xab", False, False),
        ("abcd\n", False, False),
        ("\nabcd", False, False),
        ("abc", True, False),
        ("abc", False, True),
        ("aBcD", True, True),
        ("AB09", True, True),
        ("g0", False, False),
        ("\uff10\uff11", False, False),  # fullwidth digits
        ("\u0661\u0662", False, False),  # Arabic-Indic digits
        ("0" * 1001, True, False),
        ("0" * 1000, True, True),
    ],
)
def test_is_hex_encoded(s, check_length, expected):
    assert talvorin.is_hex_encoded(s, check_length) is expected
    assert talvorin.is_hex_encoded(check_length=check_length, s=s) is expected


def test_is_hex_encoded_conversions():
    with pytest.raises(TypeError, match="^argument 'check_length': "):
        talvorin.is_hex_encoded("ab", 1)
    with pytest.raises(TypeError, match="^argument 's': "):
        talvorin.is_hex_encoded(b"ab", True)
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'check_length'"):
        talvorin.is_hex_encoded("ab")


# ---- remove_non_ascii_drop ----------------------------------------------------------------


@pytest.mark.parametrize(
    "data, expected",
    [
        (bytes([0x41, 0x00, 0x42, 0xFF, 0x43]), "ABC"),
        (b"", ""),
        (b"\t\n\r\x7f\x80 ~\x1f", " ~"),
        (bytes(range(256)), "".join(map(chr, range(0x20, 0x7F)))),
        ("é".encode(), ""),
    ],
)
def test_remove_non_ascii_drop(data, expected):
    assert talvorin.remove_non_ascii_drop(data) == expected


@pytest.mark.parametrize("value", [bytearray(b"AB"), memoryview(b"AB"), "AB", [0x41], None])
def test_remove_non_ascii_drop_takes_only_bytes(value):
    with pytest.raises(TypeError, match="^argument 'data': "):
        talvorin.remove_non_ascii_drop(value)


# ---- extract_strings ----------------------------------------------------------------------

# data, min_len, max_len, ASCII counts, UTF-16LE counts
SCANNER_CASES = [
    (b"", 1, None, {}, {}),
    (b"", 7, 0, {}, {}),
    (b"A", 1, None, {"A": 1}, {}),
    (b"first\x00second\x00", 4, 128, {"first": 1, "second": 1}, {}),
    (b"abc\thello", 4, 128, {"hello": 1}, {}),
    (b"caf\xe9 latte", 3, 128, {"caf": 1, " latte": 1}, {}),
    (b"same\x00same\x00same", 4, None, {"same": 3}, {}),
    # a full run drops the character that finds it full, even a printable one
    (b"ABCDEFGHIJ", 2, 4, {"ABCD": 1, "FGHI": 1}, {}),
    (b"ABCDEF", 2, 4, {"ABCD": 1}, {}),
    (b"ABCD", 1, 2, {"AB": 1, "D": 1}, {}),
    (b"AB\x00CD", 1, 2, {"AB": 1, "CD": 1}, {}),
    (b"ABABAB", 2, 2, {"AB": 1, "BA": 1}, {}),
    (b"hello world", 1, 0, {}, {}),
    # UTF-16LE: runs ending inside the data are counted whole
    (w("hello") + b"\x00\x00", 5, None, {}, {"hello": 1}),
    (w("hello") + b"\x00\x00", 2, None, {}, {"hello": 1}),
    (w("ABCDEFG") + b"\x00\x00", 2, 4, {}, {"ABCDEFG": 1}),
    (w("ABCDEFG") + b"\x00\x00" + w("XY"), 2, 4, {}, {"ABCDEFG": 1, "XY": 1}),
    (w("abcd") + b"\x00\x00" + w("abcd"), 4, None, {}, {"abcd": 2}),
    (w("hel") + b"\x41\x01" + w("lo"), 2, None, {}, {"hel": 1, "lo": 1}),
    # UTF-16LE: the run open at the end of the data is cut into at most two pieces
    (w("ABCDEFG"), 2, 4, {}, {"ABCD": 1, "EFG": 1}),
    (w("ABCDEFG"), 4, 4, {}, {"ABCD": 1}),
    (w("ABCDE"), 2, 4, {}, {"ABCD": 1}),
    (w("ABAB"), 2, 2, {}, {"AB": 2}),
    (w("ABCDEFGHIJ"), 2, 4, {}, {"ABCD": 1, "EFGHIJ": 1}),
    (w("ABCDEFG"), 2, None, {}, {"ABCDEFG": 1}),
    (w("ABCDEFG"), 2, 2**64 - 1, {}, {"ABCDEFG": 1}),
    (w("ABCDEFG"), 2, 0, {}, {"ABCDEFG": 1}),
    (w("ABC"), 4, 0, {}, {}),
    # UTF-16LE: odd offsets are not seen; a final odd byte is ignored
    (b"x" + w("hello") + b"\x00\x00", 5, None, {}, {}),
    (w("hello") + b"x", 5, None, {}, {"hello": 1}),
    (b"\x41", 1, None, {"A": 1}, {}),
]


def counts(tokens):
    return {text: tok.count for text, tok in tokens.items()}


@pytest.mark.parametrize("data, min_len, max_len, ascii, utf16", SCANNER_CASES)
def test_extract_strings_counts(data, min_len, max_len, ascii, utf16):
    found_ascii, found_utf16 = talvorin.extract_strings(data, min_len, max_len)
    assert (counts(found_ascii), counts(found_utf16)) == (ascii, utf16)


def test_extract_strings_result_shape():
    result = talvorin.extract_strings(b"ascii text\x00\x00" + w("wide text") + b"\x00\x00", 4, None)
    assert type(result) is tuple and len(result) == 2
    for tokens, kind in zip(result, (ASCII, UTF16LE)):
        assert type(tokens) is dict and tokens
        for text, tok in tokens.items():
            assert type(tok) is talvorin.TokenInfo
            assert tok.reprz == text
            assert tok.typ == kind
            assert (tok.files, tok.notes, tok.score, tok.fullword) == (set(), [], 0, True)
            assert not any(getattr(tok, f) for f in TOKEN_FLAGS if f != "fullword")
    assert "wide text" in result[1]


@pytest.mark.parametrize(
    "as_input",
    [list, tuple, bytearray, Seq, memoryview],
    ids=lambda f: f.__name__,
)
def test_extract_strings_input_kinds(as_input):
    data = b"first\x00" + w("second") + b"\x00\x00"
    expected = talvorin.extract_strings(data, 4, None)
    got = talvorin.extract_strings(as_input(list(data)) if as_input is not memoryview else memoryview(data), 4, None)
    assert [counts(m) for m in got] == [counts(m) for m in expected]


@pytest.mark.parametrize("max_len", [None, 0, 5])
@pytest.mark.parametrize("data", [b"", b"some text"])
def test_extract_strings_refuses_min_len_zero(data, max_len):
    with pytest.raises(ValueError) as err:
        talvorin.extract_strings(data, 0, max_len)
    assert str(err.value) == "min_string_len must be at least 1"


@pytest.mark.parametrize(
    "args, exc, param",
    [
        (("text", 4, None), TypeError, "file_data"),
        (("text", 0, None), TypeError, "file_data"),  # converted before min_len is checked
        ((None, 4, None), TypeError, "file_data"),
        (({1, 2}, 4, None), TypeError, "file_data"),
        ((iter(b"ab"), 4, None), TypeError, "file_data"),
        (([65, 256], 4, None), OverflowError, None),
        (([65, -1], 4, None), OverflowError, None),
        (([65.0], 4, None), TypeError, "file_data"),
        ((["A"], 4, None), TypeError, "file_data"),
        ((b"ab", None, None), TypeError, "min_len"),
        ((b"ab", -1, None), OverflowError, None),
        ((b"ab", 2**64, None), OverflowError, None),
        ((b"ab", 4.0, None), TypeError, "min_len"),
        ((b"ab", 4, -1), OverflowError, None),
        ((b"ab", 4, 1.5), TypeError, "max_len"),
        ((b"ab", 4, "4"), TypeError, "max_len"),
    ],
)
def test_extract_strings_conversions(args, exc, param):
    with pytest.raises(exc) as err:
        talvorin.extract_strings(*args)
    if param:
        assert str(err.value).startswith(f"argument '{param}': ")

