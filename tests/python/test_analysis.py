"""The combination pass, rule-string lines, the three analysis roads and their result records."""

import hashlib
import math
import re

import pytest

import images
import talvorin
from helpers import (
    COMBINATION_FIELDS,
    RESULT_FIELDS,
    Seq,
    assert_write_refused,
    plain,
)

ASCII, UTF16LE, BINARY = talvorin.TokenType.ASCII, talvorin.TokenType.UTF16LE, talvorin.TokenType.BINARY
PASS_LINES = "[+] Generating statistical data ...\n\t[INPUT] Strings: {}\n"
EMPTY_RESULTS = {name: ([] if name.endswith("superrules") else {}) for name in RESULT_FIELDS}
# Three strings that score at least the default min_score of 5.
SHARED = ("cmd.exe /c whoami", "SGVsbG8gV29ybGQh", "48656c6c6f21")


def engine(**kwargs):
    return talvorin.init_analysis(**kwargs)[1]


def stats(*tokens):
    return {t.reprz: t for t in tokens}


def texts(tokens):
    return [t.reprz for t in tokens]


def strings_blob(*strings):
    return b"".join(s.encode() + b"\x00" for s in strings)


# ---- combination pass ---------------------------------------------------------------------


def test_empty_pass_prints_its_two_lines(capfd):
    assert engine().sample_string_evaluation({}) == ({}, [], {})
    assert capfd.readouterr().out == PASS_LINES.format(0)


def test_combinations_and_keys(make_token, capfd):
    eng = engine(superrule_overlap=50, min_score=-100)
    combis, supers, per_file = eng.sample_string_evaluation(
        stats(
            make_token("abcdef", files={"a", "b"}),
            make_token("ghijkl", files={"b", "a"}),
            make_token("mnopqr", files={"a", "b", "c"}, score=-7, notes=["kept"]),
            make_token("stuvwx", files={"c"}, count=19),
        )
    )
    assert capfd.readouterr().out == PASS_LINES.format(4)
    assert supers == []
    assert sorted(combis) == ["a:b", "a:b:c"]
    ab, abc = combis["a:b"], combis["a:b:c"]
    assert (ab.count, ab.files, sorted(texts(ab.strings))) == (2, {"a", "b"}, ["abcdef", "ghijkl"])
    # A combination of count 2 went through the filter; one of count 1 did not.
    assert all(len(t.notes) == 2 and t.score == 5 for t in ab.strings)
    assert plain(abc.strings) == plain([make_token("mnopqr", files={"a", "b", "c"}, score=-7, notes=["kept"])])
    assert abc.count == 1 and abc.files == {"a", "b", "c"}
    # Per-file lists are unfiltered copies of the tokens counted fewer than 20 times.
    assert {f: sorted(texts(v)) for f, v in per_file.items()} == {
        "a": ["abcdef", "ghijkl", "mnopqr"],
        "b": ["abcdef", "ghijkl", "mnopqr"],
        "c": ["mnopqr", "stuvwx"],
    }
    assert all(t.notes == [] for t in per_file["a"] if t.reprz != "mnopqr")


def test_key_sorts_names_byte_wise_and_tokens_without_two_files_form_nothing(make_token):
    combis, _, per_file = engine(superrule_overlap=50).sample_string_evaluation(
        stats(make_token("abcdef", files={"é", "a", "B"}), make_token("nofile"), make_token("one", files={"a"}))
    )
    assert list(combis) == ["B:a:é"]
    assert {f: texts(v) for f, v in per_file.items() if f != "a"} == {"é": ["abcdef"], "B": ["abcdef"]}
    assert sorted(texts(per_file["a"])) == ["abcdef", "one"]


@pytest.mark.parametrize("count, in_per_file", [(19, True), (20, False), (2**64 - 1, False)])
def test_count_bound_of_the_per_file_lists(make_token, count, in_per_file):
    combis, _, per_file = engine(superrule_overlap=50).sample_string_evaluation(
        stats(make_token("abcdef", files={"a", "b"}, count=count), make_token("qzq", files={"a"}))
    )
    assert combis["a:b"].count == 1  # the bound does not apply to combinations
    assert ("abcdef" in texts(per_file["a"])) is in_per_file
    assert set(per_file) == ({"a", "b"} if in_per_file else {"a"})


