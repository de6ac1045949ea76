"""Helpers shared by the Python tests: field lists, argument stand-ins, a child interpreter."""

import errno
import os
import resource
import subprocess
import sys
import textwrap

import pytest

import talvorin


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


def twin(name, params):
    """A Python function with the same name and parameters, to get the interpreter's own wording."""
    namespace = {}
    exec(f"def {name}({params}): pass", namespace)
    return namespace[name]


def type_error_text(fn, args, kwargs):
    with pytest.raises(TypeError) as err:
        fn(*args, **kwargs)
    return str(err.value)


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


INIT_ANALYSIS_SIGNATURE = talvorin.init_analysis.__text_signature__[1:-1]
ENGINE_DBS = ("good_strings_db", "good_imphashes_db", "good_exports_db", "good_opcodes_db")
ENGINE_RUN_MAPS = ("string_scores", "pestudio_marker", "base64strings", "hex_enc_strings", "reversed_strings")
ENGINE_SETTINGS = ("excludegood", "min_score", "superrule_overlap")
ENGINE_FIELDS = ENGINE_DBS + ENGINE_RUN_MAPS + ("pestudio_strings",) + ENGINE_SETTINGS
RESULT_FIELDS = (
    "string_combis",
    "string_superrules",
    "utf16_combis",
    "utf16_superrules",
    "opcode_combis",
    "opcode_superrules",
    "file_strings",
    "file_opcodes",
    "file_utf16strings",
    "file_infos",
)
COMBINATION_FIELDS = ("count", "strings", "files")
FILE_INFO_FIELDS = ("imphash", "exports", "sha256", "size", "magic")


