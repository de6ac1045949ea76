"""Shared fixtures for the Python tests of the talvorin module."""

import ctypes
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

import talvorin

# A run against a particular build of the module (the sanitizer build) names its
# folder, so that an installed copy found first cannot pass in its place.
_MODULE_DIR = os.environ.get("TALVORIN_MODULE_DIR")
if _MODULE_DIR and Path(talvorin.__file__).resolve().parent != Path(_MODULE_DIR).resolve():
    raise pytest.UsageError(f"talvorin was imported from {talvorin.__file__}, not from {_MODULE_DIR}")


def _send_ubsan_reports_to(prefix):
    """Points UBSan's runtime at report files named prefix.<pid>.

    pytest holds standard error while a test runs, so a report that ends the
    process would be lost there. UBSan's own log_path option does not work here:
    its runtime's call that sets the path lands in ASan's runtime, loaded first.
    """
    maps = Path("/proc/self/maps").read_text().splitlines()
    lib = next((line.split()[-1] for line in maps if "/libubsan.so" in line), None)
    if lib is not None:
        ctypes.CDLL(lib).__sanitizer_set_report_path(os.fsencode(prefix))


if os.environ.get("TALVORIN_UBSAN_LOG"):
    _send_ubsan_reports_to(os.environ["TALVORIN_UBSAN_LOG"])

# The byte-by-byte image builders live beside the C++ builders.
_BUILDERS = Path(__file__).resolve().parents[1] / "builders"
if _BUILDERS.is_dir() and str(_BUILDERS) not in sys.path:
    sys.path.insert(0, str(_BUILDERS))


@pytest.fixture
def make_token():
    """Builds a token, then sets any further attributes given by keyword.

    `text=""` gives the empty token: the constructor refuses an empty text, so
    it is built from a one-character token with every field reset.
    """

    def make(text="abc", count=1, typ=None, files=(), notes=None, **attrs):
        typ = talvorin.TokenType.ASCII if typ is None else typ
        tok = talvorin.TokenInfo(text or "x", count, typ, set(files), notes)
        if not text:
            tok.reprz = ""
            tok.fullword = False
        for name, value in attrs.items():
            setattr(tok, name, value)
        return tok

    return make


@pytest.fixture
def empty_token(make_token):
    return make_token("", count=0)


@pytest.fixture(scope="session")
def alloc_shim(tmp_path_factory):
    """The OpenSSL allocation shim (tests/builders/openssl_alloc_shim.c),
    compiled, for a child interpreter to preload (helpers.preloading)."""
    cc = shutil.which("cc") or shutil.which("gcc")
    if cc is None:
        pytest.skip("no C compiler to build the allocation shim")
    out = tmp_path_factory.mktemp("shim") / "openssl_alloc_shim.so"
    subprocess.run([cc, "-shared", "-fPIC", "-O1", str(_BUILDERS / "openssl_alloc_shim.c"), "-o", str(out),
                    "-lcrypto"], check=True)
    return out