def test_superrule_overlap_zero_makes_every_weighed_combination_a_super_rule(make_token):
    eng = engine(superrule_overlap=0, min_score=2**63 - 1)
    combis, supers, per_file = eng.sample_string_evaluation(
        stats(
            make_token("abcdef", files={"a", "b"}),
            make_token("ghijkl", files={"a", "b"}),
            make_token("mnopqr", files={"c", "d"}),
            make_token("stuvwx", files={"e"}),
        )
    )
    assert [(s.count, s.files, s.strings) for s in supers] == [(2, {"a", "b"}, [])]
    assert combis["a:b"].count == 2 and combis["a:b"].strings == []  # count exceeds the kept strings
    assert len(combis["c:d"].strings) == 1
    assert set(per_file) == {"c", "d", "e"}
    assert set(eng.string_scores) == {"abcdef", "ghijkl"}


def test_super_rule_removes_its_files_from_the_per_file_map(make_token):
    eng = engine(superrule_overlap=2, min_score=5)
    combis, supers, per_file = eng.sample_string_evaluation(
        stats(
            make_token("cmd.exe /c whoami", files={"a", "b"}),
            make_token("SGVsbG8gV29ybGQh", files={"a", "b"}),
            make_token("abcdef", files={"a", "b", "c"}),
            make_token("qzq", files={"a"}),
            make_token("zqz", files={"c"}),
        )
    )
    assert len(supers) == 1
    rule = supers[0]
    assert (rule.count, rule.files) == (2, {"a", "b"})
    assert texts(rule.strings) == ["cmd.exe /c whoami", "SGVsbG8gV29ybGQh"]  # score order
    assert plain(rule.strings) == plain(combis["a:b"].strings)
    assert {f: sorted(texts(v)) for f, v in per_file.items()} == {"c": ["abcdef", "zqz"]}


def test_large_superrule_overlap_keeps_filtered_strings_and_files(make_token):
    eng = engine(superrule_overlap=3, min_score=5)
    combis, supers, per_file = eng.sample_string_evaluation(
        stats(make_token("cmd.exe /c whoami", files={"a", "b"}), make_token("qzqzqz1", files={"a", "b"}))
    )
    assert supers == []
    assert texts(combis["a:b"].strings) == ["cmd.exe /c whoami"]
    assert combis["a:b"].strings[0].score == 32
    assert set(per_file) == {"a", "b"}


def test_binary_combinations_come_back_spaced(make_token):
    eng = engine(superrule_overlap=2, good_opcodes_db={"c3c3c3": 1})
    combis, supers, _ = eng.sample_string_evaluation(
        stats(
            make_token("8bff55", typ=BINARY, files={"a", "b"}),
            make_token("8b34c3", typ=BINARY, files={"a", "b"}),
            make_token("c3c3c3", typ=BINARY, files={"a", "b"}),
        )
    )
    assert combis["a:b"].count == 3
    assert texts(combis["a:b"].strings) == ["8b 34 c3", "8b ff 55"]
    assert [texts(s.strings) for s in supers] == [["8b 34 c3", "8b ff 55"]]
    assert eng.string_scores == {}


def test_super_rules_in_descending_count(make_token):
    tokens = [make_token(f"cmd{i}.exe /c whoami", files={"a", "b"}) for i in range(3)]
    tokens += [make_token(f"cmd{i}.exe /c whoami", files={"c", "d"}) for i in range(3, 5)]
    _, supers, _ = engine(superrule_overlap=1).sample_string_evaluation(stats(*tokens))
    assert [(s.count, s.files) for s in supers] == [(3, {"a", "b"}), (2, {"c", "d"})]


@pytest.mark.parametrize("text, typ", [("", ASCII), ("aé", BINARY)])
def test_pass_failure_is_raised(make_token, capfd, text, typ):
    bad = make_token(text, typ=typ, files={"a", "b"})
    eng = engine()
    with pytest.raises(Exception):
        eng.sample_string_evaluation({"x": bad, "y": make_token("ab", typ=typ, files={"a", "b"})})
    assert eng.superrule_overlap == 5  # the engine was released


