"""Hostile but legal input at the Python boundary: containers changed by the
code that converting them runs, paths that are not what they seem, special
files on the directory road, and odd pool sizes."""

import gc
import hashlib
import operator
import os
import stat
import subprocess
import sys
import textwrap

import pytest

import talvorin
from helpers import Index, _run

SAMPLE = b"alpha string one\x00shared string\x00"


def fresh():
    return talvorin.init_analysis()


# ---- containers changed while they are converted --------------------------------------------
#
# Each case builds a list whose items run Python code when converted; that code
# changes the very list being converted. The conversion reads the list as it
# was when the call began.


def _mutating_bytes(change):
    items = []
    hook = lambda: change(items)  # noqa: E731
    items += [Index(65, hook), Index(66, hook), 67, 68, 69, 70]
    return items


def _clear_copies(l):
    # The conversion's own copy of the caller's list is reachable from Python:
    # the garbage collector lists it among the referrers of the items.
    for r in gc.get_referrers(l[0]):
        if type(r) is list and r is not l and len(r) == len(l) and all(map(operator.is_, r, l)):
            r.clear()


LIST_CHANGES = {
    "cleared": lambda l: l.clear(),
    "shrunk": lambda l: l.__delitem__(slice(1, None)),
    "grown": lambda l: l.extend([Index(90)] * 64),
    "replaced": lambda l: l.__setitem__(slice(None), [None] * 3),
    "copy cleared": _clear_copies,
}


@pytest.mark.parametrize("change", LIST_CHANGES.values(), ids=LIST_CHANGES.keys())
def test_byte_list_changed_while_converted(change):
    ascii_tokens, wide = talvorin.extract_strings(_mutating_bytes(change), 1, None)
    assert list(ascii_tokens) == ["ABCDEF"]
    assert wide == {}


@pytest.mark.parametrize("change", LIST_CHANGES.values(), ids=LIST_CHANGES.keys())
def test_magic_list_changed_while_converted(change):
    info = talvorin.get_file_info(b"MZ" + bytes(30))
    items = []
    hook = lambda: change(items)  # noqa: E731
    items += [Index(1, hook), 2, 3, 4]
    info.magic = items
    assert info.magic == b"\x01\x02\x03\x04"


@pytest.mark.parametrize("change", LIST_CHANGES.values(), ids=LIST_CHANGES.keys())
def test_outer_buffer_list_changed_while_converted(change):
    payloads = [b"first buffer text here\x00", b"second buffer text\x00", b"third buffer words\x00"]
    buffers = []
    hook = lambda: change(buffers)  # noqa: E731
    buffers += [payloads[0], [Index(b, hook) for b in payloads[1]], payloads[2]]
    fp, engine = fresh()
    r = talvorin.analyze_buffers_comprehensive(buffers, fp, engine)
    assert {k: v.sha256 for k, v in r.file_infos.items()} == {
        f"buffer_{i}": hashlib.sha256(p).hexdigest() for i, p in enumerate(payloads)
    }


def test_bytes_buffer_released_mid_conversion():
    # Nothing but the list holds the payload; a later buffer's conversion drops
    # it from the list. The road must still read the payload's own bytes.
    payload_digest = None

    def build():
        nonlocal payload_digest
        data = os.urandom(1 << 16) + b"released payload text\x00"
        payload_digest = hashlib.sha256(data).hexdigest()
        return [data, None]

    buffers = build()
    filler = []

    def release():
        buffers[0] = None
        filler.append(b"\x5a" * ((1 << 16) + 22))  # likely to take the freed block

    buffers[1] = [Index(0x41, release)] * 32
    fp, engine = fresh()
    r = talvorin.analyze_buffers_comprehensive(buffers, fp, engine)
    assert r.file_infos["buffer_0"].sha256 == payload_digest
    assert r.file_infos["buffer_0"].size == (1 << 16) + 22
    assert buffers[0] is None


def _set_attribute(field, d):
    _, engine = fresh()
    setattr(engine, field, d)
    return engine


def _pass_to_init(field, d):
    return talvorin.init_analysis(**{field: d})[1]


@pytest.mark.parametrize("store", [_set_attribute, _pass_to_init], ids=["attribute", "init_analysis"])
@pytest.mark.parametrize(
    "field, entry",
    [("good_strings_db", lambda n: n), ("pestudio_strings", lambda n: (n, "category"))],
    ids=["counts", "blacklist"],
)
def test_dict_changed_while_converted(store, field, entry):
    d = {}
    refill = lambda: d.clear() or d.update({f"k{i}": entry(1) for i in range(100)})  # noqa: E731
    d.update({"first": entry(Index(3, refill)), "second": entry(0), "third": entry(2)})
    # The conversion reads the dict as it was at the call, whatever it holds by the end.
    engine = store(field, d)
    assert getattr(engine, field) == {"first": entry(3), "second": entry(0), "third": entry(2)}
    assert len(d) == 100


def test_keyword_dict_changed_while_converted():
    kwargs = {}
    kwargs["min_string_len"] = Index(4, lambda: kwargs.clear())
    kwargs["extensions"] = ["exe"]
    config = talvorin.Config(**kwargs)
    assert (config.min_string_len, config.extensions) == (4, ["exe"])


# ---- paths holding a NUL ------------------------------------------------------------------
#
# The system would read such a path only up to the NUL and so open another
# file. A path text with a NUL behaves like a path that does not exist.


@pytest.fixture
def secret(tmp_path):
    path = tmp_path / "secret.txt"
    path.write_bytes(b"top secret words in here\x00" * 4)
    return str(path)


