"""The module beside other libraries with thread-local data, loaded and
unloaded by the program that imports it.

glibc makes a thread's copy of a loaded library's thread-local variables on
the thread's first use of them and ends the process when it cannot allocate
it. The module's threads must be ready for their own throws when memory runs
out, without touching the libraries they never use: one unloaded meanwhile
must not crash them, one with a large block must cost them nothing, one
loaded by Python code during a call must not leave the calling thread unready,
and a child forked while a worker looks at the loader's list must not hang.
A signal handler that loads them during a wait, or uses up memory, ends the
wait with its own failure (or MemoryError) however little memory is left.

Every case runs in a child interpreter, so that an abort or a crash is a
failed assertion; the libraries are compiled from tests/builders at test time.
"""

import contextlib
import os
import shutil
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest

import talvorin
from helpers import CONFIG_FIELDS, Holder, _run, canon, fields, last_line

HERE = Path(__file__).resolve().parent
BUILDERS = HERE.parent / "builders"


def under_asan():
    return "libasan" in os.environ.get("LD_PRELOAD", "")


no_address_limit_under_asan = pytest.mark.skipif(
    under_asan(), reason="the sanitizer reserves more address space than any limit here")


def compile_library(tmp_path_factory, source, name, *options):
    cc = shutil.which("cc") or shutil.which("gcc")
    if cc is None:
        pytest.skip("no C compiler to build the test libraries")
    out = tmp_path_factory.mktemp("libraries") / name
    subprocess.run([cc, "-shared", "-fPIC", "-O1", *options, str(BUILDERS / source), "-o", str(out),
                    "-ldl", "-lpthread"], check=True, timeout=60)
    return out


@pytest.fixture(scope="session")
def small_tls_library(tmp_path_factory):
    """A library with 64 KiB of thread-local data (tests/builders/tls_library.c)."""
    return compile_library(tmp_path_factory, "tls_library.c", "tls_64k.so", "-DTLS_BYTES=65536")


@pytest.fixture(scope="session")
def large_tls_library(tmp_path_factory):
    """A library with 256 MB of thread-local data: each thread that makes its
    copy pays that much resident memory, as glibc fills the copy in."""
    return compile_library(tmp_path_factory, "tls_library.c", "tls_256m.so", f"-DTLS_BYTES={256 << 20}")


@pytest.fixture(scope="session")
def tls_libraries(tmp_path_factory):
    """28 distinct libraries (one build under 28 file names, each a library of
    its own to the loader) with an int of thread-local data each: more than
    the room glibc keeps in a thread's table of copies for later loads."""
    one = compile_library(tmp_path_factory, "tls_library.c", "tls_int.so", "-DTLS_BYTES=4")
    folder = tmp_path_factory.mktemp("many")
    paths = [folder / f"tls_int_{i:02}.so" for i in range(28)]
    for path in paths:
        shutil.copyfile(one, path)
    return paths


@pytest.fixture(scope="session")
def dlopen_churn(tmp_path_factory):
    """tests/builders/dlopen_churn.c: loads and unloads a library on a C thread."""
    return compile_library(tmp_path_factory, "dlopen_churn.c", "dlopen_churn.so")


@pytest.fixture(scope="module")
def samples(tmp_path_factory):
    """12 small samples sharing strings in groups."""
    folder = tmp_path_factory.mktemp("samples")
    for i in range(12):
        words = [f"shared string number {j} of group {i % 3}" for j in range(6)]
        words += [f"own string of sample {i:02}", "common to every sample here"]
        (folder / f"s{i:02}.bin").write_bytes("\n".join(words).encode() + b"\0\0" + "wide text".encode("utf-16-le"))
    return folder


TEXT = b"MZ\x90\0some readable text here\0\0another string of note\0http://example.org/path\0"

