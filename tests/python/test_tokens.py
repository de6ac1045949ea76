"""Token records: construction, TokenType, the two merge rules, containment and the renderings."""

import re

import pytest

import talvorin
from helpers import TOKEN_FIELDS, TOKEN_FLAGS, fields

T = talvorin.TokenInfo
TT = talvorin.TokenType
ASCII, UTF16LE, BINARY = TT.ASCII, TT.UTF16LE, TT.BINARY

# ---- construction --------------------------------------------------------------------------


def test_new_token_defaults():
    tok = T("abc", 2, ASCII, {"sample.exe"}, None)
    assert fields(tok, TOKEN_FIELDS) == {
        "reprz": "abc",
        "count": 2,
        "typ": ASCII,
        "files": {"sample.exe"},
        "notes": [],
        "score": 0,
        "fullword": True,
        **{flag: False for flag in TOKEN_FLAGS if flag != "fullword"},
    }


def test_empty_text_is_refused_but_can_be_written():
    with pytest.raises(Exception):
        T("", 1, ASCII, set(), None)
    tok = T("a", 1, ASCII, set(), None)
    tok.reprz = ""
    assert tok.reprz == ""


@pytest.mark.parametrize(
    "param, value",
    [("notes", "note"), ("files", ["a.exe"]), ("typ", 0), ("typ", 1)],
)
def test_refused_arguments_name_the_parameter(param, value):
    args = dict(reprz="abc", count=1, typ=ASCII, files=set(), notes=None)
    args[param] = value
    with pytest.raises(TypeError, match=f"^argument '{param}': "):
        T(**args)


def test_negative_count_overflows():
    with pytest.raises(OverflowError):
        T("abc", -1, ASCII, set(), None)


def test_token_identity_semantics(make_token):
    a, b = make_token("abc"), make_token("abc")
    assert a != b and a == a
    assert hash(a) == hash(a)
    assert len({a, b}) == 2
    assert re.fullmatch(r"<(builtins\.)?TokenInfo object at 0x[0-9a-fA-F]+>", repr(a))


# ---- TokenType -----------------------------------------------------------------------------


@pytest.mark.parametrize("member, value", [(ASCII, 0), (UTF16LE, 1), (BINARY, 2)])
def test_token_type_value_and_text(member, value):
    name = ["ASCII", "UTF16LE", "BINARY"][value]
    assert int(member) == value
    assert repr(member) == str(member) == f"TokenType.{name}"
    assert getattr(TT, name) is member


def test_token_type_equality():
    assert ASCII == ASCII and not (ASCII != ASCII)
    assert ASCII != UTF16LE and not (ASCII == UTF16LE)
    tok = T("abc", 1, UTF16LE, set(), None)
    assert tok.typ == UTF16LE and tok.typ is not UTF16LE


@pytest.mark.parametrize("other", [0, 1, "ASCII", "TokenType.ASCII", None, 0.0])
def test_token_type_against_other_types(other):
    assert (ASCII == other) is False
    assert (ASCII != other) is True
    assert (other == ASCII) is False


def test_token_type_inequality_follows_the_other_sides_equality():
    class AlwaysEqual:
        def __eq__(self, other):
            return True

    class Failing:
        def __eq__(self, other):
            raise ArithmeticError("from __eq__")

        __hash__ = None

    assert (ASCII != AlwaysEqual()) is False
    with pytest.raises(ArithmeticError):
        ASCII != Failing()  # noqa: B015


@pytest.mark.parametrize("op", ["<", "<=", ">", ">="])
@pytest.mark.parametrize("other", [UTF16LE, 1])
def test_token_type_is_not_ordered(op, other):
    with pytest.raises(TypeError):
        eval(f"a {op} b", {"a": ASCII, "b": other})


def test_token_type_is_unhashable():
    for member in (ASCII, UTF16LE, BINARY):
        with pytest.raises(TypeError):
            hash(member)
    with pytest.raises(TypeError):
        {ASCII}


# ---- merging -------------------------------------------------------------------------------

# A token with every flag set and one with every flag clear.
ALL_SET = dict(
    text="aaa", count=2, typ=ASCII, files={"f1"}, notes=["x"], score=-5, **{f: True for f in TOKEN_FLAGS}
)
ALL_CLEAR = dict(
    text="bbb", count=3, typ=UTF16LE, files={"f2"}, notes=["x", "y"], score=-3, **{f: False for f in TOKEN_FLAGS}
)
SUMS = dict(count=5, files={"f1", "f2"}, score=-3)
KEPT_FLAGS = ("b64", "hexed", "reversed", "from_pestudio", "good_string")

