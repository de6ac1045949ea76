"""Config: defaults, the two constructors, validation order and messages, attribute semantics."""

import pytest

import talvorin
from helpers import CONFIG_FIELDS, CONFIG_PARAMS, Seq, fields

Config = talvorin.Config

DEFAULTS = {
    "min_string_len": 5,
    "max_string_len": 128,
    "max_file_size_mb": 10,
    "max_file_count": 10000,
    "recursive": False,
    "extensions": None,
    "extract_opcodes": False,
    "debug": False,
}


def create(**given):
    return Config.create(**{p: given.get(p) for p in CONFIG_PARAMS})


BUILDERS = [pytest.param(Config, id="Config"), pytest.param(create, id="create")]


@pytest.mark.parametrize("build", BUILDERS)
def test_defaults(build):
    cfg = build()
    assert fields(cfg, CONFIG_FIELDS) == DEFAULTS
    assert all(type(getattr(cfg, k)) is type(v) for k, v in DEFAULTS.items())


def test_explicit_none_stands_for_default():
    assert fields(Config(*[None] * 8), CONFIG_FIELDS) == DEFAULTS
    assert fields(Config.create(*[None] * 8), CONFIG_FIELDS) == DEFAULTS


def test_fourth_position_is_recursive():
    cfg = Config(3, 64, 2, True)
    assert fields(cfg, CONFIG_FIELDS) == {
        **DEFAULTS,
        "min_string_len": 3,
        "max_string_len": 64,
        "max_file_size_mb": 2,
        "recursive": True,
    }


@pytest.mark.parametrize("build", [Config, Config.create])
def test_all_positions(build):
    cfg = build(1, 2, 3, True, ("exe", "dll"), True, True, 4)
    assert fields(cfg, CONFIG_FIELDS) == {
        "min_string_len": 1,
        "max_string_len": 2,
        "max_file_size_mb": 3,
        "recursive": True,
        "extensions": ["exe", "dll"],
        "extract_opcodes": True,
        "debug": True,
        "max_file_count": 4,
    }


@pytest.mark.parametrize("count", range(8))
def test_create_needs_all_eight(count):
    with pytest.raises(TypeError, match="^create\\(\\) missing"):
        Config.create(*[None] * count)


def test_create_is_a_static_method():
    cfg = Config().create(*[None] * 8)
    assert type(cfg) is Config


# ---- validation ---------------------------------------------------------------------------

VALIDATION_CASES = [
    (dict(min_string_len=200), "min_string_len (200) cannot be greater than max_string_len (128)"),
    (dict(min_string_len=1, max_string_len=0), "min_string_len (1) cannot be greater than max_string_len (0)"),
    (
        dict(min_string_len=2**64 - 1, max_string_len=2**64 - 2),
        f"min_string_len ({2**64 - 1}) cannot be greater than max_string_len ({2**64 - 2})",
    ),
    (dict(min_string_len=0), "min_string_len must be at least 1"),
    (dict(min_string_len=0, max_string_len=0), "min_string_len must be at least 1"),
    (dict(min_string_len=0, max_file_size_mb=0), "min_string_len must be at least 1"),
    (dict(max_file_size_mb=0), "max_file_size_mb must be at least 1"),
    (dict(max_file_size_mb=0, max_file_count=0), "max_file_size_mb must be at least 1"),
    (dict(max_file_count=0), "max_file_count must be at least 1"),
    (dict(min_string_len=9, max_string_len=8, max_file_count=0), "min_string_len (9) cannot be greater than max_string_len (8)"),
]  # fmt: skip


@pytest.mark.parametrize("given, message", VALIDATION_CASES)
@pytest.mark.parametrize("build", BUILDERS)
def test_build_validates(build, given, message):
    with pytest.raises(ValueError) as err:
        build(**given)
    assert str(err.value) == message


@pytest.mark.parametrize("given, message", VALIDATION_CASES)
def test_attribute_writes_do_not_validate(given, message):
    cfg = Config()
    for name, value in given.items():
        setattr(cfg, name, value)
    assert fields(cfg, CONFIG_FIELDS) == {**DEFAULTS, **given}
    with pytest.raises(ValueError) as err:
        cfg.validate()
    assert str(err.value) == message
    assert fields(cfg, CONFIG_FIELDS) == {**DEFAULTS, **given}