@pytest.mark.parametrize("value", [[], {"k": "v"}, {1: None}, None])
def test_token_stats_must_be_a_dict_of_tokens(value):
    with pytest.raises(TypeError, match="^argument 'token_stats': "):
        engine().sample_string_evaluation(value)


def test_pass_leaves_the_callers_tokens_unchanged(make_token):
    tokens = {"a": make_token("abcdef", files={"a", "b"}), "b": make_token("ghijkl", files={"a", "b"})}
    before = plain(tokens)
    engine(superrule_overlap=1).sample_string_evaluation(tokens)
    assert plain(tokens) == before


# ---- rule strings ------------------------------------------------------------------------


def line(i, text, prefix="s", comment=None):
    tail = "" if comment is None else f"/*{comment}*/"
    return f'\t\t${prefix}{i} = "{text}" ascii fullword {tail}'


def scored(make_token, *scores):
    return [make_token(f"t{n}", score=s) for n, s in enumerate(scores)]


def test_rule_strings_order_cut_and_index(make_token):
    tokens = scored(make_token, 3, 9, 9, 1, 12)
    lines, high = engine().generate_rule_strings(100.0, 3, tokens, False)
    assert (lines, high) == ([line(0, "t4"), line(1, "t1"), line(2, "t2")], 0)


@pytest.mark.parametrize("count, per_rule", [(0, 3), (3, 0)])
def test_rule_strings_empty(make_token, count, per_rule):
    assert engine().generate_rule_strings(0.0, per_rule, scored(make_token, *[1] * count), True) == ([], 0)


@pytest.mark.parametrize(
    "high_scoring, expected_prefixes",
    [
        (10.0, ["x", "s", "s"]),
        (10, ["x", "s", "s"]),
        (9.5, ["x", "x", "s"]),
        (-math.inf, ["x", "x", "x"]),
        (math.nan, ["s", "s", "s"]),
    ],
)
def test_high_scoring_lines(make_token, high_scoring, expected_prefixes):
    lines, high = engine().generate_rule_strings(high_scoring, 5, scored(make_token, 10, 11, -3), False)
    assert lines == [line(i, t, p) for i, (t, p) in enumerate(zip(["t1", "t0", "t2"], expected_prefixes))]
    assert high == expected_prefixes.count("x")


def test_rule_notes_in_order(make_token):
    text = "SGVsbG8gV29ybGQh"
    eng = engine(good_strings_db={text: 7})
    eng.base64strings = {text: "B64"}
    eng.hex_enc_strings = {text: "A\x00Bé\x7f\x1fC"}
    eng.pestudio_marker = {text: "cat"}
    eng.reversed_strings = {text: "R"}
    tok = make_token(text, score=-2, notes=["old", ""], b64=True, hexed=True, from_pestudio=True, reversed=True)
    lines, _ = eng.generate_rule_strings(0.0, 1, [tok], True)
    notes = [
        "old",
        "",
        "goodware string - occured 7 times",
        " / base64 encoded string 'B64' /",
        " / hex encoded string 'ABC' /",
        " / PEStudio Blacklist: cat /",
        " / reversed goodware string 'R' /",
    ]
    assert lines == [line(0, text, comment=", ".join(notes) + " / score: -2")]
    lines, _ = eng.generate_rule_strings(0.0, 1, [tok], False)
    assert lines == [line(0, text)]


def test_goodware_note_without_flags(make_token):
    eng = engine(good_strings_db={"qzq": 7})
    lines, _ = eng.generate_rule_strings(0.0, 2, [make_token("qzq"), make_token("zqz")], True)
    assert lines == [
        line(0, "qzq", comment="goodware string - occured 7 times / score: 0"),
        line(1, "zqz", comment=" / score: 0"),
    ]


def test_rule_strings_after_the_filter(make_token):
    eng = engine(pestudio_strings={"48656c6c6f21": (40, "enc")})
    out = eng.filter_string_set([make_token("SGVsbG8gV29ybGQh"), make_token("48656c6c6f21")])
    lines, high = eng.generate_rule_strings(50.0, 10, out, True)
    assert lines == [
        '\t\t$x0 = "48656c6c6f21" ascii  /*, ,  / hex encoded string \'Hello!\' /,  / PEStudio Blacklist: enc / / score: 56*/',
        line(1, "SGVsbG8gV29ybGQh", comment=", ,  / base64 encoded string 'Hello World!' / / score: 10"),
    ]
    assert high == 1


