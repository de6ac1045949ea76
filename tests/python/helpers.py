"""Helpers shared by the Python tests: skip markers, field lists, argument stand-ins."""

import pytest

import talvorin


def needs(*names):
    """Skip marker for tests of module names not registered yet."""
    missing = [n for n in names if not hasattr(talvorin, n)]
    return pytest.mark.skipif(bool(missing), reason="not registered yet: " + ", ".join(missing))


TOKEN_FLAGS = ("fullword", "b64", "hexed", "reversed", "from_pestudio", "also_wide", "good_string")
TOKEN_FIELDS = ("reprz", "count", "typ", "files", "notes", "score") + TOKEN_FLAGS
# Config's constructor parameters: max_file_count comes last.
CONFIG_PARAMS = (
    "min_string_len",
    "max_string_len",
    "max_file_size_mb",
    "recursive",
    "extensions",
    "extract_opcodes",
    "debug",
    "max_file_count",
)
CONFIG_FIELDS = (
    "min_string_len",
    "max_string_len",
    "max_file_size_mb",
    "max_file_count",
    "recursive",
    "extensions",
    "extract_opcodes",
    "debug",
)


def fields(obj, names):
    """A plain snapshot of an object's attributes, for before/after comparisons."""
    return {n: getattr(obj, n) for n in names}


class Seq:
    """A minimal sequence that is neither a list nor a tuple."""

    def __init__(self, items, on_access=None):
        self._items = list(items)
        self._on_access = on_access

    def __len__(self):
        if self._on_access:
            self._on_access()
        return len(self._items)

    def __getitem__(self, i):
        if self._on_access:
            self._on_access()
        return self._items[i]


class Index:
    """An int stand-in through the integer-index protocol."""

    def __init__(self, value, on_index=None):
        self.value = value
        self._on_index = on_index

    def __index__(self):
        if self._on_index:
            self._on_index()
        return self.value
