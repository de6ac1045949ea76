"""Argument matching, value conversion, holds and attribute access, seen through TokenInfo and Config."""

import pytest

import talvorin
from helpers import (
    CONFIG_FIELDS,
    CONFIG_PARAMS,
    INIT_ANALYSIS_SIGNATURE,
    TOKEN_FIELDS,
    TOKEN_FLAGS,
    Index,
    Seq,
    fields,
    twin,
    type_error_text,
)

T = talvorin.TokenInfo
ASCII = talvorin.TokenType.ASCII
TOKEN_ARGS = dict(reprz="abc", count=1, typ=ASCII, files=set(), notes=None)


def build_token(**overrides):
    return T(**{**TOKEN_ARGS, **overrides})


# ---- argument matching -------------------------------------------------------------------

TOKEN_PARAMS = "reprz, count, typ, files, notes"
CONFIG_SIGNATURE = ", ".join(f"{n}=None" for n in CONFIG_PARAMS)
CREATE_SIGNATURE = ", ".join(CONFIG_PARAMS)


def _token_method(name):
    return lambda *a, **k: getattr(build_token(), name)(*a, **k)


MATCHING_CASES = [
    ("TokenInfo", T, TOKEN_PARAMS, (), {}),
    ("TokenInfo", T, TOKEN_PARAMS, ("a", 1, ASCII, set()), {}),
    ("TokenInfo", T, TOKEN_PARAMS, ("a",), {"typ": ASCII, "count": 1}),
    ("TokenInfo", T, TOKEN_PARAMS, ("a", 1, ASCII, set(), None, 6), {}),
    ("TokenInfo", T, TOKEN_PARAMS, ("a", 1, ASCII, set(), None), {"foo": 1}),
    ("TokenInfo", T, TOKEN_PARAMS, ("a", 1, ASCII, set(), None), {"reprz": "b"}),
    ("Config", talvorin.Config, CONFIG_SIGNATURE, (None,) * 9, {}),
    ("Config", talvorin.Config, CONFIG_SIGNATURE, (), {"max_file_cnt": 1}),
    ("Config", talvorin.Config, CONFIG_SIGNATURE, (5,), {"min_string_len": 5}),
    ("create", talvorin.Config.create, CREATE_SIGNATURE, (), {}),
    ("create", talvorin.Config.create, CREATE_SIGNATURE, (None,) * 7, {}),
    ("create", talvorin.Config.create, CREATE_SIGNATURE, (None,) * 6, {"debug": None}),
    ("merge", _token_method("merge"), "value", (), {}),
    ("merge", _token_method("merge"), "value", (1, 2), {}),
    ("merge", _token_method("merge"), "value", (1,), {"value": 1}),
    ("merge", _token_method("merge"), "value", (), {"values": 1}),
    ("generate_string_repr", _token_method("generate_string_repr"), "i, is_super_string, comments", (), {"comments": True}),
]

# An unknown keyword: interpreters from 3.13 on end the message with the parameter name they take it
# to mean, if any is near enough. Near misses, far-off names, and names as near to two parameters
# (the earlier one is meant), for a function, a method, a static method and a constructor.
UNKNOWN_KEYWORD_CASES = [
    ("init_analysis", talvorin.init_analysis, INIT_ANALYSIS_SIGNATURE, "min_scor"),
    ("init_analysis", talvorin.init_analysis, INIT_ANALYSIS_SIGNATURE, "good_string_db"),
    ("init_analysis", talvorin.init_analysis, INIT_ANALYSIS_SIGNATURE, "threshold"),
    ("generate_string_repr", _token_method("generate_string_repr"), "i, is_super_string, comments", "comment"),
    ("generate_string_repr", _token_method("generate_string_repr"), "i, is_super_string, comments", "j"),
    ("merge", _token_method("merge"), "value", "valu"),
    ("merge", _token_method("merge"), "value", "other"),
    ("create", talvorin.Config.create, CREATE_SIGNATURE, "debg"),
    ("Config", talvorin.Config, CONFIG_SIGNATURE, "mix_string_len"),
    ("Config", talvorin.Config, CONFIG_SIGNATURE, "recursively"),
    ("Config", talvorin.Config, CONFIG_SIGNATURE, "verbose"),
    ("TokenInfo", T, TOKEN_PARAMS, "Notes"),
    ("TokenInfo", T, TOKEN_PARAMS, "zzzzzzzzzzzz"),
    ("TokenInfo", T, TOKEN_PARAMS, "reprz\udcff"),
    ("TokenInfo", T, TOKEN_PARAMS, ""),
]
MATCHING_CASES += [(name, fn, params, (), {key: 1}) for name, fn, params, key in UNKNOWN_KEYWORD_CASES]