@pytest.mark.parametrize("flag", ["b64", "hexed", "from_pestudio", "reversed"])
@pytest.mark.parametrize("comments", [True, False])
def test_flag_without_its_per_run_entry_is_refused(make_token, flag, comments):
    eng = engine()
    eng.base64strings = eng.hex_enc_strings = eng.pestudio_marker = eng.reversed_strings = {"other": "x"}
    with pytest.raises(Exception) as err:
        eng.generate_rule_strings(0.0, 5, [make_token("qzq"), make_token("lonely-text", **{flag: True})], comments)
    assert "lonely-text" in str(err.value)


def test_flag_on_a_token_cut_by_strings_per_rule_is_not_looked_up(make_token):
    lines, _ = engine().generate_rule_strings(0.0, 1, [make_token("kept", score=1), make_token("cut", b64=True)], False)
    assert lines == [line(0, "kept", "x")]


def test_rule_strings_leave_the_callers_tokens_unchanged(make_token):
    eng = engine(good_strings_db={"t1": 3})
    tokens = scored(make_token, 1, 5, 2)
    arg = list(tokens)
    before = plain(tokens)
    first = eng.generate_rule_strings(0.0, 2, arg, True)
    assert plain(tokens) == before and arg == tokens
    assert eng.generate_rule_strings(0.0, 2, arg, True) == first


@pytest.mark.parametrize(
    "args, exc, name",
    [
        (("1", 1, [], True), TypeError, "high_scoring"),
        ((None, 1, [], True), TypeError, "high_scoring"),
        ((1.0, -1, [], True), OverflowError, None),
        ((1.0, 1.0, [], True), TypeError, "strings_per_rule"),
        ((1.0, 1, "abc", True), TypeError, "string_elements"),
        ((1.0, 1, [None], True), TypeError, "string_elements"),
        ((1.0, 1, [], 1), TypeError, "comments"),
    ],
)
def test_rule_string_arguments_refused(args, exc, name):
    with pytest.raises(exc) as err:
        engine().generate_rule_strings(*args)
    if name:
        assert str(err.value).startswith(f"argument '{name}': ")


# ---- sample folders ------------------------------------------------------------------------


def write(path, data):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(data)
    return str(path)


CODE = b"\x8b\xff\x55\x8b\xec\x83\xec\x10\x53\x56\x57\x8b\x7d\x08\x33\xc0" * 2


@pytest.fixture
def samples(tmp_path):
    """A PE and an ELF image that share three strings, and a third file of its own."""
    shared = strings_blob(*SHARED)
    pe = write(tmp_path / "s" / "one.exe", images.pe(sections=[(".text", CODE), (".data", shared + b"pe only one\0")]))
    elf = write(
        tmp_path / "s" / "two.elf",
        images.elf(entry=0x1000, sections=[(".text", 0x1000, CODE), (".data", 0x2000, shared)]),
    )
    other = write(tmp_path / "s" / "three.bin", strings_blob("zq1zq1zq1", "cmd.exe /c ping"))
    return str(tmp_path / "s"), pe, elf, other


def test_empty_directory(tmp_path, capfd):
    fp, eng = talvorin.init_analysis()
    res = talvorin.process_malware(str(tmp_path), fp, eng)
    assert capfd.readouterr().out == "found 0 files (max 10000)\n" + PASS_LINES.format(0) * 2
    assert {name: getattr(res, name) for name in RESULT_FIELDS} == EMPTY_RESULTS


def test_directory_run_with_a_super_rule(samples):
    folder, pe, elf, other = samples
    fp, eng = talvorin.init_analysis(superrule_overlap=2)
    res = talvorin.process_malware(folder, fp, eng)
    assert len(res.string_superrules) == 1
    rule = res.string_superrules[0]
    assert rule.files == {pe, elf}
    assert set(SHARED) <= set(texts(rule.strings))
    assert all(t.score >= 5 for t in rule.strings)
    assert plain(res.string_combis[":".join(sorted([pe, elf]))]) == plain(rule)
    assert set(res.file_strings) == {other}
    assert set(res.file_infos) == {pe, elf, other}
    assert (res.file_opcodes, res.opcode_combis, res.opcode_superrules) == ({}, {}, [])
    assert (res.utf16_combis, res.utf16_superrules, res.file_utf16strings) == ({}, [], {})
    # Every string that a filter scored is recorded, also those below min_score.
    assert {*SHARED, "zq1zq1zq1", "cmd.exe /c ping"} <= set(eng.string_scores)
    assert eng.string_scores["zq1zq1zq1"].score < 5
    assert texts(res.file_strings[other]) == ["cmd.exe /c ping"]