# Calls a user makes, as expressions giving a text that two processes agree
# on; `folder` is the sample folder.
CALLS = {
    "is_base_64": 'repr(talvorin.is_base_64("QUJDRA=="))',
    "extract_strings": f"canon(talvorin.extract_strings({TEXT!r}, 4, None))",
    "get_file_info": f"canon(talvorin.get_file_info({TEXT!r}))",
    "Config": "canon(fields(talvorin.Config(), CONFIG_FIELDS))",
    "directory run": "canon(talvorin.FileProcessor().parse_sample_dir(folder))",
}


def expected(call, folder):
    return eval(CALLS[call], {"talvorin": talvorin, "canon": canon, "fields": fields,
                              "CONFIG_FIELDS": CONFIG_FIELDS, "folder": str(folder)})


_CHILD_PRELUDE = """
import ctypes, os, resource, sys, threading, time
sys.path.insert(0, {here!r})
from helpers import CONFIG_FIELDS, canon, fields
"""


# ---- a library unloaded meanwhile ----------------------------------------------------------

# Who loads and unloads the library while the module works, for `seconds`.
# churned() waits for the end and gives the rounds made (-1: a load failed).
CHURNERS = {
    # A thread of a C library's own, as a plugin loader's.
    "C thread": """
churn = ctypes.CDLL({churn!r})
churn.start_churn.argtypes = [ctypes.c_char_p, ctypes.c_long]
churn.finish_churn.restype = ctypes.c_long
assert churn.start_churn({library!r}.encode(), int(seconds * 1000)) == 0

def churned():
    return churn.finish_churn()
""",
    # A Python thread through ctypes' foreign calls, which let the
    # interpreter lock go while the loader works, so that loads overlap the
    # module's calls (ctypes.CDLL keeps the lock while it loads, and then
    # meets only a worker late to wake).
    "Python thread": """
libc = ctypes.CDLL(None)
libc.dlopen.restype = ctypes.c_void_p
libc.dlopen.argtypes = [ctypes.c_char_p, ctypes.c_int]
libc.dlclose.argtypes = [ctypes.c_void_p]
rounds = []

def churn_loop():
    n = 0
    while time.monotonic() < end:
        handle = libc.dlopen({library!r}.encode(), os.RTLD_NOW)
        if not handle:
            n = -1
            break
        libc.dlclose(handle)
        n += 1
    rounds.append(n)

churner = threading.Thread(target=churn_loop)
churner.start()

def churned():
    churner.join()
    return rounds[0]
""",
}

_UNLOADED_MEANWHILE = _CHILD_PRELUDE + """
import talvorin
folder = {folder!r}
seconds = {seconds}
end = time.monotonic() + seconds
{churner}
seen = set()

def work():
    while time.monotonic() < end:
        try:
            seen.add(repr([{calls}]))
        except Exception as e:
            seen.add(f"{{type(e).__name__}}: {{e}}")

callers = [threading.Thread(target=work) for _ in range({callers})]
for t in callers:
    t.start()
for t in callers:
    t.join()
print(repr((churned(), sorted(seen))))
"""

# What the callers do while the library comes and goes: a directory run on
# the pool (whose workers wake for it), or small calls from several threads.
WORKLOADS = {
    "directory run": (("directory run",), 1),
    "calls, 1 thread": (("is_base_64", "extract_strings", "get_file_info"), 1),
    "calls, 4 threads": (("is_base_64", "extract_strings", "get_file_info"), 4),
}


@pytest.mark.parametrize("workload", WORKLOADS)
@pytest.mark.parametrize("churner", CHURNERS)
def test_a_library_unloaded_meanwhile_does_not_crash_a_call(small_tls_library, dlopen_churn, samples, churner,
                                                            workload):
    calls, callers = WORKLOADS[workload]
    code = _UNLOADED_MEANWHILE.format(
        here=str(HERE), folder=str(samples), seconds=2.5, callers=callers,
        calls=", ".join(CALLS[c] for c in calls),
        churner=CHURNERS[churner].format(churn=str(dlopen_churn), library=str(small_tls_library)))
    rounds, seen = eval(last_line(_run(code, timeout=60, TALVORIN_THREADS="8")))
    assert rounds > 0
    assert seen == [repr([expected(c, samples) for c in calls])]


