"""How the file roads open what they are given: a sample on which another
process holds a lease, and folders and files whose own path text is longer than
the system's path limit.

Runs that could wait on another process happen in a child interpreter, with a
time limit, so that a regression fails instead of hanging."""

import hashlib
import os
from pathlib import Path

import pytest

import talvorin
from helpers import Holder, _run, make_beneath, plain

HERE = str(Path(__file__).resolve().parent)


def sample(tag):
    return f"sample text of {tag} with words\x00".encode() * 2 + b"\x00\x00" + "wide text".encode("utf-16-le")


# ---- a file under a lease ---------------------------------------------------------------------

# Each road as an expression on `folder` (the sample folder) and `path` (the
# leased file in it), with a comparable snapshot of all it gives.
LEASE_ROADS = {
    "recursive": "summary(talvorin.FileProcessor(talvorin.Config(recursive=True)).parse_sample_dir(folder))",
    "one level": "summary(talvorin.FileProcessor(talvorin.Config(recursive=False)).parse_sample_dir(folder))",
    # Read, then refused as a duplicate of itself.
    "with checks": "(lambda fp: (fp.process_file_with_checks(path), fp.process_file_with_checks(path)))"
                   "(talvorin.FileProcessor())",
    "process_file": "plain(talvorin.process_file(path, *talvorin.init_analysis()))",
    "single file": "plain(talvorin.FileProcessor().process_single_file(path))",
}

# The road runs first while the lease is held, then again once it is gone; both
# must give the same.
_ROAD_TWICE = """
    import sys
    sys.path.insert(0, {here!r})
    import talvorin
    from helpers import plain
    folder, path = {folder!r}, {path!r}
    def summary(r):
        return plain((r.file_infos, r.strings, r.utf16strings, r.opcodes))
    def road():
        try:
            return {road}
        except OSError as e:
            return ("OSError", str(e))
    leased = road()
    free = road()
    print(repr((leased == free, repr(leased)[:300], repr(free)[:300])))
"""


@pytest.mark.parametrize("road", LEASE_ROADS)
def test_a_leased_file_is_read_once_the_lease_is_given_up(tmp_path, road):
    folder = tmp_path / "samples"
    folder.mkdir()
    (folder / "plain").write_bytes(sample("plain"))
    path = folder / "leased"
    path.write_bytes(sample("leased"))
    with Holder(path, "give-up") as holder:
        # Well within the kernel's own break time (45 s by default): the wait
        # ends because the holder gave the lease up.
        proc = _run(_ROAD_TWICE.format(here=HERE, folder=str(folder), path=str(path), road=LEASE_ROADS[road]),
                    timeout=30)
    assert proc.returncode == 0, proc.stderr
    same, leased, free = eval(proc.stdout.splitlines()[-1])
    assert same, f"under the lease: {leased}\nwithout: {free}"
    assert "OSError" not in free
    assert holder.output == "released\n"


@pytest.mark.parametrize("recursive", [True, False], ids=["recursive", "one level"])
def test_a_leased_file_short_of_descriptors_is_told_not_dropped(tmp_path, recursive):
    # Two descriptors free: one for the folder, one for the leased file pinned
    # while it waits; opening it again for reading runs short. That is the
    # process's failure, told as such, never a sample dropped.
    folder = tmp_path / "samples"
    folder.mkdir()
    path = folder / "leased"
    path.write_bytes(sample("leased"))
    (tmp_path / "warm").mkdir()
    (tmp_path / "warm" / "s").write_bytes(sample("warm"))
    with Holder(path, "keep"):
        proc = _run(f"""
            import os, sys, talvorin
            sys.path.insert(0, {HERE!r})
            from helpers import take_descriptors_but
            fp = talvorin.FileProcessor(talvorin.Config(recursive={recursive!r}))
            # The worker pool is made by the first run, while descriptors are still free.
            assert fp.parse_sample_dir({str(tmp_path / "warm")!r}).get_file_count() == 1
            taken = take_descriptors_but(2)
            try:
                outcome = ("ok", sorted(fp.parse_sample_dir({str(folder)!r}).file_infos))
            except OSError as e:
                outcome = ("OSError", str(e))
            for fd in taken:
                os.close(fd)
            print(repr(outcome))
        """, timeout=30)
    assert proc.returncode == 0, proc.stderr
    assert eval(proc.stdout.splitlines()[-1]) == ("OSError", f"Failed to open file: {path}: Too many open files")


