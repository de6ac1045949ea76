"""The shipped type stubs describe exactly what the module exports."""

import ast
import inspect
from pathlib import Path

import pytest

import talvorin

STUB = Path(__file__).resolve().parents[2] / "talvorin.pyi"
TREE = ast.parse(STUB.read_text(encoding="utf-8"))
# FileInfo is not a module attribute; its objects come from get_file_info.
FILE_INFO = type(talvorin.get_file_info(b"abcd"))


def public(name):
    return not name.startswith("_")


def dunder(name):
    return name.startswith("__") and name.endswith("__")


FUNCTIONS = {n.name: n for n in TREE.body if isinstance(n, ast.FunctionDef) and public(n.name)}
CLASSES = {n.name: n for n in TREE.body if isinstance(n, ast.ClassDef) and public(n.name)}


def runtime_class(name):
    return FILE_INFO if name == "FileInfo" else getattr(talvorin, name)


def members(node):
    """(annotated attributes, methods) declared in a stub class body."""
    attrs = {n.target.id for n in node.body if isinstance(n, ast.AnnAssign)}
    methods = {n.name: n for n in node.body if isinstance(n, ast.FunctionDef)}
    return attrs, methods


def stub_params(fn):
    args = fn.args
    names = [a.arg for a in args.posonlyargs + args.args + args.kwonlyargs]
    defaults = [ast.literal_eval(d) for d in args.defaults]
    return names, dict(zip(names[len(names) - len(defaults) :], defaults))


def runtime_params(obj):
    params = inspect.signature(obj).parameters.values()
    names = [p.name for p in params]
    return names, {p.name: p.default for p in params if p.default is not inspect.Parameter.empty}


def test_stub_names_match_the_exports():
    assert FILE_INFO.__name__ == "FileInfo"
    assert set(FUNCTIONS) | set(CLASSES) == set(talvorin.__all__) | {"FileInfo"}
    assert set(FUNCTIONS) == {n for n in talvorin.__all__ if not isinstance(getattr(talvorin, n), type)}
    declared_all = [n for n in TREE.body if isinstance(n, ast.AnnAssign) and n.target.id == "__all__"]
    assert len(declared_all) == 1


@pytest.mark.parametrize("name", sorted(CLASSES))
def test_class_members_match(name):
    cls = runtime_class(name)
    attrs, methods = members(CLASSES[name])
    stub_public = attrs | {m for m in methods if not dunder(m)}
    assert stub_public == {n for n in dir(cls) if not dunder(n)}
    for attr in attrs:
        assert not callable(inspect.getattr_static(cls, attr)), attr
    for method, node in methods.items():
        assert hasattr(cls, method), method
        is_static = any(isinstance(d, ast.Name) and d.id == "staticmethod" for d in node.decorator_list)
        assert isinstance(inspect.getattr_static(cls, method), staticmethod) is is_static, method


@pytest.mark.parametrize("name", sorted(FUNCTIONS))
def test_function_parameters_and_docs_match(name):
    fn = getattr(talvorin, name)
    assert stub_params(FUNCTIONS[name]) == runtime_params(fn)
    assert ast.get_docstring(FUNCTIONS[name], clean=False) == fn.__doc__


@pytest.mark.parametrize(
    "cls_name, method",
    [(c, m) for c, node in sorted(CLASSES.items()) for m in sorted(members(node)[1]) if not dunder(m)],
)
def test_method_parameters_match(cls_name, method):
    cls = runtime_class(cls_name)
    assert stub_params(members(CLASSES[cls_name])[1][method]) == runtime_params(getattr(cls, method))


@pytest.mark.parametrize("name", sorted(CLASSES))
def test_constructor_parameters_match(name):
    cls = runtime_class(name)
    init = members(CLASSES[name])[1].get("__init__")
    if init is None:
        assert cls.__text_signature__ is None
        return
    names, defaults = stub_params(init)
    assert (names[0], (names[1:], defaults)) == ("self", runtime_params(cls))


def test_installed_copies_are_the_shipped_stub():
    folder = Path(talvorin.__file__).parent
    copies = [folder / "talvorin.pyi", folder / "talvorin-stubs" / "__init__.pyi"]
    present = [p for p in copies if p.is_file()]
    if not present:
        pytest.skip("the module was not imported from an installed tree")
    assert present == copies
    for copy in copies:
        assert copy.read_bytes() == STUB.read_bytes(), copy