def test_directory_run_with_opcodes(tmp_path):
    shared = strings_blob(*SHARED)
    piece = b"\x8b\x34\xc3" + b"\x90" * 13 + b"\x00" * 3
    a = write(tmp_path / "a", images.elf(entry=0x1000, sections=[(".text", 0x1000, piece * 25)]) + shared)
    b = write(tmp_path / "b", images.pe(sections=[(".text", CODE), (".rdata", shared + b"hello world\0" * 20)]))
    fp, eng = talvorin.init_analysis(talvorin.Config(extract_opcodes=True), superrule_overlap=9, min_score=-100)
    res = talvorin.process_malware(str(tmp_path), fp, eng)
    assert (res.opcode_combis, res.opcode_superrules, res.string_superrules) == ({}, [], [])
    head = " ".join(f"{x:02x}" for x in (piece[:16]))
    assert [(t.reprz, t.count, t.typ) for t in res.file_opcodes[a]] == [(head, 25, BINARY)]
    code_head = " ".join(f"{x:02x}" for x in CODE[:16])
    assert [(t.reprz, t.count) for t in res.file_opcodes[b]] == [(code_head, 1)]
    # A string counted 20 times or more is in no per-file list.
    assert "hello world" not in texts(res.file_strings[b])
    assert set(SHARED) <= set(texts(res.file_strings[a]))


def test_runs_never_clear_the_per_run_maps(samples, tmp_path):
    folder, *_ = samples
    fp, eng = talvorin.init_analysis()
    talvorin.process_malware(str(tmp_path / "nothing"), fp, eng)
    talvorin.process_malware(folder, fp, eng)
    first = plain(eng.string_scores)
    talvorin.process_malware(str(tmp_path / "nothing"), fp, eng)
    assert plain(eng.string_scores) == first


# ---- buffers ------------------------------------------------------------------------------


def test_buffer_names_duplicates_and_copies(capfd):
    one, two = strings_blob("first buffer text"), strings_blob("second buffer text")
    fp, eng = talvorin.init_analysis(min_score=-100)
    res = talvorin.analyze_buffers_comprehensive([bytearray(one), list(two), one, two], fp, eng)
    assert set(res.file_infos) == {"buffer_0", "buffer_1"}
    assert res.file_infos["buffer_1"].sha256 == hashlib.sha256(two).hexdigest()
    assert {k: texts(v) for k, v in res.file_strings.items()} == {
        "buffer_0": ["first buffer text"],
        "buffer_1": ["second buffer text"],
    }
    assert capfd.readouterr().out == PASS_LINES.format(2) + PASS_LINES.format(0)


def test_utf16_strings_get_their_own_pass(capfd):
    def wide(*strings):
        return b"".join(s.encode("utf-16le") + b"\x00\x00" for s in strings)

    fp, eng = talvorin.init_analysis(superrule_overlap=2)
    res = talvorin.analyze_buffers_comprehensive(
        [wide(*SHARED[:2]) + b"\x01one", wide(*SHARED[:2]) + b"\x01two", wide("cmd.exe /c ping")], fp, eng
    )
    assert (res.string_combis, res.string_superrules, res.file_strings) == ({}, [], {})
    assert [(s.files, sorted(texts(s.strings))) for s in res.utf16_superrules] == [
        ({"buffer_0", "buffer_1"}, sorted(SHARED[:2]))
    ]
    assert {k: [(t.reprz, t.typ) for t in v] for k, v in res.file_utf16strings.items()} == {
        "buffer_2": [("cmd.exe /c ping", UTF16LE)]
    }
    assert capfd.readouterr().out == PASS_LINES.format(0) + PASS_LINES.format(3)