# ---- signals while the calling thread waits ---------------------------------------------------
#
# A road that waits on the calling thread lets Python's signal handlers run
# during the wait, as Python's own blocking calls do: a handler that returns
# leaves the wait going on, one that raises ends it with its exception.

# The roads that wait for one named file on the calling thread, as expressions on `path`.
SINGLE_FILE_ROADS = {
    "single file": "plain(talvorin.FileProcessor().process_single_file(path))",
    "with checks": "talvorin.FileProcessor().process_file_with_checks(path)",
    "process_file": "plain(talvorin.process_file(path, *talvorin.init_analysis()))",
}

# A timer ticks every 50 ms through the road's wait under a lease, then the
# road runs again without one; `during` is the ticks handled before the road
# returned (a tick left pending while the road waits is handled once, after it).
_TICKING = """
    import signal, sys
    sys.path.insert(0, {here!r})
    import talvorin
    from helpers import plain
    path = {path!r}
    ticks = 0
    def tick(signum, frame):
        global ticks
        ticks += 1
    def road():
        try:
            return {road}
        except OSError as e:
            return ("OSError", str(e))
    signal.signal(signal.SIGALRM, tick)
    signal.setitimer(signal.ITIMER_REAL, 0.05, 0.05)
    leased = road()
    during = ticks
    signal.setitimer(signal.ITIMER_REAL, 0)
    free = road()
    print(repr((leased == free, during, repr(leased)[:300], repr(free)[:300])))
"""


@pytest.mark.parametrize("road", SINGLE_FILE_ROADS)
def test_a_handler_that_returns_leaves_the_wait_going_on(tmp_path, road):
    path = tmp_path / "leased"
    path.write_bytes(sample("leased"))
    with Holder(path, "give-up-late") as holder:
        proc = _run(_TICKING.format(here=HERE, path=str(path), road=SINGLE_FILE_ROADS[road]), timeout=30)
    assert proc.returncode == 0, proc.stderr
    same, during, leased, free = eval(proc.stdout.splitlines()[-1])
    assert same, f"under the lease: {leased}\nwithout: {free}"
    assert "OSError" not in free
    # Some 30 ticks fall in the 1.5 s wait: they are handled as they come.
    assert during >= 5
    assert holder.output == "released\n"


# What the child starts in another process: its own threads cannot run while
# the road holds the interpreter. `argv[1]` is the child's process id, or the
# FIFO's path (with the sample's bytes in hexadecimal as `argv[2]`). A writer
# that would wait on longer ends with the child, when its input closes, and in
# any case after 20 s: one left waiting for a reader the road never became
# must not outlive the test.
CTRL_C = "import os, signal, sys, time; time.sleep(0.5); os.kill(int(sys.argv[1]), signal.SIGINT)"
FIFO_WRITERS = {
    "no writer": None,
    "a writer that never writes": "os.open(sys.argv[1], os.O_WRONLY); sys.stdin.read()",
    "a writer that opens late": "time.sleep(1); fd = os.open(sys.argv[1], os.O_WRONLY); "
                                "os.write(fd, bytes.fromhex(sys.argv[2])); os.close(fd)",
    "a writer that writes late": "fd = os.open(sys.argv[1], os.O_WRONLY); time.sleep(1); "
                                 "os.write(fd, bytes.fromhex(sys.argv[2])); os.close(fd)",
}


def start_writer(writer):
    """The child's line that starts `writer` on the FIFO `path`."""
    if FIFO_WRITERS[writer] is None:
        return "pass"
    code = "import os, signal, sys, time; signal.alarm(20); " + FIFO_WRITERS[writer]
    return (f"writer = subprocess.Popen([sys.executable, '-c', {code!r}, path, {sample('fifo').hex()!r}], "
            "stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)")


