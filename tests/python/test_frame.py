"""The module object: what it registers, in which order, and how its classes and functions look."""

import importlib
import inspect
import subprocess
import sys
import textwrap
import types
import weakref

import pytest

import talvorin

FUNCTIONS = [
    "extract_strings",
    "get_file_info",
    "process_malware",
    "process_file",
    "get_pe_info",
    "remove_non_ascii_drop",
    "is_base_64",
    "is_hex_encoded",
    "init_analysis",
    "analyze_buffers_comprehensive",
]
CLASSES = [
    "TokenInfo",
    "Config",
    "TokenType",
    "FileProcessor",
    "ScoringEngine",
    "Combination",
    "ProcessingResults",
    "AnalysisResults",
]
ALL_NAMES = FUNCTIONS + CLASSES

INIT_ANALYSIS_SIGNATURE = (
    "(config=None, excludegood=False, min_score=5, superrule_overlap=5, good_strings_db=None, "
    "good_opcodes_db=None, good_imphashes_db=None, good_exports_db=None, pestudio_strings=None)"
)
FUNCTION_SIGNATURES = {
    "extract_strings": ("(file_data, min_len, max_len)", None),
    "get_file_info": ("(file_data)", None),
    "process_malware": ("(malware_path, fp, scoring_engine)", None),
    "process_file": ("(malware_path, fp, scoring_engine)", None),
    "get_pe_info": ("(file_data, fi)", "Get different PE attributes and hashes using "),
    "remove_non_ascii_drop": (
        "(data)",
        "Remove non-ASCII characters from bytes, keeping printable ASCII 0x20..0x7E",
    ),
    "is_base_64": ("(s)", "Check if string is valid base64"),
    "is_hex_encoded": ("(s, check_length)", "Check if string is hex encoded"),
    "init_analysis": (INIT_ANALYSIS_SIGNATURE, None),
    "analyze_buffers_comprehensive": ("(buffers, fp, scoring_engine)", None),
}
CLASS_SIGNATURES = {
    "TokenInfo": "(reprz, count, typ, files, notes)",
    "Config": (
        "(min_string_len=None, max_string_len=None, max_file_size_mb=None, recursive=None, "
        "extensions=None, extract_opcodes=None, debug=None, max_file_count=None)"
    ),
    "FileProcessor": "(config=None)",
    "ProcessingResults": "()",
}
NO_CONSTRUCTOR = [c for c in CLASSES if c not in CLASS_SIGNATURES]

METHOD_SIGNATURES = [
    ("TokenInfo", "contains", "($self, right)"),
    ("TokenInfo", "generate_string_repr", "($self, i, is_super_string, comments)"),
    ("TokenInfo", "merge", "($self, value)"),
    ("TokenInfo", "merge_existed", "($self, value)"),
    ("TokenInfo", "add_file", "($self, value)"),
    ("TokenInfo", "add_note", "($self, value)"),
    (
        "Config",
        "create",
        "(min_string_len, max_string_len, max_file_size_mb, recursive, extensions, "
        "extract_opcodes, debug, max_file_count)",
    ),
    ("Config", "validate", "($self)"),
]

# Instances of the registered classes that Python code can build directly.
INSTANCE_MAKERS = {
    "TokenInfo": lambda: talvorin.TokenInfo("abc", 1, talvorin.TokenType.ASCII, set(), None),
    "Config": lambda: talvorin.Config(),
    "TokenType": lambda: talvorin.TokenType.ASCII,
    "FileProcessor": lambda: talvorin.FileProcessor(),
    "ProcessingResults": lambda: talvorin.ProcessingResults(),
}


def class_params(names):
    return [pytest.param(n, id=n) for n in names]


# ---- registration -------------------------------------------------------------------


def test_all_lists_exactly_the_registered_names_in_order():
    assert talvorin.__all__ == list(ALL_NAMES)
    public = sorted(n for n in vars(talvorin) if not n.startswith("_"))
    assert public == sorted(talvorin.__all__)


def test_all_lists_all_eighteen_names():
    assert talvorin.__all__ == ALL_NAMES


def test_module_attributes():
    assert talvorin.__name__ == "talvorin"
    assert talvorin.__doc__ == ""
    assert not hasattr(talvorin, "__version__")
    assert not hasattr(talvorin, "FileInfo")


def test_internal_error_type_is_not_exposed():
    exposed = [n for n, v in vars(talvorin).items() if isinstance(v, type) and issubclass(v, BaseException)]
    assert exposed == []


def test_reimport_gives_the_same_module(monkeypatch):
    first = talvorin
    assert importlib.import_module("talvorin") is first
    monkeypatch.setattr(first, "Config", "changed by a test")
    monkeypatch.delitem(sys.modules, "talvorin")
    again = importlib.import_module("talvorin")
    assert again is first
    assert again.Config == "changed by a test"
    assert again.__all__ == list(ALL_NAMES)  # not appended to a second time