def test_processor_refuses_an_invalid_config():
    cfg = Config()
    cfg.min_string_len = 0
    with pytest.raises(ValueError, match="^min_string_len must be at least 1$"):
        talvorin.FileProcessor(cfg)


@pytest.mark.parametrize(
    "given",
    [
        dict(min_string_len=10, max_string_len=10),
        dict(min_string_len=1, max_string_len=2**64 - 1),
        dict(max_file_size_mb=1, max_file_count=1),
        dict(max_file_count=2**64 - 1),
        # the byte limit of these does not fit in 64 bits; validation leaves them alone
        dict(max_file_size_mb=2**44),
        dict(max_file_size_mb=2**64 - 1),
    ],
)
def test_valid_settings(given):
    cfg = Config(**given)
    assert cfg.validate() is None
    assert fields(cfg, CONFIG_FIELDS) == {**DEFAULTS, **given}


# ---- conversions of the settings ------------------------------------------------------------

REFUSED = [
    ("min_string_len", -1, OverflowError),
    ("max_string_len", 2**64, OverflowError),
    ("max_file_size_mb", 1.0, TypeError),
    ("max_file_count", "10", TypeError),
    ("recursive", 1, TypeError),
    ("extract_opcodes", 0, TypeError),
    ("debug", "yes", TypeError),
    ("extensions", "exe", TypeError),
    ("extensions", {"exe"}, TypeError),
    ("extensions", iter(["exe"]), TypeError),
    ("extensions", [b"exe"], TypeError),
]


@pytest.mark.parametrize("name, value, exc", REFUSED, ids=lambda v: repr(v)[:20])
@pytest.mark.parametrize("build", BUILDERS)
def test_build_refuses(build, name, value, exc):
    with pytest.raises(exc) as err:
        build(**{name: value})
    if exc is TypeError:
        assert str(err.value).startswith(f"argument '{name}': ")


def test_first_failing_setting_is_reported():
    # max_file_count is converted last although it is the fourth field.
    with pytest.raises(TypeError, match="^argument 'recursive': "):
        Config(max_file_count="x", recursive=1)
    with pytest.raises(TypeError, match="^argument 'max_file_count': "):
        Config(max_file_count="x", min_string_len=0)


@pytest.mark.parametrize(
    "name, value, exc",
    REFUSED + [(n, None, TypeError) for n in CONFIG_FIELDS if n != "extensions"],
    ids=lambda v: repr(v)[:20],
)
def test_attribute_write_refused(name, value, exc):
    cfg = Config(extensions=["exe"])
    with pytest.raises(exc) as err:
        setattr(cfg, name, value)
    if exc is TypeError:
        assert str(err.value).startswith(f"argument '{name}': ")
    assert fields(cfg, CONFIG_FIELDS) == {**DEFAULTS, "extensions": ["exe"]}


# ---- extensions ---------------------------------------------------------------------------


@pytest.mark.parametrize(
    "value, expected",
    [([], []), (["exe"], ["exe"]), (("exe", "dll"), ["exe", "dll"]), (Seq([".so", ""]), [".so", ""])],
)
def test_extensions_accepts_sequences(value, expected):
    assert Config(extensions=value).extensions == expected
    cfg = Config()
    cfg.extensions = value
    assert cfg.extensions == expected


def test_extensions_are_copied_both_ways():
    given = ["exe"]
    cfg = Config(extensions=given)
    given.append("dll")
    cfg.extensions.append("so")
    assert cfg.extensions == ["exe"]
    assert cfg.extensions is not cfg.extensions


def test_extensions_none_removes_the_filter():
    cfg = Config(extensions=[])
    assert cfg.extensions == []
    cfg.extensions = None
    assert cfg.extensions is None


def test_config_identity_semantics():
    a, b = Config(), Config()
    assert a != b and a == a
    assert len({a, b}) == 2


@pytest.mark.parametrize("size_mb", [2**44, 2**44 + 1, 2**64 - 1])
def test_huge_read_limit_saturates(tmp_path, size_mb):
    # size_mb * 2**20 does not fit in 64 bits; wrapped, 2**44 would read
    # nothing and 2**44 + 1 only the first mebibyte.
    data = b"A" * 0x100000 + b"\x00past the first mebibyte\x00"
    path = tmp_path / "big.bin"
    path.write_bytes(data)
    fp = talvorin.FileProcessor(Config(max_file_size_mb=size_mb))
    info, strings, _, _ = fp.process_single_file(str(path))
    assert info.size == len(data)
    assert "past the first mebibyte" in strings
