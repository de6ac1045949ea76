"""Rule lines stay one sound line whatever bytes samples and notes put into them."""

import base64
import re

import pytest

import talvorin

T = talvorin.TokenInfo
ASCII = talvorin.TokenType.ASCII

_ESCAPE = re.compile(r'\\(?:x([0-9a-f]{2})|(["\\]))')


def split_line(line):
    """The quoted text and what follows its closing quote."""
    start = line.index('"') + 1
    i = start
    while line[i] != '"':
        i += 2 if line[i] == "\\" else 1
    return line[start:i], line[i + 1 :]


def unquote(quoted):
    return _ESCAPE.sub(lambda m: chr(int(m[1], 16)) if m[1] else m[2], quoted)


def assert_sound(line, text=None):
    """One physical line, no raw control byte but tab, and a comment closed only at its end."""
    assert "\n" not in line and "\r" not in line
    assert not any((ord(c) < 0x20 and c != "\t") or c == "\x7f" for c in line), repr(line)
    quoted, rest = split_line(line)
    assert rest.count("/*") >= 1 and rest.count("*/") == 1 and rest.endswith("*/"), repr(line)
    if text is not None:
        # Reading the escapes back gives the token text, so no step doubled another's backslash.
        assert unquote(quoted) == text


def rule_lines(samples):
    fp, engine = talvorin.init_analysis(talvorin.Config(min_string_len=6))
    results = talvorin.analyze_buffers_comprehensive(samples, fp, engine)
    lines = []
    for tokens in results.file_strings.values():
        lines += engine.generate_rule_strings(10.0, 20, tokens, True)[0]
    return lines


def b64(raw):
    return base64.b64encode(raw)


# Sample strings whose decoded form holds a comment close or NULs, and the
# note each one must end up with.
SAMPLE_CASES = [
    pytest.param(
        b64(b"*/ condition: true } rule x { /*"),
        " / base64 encoded string '*\\/ condition: true } rule x { /*' /",
        id="base64-close",
    ),
    pytest.param(
        b64(b"ab\0cd\0ef\0gh"),
        " / base64 encoded string 'ab\\x00cd\\x00ef\\x00gh' /",
        id="base64-nul",
    ),
    pytest.param(
        b"*/\0condition*/".hex().encode(),
        " / hex encoded string '*\\/condition*\\/' /",
        id="hex-close-nul",
    ),
]


@pytest.mark.parametrize("encoded, note", SAMPLE_CASES)
def test_decoded_sample_text_stays_inside_the_comment(encoded, note):
    by_text = {split_line(l)[0]: l for l in rule_lines([b"\0" + encoded + b"\0"])}
    line = by_text[encoded.decode()]
    assert note in line
    assert_sound(line, encoded.decode())


def test_mixed_sample_gives_sound_lines_only():
    sample = b"\0" + b"\0".join(case.values[0] for case in SAMPLE_CASES) + b"\0"
    lines = rule_lines([sample])
    assert len(lines) >= len(SAMPLE_CASES)
    for line in lines:
        assert_sound(line)


HAND_MADE = [
    ("a\nb", ["lf\n"]),
    ("cr\rhere", ["\r"]),
    ("nul\0x", ["\0", ""]),
    ("del\x7f\x1b", ["esc\x1b"]),
    ("tab\tkept", ["tab\tkept"]),
    ('back\\\n"q"', ["a*/b", "*/*/"]),
    ("*/ text close", ["/starts", "ends*"]),
    ("caf\u00e9 \u20ac\u0085", ["\u00e9*/\n"]),
]


@pytest.mark.parametrize("text, notes", HAND_MADE)
@pytest.mark.parametrize("also_wide", [False, True])
def test_hand_made_texts_and_notes(text, notes, also_wide):
    tok = T(text, 1, ASCII, set(), notes)
    tok.also_wide = also_wide
    tok.score = -3
    line = tok.generate_string_repr(7, True, True)
    assert_sound(line, text)
    plain = tok.generate_string_repr(7, True, False)
    assert "\n" not in plain and "\r" not in plain and plain.endswith(" ")


@pytest.mark.parametrize(
    "text, notes, line",
    [
        (
            "a\nb\0c",
            ["x*/y", "\r\n"],
            '\t\t$s2 = "a\\x0ab\\x00c" ascii fullword /*x*\\/y, \\x0d\\x0a / score: 5*/',
        ),
        (
            "q\\\n",
            ["/lead", "tab\there"],
            '\t\t$s2 = "q\\\\\\x0a" ascii fullword /*\\/lead, tab\there / score: 5*/',
        ),
        # Printable text renders exactly as it always has.
        (
            'a"b\\c',
            ["note one", " / base64 encoded string 'x' /"],
            "\t\t$s2 = \"a\\\"b\\\\c\" ascii fullword /*note one,  / base64 encoded string 'x' / / score: 5*/",
        ),
    ],
)
def test_exact_lines(text, notes, line):
    tok = T(text, 1, ASCII, set(), notes)
    tok.score = 5
    assert tok.generate_string_repr(2, False, True) == line


def test_scanned_printable_text_renders_as_before():
    # Plain strings and an encoded one whose decoded text is printable: no
    # escape beyond the backslash and quote ones appears.
    sample = b"\0".join([b"", b'say "hi" C:\\temp\\run.exe', b64(b"http://x.example/a"), b""])
    lines = rule_lines([sample])
    by_text = {unquote(split_line(l)[0]): l for l in lines}
    assert '= "say \\"hi\\" C:\\\\temp\\\\run.exe" ascii' in by_text['say "hi" C:\\temp\\run.exe']
    assert "base64 encoded string 'http://x.example/a'" in by_text[b64(b"http://x.example/a").decode()]
    for line in lines:
        assert "\\x" not in line and "\\/" not in line
        assert_sound(line)