# ---- a large library the module never uses ----------------------------------------------------

_BESIDE_LARGE = _CHILD_PRELUDE + """
large = ctypes.CDLL({library!r})
large.tls_bytes.restype = ctypes.c_ulong
assert large.tls_bytes() == 256 << 20
import talvorin
folder = {folder!r}

def status(key):
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) << 10 for line in f if line.startswith(key + ":"))

if {limited}:
    resource.setrlimit(resource.RLIMIT_AS, (status("VmSize") + (200 << 20), resource.getrlimit(resource.RLIMIT_AS)[1]))
before = status("VmRSS")
try:
    got = {call}
except MemoryError:
    got = "MemoryError"
print(repr((got, status("VmRSS") - before)))
"""


def beside_large(library, folder, call, limited):
    code = _BESIDE_LARGE.format(here=str(HERE), library=str(library), folder=str(folder), call=CALLS[call],
                                limited=limited)
    return eval(last_line(_run(code, timeout=60, TALVORIN_THREADS="4")))


@pytest.mark.parametrize("call", CALLS)
def test_a_large_library_never_used_costs_no_memory(large_tls_library, samples, call):
    """The module's threads (the caller's and the pool's) make no copy of a
    library they never use: resident memory grows by far less than its block."""
    got, grown = beside_large(large_tls_library, samples, call, limited=False)
    assert got == expected(call, samples)
    assert grown < 64 << 20


@no_address_limit_under_asan
@pytest.mark.parametrize("call", ["is_base_64", "extract_strings", "Config"])
def test_a_large_library_never_used_leaves_the_address_space_alone(large_tls_library, samples, call):
    """With less address space left than the library's block, calls work."""
    got, _ = beside_large(large_tls_library, samples, call, limited=True)
    assert got == expected(call, samples)


# ---- libraries loaded by Python code during a call ---------------------------------------------

# Python code that runs inside a call (a conversion's dunder method, a
# finaliser, the garbage collector) loads the libraries, then the program runs
# out of memory: the call goes on with the thread's table of copies too small
# for the new libraries and no memory to grow it. Afterwards the memory is
# given back and the module called again. tests/builders/memory_filler.c takes
# what the address-space limit leaves, down to the smallest block: after
# bytearrays refused, the allocator still holds small blocks that Python gave
# back while it raised, enough for the loader's table.
_LOADED_DURING_A_CALL = _CHILD_PRELUDE + """
import gc
import talvorin
fp, engine = talvorin.init_analysis()
filler = ctypes.CDLL({filler!r})
give_back_memory = filler.give_back_memory  # looked up while there is memory
libraries = []
TEXT = {sample!r}
armed = False  # only inside the call: outside the address-space limit, memory would run out for the machine

def hook():
    if armed and not libraries:
        libraries.extend(ctypes.CDLL(p) for p in {paths!r})
        filler.use_up_memory()

def token(text):
    return talvorin.TokenInfo(text, 3, talvorin.TokenType.ASCII, {{"a.exe"}}, None)

tokens = [token("some readable text here"), token("another string of note")]

# What a signal handler raises, made while there is memory.
class Raised(Exception):
    pass

raised = Raised("from the handler")

# A sequence of one item, made by item() as it is read.
class OneItem:
    def __init__(self, item):
        self.item = item

    def __len__(self):
        return 1

    def __getitem__(self, i):
        if i != 0:
            raise IndexError(i)
        return self.item()

class Names(set):
    def __iter__(self):
        hook()
        return super().__iter__()
{site}
size = int(open("/proc/self/statm").read().split()[0]) * os.sysconf("SC_PAGE_SIZE")
hard = resource.getrlimit(resource.RLIMIT_AS)[1]
resource.setrlimit(resource.RLIMIT_AS, (size + (64 << 20), hard))
armed = True
error = None
try:
    call()
except BaseException as e:
    error = e
armed = False
give_back_memory()
resource.setrlimit(resource.RLIMIT_AS, (hard, hard))
gc.set_threshold(700, 10, 10)
if error is None:
    outcome = "completed"
elif error is raised:
    outcome = "the handler's own"
elif type(error) is MemoryError:
    outcome = "MemoryError"
else:
    outcome = f"{{type(error).__name__}}: {{error}}"
print(repr((outcome, len(libraries), {again})))
"""