def test_short_buffer_is_dropped_with_a_debug_line(capfd):
    fp, eng = talvorin.init_analysis(talvorin.Config(debug=True), min_score=-100)
    res = talvorin.analyze_buffers_comprehensive(
        Seq([b"abc", strings_blob("a sample text"), strings_blob("a sample text")]), fp, eng
    )
    assert set(res.file_infos) == {"buffer_1"}
    out = capfd.readouterr().out.splitlines()
    errors = [l for l in out if l.startswith("[-] Error")]
    assert len(errors) == 1
    assert re.fullmatch(r"\[-\] Error processing buffer 0: Failed to process buffer 0: .+", errors[0])


def test_empty_buffer_list(capfd):
    fp, eng = talvorin.init_analysis()
    res = talvorin.analyze_buffers_comprehensive([], fp, eng)
    assert {name: getattr(res, name) for name in RESULT_FIELDS} == EMPTY_RESULTS
    assert capfd.readouterr().out == PASS_LINES.format(0) * 2


@pytest.mark.parametrize("buffers", ["text", [b"ok", "text"], [[256]], [[-1]], [None], None, {b"x"}])
def test_buffers_refused(buffers):
    fp, eng = talvorin.init_analysis()
    with pytest.raises((TypeError, OverflowError, ValueError)) as err:
        talvorin.analyze_buffers_comprehensive(buffers, fp, eng)
    if err.type is TypeError:
        assert str(err.value).startswith("argument 'buffers': ")


def test_buffer_road_leaves_the_processor_as_it_was(samples):
    folder, pe, elf, other = samples
    fp, eng = talvorin.init_analysis(superrule_overlap=50)
    talvorin.process_malware(folder, fp, eng)
    with open(other, "rb") as f:
        talvorin.analyze_buffers_comprehensive([f.read(), b"another buffer, longer"], fp, eng)
    # The directory run's maps are still the processor's: the file is a duplicate.
    assert fp.process_file_with_checks(other) is False
    strings, _, _, infos = talvorin.process_file(other, fp, eng)
    assert set(infos) == {pe, elf, other}


# ---- single file -----------------------------------------------------------------------------


def test_single_file_on_a_fresh_processor(tmp_path):
    fp, eng = talvorin.init_analysis()
    assert talvorin.process_file(write(tmp_path / "ten", b"0123456789"), fp, eng) == ([], [], [], {})


def test_single_file_missing_path():
    fp, eng = talvorin.init_analysis()
    with pytest.raises(OSError) as err:
        talvorin.process_file("/no/such/sample", fp, eng)
    assert str(err.value) == "Failed to get metadata for: /no/such/sample"


def test_single_file_changes_nothing_and_repeats(samples):
    folder, pe, elf, other = samples
    fp, eng = talvorin.init_analysis(talvorin.Config(extract_opcodes=True), min_score=-100)
    talvorin.process_malware(folder, fp, eng)
    before = plain(eng)

    def run():
        strings, ops, utf16, infos = talvorin.process_file(other, fp, eng)
        by_text = lambda tokens: sorted(plain(tokens), key=lambda p: p[1]["reprz"])  # noqa: E731
        return by_text(strings), by_text(ops), by_text(utf16), plain(infos)

    first = run()
    assert run() == first
    assert plain(eng) == before
    strings, ops, _, infos = first
    assert set(infos) == {pe, elf, other}
    assert {tok["reprz"] for _, tok in strings} >= set(SHARED) | {"zq1zq1zq1"}
    assert {tok["reprz"] for _, tok in ops} == {" ".join(f"{x:02x}" for x in CODE[:16])}


def test_single_file_adds_to_a_copy_only(tmp_path):
    path = write(tmp_path / "one", strings_blob("cmd.exe /c whoami", "qz1qz1"))
    fp, eng = talvorin.init_analysis()
    strings, _, _, infos = talvorin.process_file(path, fp, eng)
    assert texts(strings) == ["cmd.exe /c whoami"] and set(infos) == {path}
    assert fp.process_file_with_checks(path) is True
    assert eng.string_scores == {}


# ---- AnalysisResults and Combination attributes ---------------------------------------------------


