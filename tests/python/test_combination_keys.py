"""Combination keys when file names hold the ":" that joins them: one combination per file set."""

import itertools

import pytest

import talvorin

ASCII = talvorin.TokenType.ASCII


def escaped(names):
    return ":".join(n.replace("\\", "\\\\").replace(":", "\\:") for n in sorted(names))


def plain(names):
    return ":".join(sorted(names))


def assert_one_combination_per_set(combis, want):
    """`want`: key -> (files, texts). Every token sits with the files it came from."""
    assert sorted(combis) == sorted(want)
    for key, (files, texts) in want.items():
        combi = combis[key]
        assert combi.files == set(files), key
        assert sorted(t.reprz for t in combi.strings) == sorted(texts), key
        assert combi.count == len(texts), key
        assert all(t.files == combi.files for t in combi.strings), key


# Rows: token text -> its files; expected key -> (files, texts).
CASES = {
    "no separator anywhere: plain keys": (
        {"abcdef": {"a", "b"}, "ghijkl": {"b", "a"}, "mnopqr": {"a", "b", "c"}},
        {"a:b": ({"a", "b"}, ["abcdef", "ghijkl"]), "a:b:c": ({"a", "b", "c"}, ["mnopqr"])},
    ),
    "separator in names, no collision: plain keys": (
        {"abcdef": {"x:y", "z"}, "ghijkl": {"x:y", "z"}},
        {"x:y:z": ({"x:y", "z"}, ["abcdef", "ghijkl"])},
    ),
    "two sets, one plain key": (
        {"abcdef": {"a:b", "c"}, "ghijkl": {"a", "b:c"}, "mnopqr": {"b:c", "a"}},
        {"a\\:b:c": ({"a:b", "c"}, ["abcdef"]), "a:b\\:c": ({"a", "b:c"}, ["ghijkl", "mnopqr"])},
    ),
    "a set without separators collides too": (
        {"abcdef": {"a", "b", "c"}, "ghijkl": {"a:b", "c"}},
        {"a:b:c": ({"a", "b", "c"}, ["abcdef"]), "a\\:b:c": ({"a:b", "c"}, ["ghijkl"])},
    ),
    "backslashes doubled": (
        {"abcdef": {"x\\", "y:z"}, "ghijkl": {"x\\:y", "z"}},
        {"x\\\\:y\\:z": ({"x\\", "y:z"}, ["abcdef"]), "x\\\\\\:y:z": ({"x\\:y", "z"}, ["ghijkl"])},
    ),
    "escaped key already a plain key: smallest free suffix": (
        {"abcdef": {"a", "b\\", "c"}, "ghijkl": {"a", "b:c"}, "mnopqr": {"a:b", "c"}},
        {
            "a:b\\:c": ({"a", "b\\", "c"}, ["abcdef"]),
            "a:b\\:c#2": ({"a", "b:c"}, ["ghijkl"]),
            "a\\:b:c": ({"a:b", "c"}, ["mnopqr"]),
        },
    ),
}


@pytest.mark.parametrize("tokens, want", CASES.values(), ids=CASES.keys())
def test_each_file_set_keeps_its_own_combination(tokens, want):
    # Every insertion order gives the same keys: hash order never picks them.
    eng = talvorin.init_analysis(superrule_overlap=50, min_score=-100)[1]
    for order in itertools.permutations(tokens):
        stats = {text: talvorin.TokenInfo(text, 1, ASCII, set(tokens[text]), None) for text in order}
        combis, _, _ = eng.sample_string_evaluation(stats)
        assert_one_combination_per_set(combis, want)


# The folder s holds a, c and the folders b:s (holding c) and a:s (holding b).
# Tokens are shared by s/a with s/b:s/c, and by s/a:s/b with s/c.
FIRST = ("s/a", "s/b:s/c")
SECOND = ("s/a:s/b", "s/c")
FIRST_SHARED = ("shared by the first pair", "also shared by the first pair")
SECOND_SHARED = ("shared by the second pair",)


def write_tree(root):
    contents = {}
    for name in FIRST + SECOND:
        shared = FIRST_SHARED if name in FIRST else SECOND_SHARED
        contents[name] = b"".join(s.encode() + b"\0" for s in shared + ("only in " + name,))
        path = root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(contents[name])
    return contents


@pytest.mark.parametrize("relative", [True, False], ids=["relative", "absolute"])
def test_directory_run_keeps_file_sets_apart(tmp_path, monkeypatch, relative):
    contents = write_tree(tmp_path)
    if relative:
        # Paths s/a:s/b... as the issue's folder gives them: the two sets share a plain key.
        monkeypatch.chdir(tmp_path)
        prefix, key = "", escaped
    else:
        # Under an absolute folder the two plain keys differ, so they stay.
        prefix, key = str(tmp_path) + "/", plain
    fp, eng = talvorin.init_analysis(talvorin.Config(recursive=True), superrule_overlap=50, min_score=-100)
    res = talvorin.process_malware(prefix + "s", fp, eng)

    first = {prefix + n for n in FIRST}
    second = {prefix + n for n in SECOND}
    assert_one_combination_per_set(
        res.string_combis, {key(first): (first, FIRST_SHARED), key(second): (second, SECOND_SHARED)}
    )
    for combi in res.string_combis.values():
        for tok in combi.strings:
            for name in combi.files:
                assert tok.reprz.encode() in contents[name[len(prefix):]], (tok.reprz, name)