# Garbage that only the collector frees; its finaliser runs the hook.
CYCLE = """
class Cycle:
    def __init__(self):
        self.me = self

    def __del__(self):
        hook()

def garbage():
    Cycle()
"""

# Where the Python code runs: each site defines call().
LOADING_SITES = {
    "a sequence's __getitem__": """
call = lambda: talvorin.analyze_buffers_comprehensive(OneItem(lambda: hook() or TEXT), fp, engine)
""",
    "__index__": """
class Count:
    def __index__(self):
        hook()
        return 20

call = lambda: engine.generate_rule_strings(10.0, Count(), tokens, False)
""",
    "__float__ of an int subclass": """
class Score(int):
    def __float__(self):
        hook()
        return 10.0

call = lambda: engine.generate_rule_strings(Score(10), 20, tokens, False)
""",
    "__bool__ of a NumPy-named bool": """
Bool = type("numpy.bool_", (), {"__bool__": lambda self: hook() or True})
call = lambda: engine.generate_rule_strings(10.0, 20, tokens, Bool())
""",
    "__iter__ of a set subclass, to the constructor": """
call = lambda: talvorin.TokenInfo("some text", 1, talvorin.TokenType.ASCII, Names({"a.exe", "b.exe"}), None)
""",
    "__iter__ of a set subclass, to an attribute": """
def call():
    tokens[0].files = Names({"a.exe", "b.exe"})
""",
    "a buffer's __del__ as its snapshot is dropped": """
class Buffer:
    def __len__(self):
        return len(TEXT)

    def __getitem__(self, i):
        return TEXT[i]

    def __del__(self):
        hook()

call = lambda: talvorin.analyze_buffers_comprehensive(OneItem(Buffer), fp, engine)
""",
    # The long text is copied after the thread was readied, and that copy
    # finds memory short; the short one's finaliser runs as the call lets go
    # of it, which must come after the failure was caught.
    "a str's __del__ after the call failed": """
class Extension(str):
    def __del__(self):
        hook()

class Extensions:
    def __len__(self):
        return 2

    def __getitem__(self, i):
        if i > 1:
            raise IndexError(i)
        return Extension(".exe") if i else LONG

LONG = "." + "x" * (80 << 20)  # more than the headroom
call = lambda: talvorin.Config(extensions=Extensions())
""",
    # The collector runs at the call's first allocation of a tracked object:
    # the sequence argument's copy (a tuple too long for the interpreter's
    # lists of free ones; a list or tuple is read as it is).
    "a cycle's __del__, run by the collector": CYCLE + """
import collections

many = collections.deque(tokens * 16)
call = lambda: (garbage(), gc.set_threshold(1), engine.filter_string_set(many))
""",
    # Reading a result back makes one list per file, which soon outnumber
    # the interpreter's free ones: the collector runs between records copied
    # into new objects.
    "a cycle's __del__, run by the collector as a result is read": CYCLE + """
own = [TEXT + b"own string of buffer %d\\0" % i for i in range(200)]
results = talvorin.analyze_buffers_comprehensive(own, *talvorin.init_analysis(min_score=0))
call = lambda: (garbage(), gc.set_threshold(1), results.file_strings)
""",
    # The constructor makes its keywords' names into a tuple, and the
    # collector runs there once the interpreter has no free 2-tuple left. The
    # finaliser finds the call's own dict (the interpreter's copy of `kw`) by
    # the list in it, and adds a keyword to it: the names are made again.
    "a finaliser that adds a keyword, run by the collector in Config(**kw)": """
class Cycle:
    def __init__(self):
        self.me = self

    def __del__(self):
        for d in gc.get_referrers(EXTENSIONS):
            if type(d) is dict and d is not kw and "min_string_len" in d:
                d["recursive"] = True
        hook()

EXTENSIONS = [".exe"]
kw = {"min_string_len": 6, "extensions": EXTENSIONS}

def call():
    pairs = [(i, -i) for i in range(2500)]  # every free 2-tuple taken
    Cycle()
    gc.set_threshold(1)
    talvorin.Config(**kw)
""",
}


