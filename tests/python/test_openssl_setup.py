"""OpenSSL is set up, and SHA-256 fetched, when the module is imported.

A process whose OpenSSL allocations fail from some point after the import gets
a memory error on every road, never a crash; one that is short of memory
already at the import gets an ImportError, as often as it tries; one that is
short for a single allocation anywhere in the import gets either that, or a
module that lacks nothing.

OpenSSL's allocations are refused by a preloaded shim, in a child interpreter
that makes no digest before the road under test, as a user's process would not."""

import os
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest

import images
import talvorin
from helpers import (IMPHASH_ROADS, IMPORT_HASHES, SHIM_LOADED, SHIM_PRELUDE, SHIM_REFUSED_ROAD, _run, canon,
                     import_hashes, last_line, preloading, write_imphash_corpus)

HERE = Path(__file__).resolve().parent


def make_corpus(folder):
    """A few text samples and an ELF image, all with strings worth keeping."""
    folder.mkdir()
    for i in range(3):
        words = [f"text sample {i} says hello", "shared by every text sample", f"own string number {i:02}"]
        (folder / f"t{i}.txt").write_bytes("\n".join(words).encode())
    data = b"an elf string here\0another elf string\0shared by every text sample\0"
    (folder / "e.elf").write_bytes(images.elf(entry=0x1000, sections=[(".rodata", 0x1000, data)]))
    return folder


# ---- every road short of memory after the import ---------------------------------------------

# The road as Python text: `folder` is the corpus, `buffers` its files' bytes in
# name order, `path` its ELF image. The message takes `first` (the sample the
# directory listing gives first) and `path`.
ROADS = {
    "process_malware": (
        "talvorin.process_malware(folder, fp, engine)",
        "Failed to read file: {first}: Cannot allocate memory",
    ),
    "analyze_buffers_comprehensive": (
        "talvorin.analyze_buffers_comprehensive(buffers, fp, engine)",
        "Failed to process buffer 0: Cannot allocate memory",
    ),
    "process_file": ("talvorin.process_file(path, fp, engine)", "Failed to read file: {path}: Cannot allocate memory"),
    "process_file_with_checks": (
        "fp.process_file_with_checks(path)",
        "Failed to read file: {path}: Cannot allocate memory",
    ),
    "process_single_file": ("fp.process_single_file(path)", "Failed to read file: {path}: Cannot allocate memory"),
}

# The same road with the same processor and engine once allocations work again
# gives what a fresh process gives: the failed road left nothing behind.
_SHORT_AFTER_IMPORT = SHIM_PRELUDE + """
import os
sys.path.insert(0, {here!r})
from helpers import canon
folder, path = {folder!r}, {path!r}
buffers = [open(os.path.join(folder, n), "rb").read() for n in sorted(os.listdir(folder))]
fp, engine = talvorin.init_analysis()
""" + SHIM_REFUSED_ROAD + """print(repr((outcome, canon({road}), os.path.join(folder, os.listdir(folder)[0]))))
"""


def reference(road, folder, path):
    """The road's result in this process, which no shim limits."""
    fp, engine = talvorin.init_analysis()
    names = {"talvorin": talvorin, "fp": fp, "engine": engine, "folder": str(folder), "path": path,
             "buffers": [p.read_bytes() for p in sorted(folder.iterdir())]}
    return canon(eval(ROADS[road][0], names))


@pytest.mark.parametrize("road", ROADS)
def test_allocations_failing_after_the_import_give_a_memory_error(tmp_path, alloc_shim, road):
    folder = make_corpus(tmp_path / "samples")
    path = str(folder / "e.elf")
    code, message = ROADS[road]
    proc = _run(_SHORT_AFTER_IMPORT.format(shim=str(alloc_shim), here=str(HERE), folder=str(folder), path=path,
                                           road=code),
                # One worker: the listing order decides which sample the failure names.
                timeout=60, LD_PRELOAD=preloading(alloc_shim), TALVORIN_THREADS="1")
    got = eval(last_line(proc))
    if got == "not installed":
        pytest.skip("OpenSSL allocated before the shim could take its allocator")
    outcome, after, first = got
    assert outcome == ("OSError", message.format(first=first, path=path))
    assert after == reference(road, folder, path)


# ---- short of memory at the import -----------------------------------------------------------

# No hashlib or ssl here: the interpreter itself then never calls OpenSSL, and
# the import is the first to. The third try comes once allocations work again;
# a module that imported then digests a PE image with imports. Prints the
# outcomes and the allocations OpenSSL asked for in the first try.
_IMPORT_SHORT = """
import ctypes, sys

shim = ctypes.CDLL({shim!r})
shim.shim_allocations.restype = ctypes.c_long
if not shim.shim_installed():
    print(repr("not installed"))
    sys.exit(0)

def attempt():
    try:
        import talvorin
    except ImportError as e:
        return ("ImportError", str(e))
    return "imported"

outcomes = [attempt()]
asked = shim.shim_allocations()
outcomes.append(attempt())
shim.shim_fail_allocations(0)
outcomes.append(attempt())
if outcomes[-1] == "imported":
    import talvorin
    try:
        fi = talvorin.get_file_info({data!r})
        outcomes.append((fi.sha256, fi.imphash))
    except BaseException as e:
        outcomes.append((type(e).__name__, str(e)))
print(repr((outcomes, asked)))
"""