@pytest.mark.parametrize("name, fn, params, args, kwargs", MATCHING_CASES)
def test_matching_errors_in_the_interpreters_wording(name, fn, params, args, kwargs):
    expected = type_error_text(twin(name, params), args, kwargs)
    assert type_error_text(fn, args, kwargs) == expected


def test_matching_comes_before_conversion():
    # A bad value and a missing argument: the missing one is reported.
    text = type_error_text(T, (b"not text", -1), {})
    assert text.startswith("TokenInfo() missing 3 required positional arguments")


def test_keywords_in_any_order():
    tok = T(notes=("n",), files=frozenset({"f"}), typ=ASCII, count=3, reprz="xyz")
    assert (tok.reprz, tok.count, tok.files, tok.notes) == ("xyz", 3, {"f"}, ["n"])


# ---- conversions -------------------------------------------------------------------------

REFUSED = [
    # parameter, value, exception
    ("reprz", b"abc", TypeError),
    ("reprz", None, TypeError),
    ("reprz", 1, TypeError),
    ("count", -1, OverflowError),
    ("count", 2**64, OverflowError),
    ("count", 1.0, TypeError),
    ("count", "1", TypeError),
    ("count", None, TypeError),
    ("typ", 0, TypeError),
    ("typ", "ASCII", TypeError),
    ("typ", None, TypeError),
    ("files", ["a"], TypeError),
    ("files", ("a",), TypeError),
    ("files", "a", TypeError),
    ("files", {"a": 1}, TypeError),
    ("files", {1}, TypeError),
    ("files", None, TypeError),
    ("notes", "ab", TypeError),
    ("notes", {"a"}, TypeError),
    ("notes", frozenset({"a"}), TypeError),
    ("notes", iter(["a"]), TypeError),
    ("notes", (n for n in ["a"]), TypeError),
    ("notes", {"a": 1}, TypeError),
    ("notes", [1], TypeError),
    ("notes", ["a", None], TypeError),
]


@pytest.mark.parametrize("param, value, exc", REFUSED, ids=lambda v: repr(v)[:20])
def test_constructor_refuses(param, value, exc):
    with pytest.raises(exc) as err:
        build_token(**{param: value})
    if exc is TypeError:
        assert str(err.value).startswith(f"argument '{param}': ")


def test_first_failing_parameter_is_reported():
    with pytest.raises(TypeError, match="^argument 'reprz': "):
        T(b"x", -1, 0, [], "n")
    with pytest.raises(OverflowError):
        T("x", -1, 0, [], "n")
    with pytest.raises(TypeError, match="^argument 'files': "):
        T("x", 1, ASCII, [], "n")


ACCEPTED = [
    # parameter, value, value read back
    ("count", 0, 0),
    ("count", 2**64 - 1, 2**64 - 1),
    ("count", Index(7), 7),
    ("files", frozenset({"a", "b"}), {"a", "b"}),
    ("files", {"é", ""}, {"é", ""}),
    ("notes", None, []),
    ("notes", [], []),
    ("notes", ("a", "b"), ["a", "b"]),
    ("notes", Seq(["a", "a"]), ["a", "a"]),
    ("reprz", "zé\u0301\x00", "zé\u0301\x00"),
]


@pytest.mark.parametrize("param, value, expected", ACCEPTED, ids=lambda v: repr(v)[:20])
def test_constructor_accepts(param, value, expected):
    tok = build_token(**{param: value})
    assert getattr(tok, param) == expected
    assert type(getattr(tok, param)) is type(expected)


def test_typ_value_is_copied_in():
    tok = build_token(typ=talvorin.TokenType.BINARY)
    assert tok.typ == talvorin.TokenType.BINARY
    assert tok.typ is not talvorin.TokenType.BINARY


# ---- attribute writes --------------------------------------------------------------------

