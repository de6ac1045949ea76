"""The file roads against hostile trees: deep and long paths, a process short of
descriptors, links and FIFOs put in place of listed files while a run goes on.

Runs that change process limits or race another process happen in a child
interpreter, with a time limit, so that a regression fails instead of hanging."""

import hashlib
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import talvorin
from helpers import _run, make_beneath


def sample(i, tag="sample"):
    return f"{tag} file number {i:04} with text\x00".encode() * 2


def make_samples(folder, count, tag="sample"):
    folder.mkdir(parents=True, exist_ok=True)
    digests = {}
    for i in range(count):
        (folder / f"s{i:04}").write_bytes(sample(i, tag))
        digests[str(folder / f"s{i:04}")] = hashlib.sha256(sample(i, tag)).hexdigest()
    return digests


# ---- deep trees, long paths and few descriptors ----------------------------------------------


def digests_under_a_low_limit(folder, recursive=True, limit=64):
    """The directory road's {path: sha256} from a child limited to `limit` descriptors."""
    proc = _run(f"""
        import resource, talvorin
        fp, engine = talvorin.init_analysis(talvorin.Config(recursive={recursive!r}))
        resource.setrlimit(resource.RLIMIT_NOFILE, ({limit}, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
        r = talvorin.process_malware({str(folder)!r}, fp, engine)
        print(repr({{k: v.sha256 for k, v in r.file_infos.items()}}))
    """, timeout=60)
    assert proc.returncode == 0, proc.stderr
    return eval(proc.stdout.splitlines()[-1])


def test_deep_tree_under_a_low_descriptor_limit(tmp_path):
    root = tmp_path / "deep"
    level = root
    expected = {}
    # Files beside each folder: a folder whose last entry is the subfolder may
    # be let go before the walk goes down, so a bare chain would not show it.
    # Whatever order the system lists them in (creation order, its reverse or
    # a hash of the names, which differ from level to level), the subfolder is
    # not the last entry of most folders.
    for depth in range(200):
        for k in range(3):
            if k == 1:
                (level / f"d{depth}").mkdir(parents=True)
            level.mkdir(parents=True, exist_ok=True)
            data = sample(depth * 3 + k, "deep")
            (level / f"f{depth}_{k}").write_bytes(data)
            expected[str(level / f"f{depth}_{k}")] = hashlib.sha256(data).hexdigest()
        level = level / f"d{depth}"
    assert digests_under_a_low_limit(root) == expected


def test_paths_longer_than_the_system_limit(tmp_path):
    names = [c * 250 for c in "abcdefghijklmnopqrst"]
    expected = {}
    for depth in (1, 5, 20):
        data = sample(depth, "long")
        path = make_beneath(tmp_path / "tree", names[:depth] + [f"s{depth}"], data)
        expected[path] = hashlib.sha256(data).hexdigest()
    assert max(map(len, expected)) > 4096
    assert digests_under_a_low_limit(tmp_path / "tree") == expected
    r = talvorin.FileProcessor(talvorin.Config(recursive=True)).parse_sample_dir(str(tmp_path / "tree"))
    assert all(set(t.files) <= set(expected) for t in r.strings.values())

    # One level: the folder is within the limit, folder and name together are not.
    folder = tmp_path / "flat"
    folder.mkdir()
    parts = [c * 250 for c in "abcdefghijklmnop"]
    long_folder = make_beneath(folder, parts + ["x"], b"").rsplit("/", 1)[0]
    assert len(long_folder) < 4096
    path = make_beneath(long_folder, [("n" * 250)], sample(0, "flat"))
    assert len(path) > 4096
    expected = {path: hashlib.sha256(sample(0, "flat")).hexdigest()}
    assert digests_under_a_low_limit(long_folder, recursive=False) == expected


# The child takes every descriptor but `free`, then runs the directory road on
# 200 samples: each comes back, or the run raises OSError and the processor
# keeps what an earlier run left.
_FEW_DESCRIPTORS = """
    import os, sys, talvorin
    sys.path.insert(0, {here!r})
    from helpers import take_descriptors_but
    fp = talvorin.FileProcessor()
    first = fp.parse_sample_dir({small!r})
    assert first.get_file_count() == 1
    taken = take_descriptors_but({free})
    try:
        r = fp.parse_sample_dir({folder!r})
        outcome = ("ok", sorted((k, v.sha256) for k, v in r.file_infos.items()))
    except OSError as e:
        outcome = ("OSError", str(e))
    for fd in taken:
        os.close(fd)
    # Still the earlier run's processor when the call failed: its file is a duplicate.
    held = not fp.process_file_with_checks({small_file!r})
    print(repr((outcome, held)))
"""


@pytest.mark.parametrize("free", [0, 1, 2, 8])
def test_a_run_short_of_descriptors_loses_no_sample(tmp_path, free):
    digests = make_samples(tmp_path / "samples", 200)
    small = make_samples(tmp_path / "small", 1, tag="small")
    proc = _run(_FEW_DESCRIPTORS.format(here=str(Path(__file__).resolve().parent),
                                        folder=str(tmp_path / "samples"), small=str(tmp_path / "small"),
                                        small_file=next(iter(small)), free=free), timeout=60)
    assert proc.returncode == 0, proc.stderr
    (kind, value), held = eval(proc.stdout.splitlines()[-1])
    if kind == "ok":
        assert value == sorted(digests.items())
        assert not held
    else:
        # Nothing was listed or read without the reason being told.
        assert value.endswith(": Too many open files"), value
        assert str(tmp_path / "samples") in value
        assert held
    if free == 0:
        assert (kind, value) == ("OSError", f"Failed to open directory: {tmp_path / 'samples'}: Too many open files")
    if free >= 2:
        assert kind == "ok"


