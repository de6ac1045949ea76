"""An OpenSSL that will not give out MD5 (one set up for FIPS-approved
algorithms only): the module still imports and serves every sample that needs
no import hash; a PE image with an import table fails with a message that says
why, and on the roads over many samples only that sample is left out.

MD5 is refused by a preloaded library (tests/builders/md5_fetch_refuser.c), in
a child interpreter."""

import re
import shutil
import subprocess
from pathlib import Path

import pytest

import images
import talvorin
from helpers import _run, canon, preloading

HERE = Path(__file__).resolve().parent
BUILDERS = HERE.parent / "builders"

NO_MD5 = "Cannot compute the import hash: MD5 is not available"


@pytest.fixture(scope="session")
def md5_refuser(tmp_path_factory):
    """The MD5 refuser, compiled, for a child interpreter to preload."""
    cc = shutil.which("cc") or shutil.which("gcc")
    if cc is None:
        pytest.skip("no C compiler to build the MD5 refuser")
    out = tmp_path_factory.mktemp("refuser") / "md5_fetch_refuser.so"
    subprocess.run([cc, "-shared", "-fPIC", "-O1", str(BUILDERS / "md5_fetch_refuser.c"), "-o", str(out),
                    "-Wl,--no-as-needed", "-lcrypto", "-ldl"], check=True, timeout=60)
    return out


def pe_with_imports():
    return images.pe(
        sections=[(".rdata", b"a string of the pe image\0kernel32 says hello\0")],
        imports=[
            ("KERNEL32.dll", [images.Import("ExitProcess", hint=283), images.Import("CreateFileW", hint=201)]),
            ("WS2_32.dll", [images.Import(ordinal=17)]),
        ],
    )


def pe_without_imports():
    return images.pe(sections=[(".rdata", b"a string of an image that imports nothing\0")])


def elf():
    data = b"an elf string here\0another elf string\0shared by every sample\0"
    return images.elf(entry=0x1000, sections=[(".rodata", 0x1000, data)])


def texts():
    return {
        f"t{i}.txt": "\n".join([f"text sample {i} says hello", "shared by every sample", f"own string {i:02}"]).encode()
        for i in range(2)
    }


def write_corpus(folder, files):
    folder.mkdir()
    for name, data in files.items():
        (folder / name).write_bytes(data)
    return folder


def last_line(proc):
    assert proc.returncode == 0, f"exit {proc.returncode}\n{proc.stdout[-2000:]}\n{proc.stderr[-4000:]}"
    return proc.stdout.splitlines()[-1]


# The child's Python keeps off OpenSSL (pytest, imported by the helpers,
# imports hashlib), so that every MD5 fetch refused is the module's. `folder`
# is the corpus, `buffers` its files' bytes in name order; `path` and `other`
# are files of it; `data` is an image's bytes. Prints (outcome of the road,
# outcome of `then`, MD5 fetches refused).
_CHILD = """
import ctypes, os, sys
sys.modules["_hashlib"] = None
import talvorin
sys.path.insert(0, {here!r})
from helpers import canon

refuser = ctypes.CDLL({refuser!r})
refuser.md5_fetch_refusals.restype = ctypes.c_long
folder, path, other, data = {folder!r}, {path!r}, {other!r}, {data!r}
buffers = [open(os.path.join(folder, n), "rb").read() for n in sorted(os.listdir(folder))] if folder else []
fp, engine = talvorin.init_analysis(talvorin.Config(debug=True))

def outcome(road):
    try:
        return canon(road())
    except BaseException as e:
        return (type(e).__name__, str(e))

print(repr((outcome(lambda: {road}), outcome(lambda: {then}), refuser.md5_fetch_refusals())))
"""


def run_child(refuser, road, then="None", folder=None, path=None, other=None, data=None):
    code = _CHILD.format(here=str(HERE), refuser=str(refuser), folder=folder and str(folder), path=path,
                         other=other, data=data, road=road, then=then)
    proc = _run(code, timeout=60, LD_PRELOAD=preloading(refuser))
    return proc, eval(last_line(proc))


def reference(road, folder=None, path=None, other=None, data=None):
    """The road's result in this process, where MD5 is there."""
    fp, engine = talvorin.init_analysis(talvorin.Config(debug=True))
    buffers = [p.read_bytes() for p in sorted(folder.iterdir())] if folder else []
    names = {"talvorin": talvorin, "fp": fp, "engine": engine, "folder": folder and str(folder), "path": path,
             "other": other, "data": data, "buffers": buffers}
    return canon(eval(road, names))


