"""Memory the process cannot get while a file road reads and scans one named
file: each road tells it as the directory road does, as an OSError naming the
file, and the processor keeps what it held.

OpenSSL's allocations are refused by a preloaded shim, in a child interpreter."""

import pytest

from helpers import SHIM_PRELUDE, SHIM_REFUSED_ROAD, _run, preloading


# Every road on `path` with the processor `fp` and the engine `engine`.
SINGLE_FILE_ROADS = {
    "process_single_file": "fp.process_single_file(path)",
    "process_file_with_checks": "fp.process_file_with_checks(path)",
    "process_file": "talvorin.process_file(path, fp, engine)",
}

# Afterwards the same processor takes the file as new: the failed road added
# nothing to it.
_SHORT_DIGEST = SHIM_PRELUDE + """
path = {path!r}
fp, engine = talvorin.init_analysis()
""" + SHIM_REFUSED_ROAD + """print(repr((outcome, fp.process_file_with_checks(path))))
"""


@pytest.mark.parametrize("road", SINGLE_FILE_ROADS)
def test_a_digest_short_of_memory_names_the_file(tmp_path, alloc_shim, road):
    path = tmp_path / "sample.bin"
    path.write_bytes(b"a sample with a string or two\0\0another string here")
    preload = preloading(alloc_shim)
    proc = _run(_SHORT_DIGEST.format(shim=str(alloc_shim), path=str(path), road=SINGLE_FILE_ROADS[road]),
                timeout=60, LD_PRELOAD=preload)
    assert proc.returncode == 0, proc.stderr
    got = eval(proc.stdout.splitlines()[-1])
    if got == "not installed":
        pytest.skip("OpenSSL allocated before the shim could take its allocator")
    outcome, taken_after = got
    assert outcome == ("OSError", f"Failed to read file: {path}: Cannot allocate memory")
    assert taken_after is True