MERGE_CASES = [
    # method, self, other, fields expected afterwards (beyond count/files/score)
    (
        "merge",
        ALL_SET,
        ALL_CLEAR,
        dict(reprz="bbb", typ=UTF16LE, notes=["x", "x", "y"], fullword=False, also_wide=True,
             **{f: True for f in KEPT_FLAGS}),
    ),
    (
        "merge",
        ALL_CLEAR,
        ALL_SET,
        dict(reprz="aaa", typ=ASCII, notes=["x", "y", "x"], fullword=True, also_wide=False,
             **{f: False for f in KEPT_FLAGS}),
    ),
    (
        "merge_existed",
        ALL_SET,
        ALL_CLEAR,
        dict(reprz="aaa", typ=ASCII, notes=["x", "x", "y"], fullword=True, also_wide=True,
             **{f: True for f in KEPT_FLAGS}),
    ),
    (
        "merge_existed",
        ALL_CLEAR,
        ALL_SET,
        dict(reprz="bbb", typ=UTF16LE, notes=["x", "y", "x"], fullword=True, also_wide=True,
             **{f: False for f in KEPT_FLAGS}),
    ),
]  # fmt: skip


@pytest.mark.parametrize("method, mine, theirs, expected", MERGE_CASES)
def test_merge_rules(make_token, method, mine, theirs, expected):
    a, b = make_token(**mine), make_token(**theirs)
    b_before = fields(b, TOKEN_FIELDS)
    getattr(a, method)(b)
    assert fields(a, TOKEN_FIELDS) == {**SUMS, **expected}
    assert fields(b, TOKEN_FIELDS) == b_before


@pytest.mark.parametrize("method", ["merge", "merge_existed"])
def test_merge_of_both_clear_flags_stays_clear(make_token, method):
    a = make_token(**ALL_CLEAR)
    getattr(a, method)(make_token(**ALL_CLEAR))
    assert not any(getattr(a, f) for f in TOKEN_FLAGS)


@pytest.mark.parametrize(
    "mine, theirs, expected",
    [(0, -5, 0), (-5, -3, -3), (-3, -5, -3), (7, -3, 7), (-(2**63), 2**63 - 1, 2**63 - 1)],
)
@pytest.mark.parametrize("method", ["merge", "merge_existed"])
def test_merged_score_is_the_larger(make_token, method, mine, theirs, expected):
    a, b = make_token(score=mine), make_token(score=theirs)
    getattr(a, method)(b)
    assert a.score == expected


@pytest.mark.parametrize("method", ["merge", "merge_existed"])
@pytest.mark.parametrize("mine, theirs, expected", [(2**64 - 1, 2, 1), (2**64 - 1, 1, 0), (0, 0, 0)])
def test_merged_count_wraps(make_token, method, mine, theirs, expected):
    a, b = make_token(count=mine), make_token(count=theirs)
    getattr(a, method)(b)
    assert a.count == expected


def test_merge_into_the_empty_token(empty_token, make_token):
    other = make_token("zz", count=4, typ=BINARY, files={"f"}, notes=["n"], score=-5, fullword=False, b64=True,
                       also_wide=True)  # fmt: skip
    empty_token.merge(other)
    assert fields(empty_token, TOKEN_FIELDS) == {
        "reprz": "zz",
        "count": 4,
        "typ": BINARY,
        "files": {"f"},
        "notes": ["n"],
        "score": 0,
        **{f: False for f in TOKEN_FLAGS},
    }


def test_merge_with_an_equal_but_distinct_token(make_token):
    a = make_token(files={"f"}, notes=["n"])
    a.merge(make_token(files={"f"}, notes=["n"]))
    assert (a.count, a.files, a.notes) == (2, {"f"}, ["n", "n"])


# ---- contains, add_file, add_note -----------------------------------------------------------


@pytest.mark.parametrize(
    "mine, theirs, expected",
    [
        ("abc", "b", True),
        ("abc", "abc", True),
        ("abc", "", True),
        ("", "", True),
        ("abc", "abcd", False),
        ("abc", "B", False),
        ("abc", "ac", False),
        ("", "a", False),
        ("xé\u0301y", "é\u0301", True),
    ],
)
def test_contains(make_token, mine, theirs, expected):
    assert make_token(mine).contains(make_token(theirs)) is expected


def test_add_file_and_note(make_token):
    tok = make_token(files={"a"})
    tok.add_file("a")
    tok.add_file("b")
    tok.add_note("n")
    tok.add_note("n")
    assert tok.files == {"a", "b"}
    assert tok.notes == ["n", "n"]


# ---- rule-string line ----------------------------------------------------------------------

