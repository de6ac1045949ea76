"""The parallel roads when the machine pushes back: threads refused by a task
limit, OpenSSL unable to allocate while a sample's digest is computed.

Each case runs in a child interpreter, which takes the limit on itself, and
compares what it gets with the result of an unlimited run here. A run never
ends the process and never returns a result that silently lacks a sample."""

import errno
import hashlib
import os
import shutil
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest

import talvorin
from helpers import SHIM_PRELUDE, _run, canon, last_line, preloading

HERE = Path(__file__).resolve().parent


def make_corpus(folder):
    """Samples that share strings in groups (combinations and super rules), a
    UTF-16LE text found in all of them, and one duplicate."""
    folder.mkdir()
    for i in range(24):
        words = [f"shared string number {j} of group {i % 3}" for j in range(6)]
        words += [f"own string of sample {i:02}", "common to every sample here"]
        wide = "wide text in every sample".encode("utf-16-le")
        (folder / f"s{i:02}.bin").write_bytes("\n".join(words).encode() + b"\0\0" + wide)
    shutil.copy(folder / "s05.bin", folder / "s05-copy.bin")
    return folder


def buffers_of(folder):
    return [p.read_bytes() for p in sorted(folder.iterdir())]


# The road a child runs, as Python text; `folder` is the sample folder.
BUFFERS = "[open(os.path.join(folder, n), 'rb').read() for n in sorted(os.listdir(folder))]"
ROADS = {
    "parse_sample_dir": "talvorin.FileProcessor().parse_sample_dir(folder)",
    "process_malware": "talvorin.process_malware(folder, *talvorin.init_analysis())",
    "analyze_buffers_comprehensive": f"talvorin.analyze_buffers_comprehensive({BUFFERS}, *talvorin.init_analysis())",
}


def reference(road, folder):
    """The road's result in this process, without limits."""
    if road == "parse_sample_dir":
        return canon(talvorin.FileProcessor().parse_sample_dir(str(folder)))
    fp, engine = talvorin.init_analysis()
    if road == "process_malware":
        return canon(talvorin.process_malware(str(folder), fp, engine))
    return canon(talvorin.analyze_buffers_comprehensive(buffers_of(folder), fp, engine))


# ---- threads refused -------------------------------------------------------------------------

# The child gives itself a real user id of its own (the task limit counts the
# tasks of the real user, and never limits root's) and drops the capabilities
# that lift the limit, keeping root's file access. Then the system refuses
# every thread past `made`.
_LIMIT_THREADS = """
import ctypes, os, resource, sys
sys.path.insert(0, {here!r})
from helpers import canon, rule_lines
import talvorin

class Header(ctypes.Structure):
    _fields_ = [("version", ctypes.c_uint32), ("pid", ctypes.c_int)]

class Caps(ctypes.Structure):
    _fields_ = [("effective", ctypes.c_uint32), ("permitted", ctypes.c_uint32), ("inheritable", ctypes.c_uint32)]

libc = ctypes.CDLL(None, use_errno=True)
header, caps = Header(0x20080522, 0), (Caps * 2)()
try:
    os.setresuid(59999, 0, 0)
except PermissionError:
    print(repr("cannot limit"))
    sys.exit(0)
assert libc.capget(ctypes.byref(header), caps) == 0
for cap in (21, 24):  # CAP_SYS_ADMIN, CAP_SYS_RESOURCE
    caps[0].effective &= ~(1 << cap)
    caps[0].permitted &= ~(1 << cap)
if libc.capset(ctypes.byref(header), caps) != 0:
    print(repr("cannot limit"))
    sys.exit(0)
hard = resource.getrlimit(resource.RLIMIT_NPROC)[1]
resource.setrlimit(resource.RLIMIT_NPROC, (1 + {made}, hard))

def tasks():
    return len(os.listdir("/proc/self/task"))

folder = {folder!r}
first = canon({road})
during = tasks()
resource.setrlimit(resource.RLIMIT_NPROC, (hard, hard))
second = canon({road})
print(repr((first, second, during, tasks())))
"""


def can_limit_threads():
    return os.geteuid() == 0 and Path("/proc/self/task").is_dir()


@pytest.mark.skipif(not can_limit_threads(), reason="needs root to take a user id of its own")
@pytest.mark.parametrize("made", [0, 1, 3])
@pytest.mark.parametrize("road", sorted(ROADS))
def test_refused_threads_give_the_full_result(tmp_path, road, made):
    folder = make_corpus(tmp_path / "samples")
    want = reference(road, folder)
    proc = _run(_LIMIT_THREADS.format(here=str(HERE), made=made, folder=str(folder), road=ROADS[road]),
                timeout=120, TALVORIN_THREADS="8")
    got = eval(last_line(proc))
    if got == "cannot limit":
        pytest.skip("this process may not take another user id or drop its capabilities")
    first, second, during, after = got
    assert first == want
    assert during <= 1 + made
    # Once the limit is lifted, a later run makes the threads it lacked.
    assert second == want
    if 1 + made < len(os.sched_getaffinity(0)):
        assert after > during