# The road runs after `setup` (one line); half a second into it, Ctrl-C
# (SIGINT, which Python's own handler turns into KeyboardInterrupt) comes from
# another process, or a timer's handler raises an exception of the program's
# own. Prints how the road ended, how long it took and `after`.
_STOPPED = """
    import os, signal, subprocess, sys, time
    sys.path.insert(0, {here!r})
    import talvorin
    from helpers import plain
    path, folder, warm = {path!r}, {folder!r}, {warm!r}
    class Stop(Exception):
        pass
    raised = Stop("from the handler")
    def stop(signum, frame):
        raise raised
    {setup}
    if {how!r} == "Ctrl-C":
        subprocess.Popen([sys.executable, "-c", {ctrl_c!r}, str(os.getpid())], stdout=subprocess.DEVNULL)
    else:
        signal.signal(signal.SIGALRM, stop)
        signal.setitimer(signal.ITIMER_REAL, 0.5)
    start = time.monotonic()
    try:
        {road}
        outcome = "returned"
    except Stop as e:
        outcome = "the handler's own" if e is raised else repr(e)
    except BaseException as e:
        outcome = f"{{type(e).__name__}}: {{e}}"
    print(repr((outcome, time.monotonic() - start, {after})))
"""

# What reaches the caller for each way of stopping.
STOPS = {"Ctrl-C": "KeyboardInterrupt: ", "raising handler": "the handler's own"}


def run_stopped(how, road, path="", folder="", warm="", setup="pass", after="None"):
    """(outcome, seconds, after) of a road stopped half a second in; the wait
    it stops would last far longer."""
    code = _STOPPED.format(here=HERE, path=str(path), folder=str(folder), warm=str(warm), setup=setup, how=how,
                           ctrl_c=CTRL_C, road=road, after=after)
    proc = _run(code, timeout=30)
    assert proc.returncode == 0, proc.stderr
    return eval(proc.stdout.splitlines()[-1])


@pytest.mark.parametrize("how", STOPS)
@pytest.mark.parametrize("road", SINGLE_FILE_ROADS)
def test_a_raising_handler_ends_the_wait_for_a_leased_file(tmp_path, road, how):
    path = tmp_path / "leased"
    path.write_bytes(sample("leased"))
    with Holder(path, "keep"):
        outcome, seconds, _ = run_stopped(how, SINGLE_FILE_ROADS[road], path=path)
    assert outcome == STOPS[how]
    assert seconds < 5  # the kernel's own break time is 45 s by default


# The directory roads on a folder holding only the leased file, with a
# processor that holds an earlier run: after the failed run it still does (its
# sample is a duplicate to it).
DIRECTORY_ROADS = {
    "recursive": ("fp = talvorin.FileProcessor(talvorin.Config(recursive=True))", "fp.parse_sample_dir(folder)"),
    "one level": ("fp = talvorin.FileProcessor(talvorin.Config(recursive=False))", "fp.parse_sample_dir(folder)"),
    "process_malware": ("fp, engine = talvorin.init_analysis()", "talvorin.process_malware(folder, fp, engine)"),
}


@pytest.mark.parametrize("how", STOPS)
@pytest.mark.parametrize("road", DIRECTORY_ROADS)
def test_a_raising_handler_fails_a_directory_run_and_keeps_the_processor(tmp_path, road, how):
    (tmp_path / "warm").mkdir()
    (tmp_path / "warm" / "s").write_bytes(sample("warm"))
    folder = tmp_path / "samples"
    folder.mkdir()
    path = folder / "leased"
    path.write_bytes(sample("leased"))
    make, run = DIRECTORY_ROADS[road]
    setup = f"{make}; fp.parse_sample_dir(warm)"
    after = "fp.process_file_with_checks(os.path.join(warm, 's'))"
    with Holder(path, "keep"):
        outcome, seconds, held = run_stopped(how, run, folder=folder, warm=tmp_path / "warm", setup=setup,
                                             after=after)
    assert outcome == STOPS[how]
    assert seconds < 5
    assert held is False