def plain(value):
    """A comparable snapshot of module objects, also inside lists, tuples and dicts.

    The module's classes compare by identity, so before/after checks need this.
    """
    if isinstance(value, dict):
        return {k: plain(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return type(value)(plain(v) for v in value)
    for cls_name, names in (
        ("TokenInfo", TOKEN_FIELDS),
        ("Combination", COMBINATION_FIELDS),
        ("ScoringEngine", ENGINE_FIELDS),
        ("AnalysisResults", RESULT_FIELDS),
        ("FileInfo", FILE_INFO_FIELDS),
    ):
        if type(value).__name__ == cls_name and type(value).__module__ == "builtins":
            return (cls_name, plain(fields(value, names)))
    return value


def assert_write_refused(obj, attr, value, exc):
    """Writing `value` raises `exc` and leaves every field of `obj` as it was.

    A TypeError must name the attribute. Returns the exception for further checks.
    """
    before = plain(obj)
    with pytest.raises(exc) as err:
        setattr(obj, attr, value)
    if exc is TypeError:
        assert str(err.value).startswith(f"argument '{attr}': ")
    assert plain(obj) == before
    return err.value


def last_line(proc):
    """A child's last printed line, once it has exited cleanly."""
    assert proc.returncode == 0, f"exit {proc.returncode}\n{proc.stdout[-2000:]}\n{proc.stderr[-4000:]}"
    return proc.stdout.splitlines()[-1]


def _run(code, timeout=120, **env):
    """Runs `code` (dedented) in a new interpreter with extra environment variables."""
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True, text=True, timeout=timeout, env={**os.environ, **env},
    )


# A child interpreter's first lines under the OpenSSL allocation shim (format
# field `shim`, its path): where the shim came too late to take OpenSSL's
# allocator, the child prints "not installed" and ends. Nothing is computed
# before the test's own calls, as a user's process would not either. Nor does
# the child's own Python touch OpenSSL: importing these helpers imports pytest,
# which imports hashlib, whose OpenSSL part (_hashlib) would set OpenSSL up
# before the module does; without it hashlib uses its built-in digests.
# SHIM_LOADED leaves the import to the child's own code.
SHIM_LOADED = """
import ctypes, sys
sys.modules["_hashlib"] = None

shim = ctypes.CDLL({shim!r})
if not shim.shim_installed():
    print(repr("not installed"))
    sys.exit(0)
"""
SHIM_PRELUDE = SHIM_LOADED + "import talvorin\n"

# Runs the road `{road}` (format field) with every OpenSSL allocation refused,
# leaving `outcome`: "returned", or the exception's type name and text.
SHIM_REFUSED_ROAD = """
shim.shim_fail_allocations(-1)
try:
    {road}
    outcome = "returned"
except BaseException as e:
    outcome = (type(e).__name__, str(e))
shim.shim_fail_allocations(0)
"""


def write_imphash_corpus(folder):
    """Three PE images with imports, each with its own import hash, and an ELF
    image, in a new folder."""
    import images  # from tests/builders, which conftest puts on the path

    imp = images.Import
    samples = {
        "a.exe": images.pe(imports=[("KERNEL32.dll", [imp("ExitProcess", hint=283), imp("CreateFileW", hint=201)])]),
        "b.exe": images.pe(imports=[("WS2_32.dll", [imp(ordinal=17)]), ("USER32.dll", [imp("MessageBoxA", hint=5)])]),
        "c.dll": images.pe(imports=[("ADVAPI32.dll", [imp("RegOpenKeyExW", hint=7)])]),
        "e.elf": images.elf(entry=0x1000, sections=[(".rodata", 0x1000, b"an elf string here\0")]),
    }
    folder.mkdir()
    for name, data in samples.items():
        (folder / name).write_bytes(data)
    return folder


# The roads that give import hashes for many samples, as Python text over
# `folder` (a corpus), `paths` (its files in name order) and `buffers` (their
# bytes), with `fp` and `engine`; imphashes(infos) lists a result's
# file_infos as (key, import hash) pairs.
IMPHASH_ROADS = {
    "process_malware": "imphashes(talvorin.process_malware(folder, fp, engine).file_infos)",
    "analyze_buffers_comprehensive": "imphashes(talvorin.analyze_buffers_comprehensive(buffers, fp, engine).file_infos)",
    "get_file_info": "[talvorin.get_file_info(b).imphash for b in buffers]",
}

# Defines import_hashes(talvorin, folder, roads): what each road gives, taken
# in order with one processor and engine; a road that raises gives its
# exception's type name and text. Kept as text so that a child interpreter
# can run it without importing these helpers (they bring pytest, and the
# module before the child is ready for it).
IMPORT_HASHES = """
def import_hashes(talvorin, folder, roads):
    import os
    paths = [os.path.join(folder, n) for n in sorted(os.listdir(folder))]
    names = {"talvorin": talvorin, "folder": folder, "paths": paths,
             "buffers": [open(p, "rb").read() for p in paths],
             "imphashes": lambda infos: sorted((k, fi.imphash) for k, fi in infos.items())}
    names["fp"], names["engine"] = talvorin.init_analysis()
    out = {}
    for road, code in roads.items():
        try:
            out[road] = eval(code, names)
        except BaseException as e:
            out[road] = (type(e).__name__, str(e))
    return out
"""
exec(IMPORT_HASHES)


def preloading(*libraries):
    """LD_PRELOAD for a child that also loads `libraries`, after whatever this
    process preloads (the sanitizer runtime)."""
    return " ".join(filter(None, [os.environ.get("LD_PRELOAD", ""), *map(str, libraries)]))


def canon(value):
    """A text that two processes give for equal results: plain(), with every
    list, tuple, set and dict sorted, as hash maps iterate in another order in
    each process."""
    if type(value).__name__ == "ProcessingResults" and type(value).__module__ == "builtins":
        value = fields(value, ("strings", "utf16strings", "opcodes", "file_infos"))

    def walk(v):
        if isinstance(v, dict):
            return sorted((repr(k), walk(x)) for k, x in v.items())
        if isinstance(v, (list, tuple, set, frozenset)):
            return sorted((walk(x) for x in v), key=repr)
        return v

    return repr(walk(plain(value)))


def rule_lines(folder):
    """A directory run's rule-string lines, byte for byte as the module orders
    them: every super rule's, then every file's list."""
    fp, engine = talvorin.init_analysis(min_score=0)
    results = talvorin.process_malware(str(folder), fp, engine)
    lists = [rule.strings for rule in results.string_superrules + results.utf16_superrules]
    lists += [results.file_strings[path] for path in sorted(results.file_strings)]
    return "\n".join(line for tokens in lists for line in engine.generate_rule_strings(10.0, 20, tokens, True)[0])


def take_descriptors_but(free, limit=256):
    """In a child interpreter: lowers the descriptor limit to `limit` and takes
    every descriptor left but `free`. Returns those taken, for closing later."""
    resource.setrlimit(resource.RLIMIT_NOFILE, (limit, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
    taken = []
    while True:
        try:
            taken.append(os.open("/dev/null", os.O_RDONLY))
        except OSError as e:
            assert e.errno == errno.EMFILE
            break
    for fd in taken[len(taken) - free:]:
        os.close(fd)
    return taken[:len(taken) - free]


def make_beneath(root, parts, data):
    """Creates folders `parts[:-1]` and the file `parts[-1]` below `root`, one
    component at a time: the whole path may be longer than the system allows."""
    os.makedirs(root, exist_ok=True)
    fd = os.open(root, os.O_RDONLY | os.O_DIRECTORY)
    try:
        for name in parts[:-1]:
            try:
                os.mkdir(name, dir_fd=fd)
            except FileExistsError:
                pass
            nxt = os.open(name, os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
            os.close(fd)
            fd = nxt
        out = os.open(parts[-1], os.O_WRONLY | os.O_CREAT, 0o600, dir_fd=fd)
        os.write(out, data)
        os.close(out)
    finally:
        os.close(fd)
    return "/".join([str(root), *parts])


# Holds a write lease on argv[1]: any open breaks it, read-only ones included
# (a read lease is broken only by an open for writing). With "give-up" the
# lease is let go when the kernel asks for it (SIGIO), as Samba or an NFS
# server does once its client is done; with "give-up-late" 1.5 s after the
# kernel asks, as a client still busy with the file would; with "keep" the
# request is ignored and only the kernel takes the lease back, after
# /proc/sys/fs/lease-break-time.
_HOLDER = """
    import fcntl, os, signal, sys
    F_SETLEASE = getattr(fcntl, "F_SETLEASE", 1024)
    fd = os.open(sys.argv[1], os.O_RDONLY)
    def give_up(signum, frame):
        fcntl.fcntl(fd, F_SETLEASE, fcntl.F_UNLCK)
        print("released", flush=True)
    def give_up_later(signum, frame):
        signal.signal(signal.SIGALRM, give_up)
        signal.setitimer(signal.ITIMER_REAL, 1.5)
    handlers = {"give-up": give_up, "give-up-late": give_up_later, "keep": signal.SIG_IGN}
    signal.signal(signal.SIGIO, handlers[sys.argv[2]])
    try:
        fcntl.fcntl(fd, F_SETLEASE, fcntl.F_WRLCK)
    except OSError as e:
        print("no lease:", e.strerror, flush=True)
        sys.exit()
    print("leased", flush=True)
    sys.stdin.read()
"""


class Holder:
    """A process holding a lease on `path` for the `with` block; skips the test
    where the file system grants none."""

    def __init__(self, path, mode):
        self.proc = subprocess.Popen([sys.executable, "-c", textwrap.dedent(_HOLDER), str(path), mode],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.output = ""

    def __enter__(self):
        first = self.proc.stdout.readline()
        if first != "leased\n":
            self.proc.communicate(timeout=10)
            pytest.skip(f"no lease on this file system ({first.strip()})")
        return self

    def __exit__(self, *exc):
        try:
            self.output, _ = self.proc.communicate(timeout=10)
        finally:
            self.proc.kill()
            self.proc.wait()
