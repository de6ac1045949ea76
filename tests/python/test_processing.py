"""FileProcessor and ProcessingResults seen from Python: the directory road, the
single-file road, result records and their independence."""

import os

import pytest

import talvorin
from helpers import _run

# A sample long enough to be processed (15 bytes or more) whose strings are known.
SAMPLE = b"alpha string one\x00shared string\x00"


def write(path, data):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(data)
    return str(path)


def processor(**config):
    return talvorin.FileProcessor(talvorin.Config(**config))


def names(results):
    return set(results.file_infos)


# ---- listing ----------------------------------------------------------------------


def test_missing_directory_gives_empty_run_and_listing_line(tmp_path, capfd):
    fp = processor()
    fp.process_file_with_checks(write(tmp_path / "x.bin", SAMPLE))
    r = fp.parse_sample_dir(str(tmp_path / "nope"))
    assert capfd.readouterr().out == "found 0 files (max 10000)\n"
    assert r.get_file_count() == r.get_string_count() == 0
    # The processor's maps were replaced by the empty run: the file is new again.
    assert fp.process_file_with_checks(str(tmp_path / "x.bin")) is True


@pytest.mark.parametrize("recursive", [False, True])
def test_listing_links_subfolders_and_root_file(tmp_path, recursive):
    top = write(tmp_path / "d" / "top.bin", SAMPLE + b"top")
    write(tmp_path / "d" / "sub" / "deep.bin", SAMPLE + b"deep")
    target = write(tmp_path / "elsewhere.bin", SAMPLE + b"linked")
    os.symlink(target, tmp_path / "d" / "link.bin")
    os.symlink(tmp_path / "d" / "sub", tmp_path / "d" / "dirlink")
    d = str(tmp_path / "d")
    got = {os.path.relpath(p, d) for p in names(processor(recursive=recursive).parse_sample_dir(d))}
    if recursive:
        assert got == {"top.bin", os.path.join("sub", "deep.bin")}
    else:
        assert got == {"top.bin", "link.bin"}
    # A regular file given as the directory is listed only by the walk.
    root = processor(recursive=recursive).parse_sample_dir(top)
    assert names(root) == ({top} if recursive else set())


def test_separator_not_doubled_and_non_utf8_names_dropped(tmp_path, capfd):
    write(tmp_path / "a.bin", SAMPLE + b"a")
    bad = os.path.join(os.fsencode(tmp_path), b"\xff\xfe.bin")
    with open(bad, "wb") as f:
        f.write(SAMPLE + b"bad")
    r = processor().parse_sample_dir(str(tmp_path) + "/")
    assert names(r) == {str(tmp_path) + "/a.bin"}
    assert "found 1 files (max 10000)" in capfd.readouterr().out


def test_max_file_count_cuts_the_listing(tmp_path, capfd):
    for i in range(5):
        write(tmp_path / f"f{i}.bin", SAMPLE + bytes([65 + i]) * 6)
    r = processor(max_file_count=2).parse_sample_dir(str(tmp_path))
    assert r.get_file_count() == 2
    assert capfd.readouterr().out.startswith("found 2 files (max 2)\n")


# ---- per-file job --------------------------------------------------------------------


@pytest.mark.parametrize(
    "extensions, processed",
    [
        (None, {"a.EXE", "README", "b.dll", ".exe", "c."}),
        (["exe"], {"a.EXE", "README", ".exe"}),
        (["EXE"], {"README", ".exe"}),
        ([".exe"], {"README", ".exe"}),
        ([], {"README", ".exe"}),
    ],
)
def test_extension_filter(tmp_path, extensions, processed):
    for i, name in enumerate(["a.EXE", "README", "b.dll", ".exe", "c."]):
        write(tmp_path / name, SAMPLE + bytes([70 + i]) * 8)
    r = processor(extensions=extensions).parse_sample_dir(str(tmp_path))
    assert {os.path.basename(p) for p in names(r)} == processed