@pytest.mark.parametrize("how", STOPS)
@pytest.mark.parametrize("writer", ["no writer", "a writer that never writes"])
def test_a_raising_handler_ends_the_wait_on_a_fifo(tmp_path, writer, how):
    path = tmp_path / "fifo"
    os.mkfifo(path)
    outcome, seconds, _ = run_stopped(how, SINGLE_FILE_ROADS["single file"], path=path, setup=start_writer(writer))
    assert outcome == STOPS[how]
    assert seconds < 5


@pytest.mark.parametrize("writer", ["a writer that opens late", "a writer that writes late"])
def test_a_fifo_is_read_through_handlers_that_return(tmp_path, writer):
    path = tmp_path / "fifo"
    os.mkfifo(path)
    regular = tmp_path / "regular"
    regular.write_bytes(sample("fifo"))
    proc = _run(f"""
        import os, signal, subprocess, sys
        sys.path.insert(0, {HERE!r})
        import talvorin
        from helpers import plain
        path = {str(path)!r}
        ticks = 0
        def tick(signum, frame):
            global ticks
            ticks += 1
        {start_writer(writer)}
        signal.signal(signal.SIGALRM, tick)
        signal.setitimer(signal.ITIMER_REAL, 0.05, 0.05)
        try:
            got = repr(plain(talvorin.FileProcessor().process_single_file(path))).replace(path, "<sample>")
        except OSError as e:
            got = repr(("OSError", str(e)))
        during = ticks
        signal.setitimer(signal.ITIMER_REAL, 0)
        want = repr(plain(talvorin.FileProcessor().process_single_file({str(regular)!r})))
        print(repr((got, want.replace({str(regular)!r}, "<sample>"), during)))
    """, timeout=30)
    assert proc.returncode == 0, proc.stderr
    got, want, during = eval(proc.stdout.splitlines()[-1])
    assert got == want
    assert during >= 5


# ---- texts longer than the path limit ----------------------------------------------------------

# 20 nested folders of 250-byte names: over 5,000 bytes below wherever they start.
NAMES = [c * 250 for c in "abcdefghijklmnopqrst"]


def make_chain(root, names, files):
    """Folders `names` nested below `root` (the whole path is longer than the
    system allows), holding `files` ({relative path: bytes})."""
    for rel, data in files.items():
        make_beneath(root, [*names, *rel.split("/")], data)


FILES = {"one": sample("one"), "two": sample("two"), "sub/three": sample("three")}