@pytest.fixture(scope="session")
def memory_filler(tmp_path_factory):
    return compile_library(tmp_path_factory, "memory_filler.c", "memory_filler.so")


def loaded_during_a_call(tls_libraries, memory_filler, site):
    """(outcome, libraries loaded, the call made afterwards) of five children
    running `site`: how much memory the allocator still holds when the call
    resumes varies from run to run."""
    code = _LOADED_DURING_A_CALL.format(here=str(HERE), filler=str(memory_filler), sample=TEXT,
                                        paths=[str(p) for p in tls_libraries], site=site,
                                        again=CALLS["extract_strings"])
    with ThreadPoolExecutor(5) as children:
        runs = list(children.map(lambda _: _run(code, timeout=60, TALVORIN_THREADS="8"), range(5)))
    return [eval(last_line(proc)) for proc in runs]


@no_address_limit_under_asan
@pytest.mark.parametrize("site", LOADING_SITES)
def test_libraries_loaded_by_python_code_in_a_call_leave_it_able_to_fail(tls_libraries, memory_filler, samples,
                                                                          site):
    """A call in which Python code loads libraries and uses up memory raises
    MemoryError (or completes) instead of ending the process, and the module
    works once memory is back."""
    if "collector" in site and sys.version_info >= (3, 12):
        pytest.skip("from 3.12 on the collector runs between bytecodes, never inside a call")
    for outcome, loaded, again in loaded_during_a_call(tls_libraries, memory_filler, LOADING_SITES[site]):
        assert outcome in ("completed", "MemoryError")
        assert loaded == len(tls_libraries), "the Python code did not run during the call"
        assert again == expected("extract_strings", samples)


# ---- a signal handler during a wait ---------------------------------------------------------

# A road waits on the calling thread, and a timer's handler runs in the wait:
# its first tick uses up memory, after loading the libraries when `loads`,
# and returns or raises `raised`. A later tick comes only while the wait goes
# on, and raises it; ticks after the call do nothing. `path` is what the road
# reads, or the folder in which `setup` makes it.
_HANDLER_IN_A_WAIT = """
import signal
path = {path!r}
{setup}
state = [False, False]  # handled once, the call is over: set without allocating

def handler(signum, frame):
    if state[1]:
        return
    if not state[0]:
        state[0] = True
        if {loads}:
            hook()
        else:
            filler.use_up_memory()
        if not {raises}:
            return
    raise raised

def call():
    signal.signal(signal.SIGALRM, handler)
    signal.setitimer(signal.ITIMER_REAL, 0.25, 0.25)
    try:
        {road}
    finally:
        state[1] = True
"""

FIFO = 'path = os.path.join(path, f"fifo{os.getpid()}")\nos.mkfifo(path)'
# The roads that wait, and where: (road, setup, waits on a leased file).
# process_file opens without blocking and answers a FIFO by its size, so its
# wait is a leased file's; so is the directory road's, whose one sample the
# calling thread takes.
WAITS = {
    "process_single_file, opening a FIFO with no writer":
        ("talvorin.FileProcessor().process_single_file(path)", FIFO, False),
    # The child itself holds the FIFO's other end, and never writes.
    "process_single_file, reading a FIFO whose writer writes nothing":
        ("talvorin.FileProcessor().process_single_file(path)", FIFO + "\nwriter = os.open(path, os.O_RDWR)", False),
    "process_file, opening a leased file": ("talvorin.process_file(path, fp, engine)", "", True),
    "process_malware, opening a leased file":
        ("talvorin.process_malware(os.path.dirname(path), fp, engine)", "", True),
}