def test_size_boundary_duplicates_and_debug_lines(tmp_path, capfd):
    write(tmp_path / "small", b"x" * 14)
    write(tmp_path / "ok", b"y" * 15)
    write(tmp_path / "skip.dll", SAMPLE)
    r = processor(debug=True, extensions=["exe"]).parse_sample_dir(str(tmp_path))
    assert {os.path.basename(p) for p in names(r)} == {"ok"}
    out = capfd.readouterr().out.splitlines()
    assert out[0] == "found 3 files (max 10000)"
    assert out[1] == "[+] Processing 3 files in parallel"
    assert f"[-] EXTENSION dll - Skipping file {tmp_path}/skip.dll" in out
    assert out[-1] == "[+] Summary - Files: 1 Strings: 1 Utf16Strings: 0 OpCodes: 0"
    assert not any(line.startswith("[-] Error during processing") for line in out)


def test_equal_content_counts_once_and_tokens_sum_over_files(tmp_path):
    write(tmp_path / "one", SAMPLE)
    write(tmp_path / "two", SAMPLE)
    write(tmp_path / "three", b"shared string\x00shared string\x00")
    r = processor().parse_sample_dir(str(tmp_path))
    assert r.get_file_count() == 2
    shared = r.strings["shared string"]
    assert shared.count == 3
    assert len(shared.files) == 2 and str(tmp_path / "three") in shared.files


def test_read_limit_cuts_the_file(tmp_path):
    big = b"A" * 0x100000 + b"\x00tail string\x00"
    path = write(tmp_path / "big", big)
    r = processor(max_file_size_mb=1).parse_sample_dir(str(tmp_path))
    fi = r.file_infos[path]
    assert fi.size == 0x100000
    import hashlib

    assert fi.sha256 == hashlib.sha256(big[:0x100000]).hexdigest()
    assert "tail string" not in r.strings


def test_folding_and_results_independence(tmp_path):
    write(tmp_path / "a", b"both kinds\x00" * 2)
    write(tmp_path / "b", b"\x00\x00" + "both kinds".encode("utf-16le") + b"\x00\x00")
    fp = processor()
    r = fp.parse_sample_dir(str(tmp_path))
    tok = r.strings["both kinds"]
    assert tok.also_wide and tok.count == 3 and len(tok.files) == 2
    assert "both kinds" not in r.utf16strings
    fp.clear_context()
    assert r.get_file_count() == 2  # the returned record kept its own maps
    r.strings = {}
    assert fp.process_file_with_checks(str(tmp_path / "a")) is True


def test_second_run_replaces_maps(tmp_path):
    write(tmp_path / "one" / "a", SAMPLE)
    write(tmp_path / "two" / "b", b"other sample bytes here\x00")
    fp = processor()
    fp.parse_sample_dir(str(tmp_path / "one"))
    r = fp.parse_sample_dir(str(tmp_path / "two"))
    assert {os.path.basename(p) for p in names(r)} == {"b"}
    # The first run's file is no duplicate any more.
    assert fp.process_file_with_checks(str(tmp_path / "one" / "a")) is True


# ---- single-file road ------------------------------------------------------------------


def test_single_file_answers(tmp_path, capfd):
    a = write(tmp_path / "a.bin", SAMPLE)
    fp = processor(debug=True)
    assert fp.process_file_with_checks(a) is True
    capfd.readouterr()
    assert fp.process_file_with_checks(write(tmp_path / "copy.bin", SAMPLE)) is False
    assert capfd.readouterr().out == (
        f"[-] Skipping strings/opcodes from {tmp_path}/copy.bin due to SHA256 duplicate detection\n"
    )
    assert fp.process_file_with_checks(write(tmp_path / "tiny", b"x" * 14)) is False
    with pytest.raises(OSError, match="^Failed to get metadata for: /no/such/file$"):
        fp.process_file_with_checks("/no/such/file")