def nul_name(secret):
    return secret + "\x00.exe"


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda fp, engine, p: fp.process_file_with_checks(p), "Failed to get metadata for: "),
        (lambda fp, engine, p: fp.process_single_file(p), "Failed to open file: "),
        (lambda fp, engine, p: talvorin.process_file(p, fp, engine), "Failed to get metadata for: "),
    ],
    ids=["process_file_with_checks", "process_single_file", "process_file"],
)
def test_nul_in_a_file_path_names_no_file(secret, call, message):
    fp, engine = talvorin.init_analysis(talvorin.Config(extensions=["exe"]))
    path = nul_name(secret)
    with pytest.raises(OSError) as err:
        call(fp, engine, path)
    assert str(err.value) == message + path
    assert fp.process_single_file(secret)[0].size == 100  # the real file reads fine


@pytest.mark.parametrize("recursive", [False, True])
def test_nul_in_a_directory_path_lists_nothing(secret, capfd, recursive):
    folder = os.path.dirname(secret)
    fp, engine = talvorin.init_analysis(talvorin.Config(recursive=recursive))
    assert fp.parse_sample_dir(folder + "\x00/elsewhere").get_file_count() == 0
    assert capfd.readouterr().out == "found 0 files (max 10000)\n"
    r = talvorin.process_malware(folder + "\x00", fp, engine)
    assert r.file_infos == {}
    assert capfd.readouterr().out.startswith("found 0 files (max 10000)\n")


# ---- special files on the directory road --------------------------------------------------


@pytest.mark.skipif(not hasattr(os, "mkfifo"), reason="needs FIFOs")
def test_files_swapped_for_fifos_never_block_the_directory_road(tmp_path):
    # A second process keeps swapping listed files for FIFOs (no writer ever
    # comes) and back while the road runs again and again. A job that opened a
    # FIFO by blocking would hang the run with the interpreter lock held: the
    # time limit turns that into a failure. Each file is read whole or dropped.
    count = 200
    folder, regular, fifos = tmp_path / "samples", tmp_path / "regular", tmp_path / "fifos"
    for d in (folder, regular, fifos):
        d.mkdir()
    contents = {}
    for i in range(count):
        data = f"regular sample file number {i:04}\x00".encode() * 2
        (regular / f"s{i:04}").write_bytes(data)
        os.link(regular / f"s{i:04}", folder / f"s{i:04}")
        contents[str(folder / f"s{i:04}")] = hashlib.sha256(data).hexdigest()
        os.mkfifo(fifos / f"s{i:04}")
    # Each name always exists: a hard link to the FIFO or to the regular file
    # is renamed over it in turn.
    swapper = subprocess.Popen(
        [sys.executable, "-c", textwrap.dedent(f"""
            import os, sys, time
            folder, regular, fifos, tmp = {str(folder)!r}, {str(regular)!r}, {str(fifos)!r}, {str(tmp_path / "t")!r}
            names = sorted(os.listdir(folder))
            end = time.monotonic() + 40
            while time.monotonic() < end:
                for source in (fifos, regular):
                    for n in names:
                        os.link(os.path.join(source, n), tmp)
                        os.rename(tmp, os.path.join(folder, n))
                print("swapped", flush=True)
        """)],
        stdout=subprocess.PIPE, text=True,
    )
    try:
        assert swapper.stdout.readline() == "swapped\n"
        code = f"""
            import time, talvorin
            contents = {contents!r}
            fp = talvorin.FileProcessor(talvorin.Config(debug=True))
            runs, read = 0, 0
            end = time.monotonic() + 2
            while time.monotonic() < end:
                r = fp.parse_sample_dir({str(folder)!r})
                runs += 1
                for name, info in r.file_infos.items():
                    assert contents[name] == info.sha256, name
                    read += 1
            print("runs", runs, "read", read)
        """
        proc = _run(code, timeout=30)
    finally:
        swapper.kill()
        swapper.wait()
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.splitlines()
    assert lines[-1].startswith("runs ")
    # An opened FIFO is reported like a file that cannot be opened; one that
    # was already in place when the size was read is skipped as too small.
    for line in lines:
        if line.startswith("[-] Error during processing: "):
            assert line.startswith("[-] Error during processing: Failed to open file: "), line


@pytest.mark.skipif(not hasattr(os, "mkfifo"), reason="needs FIFOs")
def test_single_file_road_reads_a_fifo_like_any_reader(tmp_path):
    fifo = tmp_path / "pipe"
    os.mkfifo(fifo)
    writer = subprocess.Popen(
        [sys.executable, "-c", f"open({str(fifo)!r}, 'wb').write(b'piped sample text\\x00' * 3)"]
    )
    try:
        info, strings, _, _ = talvorin.FileProcessor().process_single_file(str(fifo))
    finally:
        writer.wait(timeout=30)
    assert info.size == 54
    assert strings["piped sample text"].count == 3
    assert stat.S_ISFIFO(os.stat(fifo).st_mode)


# ---- the pool size variable ---------------------------------------------------------------


@pytest.mark.parametrize("value", ["4294967297", "4294967298", str(2**64), str(2**70), "99999999999999999999999"])
def test_huge_pool_sizes_are_capped_not_wrapped(tmp_path, value):
    for i in range(16):
        (tmp_path / f"f{i}").write_bytes(SAMPLE + bytes([65 + i]) * 8)
    code = f"""
        import os, talvorin
        r = talvorin.FileProcessor().parse_sample_dir({str(tmp_path)!r})
        print(r.get_file_count(), len(os.listdir("/proc/self/task")))
    """
    proc = _run(code, TALVORIN_THREADS=value)
    assert proc.returncode == 0, proc.stderr
    assert proc.stderr == ""  # the threading library had nothing to warn about
    files, threads = map(int, proc.stdout.splitlines()[-1].split())
    assert files == 16
    if (os.cpu_count() or 1) > 1:
        assert threads > 1  # a wrapped count ran one worker