WRITE_REFUSED = [
    ("reprz", b"x", TypeError),
    ("count", -1, OverflowError),
    ("count", 2**64, OverflowError),
    ("count", 2.0, TypeError),
    ("score", 2**63, OverflowError),
    ("score", -(2**63) - 1, OverflowError),
    ("score", 1.5, TypeError),
    ("typ", 1, TypeError),
    ("files", ["a"], TypeError),
    ("notes", "x", TypeError),
    ("notes", {"x"}, TypeError),
] + [(flag, value, TypeError) for flag in TOKEN_FLAGS for value in (1, 0, None, "true")]


@pytest.mark.parametrize("attr, value, exc", WRITE_REFUSED, ids=lambda v: repr(v)[:20])
def test_attribute_write_refused_leaves_token_unchanged(make_token, attr, value, exc):
    tok = make_token(files={"f"}, notes=["n"], score=-4)
    before = fields(tok, TOKEN_FIELDS)
    with pytest.raises(exc) as err:
        setattr(tok, attr, value)
    if exc is TypeError:
        assert str(err.value).startswith(f"argument '{attr}': ")
    assert fields(tok, TOKEN_FIELDS) == before


@pytest.mark.parametrize(
    "attr, value",
    [
        ("score", -(2**63)),
        ("score", 2**63 - 1),
        ("count", 2**64 - 1),
        ("reprz", ""),
        ("files", frozenset()),
        ("notes", ("x", "x")),
        ("good_string", True),
    ],
)
def test_attribute_write_round_trip(make_token, attr, value):
    tok = make_token()
    setattr(tok, attr, value)
    read = getattr(tok, attr)
    assert read == (list(value) if attr == "notes" else value)


def test_index_objects_accepted_for_ints(make_token):
    tok = make_token()
    tok.score = Index(-9)
    tok.count = Index(9)
    assert (tok.score, tok.count) == (-9, 9)
    assert tok.generate_string_repr(Index(4), False, False).startswith("\t\t$s4 ")


def test_numpy_scalars():
    np = pytest.importorskip("numpy")
    tok = build_token()
    tok.fullword = np.bool_(False)
    tok.b64 = np.bool_(True)
    assert tok.fullword is False and tok.b64 is True
    tok.count = np.uint64(2**64 - 1)
    tok.score = np.int64(-3)
    assert (tok.count, tok.score) == (2**64 - 1, -3)
    assert talvorin.Config(recursive=np.bool_(True)).recursive is True
    with pytest.raises(TypeError, match="^argument 'count': "):
        tok.count = np.float64(1.0)


@pytest.mark.parametrize("value", [1, 0, None, "yes", 1.0])
def test_method_bools_refuse_non_bools(make_token, value):
    with pytest.raises(TypeError, match="^argument 'is_super_string': "):
        make_token().generate_string_repr(1, value, False)
    with pytest.raises(TypeError, match="^argument 'comments': "):
        make_token().generate_string_repr(1, False, value)


@pytest.mark.parametrize("value", [-1, 1.0, "1", None])
def test_method_index_refused(make_token, value):
    exc = OverflowError if value == -1 else TypeError
    with pytest.raises(exc) as err:
        make_token().generate_string_repr(value, False, False)
    if exc is TypeError:
        assert str(err.value).startswith("argument 'i': ")


@pytest.mark.parametrize("method", ["merge", "merge_existed", "contains"])
@pytest.mark.parametrize("value", [None, "abc", talvorin.TokenType.ASCII])
def test_token_argument_must_be_a_token(make_token, method, value):
    param = "right" if method == "contains" else "value"
    with pytest.raises(TypeError, match=f"^argument '{param}': "):
        getattr(make_token(), method)(value)


@pytest.mark.parametrize("method", ["add_file", "add_note"])
@pytest.mark.parametrize("value", [None, b"x", 1, ["x"]])
def test_text_argument_must_be_str(make_token, method, value):
    tok = make_token()
    before = fields(tok, TOKEN_FIELDS)
    with pytest.raises(TypeError, match="^argument 'value': "):
        getattr(tok, method)(value)
    assert fields(tok, TOKEN_FIELDS) == before