def import_short(shim, data, failing, after):
    proc = _run(_IMPORT_SHORT.format(shim=str(shim), data=data), timeout=60, LD_PRELOAD=preloading(shim),
                SHIM_FAIL_FROM_START=str(failing), SHIM_FAIL_AFTER=str(after))
    got = eval(last_line(proc))
    if got == "not installed":
        pytest.skip("OpenSSL allocated before the shim could take its allocator")
    return got


def pe_with_imports():
    return images.pe(imports=[("KERNEL32.dll", [images.Import("ExitProcess", hint=283)]),
                              ("WS2_32.dll", [images.Import(ordinal=17)])])


@pytest.fixture(scope="session")
def import_allocations(alloc_shim):
    """How many allocations OpenSSL asks for while the module is imported."""
    outcomes, asked = import_short(alloc_shim, b"", 0, 0)
    assert outcomes[0] == "imported"
    return asked


# Where the allocations start failing, from the number an import asks for:
# at once, early in OpenSSL's own set-up, halfway, and among the last ones
# (the algorithms fetched).
SHORT_FROM = {
    "first": lambda n: 0,
    "3rd": lambda n: 2,
    "11th": lambda n: 10,
    "41st": lambda n: 40,
    "half-way": lambda n: n // 2,
    "5th-last": lambda n: n - 5,
    "last": lambda n: n - 1,
}


# -1: every allocation from there on fails; 1: that one alone.
@pytest.mark.parametrize("failing", [-1, 1], ids=["from-there-on", "one"])
@pytest.mark.parametrize("start", SHORT_FROM)
def test_an_import_short_of_memory_fails_cleanly_every_time(alloc_shim, import_allocations, start, failing):
    data = pe_with_imports()
    fi = talvorin.get_file_info(data)
    outcomes, _ = import_short(alloc_shim, data, failing, SHORT_FROM[start](import_allocations))
    tries, used = outcomes[:3], outcomes[3:]
    for outcome in tries:
        assert outcome == "imported" or (outcome[0] == "ImportError"
                                         and outcome[1].startswith("OpenSSL could not be set up")), outcome
    if tries[0] != "imported":
        # A set-up that failed is never tried again: OpenSSL's own tables may
        # be left half made, and the next call into it may crash.
        assert "imported" not in tries[1:], tries
    else:
        # A module that imported has all it needs once memory is there again.
        assert tries == ["imported"] * 3
        assert used == [(fi.sha256, fi.imphash)]


# ---- one allocation refused at any point of the import ----------------------------------------

# A child that forks a process for each position from `first` to `last`; that
# process imports the module with the OpenSSL allocation at the position
# refused (the import is the first to call OpenSSL, as in _IMPORT_SHORT),
# then takes the roads with allocations working. A process per position, as
# a failed import may not be tried again; forked, so that each costs little
# more than the import. Prints {outcome's text: positions that gave it}.
_IMPORT_SWEEP = SHIM_LOADED + """
import os, signal

def refused_at(position):
    shim.shim_fail_after(position, 1)
    try:
        import talvorin
    except ImportError as e:
        return ("ImportError", str(e))
    shim.shim_fail_after(0, 0)
    return import_hashes(talvorin, {folder!r}, {roads!r})

outcomes = {{}}
for position in range({first}, {last}):
    out, into = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            signal.alarm(30)  # one that hangs is told as one that was killed
            os.close(out)
            os.dup2(os.open(os.devnull, os.O_WRONLY), 1)  # the roads' progress lines
            try:
                got = refused_at(position)
            except BaseException as e:
                got = (type(e).__name__, str(e))
            os.write(into, repr(got).encode())
        finally:
            os._exit(0)
    os.close(into)
    with os.fdopen(out, "rb") as f:
        text = f.read().decode()
    _, status = os.waitpid(pid, 0)
    outcomes.setdefault(text if status == 0 else repr(("wait status", status)), []).append(position)
print(repr(outcomes))
"""


def test_one_allocation_refused_anywhere_in_the_import(tmp_path, alloc_shim, import_allocations):
    """Wherever the import runs short, it fails cleanly or leaves nothing
    missing: each import hash comes out as in a clean process, on every road."""
    folder = str(write_imphash_corpus(tmp_path / "samples"))
    want = import_hashes(talvorin, folder, IMPHASH_ROADS)
    batches = min(4, len(os.sched_getaffinity(0)))
    bounds = [import_allocations * i // batches for i in range(batches + 1)]

    def sweep(batch):
        code = IMPORT_HASHES + _IMPORT_SWEEP.format(shim=str(alloc_shim), folder=folder, roads=IMPHASH_ROADS,
                                                    first=bounds[batch], last=bounds[batch + 1])
        return eval(last_line(_run(code, timeout=900, LD_PRELOAD=preloading(alloc_shim))))

    with ThreadPoolExecutor(batches) as pool:
        swept = list(pool.map(sweep, range(batches)))
    if "not installed" in swept:
        pytest.skip("OpenSSL allocated before the shim could take its allocator")
    outcomes = {}
    for batch in swept:
        for text, positions in batch.items():
            outcomes.setdefault(text, []).extend(positions)
    assert repr(want) in outcomes, "no import went through"

    def clean_failure(outcome):
        return type(outcome) is tuple and outcome[0] == "ImportError" and outcome[1].startswith(
            "OpenSSL could not be set up: ")

    odd = {text: positions for text, positions in outcomes.items()
           if text != repr(want) and not clean_failure(eval(text))}
    assert odd == {}
