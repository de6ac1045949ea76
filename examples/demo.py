"""talvorin demo: from a folder of samples to rule-string lines.

    python examples/demo.py            # a bundled folder of PE, ELF and DEX samples
    python examples/demo.py DIR        # your own folder of samples

Steps: a small goodware database from this machine's own programs, the
directory analysis (strings, UTF-16LE strings and opcodes of every sample,
scored, grouped into combinations and super rules), then rule-string lines
for every super rule and for each file's best strings.
"""

import os
import sys
import tempfile
import time

import talvorin

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import samples  # noqa: E402

GOODWARE_PROGRAMS = ["/bin/ls", "/bin/cat", "/bin/cp", "/bin/grep", "/usr/bin/env", "/bin/sed", "/bin/tar"]
# A stand-in for an analyst's blacklist: text -> (score, category).
BLACKLIST = {
    "VirtualAlloc": (20, "memory"),
    "CreateRemoteThread": (30, "injection"),
    "WriteProcessMemory": (30, "injection"),
    "getDeviceId": (15, "device identity"),
}
HIGH_SCORING = 20.0     # lines of tokens scoring above this become $x lines
STRINGS_PER_RULE = 15
STRINGS_PER_FILE = 8


def say(text=""):
    # The module writes its own progress straight to the process's standard
    # output; flushing first keeps the two in order.
    print(text, flush=True)


def step(n, text):
    say("\n[%d/5] %s" % (n, text))


def add_strings(db, path):
    """Counts the strings of the file at `path` into `db`; its size, or None when unreadable."""
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError:
        return None
    ascii_map, wide_map = talvorin.extract_strings(data, 5, 128)
    for tokens in (ascii_map, wide_map):
        for text, token in tokens.items():
            db[text] = db.get(text, 0) + token.count
    return len(data)


def goodware_database(programs):
    db = {}
    for path in programs:
        size = add_strings(db, path)
        if size is not None:
            say("    %-16s %7d bytes, %6d strings so far" % (path, size, len(db)))
    return db


def show_lines(engine, tokens, limit):
    lines, high = engine.generate_rule_strings(HIGH_SCORING, limit, tokens, True)
    for line in lines:
        say(line)
    return high


def main():
    started = time.perf_counter()
    if len(sys.argv) > 2 or (len(sys.argv) == 2 and sys.argv[1] in ("-h", "--help")):
        sys.exit(__doc__)
    if len(sys.argv) == 2 and not os.path.isdir(sys.argv[1]):
        sys.exit("not a folder: %s" % sys.argv[1])

    step(1, "Goodware database from this machine's programs")
    good = goodware_database(GOODWARE_PROGRAMS)

    workdir = None
    if len(sys.argv) == 2:
        folder = sys.argv[1]
        step(2, "Samples: %s" % folder)
    else:
        workdir = tempfile.TemporaryDirectory(prefix="talvorin_demo_")
        folder = workdir.name
        step(2, "Samples: writing the bundled folder to %s" % folder)
        for path in samples.write_samples(folder):
            say("    %-16s %6d bytes" % (os.path.basename(path), os.path.getsize(path)))

    step(3, "Analysis (extraction, scoring, combinations, super rules)")
    config = talvorin.Config(extract_opcodes=True, recursive=True)
    fp, engine = talvorin.init_analysis(
        config, superrule_overlap=3, good_strings_db=good, pestudio_strings=BLACKLIST
    )
    t = time.perf_counter()
    results = talvorin.process_malware(folder, fp, engine)
    road_time = time.perf_counter() - t

    super_rules = list(results.string_superrules) + list(results.utf16_superrules)
    step(4, "Super rules: %d" % len(super_rules))
    for n, rule in enumerate(super_rules):
        names = ", ".join(sorted(os.path.basename(f) for f in rule.files))
        say("\n    super rule %d: %d shared strings, %d kept, in %s" % (n, rule.count, len(rule.strings), names))
        show_lines(engine, rule.strings, STRINGS_PER_RULE)

    file_strings = results.file_strings
    file_wide = results.file_utf16strings
    file_opcodes = results.file_opcodes
    listed = sorted(set(file_strings) | set(file_wide))
    step(5, "Best strings of the files no super rule covers: %d" % len(listed))
    for path in listed:
        tokens = list(file_strings.get(path, [])) + list(file_wide.get(path, []))
        say("\n    %s (%d strings, %d opcode sequences)"
            % (os.path.basename(path), len(tokens), len(file_opcodes.get(path, []))))
        show_lines(engine, tokens, STRINGS_PER_FILE)

    infos = results.file_infos
    total_bytes = sum(fi.size for fi in infos.values())
    say("\nSummary")
    say("    files           %d (%d bytes)" % (len(infos), total_bytes))
    say("    strings scored  %d" % len(engine.string_scores))
    say("    opcode tokens   %d in per-file lists" % sum(len(v) for v in file_opcodes.values()))
    say("    combinations    %d ASCII, %d UTF-16LE"
        % (len(results.string_combis), len(results.utf16_combis)))
    say("    super rules     %d" % len(super_rules))
    say("    time            %.2f s in process_malware, %.2f s in all" % (road_time, time.perf_counter() - started))
    if workdir is not None:
        workdir.cleanup()


if __name__ == "__main__":
    main()
