"""An OpenSSL that will not give out MD5, because it has none (one set up for
FIPS-approved algorithms only) or because it ran short of memory just as the
module was imported, takes nothing from the PE import hash: every road gives
the import hashes a clean process gives.

MD5 is refused by a preloaded library (tests/builders/md5_fetch_refuser.c,
beside the OpenSSL allocation shim), in a child interpreter that calls nothing
before the road under test."""

import re
import shutil
import subprocess
from pathlib import Path

import pytest

import talvorin
from helpers import (IMPHASH_ROADS, IMPORT_HASHES, SHIM_PRELUDE, _run, import_hashes, last_line, preloading,
                     write_imphash_corpus)

BUILDERS = Path(__file__).resolve().parents[1] / "builders"


@pytest.fixture(scope="session")
def md5_refuser(tmp_path_factory):
    """The MD5 refuser, compiled, for a child interpreter to preload after the shim."""
    cc = shutil.which("cc") or shutil.which("gcc")
    if cc is None:
        pytest.skip("no C compiler to build the MD5 refuser")
    out = tmp_path_factory.mktemp("refuser") / "md5_fetch_refuser.so"
    subprocess.run([cc, "-shared", "-fPIC", "-O1", str(BUILDERS / "md5_fetch_refuser.c"), "-o", str(out),
                    "-Wl,--no-as-needed", "-lcrypto", "-ldl"], check=True, timeout=60)
    return out


def test_each_pe_image_of_the_corpus_has_its_own_import_hash(tmp_path):
    """So the cases below really ask for MD5, three times over."""
    folder = write_imphash_corpus(tmp_path / "samples")
    hashes = import_hashes(talvorin, str(folder), IMPHASH_ROADS)["get_file_info"]
    assert all(re.fullmatch("[0-9a-f]{32}", h) for h in hashes[:3])
    assert len(set(hashes[:3])) == 3
    assert hashes[3] == ""  # the ELF image


# Beside the roads over many samples, those over one. The first three samples
# are the PE images; get_pe_info fills the record it is given and returns None.
ROADS = {
    **IMPHASH_ROADS,
    "process_file": "[imphashes(talvorin.process_file(p, fp, engine)[3]) for p in paths]",
    "process_file_with_checks": "[fp.process_file_with_checks(p) for p in paths]",
    "process_single_file": "[fp.process_single_file(p)[0].imphash for p in paths]",
    "get_pe_info": "[talvorin.get_pe_info(b, fi) or fi.imphash for b in buffers[:3] "
                   "for fi in [talvorin.get_file_info(b'x' * 32)]]",
}

_ROAD = """
print(repr(import_hashes(talvorin, {folder!r}, {roads!r})))
"""


@pytest.mark.parametrize("road", ROADS)
@pytest.mark.parametrize("refusal", ["absent", "short"])
def test_md5_refused_changes_no_import_hash(tmp_path, alloc_shim, md5_refuser, refusal, road):
    folder = str(write_imphash_corpus(tmp_path / "samples"))
    roads = {road: ROADS[road]}
    code = SHIM_PRELUDE.format(shim=str(alloc_shim)) + IMPORT_HASHES + _ROAD.format(folder=folder, roads=roads)
    proc = _run(code, timeout=60, LD_PRELOAD=preloading(alloc_shim, md5_refuser), MD5_REFUSAL=refusal)
    got = eval(last_line(proc))
    if got == "not installed":
        pytest.skip("OpenSSL allocated before the shim could take its allocator")
    assert got == import_hashes(talvorin, folder, roads)
