"""Log records on standard error: installed by the first directory run, filtered by TALVORIN_LOG.

Each case runs in its own interpreter, since the backend is installed once per process.
"""

import os
import subprocess
import sys
import textwrap

import pytest

PROCESSING = "Processing malware files..."
ONE_FILE = "Processing malware file..."
PESTUDIO = "PESTUDIO_STR: KERNEL32-30-dll"

# Runs: a single-file road (no backend yet), a directory run, a blacklist hit,
# the single-file road again, then a second directory run after changing
# TALVORIN_LOG in the process to the value given as argv[2].
SCRIPT = textwrap.dedent(
    """
    import os, sys, talvorin
    folder, later = sys.argv[1], sys.argv[2]
    fp, eng = talvorin.init_analysis(pestudio_strings={"kernel32": (30, "dll")})
    talvorin.process_file(__file__, fp, eng)
    talvorin.process_malware(folder, fp, eng)
    eng.filter_string_set([talvorin.TokenInfo("KERNEL32", 1, talvorin.TokenType.ASCII, set(), None)])
    talvorin.process_file(__file__, fp, eng)
    if later == "-":
        os.environ.pop("TALVORIN_LOG", None)
    else:
        os.environ["TALVORIN_LOG"] = later
    talvorin.process_malware(folder, fp, eng)
    """
)


def records(tmp_path, log, later):
    script = tmp_path / "run.py"
    script.write_text(SCRIPT)
    (tmp_path / "empty").mkdir()
    env = {k: v for k, v in os.environ.items() if not k.startswith("TALVORIN_LOG")}
    if log is not None:
        env["TALVORIN_LOG"] = log
    proc = subprocess.run(
        [sys.executable, str(script), str(tmp_path / "empty"), later],
        capture_output=True, text=True, timeout=60, env=env,
    )
    assert proc.returncode == 0, proc.stderr
    return proc.stderr.splitlines()


def ending(lines, message):
    return sum(line.endswith(message) for line in lines)


@pytest.mark.parametrize("log, later", [(None, "info"), ("", "debug")])
def test_without_a_filter_nothing_is_logged(tmp_path, log, later):
    # Setting the variable after the first directory run changes nothing.
    assert records(tmp_path, log, later) == []


@pytest.mark.parametrize("later", ["error", "-"])
def test_info_filter(tmp_path, later):
    lines = records(tmp_path, "info", later)
    # Both directory runs log, the second with the first run's filter.
    assert ending(lines, PROCESSING) == 2
    # Before the first directory run, records go nowhere.
    assert ending(lines, ONE_FILE) == 1
    assert lines.index(next(l for l in lines if l.endswith(ONE_FILE))) > lines.index(
        next(l for l in lines if l.endswith(PROCESSING))
    )
    assert ending(lines, "before heur: 30") == 1
    assert ending(lines, PESTUDIO) == 0


@pytest.mark.parametrize(
    "log, root_records",
    [("talvorin=debug", 2), ("talvorin::scoring::eval=debug", 0)],
)
def test_per_target_debug_filter(tmp_path, log, root_records):
    lines = records(tmp_path, log, "-")
    assert ending(lines, PESTUDIO) == 1
    assert ending(lines, "OUTPUT: 0 super rules") == 4
    assert ending(lines, PROCESSING) == root_records