# What the handler does on its first tick: (loads the libraries, raises), and
# what the caller may get. One that returns leaves the wait going on only if
# the thread could be readied, and the next tick raises.
HANDLERS = {
    "loads libraries and returns": (True, False, {"MemoryError", "the handler's own"}),
    "loads libraries and raises": (True, True, {"the handler's own"}),
    "raises": (False, True, {"the handler's own"}),
}


@no_address_limit_under_asan
@pytest.mark.parametrize("handler", HANDLERS)
@pytest.mark.parametrize("wait", WAITS)
def test_a_handler_that_uses_up_memory_in_a_wait_ends_it_with_its_own_failure(tmp_path, tls_libraries, memory_filler,
                                                                                samples, wait, handler):
    """The call ends with the handler's exception, or MemoryError when the
    handler returned and the thread could not be readied, instead of ending
    the process or telling of a file that could not be read; the module works
    once memory is back."""
    road, setup, leased = WAITS[wait]
    loads, raises, outcomes = HANDLERS[handler]
    path = tmp_path
    if leased:
        path = tmp_path / "samples" / "leased"
        path.parent.mkdir()
        path.write_bytes(TEXT * 4)
    site = _HANDLER_IN_A_WAIT.format(path=str(path), setup=setup, loads=loads, raises=raises, road=road)
    with Holder(path, "keep") if leased else contextlib.nullcontext():
        runs = loaded_during_a_call(tls_libraries, memory_filler, site)
    for outcome, loaded, again in runs:
        assert outcome in outcomes
        assert loaded == (len(tls_libraries) if loads else 0)
        assert again == expected("extract_strings", samples)


# ---- a fork while the pool works in the background -------------------------------------------

# The analysis leaves work on the pool when it returns (its workers free what
# it consumed), and the child is forked at once, often while a worker still
# runs. The child makes one call and ends; a child that does not answer within
# the limit is killed and counted.
_FORK_AFTER_CALLS = _CHILD_PRELUDE + """
import signal
import talvorin
fp, engine = talvorin.init_analysis(min_score=0)
buffers = [open(os.path.join({folder!r}, n), "rb").read() for n in sorted(os.listdir({folder!r}))]
expected = {expected!r}
forks, failed, hung = 0, 0, 0
stop = time.monotonic() + 4
while forks < 200 and time.monotonic() < stop and not hung:
    talvorin.analyze_buffers_comprehensive(buffers, fp, engine)
    pid = os.fork()
    if pid == 0:
        ok = talvorin.is_base_64("QUJDRA==") and {extract} == expected
        os._exit(0 if ok else 1)
    forks += 1
    deadline = time.monotonic() + 3
    while True:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            failed += status != 0
            break
        if time.monotonic() > deadline:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            hung += 1
            break
        time.sleep(0.001)
print(repr((forks, failed, hung)))
"""


@pytest.mark.skipif(under_asan(), reason="the sanitizer's allocator (GCC 12) does not lock itself across fork: a "
                    "child forked while a worker allocates waits forever on a lock its parent's worker held")
def test_a_child_forked_while_the_pool_works_answers(samples):
    code = _FORK_AFTER_CALLS.format(here=str(HERE), folder=str(samples), extract=CALLS["extract_strings"],
                                    expected=expected("extract_strings", samples))
    forks, failed, hung = eval(last_line(_run(code, timeout=60, TALVORIN_THREADS="8")))
    assert forks > 0
    assert (failed, hung) == (0, 0)
