"""Every road gives one result, in one order, whatever the thread count.

Among tokens of equal score the maps' order decides: which strings a rule
keeps, the order of combinations, super rules and per-file lists. So a child
interpreter runs each road at several thread counts (TALVORIN_THREADS, capped
at the processor count: on two processors 1 and 2 still differ) and prints
everything that comes in an order."""

import itertools
import json
import os
import subprocess
import sys

import images

THREADS = ("1", "2", "3", "8")
FILES = 8
PER_RULE = 5  # strings a rule keeps: fewer than share a score, so rules choose among ties


def opcode_piece(group, k):
    """16 bytes of code that look like no text, ended by a run of zeros."""
    return bytes([0x8B, 0xFF, 0x55, 0x8B, 0xEC, 0x83, 0xEC, 0x10, 0x53, 0x56, 0x57, 0x8B, 0x7D, 0x08,
                  0x80 + group, 0x80 + k]) + b"\0" * 4


def write_corpus(folder):
    """PE images that share strings, wide strings and code pieces in groups:
    samples 0-5 in pairs and triples (super rules), 6 and 7 in too few for one
    (per-file lists). Every group's texts are alike, so their scores tie."""
    groups = [*itertools.combinations(range(6), 2), *itertools.combinations(range(0, 6, 2), 3), (6, 7)]
    ascii_, wide, code = ({f: [] for f in range(FILES)} for _ in range(3))
    for g, members in enumerate(groups):
        for f in members:
            ascii_[f] += [f"shared_{g:02}_{k:02}_value" for k in range(2 if f >= 6 else 8)]
            wide[f] += [f"wide_{g:02}_{k:02}_text" for k in range(2 if f >= 6 else 4)]
            code[f] += [opcode_piece(g, k) for k in range(3)]
    folder.mkdir()
    for f in range(FILES):
        own = [f"own_{f:02}_{k:03}_string" for k in range(40)]
        data = b"".join(s.encode() + b"\0" for s in ascii_[f] + own)
        rdata = b"".join(s.encode("utf-16-le") + b"\0\0" for s in wide[f] + own[::4])
        text = b"".join(code[f]) + b"".join(opcode_piece(100 + f, k) for k in range(10))
        image = images.pe(sections=[(".text", text), (".data", data), (".rdata", rdata)])
        (folder / f"sample_{f}.exe").write_bytes(image)
    return folder


# Prints, as JSON, what each road gives in the order it gives it.
CHILD = """
import json, os, sys
import talvorin

folder, per_rule = sys.argv[1], int(sys.argv[2])

def tokens(ts):
    return [(t.reprz, t.count, t.score, sorted(t.files), t.notes) for t in ts]

def analysis(res, engine):
    out = {}
    for kind in ("string", "utf16"):
        out[kind + "_combis"] = [(k, c.count, tokens(c.strings)) for k, c in getattr(res, kind + "_combis").items()]
        out[kind + "_superrules"] = [tokens(c.strings) for c in getattr(res, kind + "_superrules")]
    for name in ("file_strings", "file_utf16strings", "file_opcodes"):
        out[name] = [(k, tokens(v)) for k, v in getattr(res, name).items()]
    lists = [r.strings for r in res.string_superrules + res.utf16_superrules]
    lists += [*res.file_strings.values(), *res.file_utf16strings.values()]
    out["rule_lines"] = [engine.generate_rule_strings(10.0, per_rule, ts, True)[0] for ts in lists]
    out["string_scores"] = list(engine.string_scores)
    return out

def setup():
    return talvorin.init_analysis(talvorin.Config(extract_opcodes=True), min_score=0, superrule_overlap=4)

run = talvorin.FileProcessor(talvorin.Config(extract_opcodes=True)).parse_sample_dir(folder)
out = {"parse_sample_dir": {name: list(getattr(run, name)) for name in ("strings", "utf16strings", "opcodes")}}
fp, engine = setup()
out["process_malware"] = analysis(talvorin.process_malware(folder, fp, engine), engine)
buffers = [open(os.path.join(folder, n), "rb").read() for n in sorted(os.listdir(folder))]
fp, engine = setup()
out["analyze_buffers_comprehensive"] = analysis(talvorin.analyze_buffers_comprehensive(buffers, fp, engine), engine)
print(json.dumps(out))
"""


def test_every_road_gives_one_order_on_any_thread_count(tmp_path):
    folder = write_corpus(tmp_path / "samples")
    children = {
        n: subprocess.Popen([sys.executable, "-c", CHILD, str(folder), str(PER_RULE)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            env={**os.environ, "TALVORIN_THREADS": n})
        for n in THREADS
    }
    got = {}
    for n, child in children.items():
        out, err = child.communicate(timeout=300)
        assert child.returncode == 0, err[-4000:]
        got[n] = json.loads(out.splitlines()[-1])

    serial = got["1"]
    # The fixture reaches every order-bearing list, and its rules choose among ties.
    for road in ("process_malware", "analyze_buffers_comprehensive"):
        res = serial[road]
        for name, value in res.items():
            assert value, f"{road}: {name} is empty"
        scores = [t[2] for ts in res["string_superrules"] + [v for _, v in res["file_strings"]] for t in ts]
        assert max(scores.count(s) for s in scores) > PER_RULE
    differ = [f"{n} threads: {road}: {name}" for n in THREADS[1:] for road, parts in serial.items()
              for name, value in parts.items() if got[n][road][name] != value]
    assert differ == []