def test_single_file_read_and_errors(tmp_path):
    fp = processor(extensions=["exe"])
    fi, ascii_map, utf16, opcodes = fp.process_single_file(write(tmp_path / "s.dll", b"x" * 14))
    assert fi.size == 14 and ascii_map["x" * 14].files == {str(tmp_path / "s.dll")}
    assert utf16 == {} and opcodes == {}
    with pytest.raises(OSError, match="^Failed to process file: "):
        fp.process_single_file(write(tmp_path / "three", b"abc"))
    with pytest.raises(OSError, match="^Failed to open file: "):
        fp.process_single_file(str(tmp_path / "missing"))
    with pytest.raises(OSError, match="^Failed to read file: "):
        fp.process_single_file(str(tmp_path))


# ---- ProcessingResults -------------------------------------------------------------------


def test_results_merge_duplicates_and_token_reset(make_token):
    one = talvorin.ProcessingResults()
    fi = talvorin.get_file_info(b"abcd")
    one.file_infos = {"a": fi}
    one.strings = {"t": make_token("t", score=-4, b64=True)}
    target = talvorin.ProcessingResults()
    target.merge(one)
    target.merge(one)  # same SHA-256: nothing changes
    tok = target.strings["t"]
    assert (tok.count, tok.score, tok.b64) == (1, 0, False)
    empty_files = talvorin.ProcessingResults()
    empty_files.strings = {"u": make_token("u")}
    target.merge(empty_files)
    assert "u" not in target.strings
    with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
        target.merge(target)


def test_results_fold_rule(make_token):
    r = talvorin.ProcessingResults()
    r.strings = {"abc": make_token("abc", count=2, files={"a"}), "abc2": make_token("abc2")}
    r.utf16strings = {
        "abc": make_token("abc", count=3, files={"b"}, typ=talvorin.TokenType.UTF16LE),
        "ABC": make_token("ABC", typ=talvorin.TokenType.UTF16LE),
    }
    r.deduplicate()
    tok = r.strings["abc"]
    assert (tok.count, tok.files, tok.also_wide) == (5, {"a", "b"}, True)
    assert set(r.utf16strings) == {"ABC"}


# ---- the worker pool ---------------------------------------------------------------------


def test_forked_child_runs_the_pool_serially(tmp_path):
    for i in range(8):
        write(tmp_path / f"f{i}", SAMPLE + bytes([65 + i]) * 8)
    code = f"""
        import os, talvorin
        fp = talvorin.FileProcessor()
        assert fp.parse_sample_dir({str(tmp_path)!r}).get_file_count() == 8
        pid = os.fork()
        if pid == 0:
            n = talvorin.FileProcessor().parse_sample_dir({str(tmp_path)!r}).get_file_count()
            os._exit(0 if n == 8 else 1)
        _, status = os.waitpid(pid, 0)
        print("child", os.waitstatus_to_exitcode(status) if hasattr(os, "waitstatus_to_exitcode") else status >> 8)
    """
    proc = _run(code)
    assert proc.returncode == 0, proc.stderr
    assert "child 0" in proc.stdout


def test_same_results_with_one_and_many_workers(tmp_path):
    for i in range(2000):
        write(tmp_path / f"f{i:04}", b"common text\x00" + f"unique {i} sample\x00".encode() + bytes([i % 251]) * 3)
    code = f"""
        import hashlib, talvorin
        r = talvorin.FileProcessor().parse_sample_dir({str(tmp_path)!r})
        rows = sorted((k, v.count, tuple(sorted(v.files))) for k, v in r.strings.items())
        print(len(r.file_infos), len(rows), hashlib.sha256(repr(rows).encode()).hexdigest())
    """
    one = _run(code, TALVORIN_THREADS="1")
    many = _run(code, TALVORIN_THREADS="4")
    assert one.returncode == many.returncode == 0, one.stderr + many.stderr
    assert one.stdout.splitlines()[-1] == many.stdout.splitlines()[-1]