@pytest.mark.skipif(not can_limit_threads(), reason="needs root to take a user id of its own")
@pytest.mark.parametrize("made", [0, 1, 3])
def test_refused_threads_give_a_full_pools_rule_lines(tmp_path, made):
    """The order among equal scores comes from the maps' order, which the
    pool's size may steer but the threads the system granted must not."""
    folder = tmp_path / "samples"
    folder.mkdir()
    # Many strings of one score in each sample, more than a rule takes.
    for i in range(8):
        words = [f"own string {j:03} of sample {i}" for j in range(60)]
        words += [f"shared string number {j} of group {i % 2}" for j in range(30)]
        (folder / f"p{i}.bin").write_bytes("\n".join(words).encode())
    proc = _run(_LIMIT_THREADS.format(here=str(HERE), made=made, folder=str(folder), road="rule_lines(folder)"),
                timeout=120, TALVORIN_THREADS="8")
    got = eval(last_line(proc))
    if got == "cannot limit":
        pytest.skip("this process may not take another user id or drop its capabilities")
    limited, full, during, _ = got
    assert during <= 1 + made
    assert "$s1" in full
    assert limited == full


# ---- OpenSSL short of memory -----------------------------------------------------------------


_SHORT_DIGESTS = SHIM_PRELUDE + """
import os
sys.path.insert(0, {here!r})
from helpers import canon
folder = {folder!r}
fp, engine = talvorin.init_analysis()
before = canon(talvorin.process_malware(folder, fp, engine))
shim.shim_fail_allocations({failures})
try:
    outcome = canon({road})
except OSError as e:
    outcome = ("OSError", str(e))
shim.shim_fail_allocations(0)
# The processor of a failed run still holds the first run's samples: one of
# them is a duplicate to it.
held = fp.process_file_with_checks(os.path.join(folder, "s00.bin"))
print(repr((outcome, before, held, os.listdir(folder)[0])))
"""

DIGEST_ROADS = {
    "directory": "talvorin.process_malware(folder, fp, engine)",
    "buffers": f"talvorin.analyze_buffers_comprehensive({BUFFERS}, fp, engine)",
}


@pytest.mark.parametrize(
    "road, failures, failed",
    [
        # One digest refused: its sample is tried again alone and comes back.
        ("directory", 1, None),
        ("buffers", 1, None),
        # Refused for good: the run fails, naming the first sample listed,
        # instead of returning a result without it.
        ("directory", -1, "Failed to read file: {folder}/{first}: Cannot allocate memory"),
        ("buffers", -1, "Failed to process buffer 0: Cannot allocate memory"),
    ],
)
def test_a_digest_short_of_memory_loses_no_sample(tmp_path, alloc_shim, road, failures, failed):
    folder = make_corpus(tmp_path / "samples")
    want = reference("process_malware" if road == "directory" else "analyze_buffers_comprehensive", folder)
    preload = preloading(alloc_shim)
    code = _SHORT_DIGESTS.format(here=str(HERE), shim=str(alloc_shim), folder=str(folder), failures=failures,
                                 road=DIGEST_ROADS[road])
    # One worker: the listing order decides which sample the failure names.
    got = eval(last_line(_run(code, timeout=120, LD_PRELOAD=preload, TALVORIN_THREADS="1")))
    if got == "not installed":
        pytest.skip("OpenSSL allocated before the shim could take its allocator")
    outcome, before, held, first = got
    assert before == reference("process_malware", folder)
    assert held is False
    if failed is None:
        assert outcome == want
    else:
        assert outcome == ("OSError", failed.format(folder=folder, first=first))


# ---- little address space ----------------------------------------------------------------------


def under_asan():
    return "libasan" in os.environ.get("LD_PRELOAD", "")


@pytest.mark.skipif(under_asan(), reason="the sanitizer reserves more address space than any limit here")
@pytest.mark.parametrize("headroom_mb", [12, 20, 30, 60])
def test_little_address_space_never_ends_the_process(tmp_path, headroom_mb):
    """Threads and buffers refused for want of address space give either the
    full result or a Python exception; the process is never aborted."""
    folder = make_corpus(tmp_path / "samples")
    want = reference("parse_sample_dir", folder)
    proc = _run(f"""
        import os, resource, sys
        sys.path.insert(0, {str(HERE)!r})
        from helpers import canon
        import talvorin
        fp = talvorin.FileProcessor()
        size = int(open("/proc/self/statm").read().split()[0]) * os.sysconf("SC_PAGE_SIZE")
        resource.setrlimit(resource.RLIMIT_AS, (size + ({headroom_mb} << 20), resource.RLIM_INFINITY))
        try:
            print(repr(canon(fp.parse_sample_dir({str(folder)!r}))))
        except (MemoryError, OSError) as e:
            print(repr(type(e).__name__))
    """, timeout=120, TALVORIN_THREADS="8")
    got = eval(last_line(proc))
    assert got in (want, "MemoryError", "OSError")


