"""init_analysis, the ScoringEngine record and its two filters."""

import pytest

import talvorin
from helpers import (
    ENGINE_DBS,
    ENGINE_FIELDS,
    ENGINE_RUN_MAPS,
    INIT_ANALYSIS_SIGNATURE,
    TOKEN_FIELDS,
    TOKEN_FLAGS,
    Index,
    Seq,
    assert_write_refused,
    fields,
    plain,
    twin,
    type_error_text,
)

ASCII, UTF16LE, BINARY = talvorin.TokenType.ASCII, talvorin.TokenType.UTF16LE, talvorin.TokenType.BINARY
EMPTY_DEBUG = (
    'TokenInfo { reprz: "", count: 0, typ: ASCII, files: {}, notes: [], score: 0, fullword: false, '
    "b64: false, hexed: false, reversed: false, from_pestudio: false, also_wide: false, good_string: false }\n"
)
INIT_ANALYSIS_TWIN = twin("init_analysis", INIT_ANALYSIS_SIGNATURE)


def engine(**kwargs):
    return talvorin.init_analysis(**kwargs)[1]


def open_engine(**kwargs):
    """An engine whose min_score keeps every token, so scores can be read off the output."""
    return engine(**{"min_score": -(2**63), **kwargs})


def note_names(note):
    # The order of names inside a note follows a per-process hash seed.
    return set(note.split(", ")) if note else set()


def filter_one(eng, tok):
    (out,) = eng.filter_string_set([tok])
    return out


# ---- init_analysis ---------------------------------------------------------------------


def test_init_analysis_defaults():
    fp, eng = talvorin.init_analysis()
    assert type(fp) is talvorin.FileProcessor and type(eng) is talvorin.ScoringEngine
    maps = ENGINE_DBS + ENGINE_RUN_MAPS + ("pestudio_strings",)
    assert {name: getattr(eng, name) for name in maps} == {name: {} for name in maps}
    assert (eng.excludegood, eng.min_score, eng.superrule_overlap) == (False, 5, 5)


ALL_NINE = dict(
    config=talvorin.Config(min_string_len=3),
    excludegood=True,
    min_score=-3,
    superrule_overlap=2**64 - 1,
    good_strings_db={"gs": 2**64 - 1},
    good_opcodes_db={"9090": 1},
    good_imphashes_db={"ih": 2},
    good_exports_db={"ex": 0},
    pestudio_strings={"bl": (7, "cat"), "neg": (-(2**63), "")},
)


@pytest.mark.parametrize("by_position", [False, True])
def test_init_analysis_takes_all_nine_parameters(by_position):
    values = dict(ALL_NINE)
    fp, eng = talvorin.init_analysis(*values.values()) if by_position else talvorin.init_analysis(**values)
    del values["config"]
    assert type(fp) is talvorin.FileProcessor
    assert {name: getattr(eng, name) for name in values} == values
    assert all(getattr(eng, name) == {} for name in ENGINE_RUN_MAPS)


def test_init_analysis_copies_the_config(tmp_path):
    cfg = talvorin.Config(min_string_len=3)
    fp, eng = talvorin.init_analysis(cfg, min_score=-100)
    cfg.min_string_len = 40
    path = tmp_path / "s"
    path.write_bytes(b"xyz\x00" + b"\x01" * 12)
    strings, _, _, _ = talvorin.process_file(str(path), fp, eng)
    assert [t.reprz for t in strings] == ["xyz"]


@pytest.mark.parametrize("name", ["config"] + list(ENGINE_DBS) + ["pestudio_strings"])
def test_init_analysis_accepts_none_where_allowed(name):
    fp, eng = talvorin.init_analysis(**{name: None})
    assert type(fp) is talvorin.FileProcessor
    if name != "config":
        assert getattr(eng, name) == {}


