#!/usr/bin/env python3
"""Shell benchmarks: start to first painted page, and the bridge round trip.

Prints each figure with its ratio to the bar (ratio < 1 meets it).
Run from the repository root after a build: python3 bench/shell_bench.py
(starts its own Xvfb when no display is set).
"""
import json, os, shutil, statistics, subprocess, sys, tempfile, time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
HARNESS = os.path.join(ROOT, "build", "tests", "sorvio_harness")
# Own session bus per run, and every process of the run ended with it.
ISOLATED = os.path.join(ROOT, "build", "tests", "sorvio_isolated")
SCRIPT = os.path.join(ROOT, "bench", "scripts", "first_paint.js")


def run(arg):
    home = tempfile.mkdtemp(prefix="sorvio-bench-")
    env = dict(os.environ, HOME=home, XDG_DATA_HOME=home + "/d", XDG_CACHE_HOME=home + "/c", XDG_CONFIG_HOME=home + "/k")
    start = time.time() * 1000
    out = subprocess.run([ISOLATED, HARNESS, "--eval", SCRIPT, "--arg", arg, "--timeout", "60000"], env=env,
                         capture_output=True, text=True, timeout=120).stdout
    shutil.rmtree(home, ignore_errors=True)
    for line in reversed(out.splitlines()):
        try:
            r = json.loads(line)
            if isinstance(r, dict):
                r["start"] = start
                return r
        except ValueError:
            pass
    raise SystemExit("no report: " + out[-500:])


def main():
    if not os.environ.get("DISPLAY"):
        os.execvp("xvfb-run", ["xvfb-run", "-a", "-s", "-screen 0 1280x900x24", sys.executable] + sys.argv)
    run("warm")  # fills the file cache
    paints = []
    for _ in range(7):
        r = run("paint")
        if r.get("fcp"):
            paints.append(r["fcp"] - r["start"])
    med = statistics.median(paints)
    print(f"start to first painted page: median {med:.0f} ms over {len(paints)} runs "
          f"(min {min(paints):.0f}, max {max(paints):.0f}); bar 1000 ms; ratio {med / 1000:.2f}")
    r = run("roundtrip")
    print(f"bridge round trip of a small command: median {r['median']:.3f} ms, p90 {r['p90']:.3f} ms "
          f"(per-call means of 40 blocks of 100 sequential calls); "
          f"bar 1 ms; ratio {r['median'] / 1.0:.2f}")


if __name__ == "__main__":
    main()
