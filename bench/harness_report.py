"""Runs the test harness in a home of its own and returns the report its page script gives."""
import json, os, subprocess


def run_harness(argv, home, timeout=180):
    env = dict(os.environ, HOME=home, XDG_DATA_HOME=home + "/d", XDG_CACHE_HOME=home + "/c", XDG_CONFIG_HOME=home + "/k")
    out = subprocess.run(argv, env=env, capture_output=True, text=True, timeout=timeout).stdout
    for line in reversed(out.splitlines()):
        try:
            r = json.loads(line)
        except ValueError:
            continue
        if isinstance(r, dict):
            if "error" in r:
                raise SystemExit(r["error"])
            return r
    raise SystemExit("no report: " + out[-500:])