def test_the_pe_sample_needs_md5():
    """Without the refuser the PE image has an import hash: the cases below
    really ask for MD5."""
    assert re.fullmatch("[0-9a-f]{32}", talvorin.get_file_info(pe_with_imports()).imphash)


# ---- the roads over many samples ---------------------------------------------------------------

MANY_ROADS = {
    "directory": "talvorin.process_malware(folder, fp, engine)",
    "buffers": "talvorin.analyze_buffers_comprehensive(buffers, fp, engine)",
}

# Samples that need no import hash.
UNTOUCHED = {
    "text-and-elf": lambda: {**texts(), "e.elf": elf()},
    "pe-without-imports": lambda: {**texts(), "p.exe": pe_without_imports()},
}


@pytest.mark.parametrize("corpus", UNTOUCHED)
@pytest.mark.parametrize("road", MANY_ROADS)
def test_samples_without_imports_come_out_as_with_md5(tmp_path, md5_refuser, road, corpus):
    folder = write_corpus(tmp_path / "samples", UNTOUCHED[corpus]())
    proc, (outcome, _, _) = run_child(md5_refuser, MANY_ROADS[road], folder=folder)
    assert outcome == reference(MANY_ROADS[road], folder=folder)
    assert "[-] Error" not in proc.stdout


# The PE image's name sorts last, so that the buffers before it keep their
# numbers when the reference run goes without it.
@pytest.mark.parametrize(
    "road, told",
    [
        ("directory", "[-] Error during processing: Failed to process file: {pe}: " + NO_MD5),
        ("buffers", "[-] Error processing buffer 3: Failed to process buffer 3: " + NO_MD5),
    ],
)
def test_a_pe_with_imports_is_left_out_and_told(tmp_path, md5_refuser, road, told):
    folder = write_corpus(tmp_path / "samples", {**texts(), "e.elf": elf(), "z.exe": pe_with_imports()})
    pe = str(folder / "z.exe")
    proc, (outcome, _, refused) = run_child(md5_refuser, MANY_ROADS[road], folder=folder)
    assert refused > 0, "the module got MD5 past the refuser"
    assert told.format(pe=pe) in proc.stdout.splitlines()
    assert "MemoryError" not in proc.stdout
    (folder / "z.exe").unlink()
    assert outcome == reference(MANY_ROADS[road], folder=folder)


# ---- one sample --------------------------------------------------------------------------------

SINGLE_FILE_ROADS = {
    "process_file": "talvorin.process_file({}, fp, engine)",
    "process_file_with_checks": "fp.process_file_with_checks({})",
    "process_single_file": "fp.process_single_file({})",
}


@pytest.mark.parametrize("road", SINGLE_FILE_ROADS)
def test_a_pe_with_imports_fails_alone_on_a_single_file_road(tmp_path, md5_refuser, road):
    """The same processor then takes an ELF image as a fresh one would."""
    folder = write_corpus(tmp_path / "samples", {"z.exe": pe_with_imports(), "e.elf": elf()})
    pe, other = str(folder / "z.exe"), str(folder / "e.elf")
    proc, (outcome, then, refused) = run_child(md5_refuser, SINGLE_FILE_ROADS[road].format("path"),
                                               then=SINGLE_FILE_ROADS[road].format("other"), path=pe, other=other)
    assert refused > 0, "the module got MD5 past the refuser"
    assert outcome == ("OSError", f"Failed to process file: {pe}: {NO_MD5}")
    assert then == reference(SINGLE_FILE_ROADS[road].format("other"), other=other)


# The outcome wanted; None: what this process gives.
IMAGE_CALLS = [
    ("get_file_info", "talvorin.get_file_info(data)", pe_with_imports, ("RuntimeError", NO_MD5)),
    ("get_pe_info", "talvorin.get_pe_info(data, talvorin.get_file_info(b'x' * 32))", pe_with_imports,
     ("RuntimeError", NO_MD5)),
    ("get_file_info-elf", "talvorin.get_file_info(data)", elf, None),
    ("get_file_info-pe-without-imports", "talvorin.get_file_info(data)", pe_without_imports, None),
]


@pytest.mark.parametrize("call, image, want", [c[1:] for c in IMAGE_CALLS], ids=[c[0] for c in IMAGE_CALLS])
def test_an_image_call_fails_only_for_want_of_an_import_hash(md5_refuser, call, image, want):
    _, (outcome, _, refused) = run_child(md5_refuser, call, data=image())
    if want is None:
        want = reference(call, data=image())
    else:
        assert refused > 0, "the module got MD5 past the refuser"
    assert outcome == want