def test_import_from_a_sub_interpreter_is_refused():
    # Own process: the sub-interpreter must meet a module already loaded in the main one.
    code = textwrap.dedent(
        """
        import os, sys
        try:
            import _testcapi
        except ImportError:
            sys.exit(77)
        import talvorin
        r, w = os.pipe()
        sub = (
            "import os\\n"
            "try:\\n"
            "    import talvorin\\n"
            "    msg = 'imported'\\n"
            "except ImportError as e:\\n"
            "    msg = 'ImportError'\\n"
            "os.write(%d, msg.encode())\\n" % w
        )
        assert _testcapi.run_in_subinterp(sub) == 0
        os.close(w)
        print(os.read(r, 100).decode())
        print(talvorin.Config().min_string_len)
        """
    )
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    if proc.returncode == 77:
        pytest.skip("no _testcapi in this interpreter")
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split() == ["ImportError", "5"]


# ---- module functions --------------------------------------------------------------


@pytest.mark.parametrize("name", FUNCTIONS)
def test_function_object(name):
    fn = getattr(talvorin, name)
    assert isinstance(fn, types.BuiltinFunctionType)
    assert fn.__name__ == fn.__qualname__ == name
    assert fn.__module__ == "talvorin"
    assert fn.__self__ is talvorin
    text_signature, doc = FUNCTION_SIGNATURES[name]
    assert fn.__text_signature__ == text_signature
    assert str(inspect.signature(fn)) == text_signature
    if name == "get_pe_info":
        assert fn.__doc__.startswith(doc) and len(fn.__doc__) > len(doc)
    else:
        assert fn.__doc__ == doc


def test_init_analysis_parameters_are_all_optional():
    talvorin.init_analysis()


def test_missing_arguments_are_named():
    with pytest.raises(TypeError, match=r"missing 2 required positional arguments: 'fp' and 'scoring_engine'"):
        talvorin.process_file("some/path")


# ---- classes ------------------------------------------------------------------------


@pytest.mark.parametrize("name", class_params(CLASSES))
def test_class_object(name):
    cls = getattr(talvorin, name)
    assert cls.__name__ == cls.__qualname__ == name
    assert cls.__module__ == "builtins"
    assert cls.__bases__ == (object,)
    assert cls.__dictoffset__ == 0
    assert cls.__weakrefoffset__ == 0
    with pytest.raises(TypeError):
        type("Derived", (cls,), {})


@pytest.mark.parametrize("name", class_params(INSTANCE_MAKERS))
def test_instances_take_no_new_attributes_nor_weak_references(name):
    obj = INSTANCE_MAKERS[name]()
    assert type(obj) is getattr(talvorin, name)
    assert not hasattr(obj, "__dict__")
    with pytest.raises(AttributeError):
        obj.not_declared = 1
    with pytest.raises(TypeError):
        weakref.ref(obj)


@pytest.mark.parametrize("name", class_params(NO_CONSTRUCTOR))
@pytest.mark.parametrize("args, kwargs", [((), {}), ((1,), {"x": 2})])
def test_class_without_constructor_refuses_calls(name, args, kwargs):
    with pytest.raises(TypeError) as err:
        getattr(talvorin, name)(*args, **kwargs)
    assert str(err.value) == f"cannot create 'builtins.{name}' instances"


@pytest.mark.parametrize("name", class_params(NO_CONSTRUCTOR))
def test_class_without_constructor_has_no_doc(name):
    cls = getattr(talvorin, name)
    assert cls.__doc__ is None
    assert cls.__text_signature__ is None


@pytest.mark.parametrize("name", class_params(CLASS_SIGNATURES))
def test_class_doc_is_empty(name):
    assert getattr(talvorin, name).__doc__ == ""


@pytest.mark.parametrize("name", class_params(CLASS_SIGNATURES))
def test_class_text_signature(name):
    cls = getattr(talvorin, name)
    assert cls.__text_signature__ == CLASS_SIGNATURES[name]
    assert str(inspect.signature(cls)) == CLASS_SIGNATURES[name]


@pytest.mark.parametrize(
    "cls, method, text_signature",
    [pytest.param(*row, id=f"{row[0]}.{row[1]}") for row in METHOD_SIGNATURES],
)
def test_method_text_signature(cls, method, text_signature):
    fn = getattr(getattr(talvorin, cls), method)
    assert fn.__text_signature__ == text_signature
    assert fn.__doc__ is None
    params = list(inspect.signature(fn).parameters)
    expected = [p.split("=")[0].strip() for p in text_signature.strip("()").split(",") if p]
    assert params == [("self" if p == "$self" else p) for p in expected]


def test_bound_method_signature():
    tok = INSTANCE_MAKERS["TokenInfo"]()
    assert str(inspect.signature(tok.generate_string_repr)) == "(i, is_super_string, comments)"


def test_token_type_members_in_order():
    members = [n for n in vars(talvorin.TokenType) if n in ("ASCII", "UTF16LE", "BINARY")]
    assert members == ["ASCII", "UTF16LE", "BINARY"]