# ---- swapped in while a run goes on ---------------------------------------------------------


def _swapper(code):
    """Starts a process that runs `code` in a loop and has done it once when this returns."""
    proc = subprocess.Popen([sys.executable, "-c", textwrap.dedent(code)], stdout=subprocess.PIPE, text=True)
    assert proc.stdout.readline() == "swapped\n"
    return proc


def test_links_swapped_in_during_recursive_runs_are_never_followed(tmp_path):
    # Listed files and a listed folder are replaced, over and over, by links to
    # an outside file and to an outside folder holding the same names.
    folder = tmp_path / "samples"
    digests = make_samples(folder / "sub", 40)
    regular = tmp_path / "regular"
    make_samples(regular, 40)
    outside = tmp_path / "outside"
    make_samples(outside, 40, tag="OUTSIDE SECRET")
    (tmp_path / "secret").write_bytes(sample(0, "OUTSIDE SECRET"))
    swapper = _swapper(f"""
        import os, time
        folder, regular, outside, secret = {str(folder)!r}, {str(regular)!r}, {str(outside)!r}, {str(tmp_path / "secret")!r}
        tmp, parked = {str(tmp_path / "tmp")!r}, {str(tmp_path / "parked")!r}
        sub = os.path.join(folder, "sub")
        names = sorted(os.listdir(sub))
        end = time.monotonic() + 40
        while time.monotonic() < end:
            for n in names:
                os.symlink(secret, tmp)
                os.rename(tmp, os.path.join(sub, n))
            os.rename(sub, parked)
            os.symlink(outside, sub)
            os.unlink(sub)
            os.rename(parked, sub)
            for n in names:
                os.link(os.path.join(regular, n), tmp)
                os.rename(tmp, os.path.join(sub, n))
            print("swapped", flush=True)
    """)
    try:
        proc = _run(f"""
            import time, talvorin
            digests = {digests!r}
            fp = talvorin.FileProcessor(talvorin.Config(recursive=True))
            runs = read = 0
            end = time.monotonic() + 2
            while time.monotonic() < end:
                r = fp.parse_sample_dir({str(folder)!r})
                runs += 1
                assert not any("SECRET" in s for s in r.strings), "read outside the folder"
                for name, info in r.file_infos.items():
                    assert digests[name] == info.sha256, name
                    read += 1
            print("runs", runs, "read", read)
        """, timeout=30)
    finally:
        swapper.kill()
        swapper.wait()
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines()[-1].startswith("runs ")


@pytest.mark.skipif(not hasattr(os, "mkfifo"), reason="needs FIFOs")
def test_fifo_swapped_in_during_checks_road_calls_never_blocks(tmp_path):
    regular, fifo = tmp_path / "regular", tmp_path / "fifo"
    regular.write_bytes(sample(1))
    os.mkfifo(fifo)
    path = tmp_path / "sample"
    os.link(regular, path)
    swapper = _swapper(f"""
        import os, time
        path, tmp = {str(path)!r}, {str(tmp_path / "tmp")!r}
        end = time.monotonic() + 40
        while time.monotonic() < end:
            for source in ({str(fifo)!r}, {str(regular)!r}):
                os.link(source, tmp)
                os.rename(tmp, path)
            print("swapped", flush=True)
    """)
    try:
        proc = _run(f"""
            import time, talvorin
            fp, engine = talvorin.init_analysis()
            calls = {{True: 0, False: 0}}
            end = time.monotonic() + 2
            while time.monotonic() < end:
                checks = talvorin.FileProcessor()
                calls[checks.process_file_with_checks({str(path)!r})] += 1
                strings, opcodes, utf16, infos = talvorin.process_file({str(path)!r}, fp, engine)
                assert set(infos) <= {{{str(path)!r}}}
            print("calls", calls)
        """, timeout=30)
    finally:
        swapper.kill()
        swapper.wait()
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines()[-1].startswith("calls ")


def test_checks_road_answers_a_fifo_by_its_size(tmp_path):
    # A FIFO with no writer: opened without blocking, its size (0) is below the
    # minimum, so the file is skipped. A blocking open would never return.
    os.mkfifo(tmp_path / "pipe")
    proc = _run(f"""
        import talvorin
        fp, engine = talvorin.init_analysis()
        print(talvorin.FileProcessor().process_file_with_checks({str(tmp_path / "pipe")!r}),
              talvorin.process_file({str(tmp_path / "pipe")!r}, fp, engine))
    """, timeout=30)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.splitlines()[-1] == "False ([], [], [], {})"


@pytest.mark.parametrize("make, message", [
    (lambda p: None, "Failed to get metadata for: "),
    (lambda p: os.symlink(p.parent / "nowhere", p), "Failed to get metadata for: "),
    (lambda p: (p.write_bytes(sample(0)), p.chmod(0)), "Failed to open file: "),
], ids=["missing", "broken link", "unreadable"])
def test_checks_road_keeps_its_messages(tmp_path, make, message):
    path = tmp_path / "s"
    make(path)
    if os.geteuid() == 0 and message == "Failed to open file: ":
        pytest.skip("root reads any file")
    with pytest.raises(OSError) as err:
        talvorin.FileProcessor().process_file_with_checks(str(path))
    assert str(err.value) == message + str(path)