@pytest.mark.parametrize(
    "kwargs, exc, message",
    [
        ({"excludegood": None}, TypeError, "argument 'excludegood': "),
        ({"min_score": None}, TypeError, "argument 'min_score': "),
        ({"superrule_overlap": None}, TypeError, "argument 'superrule_overlap': "),
        ({"excludegood": 1}, TypeError, "argument 'excludegood': "),
        ({"min_score": 5.0}, TypeError, "argument 'min_score': "),
        ({"min_score": 2**63}, OverflowError, ""),
        ({"superrule_overlap": -1}, OverflowError, ""),
        ({"config": {}}, TypeError, "argument 'config': "),
        ({"good_strings_db": {"a": 2.5}}, TypeError, "argument 'good_strings_db': "),
        ({"good_opcodes_db": {"a": "1"}}, TypeError, "argument 'good_opcodes_db': "),
        ({"good_imphashes_db": {"a": -1}}, OverflowError, ""),
        ({"good_exports_db": {1: 1}}, TypeError, "argument 'good_exports_db': "),
        ({"pestudio_strings": {"a": (1, "x", 2)}}, ValueError, "expected tuple of length 2, but got tuple of length 3"),
        ({"pestudio_strings": {"a": [1, "x"]}}, TypeError, "argument 'pestudio_strings': "),
        # The first parameter that does not convert is the one reported.
        ({"min_score": None, "config": 1}, TypeError, "argument 'config': "),
        ({"pestudio_strings": 1, "superrule_overlap": "5"}, TypeError, "argument 'superrule_overlap': "),
        ({"min_score": Index(5), "excludegood": "no"}, TypeError, "argument 'excludegood': "),
        # The interpreter's own wording, which from 3.13 on suggests 'min_score'.
        ({"mn_score": 1}, TypeError, type_error_text(INIT_ANALYSIS_TWIN, (), {"mn_score": 1})),
    ],
    ids=repr,
)
def test_init_analysis_refuses(kwargs, exc, message):
    with pytest.raises(exc) as err:
        talvorin.init_analysis(**kwargs)
    text = str(err.value)
    if message.endswith(": "):
        assert text.startswith(message) and text != message  # a reason follows
    elif message:
        assert text == message


def test_init_analysis_accepts_index_objects():
    eng = engine(min_score=Index(-3), superrule_overlap=Index(0), good_strings_db={"a": Index(4)})
    assert (eng.min_score, eng.superrule_overlap, eng.good_strings_db) == (-3, 0, {"a": 4})


@pytest.mark.parametrize(
    "attr, value, message",
    [
        ("min_string_len", 0, "min_string_len must be at least 1"),
        ("max_string_len", 2, "min_string_len (5) cannot be greater than max_string_len (2)"),
        ("max_file_size_mb", 0, "max_file_size_mb must be at least 1"),
        ("max_file_count", 0, "max_file_count must be at least 1"),
    ],
)
def test_init_analysis_validates_the_config(attr, value, message):
    cfg = talvorin.Config()
    setattr(cfg, attr, value)
    with pytest.raises(ValueError) as err:
        talvorin.init_analysis(cfg, good_strings_db={"a": 1})
    assert str(err.value) == message


# ---- ScoringEngine attributes --------------------------------------------------------------


def test_reads_are_copies(make_token):
    eng = open_engine(good_strings_db={"g": 1}, pestudio_strings={"p": (1, "c")})
    eng.filter_string_set([make_token("abcdef")])
    eng.good_strings_db["new"] = 2
    eng.pestudio_strings.clear()
    eng.string_scores["abcdef"].score = 99
    eng.string_scores["abcdef"].notes.append("x")
    assert eng.good_strings_db == {"g": 1}
    assert eng.pestudio_strings == {"p": (1, "c")}
    assert (eng.string_scores["abcdef"].score, len(eng.string_scores["abcdef"].notes)) == (5, 2)
    assert eng.string_scores["abcdef"] is not eng.string_scores["abcdef"]


def test_string_scores_write_copies_the_tokens(make_token):
    eng = engine()
    tok = make_token("kept", score=3)
    eng.string_scores = {"kept": tok}
    tok.score = 40
    tok.reprz = "changed"
    stored = eng.string_scores["kept"]
    assert (stored.reprz, stored.score) == ("kept", 3)


WRITES_ACCEPTED = [
    # attribute, value, value read back
    ("min_score", -3, -3),
    ("min_score", -(2**63), -(2**63)),
    ("min_score", Index(12), 12),
    ("superrule_overlap", 0, 0),
    ("superrule_overlap", 2**64 - 1, 2**64 - 1),
    ("excludegood", True, True),
    ("pestudio_strings", {"a": (7, "cat"), "ß": (-1, "")}, {"a": (7, "cat"), "ß": (-1, "")}),
    ("good_opcodes_db", {"9090": 2**64 - 1}, {"9090": 2**64 - 1}),
    ("good_exports_db", {}, {}),
    ("pestudio_marker", {"t": "cat"}, {"t": "cat"}),
    ("base64strings", {"t": "a\x00b"}, {"t": "a\x00b"}),
    ("hex_enc_strings", {"": ""}, {"": ""}),
    ("reversed_strings", {"t": "é"}, {"t": "é"}),
]


