#!/usr/bin/env python3
"""Plain-Python string filter for comparison with filter_bench.

Applies the same steps to the same strings in the same batches: goodware
lookup, lower-cased blacklist lookup, the 77 heuristics patterns with `re`
(read from the C++ table source so both sides use the very same rows; "$"
becomes "\\Z", Python's "$" also matching before a final newline), the base64
and hexadecimal candidates, the reversal test, the per-run record, score
order and the minimum-score cut. Prints tokens/s.

    filter_baseline.py STRINGS_FILE [GOODWARE_FILE]
"""
import base64
import binascii
import pathlib
import re
import sys
import time

BATCH = 1000
TABLES = pathlib.Path(__file__).resolve().parent.parent / "src/scoring/regex_base/tables.cpp"
ROW = re.compile(r'\{"(\w+)", R"re\((.*?)\)re", (-?\d+)\},')


def load_tables():
    text = TABLES.read_text(encoding="utf-8")
    sensitive_at = text.index("kSensitive[]")
    tables = ([], [])
    for m in ROW.finditer(text):
        pattern = re.sub(r"(?<!\\)\$", r"\\Z", m.group(2))
        tables[m.start() > sensitive_at].append((m.group(1), re.compile(pattern), int(m.group(3))))
    assert len(tables[0]) == 67 and len(tables[1]) == 10, [len(t) for t in tables]
    return tables


B64_SHAPE = re.compile(r"^[A-Za-z0-9+/]+={0,2}\Z")
HEX_SHAPE = re.compile(r"^[A-Fa-f0-9]+\Z")
NOT_ALNUM = re.compile(r"[^A-Za-z0-9]")


def printable(data):
    return all(b == 0 or 0x20 <= b <= 0x7E for b in data)


def b64_candidate(c):
    if len(c) % 4 or not B64_SHAPE.match(c):
        return None
    try:
        data = base64.b64decode(c, validate=True)
    except binascii.Error:
        return None
    if base64.b64encode(data).decode() != c:  # padding bits not zero
        return None
    return data.decode("ascii") if printable(data) else None


def hex_candidate(c):
    if not HEX_SHAPE.match(c) or len(c) % 2:
        return None
    data = bytes.fromhex(c)
    if not printable(data):
        return None
    if "00" in c and len(c) / c.count("0") <= 1.2:
        return None
    return data.decode("ascii")


class Engine:
    def __init__(self, good):
        self.good = good
        self.blacklist = {}
        self.min_score = 0
        self.clear()

    def clear(self):
        self.string_scores, self.marker, self.b64, self.hexed, self.rev = {}, {}, {}, {}, {}


def filter_set(engine, tables, tokens):
    out = []
    for tok in tokens:
        s = tok["reprz"]
        count = engine.good.get(s)
        if count is not None:
            tok["score"] += 5 - count
        hit = engine.blacklist.get(s.lower())
        if hit and hit[1]:
            engine.marker[s] = hit[1]
            tok["from_pestudio"] = True
            tok["score"] = hit[0] - int(count / 1000) if count is not None else hit[0]
        if count is None:
            for table in tables:
                total, names = 0, []
                for name, pat, score in table:
                    if pat.search(s):
                        total += score
                        names.append(name)
                tok["score"] += total
                tok["notes"].append(", ".join(names))
            if len(s) > 8:
                for c in (s, s[1:], s[:-1], s[1:] + "=", s + "=", s + "=="):
                    d = b64_candidate(c)
                    if d is not None:
                        tok["score"] += 10
                        engine.b64[s] = d
                        tok["b64"] = True
                for c in (s, NOT_ALNUM.sub("", s)):
                    d = hex_candidate(c)
                    if d is not None:
                        tok["score"] += 8
                        engine.hexed[s] = d
                        tok["hexed"] = True
                        tok["fullword"] = False
            r = s[::-1]
            if r in engine.good:
                tok["score"] += 10
                engine.rev[s] = r
                tok["reversed"] = True
        engine.string_scores[s] = dict(tok, notes=list(tok["notes"]))
        out.append(tok)
    out.sort(key=lambda t: -t["score"])
    return [t for t in out if t["score"] >= engine.min_score]


def token(s):
    return {"reprz": s, "count": 1, "notes": [], "score": 0, "fullword": True, "b64": False,
            "hexed": False, "reversed": False, "from_pestudio": False}


def read_lines(path):
    with open(path, encoding="ascii", newline="\n") as f:
        return [line for line in f.read().split("\n") if line]


def main():
    lines = read_lines(sys.argv[1])
    good = {g: 1 for g in read_lines(sys.argv[2])} if len(sys.argv) > 2 else {}
    tables = load_tables()
    engine = Engine(good)
    batches = [[token(s) for s in lines[i:i + BATCH]] for i in range(0, len(lines), BATCH)]
    kept = 0
    t0 = time.perf_counter()
    for b in batches:
        kept += len(filter_set(engine, tables, b))
    seconds = time.perf_counter() - t0
    print(f"tokens {len(lines)}\nseconds {seconds:.6f}")
    print(f"python re: {len(lines) / seconds:.0f} tokens/s ({kept} kept)")


if __name__ == "__main__":
    main()
