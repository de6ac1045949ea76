"""Whole directory road on a corpus of the machine's own ELF files.

Copies ~300 ELF files (up to 200 MB) from /usr/lib and /usr/bin into a
temporary folder with the directory benchmark's corpus builder, builds a
goodware database of 100,000 strings from other binaries of the machine
(talvorin.extract_strings), and times extraction (FileProcessor.parse_sample_dir) and the
whole process_malware road with default settings. The analysis share is the
road's time minus the extraction time. Target: analysis no slower than
extraction.

    python bench/analysis_bench.py [--files 300] [--mb 200] [--good 100000]
"""

import argparse
import os
import resource
import shutil
import sys
import tempfile
import time

import talvorin

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import dir_corpus  # noqa: E402  (the corpus of the directory benchmark)

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "examples"))
import demo  # noqa: E402  (the demo's goodware database builder)


def goodware_db(exclude_names, want):
    """String -> count over binaries outside the corpus, until `want` strings."""
    db = {}
    for path, _ in dir_corpus.elf_candidates():
        if os.path.basename(path) in exclude_names:
            continue
        demo.add_strings(db, path)
        if len(db) >= want:
            break
    return dict(list(db.items())[:want])


def warm(folder):
    for name in os.listdir(folder):
        with open(os.path.join(folder, name), "rb") as f:
            while f.read(1 << 20):
                pass


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--files", type=int, default=300)
    ap.add_argument("--mb", type=int, default=200)
    ap.add_argument("--good", type=int, default=100_000)
    args = ap.parse_args()

    t = time.perf_counter()
    folder = tempfile.mkdtemp(prefix="talvorin_bench_")
    try:
        dir_corpus.copy_elf(folder, args.files, args.mb)
        names = os.listdir(folder)
        corpus_bytes = sum(os.path.getsize(os.path.join(folder, n)) for n in names)
        # Copies are named "NNNN_<original name>".
        db = goodware_db({n.split("_", 1)[1] for n in names}, args.good)
        print("goodware strings: %d (corpus and database ready in %.1f s)"
              % (len(db), time.perf_counter() - t))
        warm(folder)

        fp, _ = talvorin.init_analysis(good_strings_db=db)
        t = time.perf_counter()
        fp.parse_sample_dir(folder)
        t_extract = time.perf_counter() - t

        fp, engine = talvorin.init_analysis(good_strings_db=db)
        t = time.perf_counter()
        results = talvorin.process_malware(folder, fp, engine)
        t_total = time.perf_counter() - t
        t_analysis = max(t_total - t_extract, 0.0)

        rss_mb = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
        files = len(results.file_infos)
        print()
        print("files            %d (%.1f MB)" % (files, corpus_bytes / 1e6))
        print("extraction       %.2f s" % t_extract)
        print("process_malware  %.2f s  (%.1f files/s, %.1f MB/s)"
              % (t_total, files / t_total, corpus_bytes / 1e6 / t_total))
        print("analysis         %.2f s  (%.0f%% of the road; %.2fx extraction)"
              % (t_analysis, 100 * t_analysis / t_total, t_analysis / t_extract if t_extract else 0))
        print("super rules      %d ASCII, %d UTF-16LE" % (len(results.string_superrules), len(results.utf16_superrules)))
        print("peak RSS         %.0f MB" % rss_mb)
        print("target           analysis <= extraction: %s" % ("met" if t_analysis <= t_extract else "MISSED"))
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