@pytest.mark.parametrize("attr, value, expected", WRITES_ACCEPTED, ids=repr)
def test_attribute_writes_accepted(attr, value, expected):
    eng = engine()
    setattr(eng, attr, value)
    assert getattr(eng, attr) == expected
    assert type(getattr(eng, attr)) is type(expected)


WRITES_REFUSED = [
    ("superrule_overlap", -1, OverflowError),
    ("superrule_overlap", 2**64, OverflowError),
    ("min_score", 2**63, OverflowError),
    ("min_score", 1.0, TypeError),
    ("min_score", None, TypeError),
    ("excludegood", 1, TypeError),
    ("excludegood", None, TypeError),
    ("pestudio_strings", {"a": (1, "x", 2)}, ValueError),
    ("pestudio_strings", {"a": [1, "x"]}, TypeError),
    ("pestudio_strings", {"a": (2**63, "x")}, OverflowError),
    ("good_imphashes_db", {"a": 1.5}, TypeError),
    ("good_exports_db", None, TypeError),
    ("string_scores", {"a": "not a token"}, TypeError),
    ("string_scores", {1: None}, TypeError),
    ("string_scores", [], TypeError),
    ("pestudio_marker", {"a": 1}, TypeError),
    ("base64strings", {"a": b"x"}, TypeError),
    ("hex_enc_strings", {b"a": "x"}, TypeError),
    ("reversed_strings", "ab", TypeError),
]


@pytest.mark.parametrize("attr, value, exc", WRITES_REFUSED, ids=repr)
def test_attribute_writes_refused_leave_the_engine_unchanged(make_token, attr, value, exc):
    eng = open_engine(good_strings_db={"g": 1}, pestudio_strings={"p": (1, "c")}, excludegood=True)
    eng.filter_string_set([make_token("SGVsbG8gV29ybGQh")])
    err = assert_write_refused(eng, attr, value, exc)
    if exc is ValueError:
        assert str(err) == "expected tuple of length 2, but got tuple of length 3"


@pytest.mark.parametrize("attr", ENGINE_FIELDS)
def test_attributes_cannot_be_deleted(attr):
    eng = engine(good_strings_db={"g": 1})
    before = plain(eng)
    with pytest.raises(AttributeError) as err:
        delattr(eng, attr)
    assert str(err.value) == "can't delete attribute"
    assert plain(eng) == before


def test_replaced_blacklist_is_used_by_the_next_filter(make_token):
    eng = open_engine(pestudio_strings={"qz1": (1, "one")})
    assert filter_one(eng, make_token("qz1")).from_pestudio
    eng.pestudio_strings = {"QZ2": (2, "two")}  # same size, other key
    assert not filter_one(eng, make_token("qz1")).from_pestudio
    assert filter_one(eng, make_token("qz2")).score == 2


# ---- clear_context ------------------------------------------------------------------------


def test_clear_context_empties_only_the_per_run_maps(make_token):
    eng = open_engine(
        good_strings_db={"yzyzyzyzyzx": 1}, good_opcodes_db={"90": 1}, good_imphashes_db={"i": 1},
        good_exports_db={"e": 1}, pestudio_strings={"SGVsbG8gV29ybGQh": (3, "cat")},
        excludegood=True, superrule_overlap=9,
    )
    eng.filter_string_set([make_token("SGVsbG8gV29ybGQh"), make_token("48656c6c6f21"), make_token("xzyzyzyzyzy")])
    assert all(getattr(eng, name) for name in ENGINE_RUN_MAPS)
    kept = {n: plain(getattr(eng, n)) for n in ENGINE_FIELDS if n not in ENGINE_RUN_MAPS}
    assert eng.clear_context() is None
    assert {n: getattr(eng, n) for n in ENGINE_RUN_MAPS} == {n: {} for n in ENGINE_RUN_MAPS}
    assert {n: plain(getattr(eng, n)) for n in kept} == kept
    cleared = plain(eng)
    eng.clear_context()  # already empty: nothing changes
    assert plain(eng) == cleared