@pytest.fixture
def combis(make_token):
    combis, _, _ = engine(superrule_overlap=50).sample_string_evaluation(
        stats(make_token("abcdef", files={"a", "b"}), make_token("ghijkl", files={"c", "d"}))
    )
    return combis["a:b"], combis["c:d"]


@pytest.fixture
def results():
    fp, eng = talvorin.init_analysis(superrule_overlap=1, min_score=-100)
    return talvorin.analyze_buffers_comprehensive(
        [strings_blob("abcdef", "ghijkl", "qzqzqzq"), strings_blob("abcdef", "ghijkl", "zqzqzqz"),
         strings_blob("third one here")],
        fp,
        eng,
    )


def test_results_reads_are_fresh_copies(results):
    first, second = results.string_superrules, results.string_superrules
    assert first is not second and plain(first) == plain(second) and len(first) == 1
    assert set(results.file_strings) == {"buffer_2"}
    before = plain(results)
    first.append(first[0])
    first[0].count = 99
    first[0].strings[0].score = 99
    results.file_strings["buffer_2"].append(talvorin.TokenInfo("x", 1, ASCII, set(), None))
    results.file_infos["buffer_0"].size = 1
    results.string_combis.clear()
    assert plain(results) == before


def test_results_setters(results, combis, make_token):
    ab, cd = combis
    results.string_superrules = (cd, ab)
    got = results.string_superrules
    assert type(got) is list and plain(got) == plain([cd, ab])
    ab.count = 42
    ab.files = {"changed"}
    assert plain(results.string_superrules) == plain(got)
    results.utf16_combis = {"k": ab}
    fi = talvorin.get_file_info(b"abcd")
    results.file_infos = {"x": fi}
    results.file_opcodes = {"f": Seq([make_token("9090")]), "g": ()}
    assert plain(results.utf16_combis) == {"k": plain(ab)}
    assert plain(results.file_infos) == {"x": plain(fi)}
    assert {k: texts(v) for k, v in results.file_opcodes.items()} == {"f": ["9090"], "g": []}


@pytest.mark.parametrize(
    "attr, value",
    [
        ("string_superrules", "abc"),
        ("string_superrules", [None]),
        ("opcode_superrules", {1}),
        ("file_infos", [("x", None)]),
        ("file_infos", {"x": "info"}),
        ("file_strings", {"x": "abc"}),
        ("file_strings", {1: []}),
        ("file_utf16strings", {"x": [None]}),
        ("string_combis", {"k": None}),
        ("opcode_combis", []),
    ],
    ids=repr,
)
def test_results_setters_refuse(results, attr, value):
    assert_write_refused(results, attr, value, TypeError)


@pytest.mark.parametrize(
    "fixture, attr", [("results", a) for a in RESULT_FIELDS] + [("combis", a) for a in COMBINATION_FIELDS]
)
def test_attributes_cannot_be_deleted(request, fixture, attr):
    obj = request.getfixturevalue(fixture)
    obj = obj[0] if fixture == "combis" else obj
    before = plain(obj)
    with pytest.raises(AttributeError, match="^can't delete attribute$"):
        delattr(obj, attr)
    assert plain(obj) == before


def test_combination_reads_and_writes(combis, make_token):
    ab, _ = combis
    ab.strings[0].score = 77
    ab.files.add("z")
    assert ab.strings[0].score != 77 and ab.files == {"a", "b"}
    tok = make_token("new")
    ab.strings = Seq([tok])
    ab.files = frozenset({"f"})
    ab.count = 2**64 - 1
    tok.score = 5
    assert (texts(ab.strings), ab.strings[0].score, ab.files, ab.count) == (["new"], 0, {"f"}, 2**64 - 1)
    assert type(ab.files) is set


@pytest.mark.parametrize(
    "attr, value, exc",
    [
        ("count", -1, OverflowError),
        ("count", 2**64, OverflowError),
        ("count", 1.0, TypeError),
        ("strings", "abc", TypeError),
        ("strings", [1], TypeError),
        ("files", ["a"], TypeError),
        ("files", {1}, TypeError),
        ("files", "a", TypeError),
    ],
    ids=repr,
)
def test_combination_writes_refused(combis, attr, value, exc):
    assert_write_refused(combis[0], attr, value, exc)
