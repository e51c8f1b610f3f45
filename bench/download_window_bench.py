#!/usr/bin/env python3
"""A 512 MiB model download through the window against the same transfer
by the native command alone.

The main model's partial file is made sparse at (size - 512 MiB), so each
run transfers exactly 512 MiB from a loopback server with a range request;
the projector is already complete. Prints the progress cadence (beside
the shell's own event cadence), how long an event waits for its figure on
screen, the longest frame gap of the page once the dropped batch is painted
(beside the same window idle) and the flow's cost over the command alone,
each with its ratio to the bar (ratio < 1 meets it).
Run from the repository root after a build: python3 bench/download_window_bench.py
(starts its own Xvfb when no display is set).
"""
import base64, json, os, shutil, statistics, sys, tempfile, threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from harness_report import run_harness

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
HARNESS = os.path.join(ROOT, "build", "tests", "sorvio_harness")
SCRIPT = os.path.join(ROOT, "bench", "scripts", "download_window.js")
MAIN, PROJECTOR, SPAN = 2546342176, 836180640, 512 << 20
PAIRS = 9
FRAME_RUNS = 5
ZEROS = bytes(1 << 20)
GGUF_HEAD = b"GGUF\x03\x00\x00\x00"


class Zeros(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        start = 0
        rng = self.headers.get("Range", "")
        if rng.startswith("bytes="):
            start = int(rng[6:].split("-")[0])
        length = MAIN - start
        self.send_response(206 if start else 200)
        self.send_header("Content-Length", str(length))
        if start:
            self.send_header("Content-Range", f"bytes {start}-{MAIN - 1}/{MAIN}")
        self.end_headers()
        view = memoryview(ZEROS)
        while length > 0:
            n = min(length, len(ZEROS))
            self.wfile.write(view[:n])
            length -= n

    def log_message(self, *args):
        pass


def run(mode, hub):
    # The previous run's 512 MiB are written back first, so no transfer pays for another's.
    os.sync()
    home = tempfile.mkdtemp(prefix="sorvio-bench-")
    data = os.path.join(home, "d", "com.sorvio.app")
    os.makedirs(os.path.join(data, "models"))
    os.makedirs(os.path.join(data, "engine", "llama"))
    server = os.path.join(data, "engine", "llama", "llama-server")
    with open(server, "w") as f:
        f.write("#!/bin/sh\n")
    os.chmod(server, 0o755)
    # Model files begin with a GGUF header; the engine counts a file without one as not downloaded.
    with open(os.path.join(data, "models", "Qwen3-VL-4B-Instruct-UD-Q4_K_XL.gguf.part"), "wb") as f:
        f.write(GGUF_HEAD)
        f.truncate(MAIN - SPAN)
    with open(os.path.join(data, "models", "mmproj-F16.gguf"), "wb") as f:
        f.write(GGUF_HEAD)
        f.truncate(PROJECTOR)
    fixture = os.path.join(home, "fixture")
    os.makedirs(fixture)
    with open(os.path.join(fixture, "notes.txt"), "w") as f:
        f.write("a file for the batch")
    key = base64.b64encode(b"untrusted comment: unused\nRWQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\n").decode()
    try:
        return run_harness([HARNESS, "--eval", SCRIPT, "--arg", mode + "|" + fixture, "--timeout", "120000",
                            "--engine-hub", hub, "--engine-package", hub + "/none", "--engine-pubkey", key], home)
    finally:
        shutil.rmtree(home, ignore_errors=True)


def main():
    if not os.environ.get("DISPLAY"):
        os.execvp("xvfb-run", ["xvfb-run", "-a", "-s", "-screen 0 1280x900x24", sys.executable] + sys.argv)
    httpd = ThreadingHTTPServer(("127.0.0.1", 0), Zeros)
    threading.Thread(target=httpd.serve_forever, daemon=True).start()
    hub = f"http://127.0.0.1:{httpd.server_address[1]}"
    # Runs in alternating order, each after the previous one's bytes are
    # written back. Frames are watched in runs of their own, as asking for
    # them keeps the window painting.
    native, flow, window, idle = [], [], [], []
    for i in range(PAIRS):
        for mode in ("native", "flow")[:: 1 if i % 2 else -1]:
            (native if mode == "native" else flow).append(run(mode, hub))
    for _ in range(FRAME_RUNS):
        window.append(run("window", hub))
        idle.append(run(f"idle:{window[-1]['ms']:.0f}", hub))
    httpd.shutdown()
    n = statistics.median(r["ms"] for r in native)
    w = statistics.median(r["ms"] for r in flow)
    over = (w / n - 1) * 100
    gap = max(r["maxFrameGap"] for r in window)
    print(f"512 MiB through the window: median {w:.0f} ms; the command alone: median {n:.0f} ms; "
          f"overhead {over:.1f} % ({PAIRS} runs of each, alternating); bar 5 %; ratio {over / 5:.2f}")
    window += flow
    cadence = max(r["maxProgressGap"] for r in window)
    events = max(r["maxEventGap"] for r in window)
    delay = max(r["maxShowDelay"] for r in window)
    # The shell sends at most one event per 300 ms, so the figure cannot move more often than
    # that; what the page owes is a change for every event, measured against the events' own gaps.
    print(f"progress figure: longest interval between changes {cadence:.0f} ms over {len(window)} runs, against the shell's "
          f"own events (at most one per 300 ms) {events:.0f} ms (bar: 1.10 times the events' interval); bar 1.10x; "
          f"ratio {cadence / events / 1.10:.2f}")
    print(f"progress event to its figure on screen: longest delay {delay:.0f} ms over {len(window)} runs; bar 100 ms; "
          f"ratio {delay / 100:.2f}")
    idle_gap = max(r["maxFrameGap"] for r in idle)
    print(f"page frames during the download: longest gap {gap:.0f} ms over {FRAME_RUNS} runs; bar 100 ms; ratio {gap / 100:.2f}; "
          f"the same window idle for as long: longest gap {idle_gap:.0f} ms")
    print("gaps over 100 ms, download: " + json.dumps([r["gapsOver100"] for r in window[:FRAME_RUNS]]) +
          "; idle: " + json.dumps([r["gapsOver100"] for r in idle]))
    print("window runs end with: " + window[-1]["line"])


if __name__ == "__main__":
    main()