def test_clear_context_takes_no_arguments():
    with pytest.raises(TypeError):
        engine().clear_context(True)


# ---- string filter: scores and notes ---------------------------------------------------------

# text, score, names in the first note, names in the second note
HEURISTICS_EXAMPLES = [
    ("KERNEL.DLL", 2, {"extensions_generic", "file"}, {"reduce"}),
    ("abcdef", 5, set(), {"all_lower", "all_lower_with_space"}),
    ("00000000", -5, set(), {"nulls"}),
    (
        "cmd.exe /c whoami",
        32,
        {"exe_extensions", "system_keywords", "extensions_generic", "parameters1", "string_parts",
         "parameters", "file", "system_file", "suspicious_words"},
        set(),
    ),
    ("GetProcAddress", 0, set(), set()),
]


@pytest.mark.parametrize("text, score, first, second", HEURISTICS_EXAMPLES)
def test_heuristics_examples(make_token, text, score, first, second):
    out = filter_one(open_engine(), make_token(text, notes=["earlier"]))
    assert out.score == score
    assert out.notes[0] == "earlier" and len(out.notes) == 3
    assert (note_names(out.notes[1]), note_names(out.notes[2])) == (first, second)
    assert not any(getattr(out, f) for f in ("b64", "hexed", "reversed", "from_pestudio", "good_string"))


def test_note_order_is_the_same_for_every_token_of_a_process(make_token):
    eng = open_engine()
    a = filter_one(eng, make_token("abcdef"))
    b = filter_one(eng, make_token("zyxwvu"))
    assert a.notes == b.notes


@pytest.mark.parametrize(
    "text, gain, record, decoded",
    [
        ("SGVsbG8gV29ybGQh", 10, "base64strings", "Hello World!"),  # only the text itself passes
        ("48656c6c6f21", 16, "hex_enc_strings", "Hello!"),  # both candidates are the same text
    ],
)
def test_encoded_text(make_token, text, gain, record, decoded):
    eng = open_engine()
    out = filter_one(eng, make_token(text, score=1))
    hexed = record == "hex_enc_strings"
    assert (out.score, out.notes, out.b64, out.hexed, out.fullword) == (1 + gain, ["", ""], not hexed, hexed, not hexed)
    for name in ("base64strings", "hex_enc_strings"):
        assert getattr(eng, name) == ({text: decoded} if name == record else {})


@pytest.mark.parametrize(
    "text, decoded, score",
    [
        ("4100410041004100", "A\x00A\x00A\x00A\x00", 16),  # 16 / 8 zeros = 2.0
        ("000000004142", "\x00\x00\x00\x00AB", 16 - 5),  # 12 / 8 = 1.5; nulls -5
        ("000000000041", None, -5),  # 12 / 10 = 1.2 exactly: refused
        ("41:42:43:44:45", "ABCDE", 8),  # only the letters-and-digits candidate passes
        ("41é42434445", "ABCDE", 8),
        ("48656C6C6F21", "Hello!", 16),
        ("0a0b0c0d0e", None, 0),  # decodes to control bytes
        ("41424", None, 0),  # odd length, and short
    ],
)
def test_hex_zero_ratio_and_candidates(make_token, text, decoded, score):
    eng = open_engine()
    out = filter_one(eng, make_token(text))
    assert (out.hexed, out.fullword) == (decoded is not None, decoded is None)
    assert eng.hex_enc_strings == ({} if decoded is None else {text: decoded})
    assert out.score == score


def test_short_text_gets_no_encoding_bonus_but_notes_and_reversal(make_token):
    eng = open_engine(good_strings_db={"SGVsbG8": 1})
    out = filter_one(eng, make_token("8GbsVGS"))  # reversal of a goodware string, 7 bytes
    assert (out.score, out.reversed, out.b64, len(out.notes)) == (10, True, False, 2)
    assert eng.reversed_strings == {"8GbsVGS": "SGVsbG8"}
    assert eng.base64strings == eng.hex_enc_strings == {}


def test_reversal_of_non_ascii_text_is_by_character(make_token):
    eng = open_engine(good_strings_db={"€bä": 1})
    out = filter_one(eng, make_token("äb€"))
    assert out.reversed and eng.reversed_strings == {"äb€": "€bä"}