@pytest.fixture
def long_tree(tmp_path):
    """tmp_path/tree/<NAMES> holding FILES, and a link "alias" to its 17th
    folder beside it, so that a text can pass through a link in its middle."""
    (tmp_path / "tree").mkdir()
    make_chain(tmp_path / "tree", NAMES, FILES)
    fd = os.open(tmp_path / "tree", os.O_RDONLY | os.O_DIRECTORY)
    for name in NAMES[:16]:
        nxt = os.open(name, os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
        os.close(fd)
        fd = nxt
    os.symlink(NAMES[16], "alias", dir_fd=fd)
    os.close(fd)
    return tmp_path


# How a long text names the chain's last folder: (text, working folder below tmp_path or None).
LONG_TEXTS = {
    "absolute": lambda t: (f"{t}/tree/" + "/".join(NAMES), None),
    "relative": lambda t: ("tree/" + "/".join(NAMES), "."),
    "separators doubled and trailing": lambda t: (f"{t}//tree//" + "//".join(NAMES) + "/", None),
    "through a link": lambda t: (f"{t}/tree/" + "/".join(NAMES[:16]) + "/alias/" + "/".join(NAMES[17:]), None),
}


def joined(folder_text, rel):
    """The name a listing gives: the folder's text, one "/" unless it ends in one, the relative path."""
    return folder_text + ("" if folder_text.endswith("/") else "/") + rel


@pytest.mark.parametrize("recursive", [True, False], ids=["recursive", "one level"])
@pytest.mark.parametrize("how", LONG_TEXTS)
def test_a_folder_longer_than_the_limit_is_listed_and_read(long_tree, monkeypatch, how, recursive):
    text, cwd = LONG_TEXTS[how](long_tree)
    assert len(text) > 4096
    if cwd:
        monkeypatch.chdir(long_tree / cwd)
    r = talvorin.FileProcessor(talvorin.Config(recursive=recursive)).parse_sample_dir(text)
    expected = {joined(text, rel): hashlib.sha256(data).hexdigest()
                for rel, data in FILES.items() if recursive or "/" not in rel}
    assert {k: v.sha256 for k, v in r.file_infos.items()} == expected
    assert r.strings["sample text of one with words"].files == {joined(text, "one")}
    assert r.utf16strings["wide text"].count == len(expected)


@pytest.mark.parametrize("recursive", [True, False], ids=["recursive", "one level"])
@pytest.mark.parametrize("missing", ["first folder", "last folder"])
def test_a_missing_folder_longer_than_the_limit_gives_the_empty_run(long_tree, capfd, recursive, missing):
    names = ["gone", *NAMES] if missing == "first folder" else [*NAMES, "gone"]
    text = f"{long_tree}/tree/" + "/".join(names)
    r = talvorin.FileProcessor(talvorin.Config(recursive=recursive)).parse_sample_dir(text)
    assert r.get_file_count() == r.get_string_count() == 0
    assert capfd.readouterr().out == "found 0 files (max 10000)\n"


def relabel(value, labels):
    """A plain snapshot with every text found in `labels` replaced by its label."""
    if isinstance(value, str):
        return labels.get(value, value)
    if isinstance(value, dict):
        return {relabel(k, labels): relabel(v, labels) for k, v in value.items()}
    if isinstance(value, (list, tuple, set, frozenset)):
        return type(value)(relabel(v, labels) for v in value)
    return value


def with_checks(path):
    fp = talvorin.FileProcessor()
    # Read, then refused as a duplicate of itself.
    return fp.process_file_with_checks(path), fp.process_file_with_checks(path)


def recursive_run(path):
    # A regular file given as the folder is the one file the walk lists.
    r = talvorin.FileProcessor(talvorin.Config(recursive=True)).parse_sample_dir(path)
    return plain((r.file_infos, r.strings, r.utf16strings, r.opcodes))


# Each file road on a path text, as a comparable snapshot of all it gives.
FILE_ROADS = {
    "with checks": with_checks,
    "process_file": lambda p: plain(talvorin.process_file(p, *talvorin.init_analysis())),
    "single file": lambda p: plain(talvorin.FileProcessor().process_single_file(p)),
    "recursive run": recursive_run,
}


@pytest.mark.parametrize("how", LONG_TEXTS)
@pytest.mark.parametrize("road", FILE_ROADS)
def test_a_file_longer_than_the_limit_is_read(long_tree, monkeypatch, road, how):
    folder_text, cwd = LONG_TEXTS[how](long_tree)
    text = joined(folder_text, "one")
    short = long_tree / "short"
    short.write_bytes(FILES["one"])
    expected = relabel(FILE_ROADS[road](str(short)), {str(short): "<sample>"})
    if cwd:
        monkeypatch.chdir(long_tree / cwd)
    assert relabel(FILE_ROADS[road](text), {text: "<sample>"}) == expected


@pytest.mark.parametrize("text, message", [
    (lambda t: f"{t}/tree/" + "/".join(NAMES) + "/missing", "Failed to get metadata for: "),
    (lambda t: f"{t}/tree/" + "/".join(NAMES) + "/one/more", "Failed to get metadata for: "),
    (lambda t: f"{t}/" + "x" * 5000, "Failed to get metadata for: "),
], ids=["missing", "file in the way", "one name over the limit"])
def test_a_long_text_that_names_no_file_keeps_its_messages(long_tree, text, message):
    text = text(long_tree)
    with pytest.raises(OSError) as err:
        talvorin.FileProcessor().process_file_with_checks(text)
    assert str(err.value) == message + text
    with pytest.raises(OSError) as err:
        talvorin.FileProcessor().process_single_file(text)
    assert str(err.value) == "Failed to open file: " + text