def test_str_subclass_is_text(make_token):
    class Name(str):
        pass

    tok = make_token()
    tok.add_file(Name("f"))
    tok.add_note(Name("n"))
    assert tok.files == {"f"} and tok.notes == ["n"]
    assert type(tok.notes[0]) is str


# ---- holds ----------------------------------------------------------------------------


@pytest.mark.parametrize("method", ["merge", "merge_existed"])
def test_merge_into_itself_is_refused(make_token, method):
    tok = make_token(files={"a"}, notes=["n"], score=3, count=2)
    before = fields(tok, TOKEN_FIELDS)
    with pytest.raises(RuntimeError) as err:
        getattr(tok, method)(tok)
    assert str(err.value) == "Already mutably borrowed"
    assert fields(tok, TOKEN_FIELDS) == before
    tok.count = 5  # the refused call left no hold behind
    assert tok.count == 5


@pytest.mark.parametrize(
    "call, exc",
    [
        (lambda tok: tok.merge(1), TypeError),
        (lambda tok: tok.merge_existed(None), TypeError),
        (lambda tok: tok.add_note(None), TypeError),
        (lambda tok: tok.generate_string_repr(-1, False, False), OverflowError),
        (lambda tok: tok.generate_string_repr(Index(1, on_index=lambda: {}["k"]), False, False), KeyError),
    ],
)
def test_failed_calls_release_their_holds(make_token, call, exc):
    tok = make_token()
    with pytest.raises(exc):
        call(tok)
    tok.count = 7
    tok.merge(make_token())
    assert tok.count == 8


@pytest.mark.parametrize(
    "call",
    [
        lambda tok: setattr(tok, "reprz", "\ud800"),
        lambda tok: tok.add_note("a\udfff"),
        lambda tok: tok.add_file("\ud800"),
        lambda tok: setattr(tok, "notes", ["ok", "\ud800"]),
    ],
)
def test_text_that_is_not_utf8_encodable_is_refused(make_token, call):
    tok = make_token(notes=["n"])
    before = fields(tok, TOKEN_FIELDS)
    with pytest.raises((TypeError, ValueError)):
        call(tok)
    assert fields(tok, TOKEN_FIELDS) == before


def test_contains_itself_takes_two_shared_holds(make_token):
    tok = make_token("abc")
    assert tok.contains(tok) is True


def test_write_during_a_shared_hold_is_refused(make_token):
    # generate_string_repr holds the token shared while it converts `i`, and
    # converting an object with __index__ runs Python code.
    tok = make_token("abc", count=2)
    seen = {}

    def write():
        seen["count"] = tok.count  # a second shared hold is fine
        tok.count = 99

    with pytest.raises(RuntimeError) as err:
        tok.generate_string_repr(Index(1, on_index=write), False, False)
    assert str(err.value) == "Already borrowed"
    assert seen == {"count": 2}
    assert tok.count == 2

    def call_changing_method():
        tok.add_note("during")

    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        tok.generate_string_repr(Index(1, on_index=call_changing_method), False, False)
    assert tok.notes == []
    tok.count = 3  # released afterwards
    assert tok.count == 3


def test_read_during_an_exclusive_hold_is_refused(make_token):
    # filter_string_set holds the engine exclusively while it converts its
    # sequence argument, whose items Python code hands over.
    _, engine = talvorin.init_analysis()

    def read():
        engine.min_score

    with pytest.raises(RuntimeError) as err:
        engine.filter_string_set(Seq([make_token("abcdef")], on_access=read))
    assert str(err.value) == "Already mutably borrowed"
    assert engine.string_scores == {}
    engine.min_score = 3  # released afterwards
    assert engine.min_score == 3


def test_attribute_write_converts_before_it_holds(make_token):
    # The notes sequence runs Python code while it is converted; the token is
    # not held yet, so that code may change the token too.
    tok = make_token()

    def touch():
        tok.score = 11

    tok.notes = Seq(["x", "y"], on_access=touch)
    assert (tok.notes, tok.score) == (["x", "y"], 11)


# ---- deleting and copies -------------------------------------------------------------------


@pytest.mark.parametrize("attr", TOKEN_FIELDS)
def test_token_attribute_cannot_be_deleted(make_token, attr):
    tok = make_token()
    before = fields(tok, TOKEN_FIELDS)
    with pytest.raises(AttributeError) as err:
        delattr(tok, attr)
    assert str(err.value) == "can't delete attribute"
    assert fields(tok, TOKEN_FIELDS) == before