# A whole analysis under an address-space limit (ulimit -v), from the main
# thread or a thread of the caller's. Memory runs out inside the jobs, where a
# worker (or the calling thread) throws: glibc makes a thread's copy of a
# loaded library's thread-local variables on first use, and ends the process
# when it cannot, so every thread has them made before it works.
_ANALYSIS_UNDER_LIMIT = """
import os, resource, threading
import talvorin
fp, engine = talvorin.init_analysis()
size = int(open("/proc/self/statm").read().split()[0]) * os.sysconf("SC_PAGE_SIZE")
resource.setrlimit(resource.RLIMIT_AS, (size + ({headroom_mb} << 20), resource.RLIM_INFINITY))
outcome = []
def run():
    try:
        results = talvorin.process_malware({folder!r}, fp, engine)
        outcome.append(sorted((name, info.sha256) for name, info in results.file_infos.items()))
    except (MemoryError, OSError) as e:
        outcome.append(type(e).__name__)
if {on_thread}:
    caller = threading.Thread(target=run)
    caller.start()
    caller.join()
else:
    run()
print(repr(outcome[0]))
"""


@pytest.fixture(scope="module")
def wordy_corpus(tmp_path_factory):
    """16 samples of 40,000 distinct words each: scoring them takes far more
    than the smaller limits leave."""
    folder = tmp_path_factory.mktemp("wordy")
    for i in range(16):
        (folder / f"w{i:02}.txt").write_text("\n".join(f"word{i:02}x{j:06}q" for j in range(40000)))
    return folder


@pytest.mark.skipif(under_asan(), reason="the sanitizer reserves more address space than any limit here")
@pytest.mark.parametrize("headroom_mb", [32, 40, 48, 56, 64, 72, 96, 128, 160, 192, 256, 4096])
@pytest.mark.parametrize("on_thread", [False, True], ids=["main thread", "python thread"])
def test_an_analysis_short_of_address_space_raises_instead_of_aborting(wordy_corpus, headroom_mb, on_thread):
    proc = _run(_ANALYSIS_UNDER_LIMIT.format(folder=str(wordy_corpus), headroom_mb=headroom_mb, on_thread=on_thread),
                timeout=300, TALVORIN_THREADS="8")
    got = eval(last_line(proc))
    full = sorted((str(p), hashlib.sha256(p.read_bytes()).hexdigest()) for p in wordy_corpus.iterdir())
    if headroom_mb >= 4096:
        assert got == full
    else:
        assert got in (full, "MemoryError", "OSError")


# The process's first call, from a fresh thread of the caller's, under a limit
# that leaves room for some of the pool's threads (8 MB of stack each) but not
# all: the pool makes its workers one by one, and the last one that fits gets
# ready in the few pages the stacks left. How many depends on what the process
# mapped before, so the headrooms step a page at a time through the first
# megabyte of each band of one stack in which the pool stops growing, the
# bands taking turns.
_FIRST_CALL_ON_A_THREAD = """
import os, resource, threading
import talvorin
fp, engine = talvorin.init_analysis()
size = int(open("/proc/self/statm").read().split()[0]) * os.sysconf("SC_PAGE_SIZE")
resource.setrlimit(resource.RLIMIT_AS, (size + {headroom}, resource.RLIM_INFINITY))
outcome = []
def run():
    try:
        results = talvorin.process_malware({folder!r}, fp, engine)
        outcome.append(sorted((name, info.sha256) for name, info in results.file_infos.items()))
    except MemoryError:
        outcome.append("MemoryError")
    except OSError as e:
        outcome.append(("OSError", str(e).rsplit(": ", 1)[-1]))
caller = threading.Thread(target=run)
caller.start()
caller.join()
print(repr(outcome[0]))
"""

FIRST_CALL_BANDS_MB = (48, 56, 64)
FIRST_CALL_PAGES = 256  # 1 MB of 4 KiB pages


@pytest.mark.skipif(under_asan(), reason="the sanitizer reserves more address space than any limit here")
def test_a_first_call_on_a_thread_never_ends_the_process_as_workers_start(wordy_corpus):
    headrooms = [(FIRST_CALL_BANDS_MB[page % len(FIRST_CALL_BANDS_MB)] << 20) + page * 4096
                 for page in range(FIRST_CALL_PAGES)]

    def child(headroom):
        code = _FIRST_CALL_ON_A_THREAD.format(folder=str(wordy_corpus), headroom=headroom)
        return headroom, _run(code, timeout=120, TALVORIN_THREADS="8")

    with ThreadPoolExecutor(8) as children:
        runs = list(children.map(child, headrooms))
    ended = [(headroom, proc.returncode, proc.stderr.strip()[-200:]) for headroom, proc in runs if proc.returncode]
    assert not ended, f"{len(ended)} of {len(runs)} children ended: {ended[:5]}"
    full = sorted((str(p), hashlib.sha256(p.read_bytes()).hexdigest()) for p in wordy_corpus.iterdir())
    short = ("OSError", os.strerror(errno.ENOMEM))
    for headroom, proc in runs:
        assert eval(last_line(proc)) in (full, "MemoryError", short), headroom