def test_goodware_token_without_blacklist_hit(make_token):
    eng = open_engine(good_strings_db={"SGVsbG8gV29ybGQh": 3})
    out = filter_one(eng, make_token("SGVsbG8gV29ybGQh"))
    assert (out.score, out.notes) == (2, [])
    assert not any(getattr(out, f) for f in TOKEN_FLAGS if f != "fullword")
    assert eng.base64strings == {}
    assert eng.string_scores["SGVsbG8gV29ybGQh"].score == 2


@pytest.mark.parametrize(
    "count, blacklist_score, score",
    [
        (2500, 30, 28),
        (999, 7, 7),
        (1000, 7, 6),
        (2**64 - 1, 7, 7 - int(float(2**64 - 1) / 1000)),
        (2500, -(2**63), -(2**63)),  # saturates instead of wrapping
    ],
)
def test_goodware_token_on_the_blacklist(make_token, count, blacklist_score, score):
    eng = open_engine(good_strings_db={"kernel32": count}, pestudio_strings={"kernel32": (blacklist_score, "dll")})
    out = filter_one(eng, make_token("kernel32", score=400))
    assert (out.score, out.from_pestudio, out.notes) == (score, True, [])
    assert eng.pestudio_marker == {"kernel32": "dll"}


@pytest.mark.parametrize(
    "text, good, score, expected",
    [
        ("qzq", 2**64 - 1, 0, -(2**63)),  # S - c + 5 below the range
        ("qzq", 1, 2**63 - 1, 2**63 - 1),
        ("abcdef", None, 2**63 - 1, 2**63 - 1),  # +5 from the heuristics
        ("00000000", None, -(2**63), -(2**63)),  # -5 from the heuristics
    ],
)
def test_scores_saturate(make_token, text, good, score, expected):
    eng = open_engine(good_strings_db={} if good is None else {text: good})
    assert filter_one(eng, make_token(text, score=score)).score == expected


@pytest.mark.parametrize(
    "key, text",
    [
        ("KERNEL32", "kernel32"),
        ("ÄBC", "äbc"),
        ("äbc", "ÄBC"),
        ("STRAẞE", "straße"),
        ("İX", "i\u0307x"),  # full lower-casing: one letter becomes two characters
    ],
)
def test_blacklist_key_ignores_letter_case(make_token, key, text):
    heuristics = filter_one(open_engine(), make_token(text)).score
    eng = open_engine(pestudio_strings={key: (12, "cat")})
    out = filter_one(eng, make_token(text, score=-50))  # the incoming score is replaced
    assert (out.score, out.from_pestudio) == (12 + heuristics, True)
    assert eng.pestudio_marker == {text: "cat"}


def test_blacklist_entry_with_empty_category_has_no_effect(make_token):
    eng = open_engine(good_strings_db={"kernel32": 3}, pestudio_strings={"kernel32": (30, ""), "qzq": (9, "")})
    assert (filter_one(eng, make_token("kernel32")).score, filter_one(eng, make_token("qzq", score=1)).score) == (2, 1)
    assert eng.pestudio_marker == {}


def test_excludegood_drops_goodware_tokens(make_token):
    eng = open_engine(good_strings_db={"abcdef": 1}, excludegood=True)
    out = eng.filter_string_set([make_token("abcdef"), make_token("ghijkl")])
    assert [t.reprz for t in out] == ["ghijkl"]
    assert set(eng.string_scores) == {"ghijkl"}


def test_score_order_min_score_cut_and_ties(make_token):
    eng = engine(min_score=5)
    scores = {"qz1": 3, "qz2": 7, "qz3": 5, "qz4": 7, "qz5": 4, "qz6": 2**62}
    out = eng.filter_string_set([make_token(t, score=s) for t, s in scores.items()])
    assert [(t.reprz, t.score) for t in out] == [("qz6", 2**62), ("qz2", 7), ("qz4", 7), ("qz3", 5)]
    # Tokens below the cut are still recorded.
    assert {t: tok.score for t, tok in eng.string_scores.items()} == scores


