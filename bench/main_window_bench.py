#!/usr/bin/env python3
"""Main window benchmarks in the real window: a 5,000-row table (first render of
the row list, one search keystroke, frame gaps while scrolling) and opening the
detail panel of an already-previewed photo.

Prints each figure with its ratio to the bar (ratio < 1 meets it).
Run from the repository root after a build: python3 bench/main_window_bench.py
(starts its own Xvfb when no display is set).
"""
import os, shutil, subprocess, sys, tempfile

from harness_report import run_harness

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
HARNESS = os.path.join(ROOT, "build", "tests", "sorvio_harness")
SCRIPTS = os.path.join(ROOT, "bench", "scripts")


def run(script, page="index.html", arg="", size="1600x1000"):
    home = tempfile.mkdtemp(prefix="sorvio-bench-")
    try:
        return run_harness([HARNESS, "--page", page, "--size", size, "--eval", os.path.join(SCRIPTS, script),
                            "--arg", arg, "--timeout", "120000"], home)
    finally:
        shutil.rmtree(home, ignore_errors=True)


def main():
    if not os.environ.get("DISPLAY"):
        os.execvp("xvfb-run", ["xvfb-run", "-a", "-s", "-screen 0 1700x1100x24", sys.executable] + sys.argv)
    r = run("table_5000.js", "index.html?preview=1&n=5000")
    # The same window with 50 rows: what any frame costs here, whatever the row count.
    peer = run("table_5000.js", "index.html?preview=1&n=50")
    print(f"table of 5,000 rows ({r['rows']}; {r['rowsInDom']} rows in the page at a time); "
          f"peer: the same window with 50 rows")
    print(f"  page start to painted table: {r['pageToTable']:.0f} ms (peer {peer['pageToTable']:.0f} ms)")
    for key, label, bar in (("mount", "row list first render", 500), ("key", "one search keystroke to paint", 100)):
        print(f"  {label}: median {r[key + 'Median']:.0f} ms, max {r[key + 'Max']:.0f} ms "
              f"(peer median {peer[key + 'Median']:.0f} ms, ratio {r[key + 'Median'] / max(1, peer[key + 'Median']):.2f}); "
              f"bar {bar} ms; ratio {r[key + 'Median'] / bar:.2f}")
    print(f"  scrolling 3 s: {r['frames']} frames, largest gap {r['gapMax']:.1f} ms, p99 {r['gapP99']:.1f} ms "
          f"(peer largest {peer['gapMax']:.1f} ms); bar 50 ms; ratio {r['gapMax'] / 50:.2f}")
    folder = tempfile.mkdtemp(prefix="sorvio-bench-photo-")
    try:
        subprocess.run(["convert", "-size", "6000x4000", "plasma:", "-quality", "90", os.path.join(folder, "big.jpg")],
                       check=True)
        with open(os.path.join(folder, "note.txt"), "w") as f:
            f.write("note")
        c = run("detail_cache.js", arg=folder)
        g = run("scan_gaps.js", arg=folder)
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    print(f"detail panel of a 24 MP photo: first open {c['first']:.0f} ms; again (cache) median "
          f"{c['againMedian']:.1f} ms, max {c['againMax']:.1f} ms (peer: a text file's detail, median "
          f"{c['plainMedian']:.1f} ms); bar 50 ms; ratio {c['againMedian'] / 50:.2f}")
    # The drop's face scan runs alongside: its networks run in a worker, but
    # the page still prepares each photo's preview.
    print(f"  while the drop's face scan runs: {c['duringCount']} reopens, median {c['duringMedian']:.1f} ms, "
          f"max {c['duringMax']:.1f} ms; longest frame gap of the scan {c['scanFreeze']:.0f} ms")
    print(f"  the same scan with no clicks: longest frame gap {g['scanGap']:.0f} ms over {g['scanMs']:.0f} ms "
          f"(from its model-loading line to its last line)")


if __name__ == "__main__":
    main()