@pytest.mark.parametrize("attr", CONFIG_FIELDS)
def test_config_attribute_cannot_be_deleted(attr):
    cfg = talvorin.Config(extensions=["exe"])
    with pytest.raises(AttributeError, match="^can't delete attribute$"):
        delattr(cfg, attr)


def test_reads_are_copies(make_token):
    tok = make_token(files={"a"}, notes=["n"])
    tok.files.add("b")
    tok.notes.append("m")
    tok.files.clear()
    assert tok.files == {"a"} and tok.notes == ["n"]
    assert tok.files is not tok.files
    assert tok.notes is not tok.notes


def test_writes_are_copies(make_token):
    tok = make_token()
    files, notes = {"a"}, ["n"]
    tok.files, tok.notes = files, notes
    files.add("b")
    notes.append("m")
    assert tok.files == {"a"} and tok.notes == ["n"]



# ---- maps and pairs (through the engine's attributes) ------------------------------------


class Mapping(dict):
    pass


@pytest.mark.parametrize(
    "attr, value, exc, message",
    [
        ("good_strings_db", [("a", 1)], TypeError, "argument 'good_strings_db': "),
        ("good_strings_db", {1: 1}, TypeError, "argument 'good_strings_db': "),
        ("good_strings_db", {b"a": 1}, TypeError, "argument 'good_strings_db': "),
        ("good_strings_db", {"a": 1.0}, TypeError, "argument 'good_strings_db': "),
        ("good_strings_db", {"a": -1}, OverflowError, ""),
        ("pestudio_strings", {"a": [1, "x"]}, TypeError, "argument 'pestudio_strings': "),
        ("pestudio_strings", {"a": ("x", 1)}, TypeError, "argument 'pestudio_strings': "),
        ("pestudio_strings", {"a": (1,)}, ValueError, "expected tuple of length 2, but got tuple of length 1"),
        ("pestudio_strings", {"a": (1, "x", 2)}, ValueError, "expected tuple of length 2, but got tuple of length 3"),
    ],
)
def test_map_and_pair_conversions(attr, value, exc, message):
    _, engine = talvorin.init_analysis(good_strings_db={"kept": 1})
    before = getattr(engine, attr)
    with pytest.raises(exc) as err:
        setattr(engine, attr, value)
    assert str(err.value).startswith(message)
    assert getattr(engine, attr) == before
    with pytest.raises(exc) as err:
        talvorin.init_analysis(**{attr: value})
    assert str(err.value).startswith(message)


def test_maps_accept_dict_subclasses_and_read_as_copies():
    _, engine = talvorin.init_analysis()
    engine.good_strings_db = Mapping(a=1)
    engine.pestudio_strings = Mapping(b=(2, "why"))
    engine.good_strings_db["added"] = 2
    assert engine.good_strings_db == {"a": 1}
    assert type(engine.good_strings_db) is dict
    assert engine.pestudio_strings == {"b": (2, "why")}


class Disguised(dict):
    """A dict subclass whose every reading method lies: none of them is ever called."""

    def _lie(self, *args):
        raise AssertionError("a dict subclass's own method was called")

    keys = values = items = __iter__ = __getitem__ = __len__ = __contains__ = get = _lie


@pytest.mark.parametrize(
    "field, stored",
    [("good_strings_db", {"a": 1, "b": 2}), ("pestudio_strings", {"a": (1, "x"), "b": (2, "y")})],
)
def test_maps_read_a_dict_subclass_from_its_storage(field, stored):
    _, engine = talvorin.init_analysis(**{field: Disguised(stored)})
    assert getattr(engine, field) == stored
    setattr(engine, field, Disguised({"c": stored["a"]}))
    assert getattr(engine, field) == {"c": stored["a"]}


def test_dict_changed_by_a_value_conversion_does_not_crash():
    fp, engine = talvorin.init_analysis()
    victim = {}

    class Clears:
        def __index__(self):
            victim.clear()
            return 7

    victim.update({"a": Clears(), "b": 1, "c": Clears()})
    engine.good_strings_db = victim
    assert engine.good_strings_db == {"a": 7, "b": 1, "c": 7}  # as it was at the call
    assert victim == {}