def test_filtering_twice_accumulates(make_token):
    eng = open_engine(good_strings_db={"good one": 3})
    first = eng.filter_string_set([make_token("abcdef"), make_token("good one")])
    second = eng.filter_string_set(first)
    assert [(t.reprz, t.score, len(t.notes)) for t in second] == [("abcdef", 10, 4), ("good one", 4, 0)]
    assert eng.string_scores["abcdef"].score == 10


def test_later_token_with_the_same_text_replaces_the_record(make_token):
    eng = open_engine()
    eng.filter_string_set([make_token("qzq", score=1), make_token("qzq", score=9)])
    assert eng.string_scores["qzq"].score == 9


def test_empty_input_touches_nothing():
    eng = open_engine()
    assert eng.filter_string_set([]) == []
    assert eng.filter_string_set(()) == []
    assert all(getattr(eng, n) == {} for n in ENGINE_RUN_MAPS)


def test_empty_text_prints_the_debug_form_and_raises(make_token, empty_token, capfd):
    eng = open_engine()
    with pytest.raises(Exception) as err:
        eng.filter_string_set([make_token("SGVsbG8gV29ybGQh"), empty_token, make_token("later1")])
    assert str(err.value) == "empty token"
    assert capfd.readouterr().out == EMPTY_DEBUG
    assert set(eng.string_scores) == {"SGVsbG8gV29ybGQh"}
    assert eng.base64strings == {"SGVsbG8gV29ybGQh": "Hello World!"}


@pytest.mark.parametrize("text", ["é" + "a" * 8, "a" * 8 + "é", "\U0001f600abcdefgh", "abcdefgh\u0301", "ä" * 5])
def test_long_text_with_non_ascii_ends_is_refused(make_token, text):
    eng = open_engine()
    with pytest.raises(Exception):
        eng.filter_string_set([make_token(text)])
    assert filter_one(eng, make_token("abcdef")).score == 5  # the engine still works


@pytest.mark.parametrize("text", ["éabcdef", "ä" * 4, "aéééééééa", "a" + "\U0001f600" * 3 + "a"])
def test_short_or_ascii_ended_non_ascii_text_is_scored(make_token, text):
    out = filter_one(open_engine(), make_token(text))
    assert len(out.notes) == 2


def test_one_mebibyte_non_ascii_token(make_token):
    text = "x" + "ä€ " * 180_000 + "x"
    out = filter_one(open_engine(), make_token(text))
    assert out.reprz == text and len(out.notes) == 2


def test_type_is_not_examined(make_token):
    for typ in (UTF16LE, BINARY):
        assert filter_one(open_engine(), make_token("abcdef", typ=typ)).score == 5


@pytest.mark.parametrize("value", ["abcdef", [1], ["abcdef"], None, iter([]), {1: 2}])
def test_tokens_argument_refused(value):
    eng = open_engine()
    with pytest.raises(TypeError, match="^argument 'tokens': "):
        eng.filter_string_set(value)
    with pytest.raises(TypeError, match="^argument 'opcode_set': "):
        eng.filter_opcode_set(value)


def test_tokens_by_keyword_and_any_sequence(make_token):
    eng = open_engine()
    assert [t.reprz for t in eng.filter_string_set(tokens=Seq([make_token("abcdef")]))] == ["abcdef"]
    assert [t.reprz for t in eng.filter_opcode_set(opcode_set=(make_token("9090"),))] == ["90 90"]


# ---- opcode filter --------------------------------------------------------------------------


def opcodes(*texts):
    return [talvorin.TokenInfo(t, 1, BINARY, {"f"}, None) for t in texts]


@pytest.mark.parametrize(
    "text, spaced",
    [
        ("8bff55", "8b ff 55"),
        ("8bf", "8b f"),
        ("8", "8"),
        ("8b ff", "8b  f f"),  # spaced text is cut again, blanks included
        ("éa", "é a"),  # a two-byte character that the even cuts do not split
    ],
)
def test_opcode_spacing(text, spaced):
    (out,) = engine().filter_opcode_set(opcodes(text))
    assert out.reprz == spaced


def test_opcode_empty_text_stays_empty_and_is_not_preferred(empty_token):
    out = engine().filter_opcode_set([empty_token] + opcodes("8b34c3"))
    assert [t.reprz for t in out] == ["8b 34 c3", ""]