LINE_CASES = [
    # token fields, (i, is_super_string, comments), line
    (dict(text="abc"), (3, False, False), '\t\t$s3 = "abc" ascii fullword '),
    (dict(text="abc", typ=UTF16LE, fullword=False), (0, True, False), '\t\t$x0 = "abc" wide  '),
    (
        dict(text='a"b', also_wide=True, notes=["alpha", "beta"], score=7),
        (12, False, True),
        '\t\t$s12 = "a\\"b" ascii wide fullword /*alpha, beta / score: 7*/',
    ),
    (dict(text='a\\"b'), (1, False, False), '\t\t$s1 = "a\\\\\\"b" ascii fullword '),
    (dict(text="a\\b"), (1, False, False), '\t\t$s1 = "a\\\\b" ascii fullword '),
    (dict(text="a\tb\x01é"), (1, False, False), '\t\t$s1 = "a\tb\\x01é" ascii fullword '),
    (dict(text="90ff", typ=BINARY, also_wide=True), (1, False, False), '\t\t$s1 = "90ff" ascii wide fullword '),
    (dict(text="90ff", typ=BINARY), (1, False, False), '\t\t$s1 = "90ff" ascii fullword '),
    (dict(text="abc", typ=UTF16LE, also_wide=True), (1, False, False), '\t\t$s1 = "abc" wide fullword '),
    (dict(text="abc"), (1, False, True), '\t\t$s1 = "abc" ascii fullword /* / score: 0*/'),
    (dict(text="abc", score=-4, notes=["n"]), (1, False, True), '\t\t$s1 = "abc" ascii fullword /*n / score: -4*/'),
    (dict(text="abc", fullword=False), (1, True, True), '\t\t$x1 = "abc" ascii  /* / score: 0*/'),
    (dict(text="abc"), (2**64 - 1, False, False), f'\t\t$s{2**64 - 1} = "abc" ascii fullword '),
]


@pytest.mark.parametrize("token, args, line", LINE_CASES)
def test_rule_string_line(make_token, token, args, line):
    tok = make_token(**token)
    before = fields(tok, TOKEN_FIELDS)
    assert tok.generate_string_repr(*args) == line
    assert fields(tok, TOKEN_FIELDS) == before


@pytest.mark.parametrize("i", [0, 9, 10, 100])
def test_rule_string_index_has_no_leading_zeros(make_token, i):
    line = make_token().generate_string_repr(i=i, is_super_string=False, comments=False)
    assert line.startswith(f"\t\t$s{i} = ")


# ---- str() ---------------------------------------------------------------------------------

SUMMARY_TAIL = "fullword=true, b64=false, hexed=false, reversed=false, pestud=false}"


def test_summary(make_token):
    tok = make_token("abc", count=2, files={"f"}, notes=["not shown"], also_wide=True, good_string=True)
    assert str(tok) == '"abc"\t\t{score=0, count=2, typ=ASCII, files={"f"}, ' + SUMMARY_TAIL


@pytest.mark.parametrize(
    "attrs, part",
    [
        (dict(score=-7), "{score=-7, "),
        (dict(count=2**64 - 1), f", count={2**64 - 1}, "),
        (dict(typ=UTF16LE), ", typ=UTF16LE, "),
        (dict(typ=BINARY), ", typ=BINARY, "),
        (dict(files=set()), ", files={}, "),
        (dict(files={'x"y\\'}), ', files={"x\\"y\\\\"}, '),
        (dict(fullword=False), ", fullword=false, "),
        (dict(b64=True), ", b64=true, "),
        (dict(hexed=True), ", hexed=true, "),
        (dict(reversed=True), ", reversed=true, "),
        (dict(from_pestudio=True), ", pestud=true}"),
    ],
)
def test_summary_parts(make_token, attrs, part):
    assert part in str(make_token(**attrs))


@pytest.mark.parametrize(
    "text, quoted",
    [
        ("a\tb", '"a\\tb"'),
        ("a\r\nb", '"a\\r\\nb"'),
        ("a\x00b", '"a\\0b"'),
        ('a"b', '"a\\"b"'),
        ("a\\b", '"a\\\\b"'),
        ("it's", "\"it's\""),
        ("a\x01b\x7f", '"a\\u{1}b\\u{7f}"'),
        ("\x1b", '"\\u{1b}"'),
        ("e\u0301", '"e\\u{301}"'),
        ("é ü", '"é ü"'),
        ("\u4e2d\U0001f600", '"\u4e2d\U0001f600"'),
    ],
)
def test_summary_escapes_the_text(make_token, text, quoted):
    assert str(make_token(text)) == quoted + "\t\t{score=0, count=1, typ=ASCII, files={}, " + SUMMARY_TAIL


def test_summary_lists_every_file(make_token):
    text = str(make_token(files={"a", "b\tc"}))
    assert ', files={"a", "b\\tc"}, ' in text or ', files={"b\\tc", "a"}, ' in text