@pytest.mark.parametrize(
    "text, preferred",
    [
        ("8b34c3", True),
        ("34c3", False),
        ("c334", False),
        ("ffffff00", True),
        ("00ffffff", False),
        ("FFFFFF00", False),
        ("0034ffffff", True),
    ],
)
def test_opcode_preference(text, preferred):
    out = engine().filter_opcode_set(opcodes("9090", text))
    assert [t.reprz.replace(" ", "") for t in out] == ([text, "9090"] if preferred else ["9090", text])


def test_opcode_order_and_carried_fields(make_token):
    tokens = [
        make_token("aa", typ=BINARY, count=1),
        make_token("aa34bb", typ=BINARY, count=2, score=-4, notes=["n"], files={"x"}, b64=True),
        make_token("cc", typ=ASCII, count=3),
        make_token("ffffffdd", typ=BINARY, count=4, also_wide=True, fullword=False),
    ]
    out = engine().filter_opcode_set(tokens)
    assert [t.count for t in out] == [2, 4, 1, 3]
    for tok in out:
        original = fields(tokens[tok.count - 1], TOKEN_FIELDS)
        assert fields(tok, TOKEN_FIELDS) == {**original, "reprz": tok.reprz}


def test_opcode_goodware_drop_is_case_sensitive():
    eng = engine(good_opcodes_db={"8bff55": 1})
    out = eng.filter_opcode_set(opcodes("8bff55", "8BFF55", "8b ff 55", "8bff5"))
    assert [t.reprz for t in out] == ["8B FF 55", "8b  f f  55", "8b ff 5"]


def test_opcode_filter_writes_nothing_and_cuts_nothing(make_token):
    eng = engine(min_score=100, good_strings_db={"9090": 1}, excludegood=True)
    before = plain(eng)
    out = eng.filter_opcode_set(opcodes("9090"))
    assert [(t.reprz, t.score) for t in out] == [("90 90", 0)]
    assert eng.filter_opcode_set([]) == []
    assert plain(eng) == before


@pytest.mark.parametrize("text", ["aé", "abcé", "\U0001f600"])
def test_opcode_cut_inside_a_character_is_refused(text):
    eng = engine()
    with pytest.raises(Exception):
        eng.filter_opcode_set(opcodes("9090", text))
    assert [t.reprz for t in eng.filter_opcode_set(opcodes("9090"))] == ["90 90"]


# ---- the caller's objects -------------------------------------------------------------------


@pytest.mark.parametrize("method", ["filter_string_set", "filter_opcode_set"])
def test_filters_leave_the_callers_tokens_unchanged(make_token, method):
    tokens = [
        make_token("SGVsbG8gV29ybGQh", notes=["n"], files={"f"}),
        make_token("48656c6c6f21", score=3),
        make_token("kernel32"),
    ]
    arg = list(tokens)
    before = plain(tokens)
    eng = open_engine(pestudio_strings={"kernel32": (1, "c")})
    out = getattr(eng, method)(arg)
    assert plain(tokens) == before and arg == tokens
    assert not any(o is t for o in out for t in tokens)


# ---- holds ----------------------------------------------------------------------------------

HOLDING_CALLS = {
    # method: (call with a token sequence, hold taken on the engine)
    "filter_opcode_set": (lambda eng, seq: eng.filter_opcode_set(seq), "shared"),
    "generate_rule_strings": (lambda eng, seq: eng.generate_rule_strings(0.0, 1, seq, False), "shared"),
    "filter_string_set": (lambda eng, seq: eng.filter_string_set(seq), "exclusive"),
}


@pytest.mark.parametrize("method", HOLDING_CALLS)
@pytest.mark.parametrize("touch", ["read", "write"])
def test_holds_taken_on_the_engine(make_token, method, touch):
    # Converting a sequence runs Python code while the engine is held.
    call, hold = HOLDING_CALLS[method]
    eng = engine()

    def use():
        if touch == "read":
            return eng.min_score
        eng.min_score = 1

    seq = Seq([make_token("9090")], on_access=use)
    if touch == "read" and hold == "shared":
        call(eng, seq)
    else:
        with pytest.raises(RuntimeError) as err:
            call(eng, seq)
        assert str(err.value) == ("Already borrowed" if touch == "write" else "Already mutably borrowed")
    assert eng.min_score == 5 and eng.string_scores == {}
    eng.min_score = 6  # no hold is left behind
    assert eng.min_score == 6
