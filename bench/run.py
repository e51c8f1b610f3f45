#!/usr/bin/env python3
"""Every benchmark of the application against its peer, in one table.

Run through bench/run.sh (it builds what is needed and starts an Xvfb when
there is no display). Each figure comes from the real application: the window
with its real bridge and page services, started through sorvio_isolated (its
own session bus; every process it started ended with it). Noisy figures are
repeated and shown as median [min-max].

  python3 bench/run.py BUILD_DIR [--busy N] [figure ...]   (figures: see BENCHES below)

With --busy N every chosen figure is measured twice: on the machine as it is,
then beside N processes that each keep a core busy at normal priority (started
and ended by this script), and the table shows both.
"""
import base64, json, os, re, shutil, signal, statistics, subprocess, sys, tempfile, threading, time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build"))
HARNESS = os.path.join(BUILD, "tests", "sorvio_harness")
ISOLATED = os.path.join(BUILD, "tests", "sorvio_isolated")
BARE = os.path.join(BUILD, "bench", "bare_window")
TEST_PAGE = os.path.join(ROOT, "dist-harness")
HERE = os.path.join(ROOT, "bench")

ROWS = []
LOAD = ["idle"]  # what else runs while the current figure is measured


def row(figure, ours, peer, ratio, bar, met, how):
    """One line of the table; `how` says what was measured and against what."""
    ROWS.append(dict(figure=figure, load=LOAD[0], ours=ours, peer=peer, ratio=ratio, bar=bar, met=met))
    verdict = "no bar" if met is None else "met" if met else "MISSED"
    print(f"  {figure}: ours {ours}; peer {peer}; ratio {ratio:.2f} ({bar}: {verdict})\n    how: {how}", flush=True)


def spread(xs, unit, digits=0):
    f = f"{{:.{digits}f}}"
    return f"{f.format(statistics.median(xs))} {unit} [{f.format(min(xs))}-{f.format(max(xs))}]"


def fresh_env():
    home = tempfile.mkdtemp(prefix="sorvio-bench-")
    env = dict(os.environ, HOME=home, XDG_DATA_HOME=home + "/d", XDG_CACHE_HOME=home + "/c",
               XDG_CONFIG_HOME=home + "/k")
    return home, env


def last_json(text):
    for line in reversed(text.splitlines()):
        line = line.strip()
        if line.startswith("{"):
            try:
                return json.loads(line)
            except ValueError:
                pass
    return None


# ---- process trees ---------------------------------------------------------

def children_map():
    kids = {}
    for d in os.listdir("/proc"):
        if not d.isdigit():
            continue
        try:
            with open(f"/proc/{d}/stat") as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
            kids.setdefault(ppid, []).append(int(d))
        except (OSError, ValueError, IndexError):
            pass
    return kids


def comm(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return ""


def tree(pid):
    """The processes under `pid` (itself excluded), without the run's own session bus."""
    kids, out, todo = children_map(), [], [pid]
    while todo:
        for k in kids.get(todo.pop(), []):
            todo.append(k)
            if comm(k) != "dbus-daemon":
                out.append(k)
    return out


def kib(pid, field, source):
    try:
        with open(f"/proc/{pid}/{source}") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def tree_pss_mib(pid):
    return sum(kib(p, "Pss", "smaps_rollup") for p in tree(pid)) / 1024


class Run:
    """A program started under sorvio_isolated in a fresh home; its output lines are watched."""

    def __init__(self, argv):
        self.home, env = fresh_env()
        self.start_ms = time.time() * 1000
        self.proc = subprocess.Popen([ISOLATED] + argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     text=True, errors="replace")
        self.lines, self.cond = [], threading.Condition()
        for stream in (self.proc.stdout, self.proc.stderr):
            threading.Thread(target=self._pump, args=(stream,), daemon=True).start()

    def _pump(self, stream):
        for line in stream:
            with self.cond:
                self.lines.append(line.rstrip("\n"))
                self.cond.notify_all()
        with self.cond:
            self.lines.append(None)
            self.cond.notify_all()

    def wait_line(self, pattern, timeout=120):
        """The first output line matching `pattern` (a regex match), or an exception."""
        rx, seen, deadline = re.compile(pattern), 0, time.time() + timeout
        with self.cond:
            while True:
                for line in self.lines[seen:]:
                    if line is not None and rx.search(line):
                        return rx.search(line)
                seen = len(self.lines)
                if self.lines.count(None) == 2 or time.time() > deadline:
                    raise RuntimeError(f"no line /{pattern}/ from {self.proc.args[1]}:\n" +
                                       "\n".join(l for l in self.lines[-30:] if l))
                self.cond.wait(1)

    def end(self, timeout=600):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.send_signal(signal.SIGUSR1)  # the runner kills the whole run
            self.proc.wait()
        shutil.rmtree(self.home, ignore_errors=True)

    def text(self):
        with self.cond:
            return "\n".join(l for l in self.lines if l is not None)


def harness(script, arg="", test_page=True, timeout_s=600, sample=None):
    """Runs a page script in the window; its report (harness_done). `sample(pid)` is called every
    50 ms while it runs."""
    argv = [HARNESS, "--eval", script, "--arg", arg, "--timeout", str(timeout_s * 1000)]
    if test_page:
        argv[1:1] = ["--assets", TEST_PAGE]
    r = Run(argv)
    try:
        while r.proc.poll() is None:
            if sample:
                sample(r.proc.pid)
            try:
                r.proc.wait(0.05)
            except subprocess.TimeoutExpired:
                pass
    finally:
        r.end()
    report = last_json(r.text())
    if not report or report.get("error") or report.get("failures"):
        raise RuntimeError(f"{os.path.basename(script)} failed:\n{r.text()[-3000:]}")
    return report


# ---- start-up and idle memory ------------------------------------------------

SETTLE_S = 7  # from process start to reading idle memory, for both
PAIRS = 11  # start-up runs of each window


def startup_run(argv, pattern):
    """(ms to first paint, ms to the interface's first render)."""
    r = Run(argv)
    try:
        m = r.wait_line(pattern)
        painted = float(m.group(1)) - r.start_ms
        return painted, float(m.group(2)) - r.start_ms if m.lastindex > 1 else painted
    finally:
        r.end()


def idle_run(argv):
    """PSS (MiB) of the whole process tree SETTLE_S after the start."""
    r = Run(argv)
    try:
        time.sleep(SETTLE_S)
        return statistics.median(tree_pss_mib(r.proc.pid) for _ in range(5))
    finally:
        r.end()


def bench_startup():
    app = ([HARNESS, "--eval", os.path.join(HERE, "startup", "app_idle.js"), "--timeout", "0"],
           r"\[page\] painted ([0-9.]+) rendered ([0-9.]+)")
    bare = ([BARE], r"^painted ([0-9.]+)")
    runs = {"app": [], "bare": []}
    startup_run(*bare)  # fills the file cache for both
    startup_run(*app)
    # Eleven pairs: a late first frame in one start in four or five (which
    # the first page fetched through the scheme used to give) shows in the
    # range without moving the median.
    for i in range(PAIRS):
        for name, (argv, pattern) in [("bare", bare), ("app", app)][:: 1 if i % 2 else -1]:
            runs[name].append(startup_run(argv, pattern))
    paint, render = ({k: [x[i] for x in v] for k, v in runs.items()} for i in range(2))
    ratio = statistics.median(paint["app"]) / statistics.median(paint["bare"])
    row("start to first paint", spread(paint["app"], "ms"), spread(paint["bare"], "ms"), ratio, "<= 1.15",
        ratio <= 1.15, "process start to the page's first-contentful-paint (ours: the header's still part, in the page "
        f"itself), the application with its test hooks (sorvio_harness), {PAIRS} pairs in alternating order; peer: a bare "
        "WebKitGTK window loading a one-line page (bench/startup/bare_window.c)")
    ratio = statistics.median(render["app"]) / statistics.median(paint["bare"])
    row("start to the interface's first render", spread(render["app"], "ms"), spread(paint["bare"], "ms"), ratio,
        "none", None, "process start to the interface's root element having content (seen within 25 ms), same "
        "runs; shown beside the first paint, against the bare window's first paint")
    pss = {"app": [], "bare": []}
    for i in range(5):
        for name, argv in [("bare", [BARE]), ("app", [os.path.join(BUILD, "sorvio")])][:: 1 if i % 2 else -1]:
            pss[name].append(idle_run(argv))
    ratio = statistics.median(pss["app"]) / statistics.median(pss["bare"])
    row("idle memory, whole process tree", spread(pss["app"], "MiB"), spread(pss["bare"], "MiB"), ratio, "<= 1.15",
        ratio <= 1.15, f"sum of PSS (/proc/*/smaps_rollup) of every process under the program (window, web, network, "
        f"and what they start) {SETTLE_S} s after its start, the shipped program build/sorvio against the bare "
        "window, 5 pairs in alternating order")


# ---- previews ----------------------------------------------------------------

DATA = os.path.join(BUILD, "bench-data")  # made once, kept between runs


def sh(cmd, **kw):
    return subprocess.run(cmd, shell=True, check=True, **kw)


def timed(cmd):
    t0 = time.perf_counter()
    sh(cmd, stdout=subprocess.DEVNULL)
    return (time.perf_counter() - t0) * 1000


def photo_24mp():
    """A 6000 x 4000 JPEG of a photograph-like picture (fractal light with sensor noise), with a camera's EXIF."""
    path = os.path.join(DATA, "photo-24mp.jpg")
    if not os.path.exists(path):
        os.makedirs(DATA, exist_ok=True)
        sh(f"convert -size 6000x4000 -seed 7 plasma:green-skyblue -blur 0x1 -attenuate 0.6 +noise Gaussian "
           f"-quality 92 -sampling-factor 2x2 {path}.tmp.jpg")
        sh(f"exiftool -q -overwrite_original -Make=Canon '-Model=Canon EOS 5D Mark IV' "
           f"'-DateTimeOriginal=2024:05:01 18:30:00' -GPSLatitude=30.25 -GPSLatitudeRef=N -GPSLongitude=120.15 "
           f"-GPSLongitudeRef=E -Orientation=1 -n {path}.tmp.jpg")
        os.rename(path + ".tmp.jpg", path)
    return path


def bench_photo():
    photo = photo_24mp()
    r = harness(os.path.join(HERE, "extract", "preview.bench.js"), json.dumps({"photo": photo, "runs": 7}))
    ours = r["notes"]["photoMs"][1:]  # the first run warms the decoder and the page's modules
    out = os.path.join(DATA, "thumb.jpg")
    timed(f"convert -define jpeg:size=1536x1536 {photo} -thumbnail 768x768 {out}")
    peer = [timed(f"convert -define jpeg:size=1536x1536 {photo} -thumbnail 768x768 {out}") for _ in range(6)]
    ratio = statistics.median(ours) / statistics.median(peer)
    w, h = r["notes"]["photoSize"]
    row("24 MP JPEG preview at 768 px", spread(ours, "ms"), spread(peer, "ms"), ratio, "<= 1.5", ratio <= 1.5,
        f"extractContent of a {os.path.getsize(photo) / 1048576:.1f} MiB 6000x4000 JPEG in the window to a {w}x{h} "
        f"JPEG data URL, 6 runs after a warm one; peer: ImageMagick convert -define jpeg:size=1536x1536 -thumbnail "
        f"768x768 of the same file, 6 runs")


def video_2gb():
    """A real 1080p H.264 MP4 of about 2 GiB (a 10 s clip repeated by stream copy)."""
    path = os.path.join(DATA, "long-1080p.mp4")
    if not os.path.exists(path):
        os.makedirs(DATA, exist_ok=True)
        part = os.path.join(DATA, "part.mp4")
        sh(f"ffmpeg -loglevel error -y -f lavfi -i testsrc2=s=1920x1080:r=30:d=10 -c:v libx264 -preset ultrafast "
           f"-b:v 60M -maxrate 60M -bufsize 120M -pix_fmt yuv420p {part}")
        n = -(-2 * 1024 ** 3 // os.path.getsize(part))
        with open(os.path.join(DATA, "list.txt"), "w") as f:
            f.write("file 'part.mp4'\n" * n)
        sh(f"ffmpeg -loglevel error -y -f concat -safe 0 -i {DATA}/list.txt -c copy {path}.tmp.mp4")
        os.remove(part)
        os.rename(path + ".tmp.mp4", path)
    return path


def web_process_rss_mib(pid):
    return max([kib(p, "VmRSS", "status") for p in tree(pid) if comm(p).startswith("WebKitWebProces")] or [0]) / 1024


def main_process_hwm_mib(pid):
    return max([kib(p, "VmHWM", "status") for p in tree(pid) if comm(p).startswith("sorvio_harness")] or [0]) / 1024


def huge_frame_avi():
    """A 1.5 MB AVI holding one 16000x16000 MJPEG frame, made by ffmpeg."""
    path = os.path.join(DATA, "frame-16000.avi")
    if not os.path.exists(path):
        os.makedirs(DATA, exist_ok=True)
        sh(f"ffmpeg -loglevel error -y -f lavfi -i color=c=red:s=16000x16000:r=1 -frames:v 1 -c:v mjpeg -q:v 31 "
           f"-pix_fmt yuvj420p {path}.tmp.avi")
        os.rename(path + ".tmp.avi", path)
    return path


def claiming_png():
    """A small PNG named .jpg whose deflated rows (all there) claim 30000 x 30000 gray pixels."""
    path = os.path.join(DATA, "claims-30000.jpg")
    if not os.path.exists(path):
        os.makedirs(DATA, exist_ok=True)
        sh(f"python3 {ROOT}/tests/support/make_claiming_png.py {path}.tmp")
        os.rename(path + ".tmp", path)
    return path


def bench_still():
    # The application's own peak memory while the page asks for the preview of
    # a picture that claims 30000 x 30000 pixels, against the idle page's.
    hwm, ms = [], 0
    for arg in ({}, {"still": claiming_png()}):
        peak = [0.0]
        r = harness(os.path.join(HERE, "extract", "preview.bench.js"), json.dumps(arg),
                    sample=lambda pid: peak.__setitem__(0, max(peak[0], main_process_hwm_mib(pid))))
        hwm.append(peak[0])
        ms = r["notes"].get("stillMs", ms)
    grown = hwm[1] - hwm[0]
    row("application memory, preview of a PNG claiming 30000x30000", f"{grown:.0f} MiB over idle ({ms} ms)",
        f"bar 300 MiB (idle page {hwm[0]:.0f} MiB)", grown / 300, "<= 1.0", grown <= 300,
        "peak VmHWM of the application's own process while the interface asks for the 768 px preview of a "
        f"{os.path.getsize(claiming_png()) / 1024:.0f} KiB PNG named .jpg whose rows claim 30000x30000 pixels "
        "(refused), over the same process showing the idle page")


def bench_video():
    # The application's own peak memory while the page asks for the strip of a
    # video that claims a 16000 x 16000 frame, against the idle page's.
    hwm = []
    for arg in ({}, {"huge": huge_frame_avi()}):
        peak = [0.0]
        harness(os.path.join(HERE, "extract", "preview.bench.js"), json.dumps(arg),
                sample=lambda pid: peak.__setitem__(0, max(peak[0], main_process_hwm_mib(pid))))
        hwm.append(peak[0])
    grown = hwm[1] - hwm[0]
    row("application memory, strip of a 16000x16000 frame", f"{grown:.0f} MiB over idle",
        f"bar 300 MiB (idle page {hwm[0]:.0f} MiB)", grown / 300, "<= 1.0", grown <= 300,
        "peak VmHWM of the application's own process while the interface asks for the frame strip of a 1.5 MB AVI "
        "holding one 16000x16000 MJPEG frame (refused), over the same process showing the idle page")
    video = video_2gb()
    peaks = []
    for arg in ({}, {"video": video}):
        peak = [0.0]
        harness(os.path.join(HERE, "extract", "preview.bench.js"), json.dumps(arg),
                sample=lambda pid: peak.__setitem__(0, max(peak[0], web_process_rss_mib(pid))))
        peaks.append(peak[0])
    idle, ours = peaks
    row("web process memory, 2 GB video preview", f"{ours:.0f} MiB", f"bar 300 MiB (idle page {idle:.0f} MiB)",
        ours / 300, "<= 1.0", ours <= 300,
        f"peak VmRSS of the window's web process, sampled every 50 ms, while the interface makes the frame strip "
        f"and the single frame of a {os.path.getsize(video) / 1024 ** 3:.1f} GiB 1080p H.264 MP4")


# ---- page services -----------------------------------------------------------

def bench_roundtrip():
    r = harness(os.path.join(HERE, "scripts", "first_paint.js"), "roundtrip", test_page=False)
    row("bridge round trip, small command", f"{r['median']:.3f} ms (p90 {r['p90']:.3f})", "bar 1 ms",
        r["median"], "<= 1.0", r["median"] <= 1,
        "per-call mean of 40 blocks of 100 sequential plugin:app|version calls from the application's page")


def bench_read():
    # Random bytes: the page's check sums one byte of every 4 KiB page, which
    # must differ from page to page for a buffer of zeros to fail it.
    path = os.path.join(DATA, "read-100mb-random.bin")
    if not os.path.exists(path):
        os.makedirs(DATA, exist_ok=True)
        with open(path + ".tmp", "wb") as f:
            f.write(os.urandom(100 << 20))
        os.rename(path + ".tmp", path)
    timed(f"cat {path} > /dev/null")
    peer = [timed(f"cat {path} > /dev/null") for _ in range(21)]
    with open(path, "rb") as f:
        data = f.read()
    # Three windows: how fast a read goes differs more from one web process
    # to the next than within one.
    ours = []
    for _ in range(3):
        n = harness(os.path.join(HERE, "scripts", "read_file.js"), json.dumps({"file": path, "runs": 8}))["notes"]
        if n["bytes"] != len(data) or n["sum"] != sum(data[::4096]):
            raise RuntimeError(f"the page read other bytes: {n}")
        ours += n["times"][1:]
    ratio = statistics.median(peer) / statistics.median(ours)
    row("100 MB file read into the page (speed)", spread(ours, "ms"), spread(peer, "ms") + " (cat)", ratio, ">= 0.5",
        ratio >= 0.5, f"readFile as the interface calls it ({'web extension' if n['fast'] else 'binary path'}), one "
        "byte of every 4 KiB page touched and checked, 7 runs after a warm one in each of 3 windows; peer: cat FILE "
        "> /dev/null, page cache warm, 21 runs; ratio = cat time / page time")


def file_tree(name, folders, per_folder):
    """`folders` x `per_folder` empty files in two levels of sub-folders, RAW+JPEG pairs (made once)."""
    root = os.path.join(DATA, name)
    if not os.path.exists(root):
        tmp = root + ".tmp"
        shutil.rmtree(tmp, ignore_errors=True)
        for d in range(folders):
            sub = os.path.join(tmp, f"y{d // 10}", f"d{d % 10}")
            os.makedirs(sub)
            for i in range(per_folder):
                n = d * per_folder + i
                open(os.path.join(sub, f"IMG_{n // 2:05d}{'.JPG' if n % 2 else '.NEF'}"), "w").close()
        os.rename(tmp, root)
    return root


def bench_list():
    root = file_tree("tree-5000", 50, 100)
    r = harness(os.path.join(HERE, "scripts", "batch_list.js"), json.dumps({"root": root, "runs": 8}))
    ours = r["notes"]["times"][1:]
    if r["notes"]["rows"] != 5000:
        raise RuntimeError(f"{r['notes']['rows']} rows, not 5000")
    med = statistics.median(ours)
    row("choosing a tree of 5,000 files into the batch", spread(ours, "ms"), "bar 300 ms", med / 300, "<= 1.0",
        med <= 300, "loadFolders (the window's choose and drop road: walk over the real bridge and fs service, "
        "RAW+JPEG pairing, rows) on 50 folders of 100 files in two levels, 7 runs after a warm one")


def bench_renames():
    runs = 6
    files = os.path.join(DATA, "renames")
    shutil.rmtree(files, ignore_errors=True)
    for r in range(runs):
        d = os.path.join(files, f"run{r}")
        os.makedirs(d)
        for i in range(1000):
            open(os.path.join(d, f"DSC_{i:04d}.jpg"), "w").close()
    r = harness(os.path.join(HERE, "scripts", "apply_renames.js"), json.dumps({"dir": files, "runs": runs}))
    ours = r["notes"]["times"][1:]
    shutil.rmtree(files, ignore_errors=True)
    med = statistics.median(ours)
    row("1,000 renames through apply", spread(ours, "ms"), "bar 1500 ms", med / 1500, "<= 1.0", med <= 1500,
        "handleApply on 1,000 files in the window (real bridge and fs service, each rename's crash record on disk "
        f"before it), {runs - 1} runs after a warm one, each on fresh files; every run checked renamed on disk")


def script_notes(*parts):
    """The merged "notes" of every JSON report line a bench script prints; fails with its output."""
    out = subprocess.run([os.path.join(HERE, *parts), BUILD], capture_output=True, text=True)
    if out.returncode != 0:
        raise RuntimeError(out.stdout[-2000:] + out.stderr[-2000:])
    notes = {}
    for line in out.stdout.splitlines():
        if line.startswith("{"):
            notes.update(json.loads(line).get("notes", {}))
    return notes, out.stdout


def bench_naming():
    notes, stdout = script_notes("naming-bench", "run.sh")
    for what, bar in (("24 MP JPEG", 150), ("100 MB video", 1000)):
        ms = notes[f"{what} ms per file"]
        row(f"naming run's own cost per file, {what}", f"{ms} ms", f"bar {bar} ms", ms / bar, "<= 1.0", ms <= bar,
            "bench/naming-bench/run.sh: a whole naming of one file in the window with an AI stand-in answering at "
            "once, median")
    gap = notes["longest gap between frames during the run (ms)"]
    row("longest frame gap, naming 500 photos", f"{gap} ms", "bar 100 ms", gap / 100, "<= 1.0", gap <= 100,
        "bench/naming-bench/run.sh: requestAnimationFrame gaps while the run names 500 photos")
    m = re.search(r"over idle (-?\d+) MB", stdout)
    if m:
        over = int(m.group(1))
        row("web process memory over idle, after naming 500 photos", f"{over} MB", "bar 150 MB", over / 150,
            "<= 1.0", over <= 150, "bench/naming-bench/run.sh: web process RSS at the end over its idle size")


def bench_engine():
    out = subprocess.run([os.path.join(BUILD, "bench", "engine_bench")], capture_output=True, text=True, check=True)
    for line in out.stdout.splitlines():
        m = re.match(r"(download|unpack) (.*?): ours (.*?), (curl|tar xzf) (.*?), ratio ([0-9.]+) \(bar ([<>]=) ([0-9.]+)\)",
                     line)
        if not m:
            continue
        what, size, ours, peer_name, peer, ratio, op, bar = m.groups()
        ratio, bar = float(ratio), float(bar)
        row(f"engine {what} {size}", ours, f"{peer} ({peer_name})", ratio, f"{op} {bar}",
            ratio >= bar if op == ">=" else ratio <= bar, "build/bench/engine_bench: best of 3 against the peer on "
            "the same loopback server or package")


def python_bench(script):
    """Rows from a bench script that prints "figure: what it measured; bar B; ratio R" lines."""
    out = subprocess.run([sys.executable, os.path.join(HERE, script)], capture_output=True, text=True)
    if out.returncode != 0:
        raise RuntimeError(out.stdout[-2000:] + out.stderr[-2000:])
    for line in out.stdout.splitlines():
        m = re.match(r"\s*(.+?): (.*?); bar ([0-9.]+ ?\S+); ratio (-?[0-9.]+)", line)
        if m:
            figure, bar, ratio = m.group(1), m.group(3), float(m.group(4))
            ours = re.sub(r"\s*\(peer[^)]*\)", "", m.group(2))
            row(figure, ours, f"bar {bar}", ratio, "<= 1.0", ratio <= 1, f"bench/{script}: " + line.strip())


def bench_mainwindow():
    python_bench("main_window_bench.py")


def bench_download():
    python_bench("download_window_bench.py")


def bench_faces():
    notes, _ = script_notes("faces", "run.sh")
    r = notes["first scan against detection alone (bar 1.10)"]
    row("face scan of 100 photos against detection alone", f"{notes['first scan: photos/s']} photos/s",
        f"{notes['detection alone: photos/s']} photos/s", r, "<= 1.10", r <= 1.10,
        "bench/faces/run.sh: the window's first face scan against the detector alone on the same photos")
    s = notes["re-scan of unchanged photos: s (bar 2 s)"]
    row("face re-scan of 100 unchanged photos (cache)", f"{s} s", "bar 2 s", s / 2, "<= 1.0", s <= 2,
        "bench/faces/run.sh: the same scan again, answered from the face cache")
    over = notes.get("web process PSS 10 s after the scan over before (MiB, bar 150)")
    if over is not None:
        row("web process memory 10 s after a face scan of 100 photos, over before it", f"{over} MiB", "bar 150 MiB",
            over / 150, "<= 1.0", over <= 150,
            f"bench/faces/run.sh: PSS of the web process before the scan {notes['web process PSS before the scan (MiB)']} MiB, "
            f"as it ended {notes['web process PSS as the scan ended (MiB)']} MiB, 10 s later "
            f"{notes['web process PSS 10 s after the scan (MiB)']} MiB")



def bench_batch():
    out = subprocess.run([os.path.join(HERE, "batch", "run.sh"), BUILD], capture_output=True, text=True)
    result = last_json(out.stdout) if out.returncode == 0 else None
    if not result or result.get("failures"):
        raise RuntimeError(out.stdout[-2000:] + out.stderr[-2000:])
    f = result["notes"]["figures"]
    ms = statistics.median(f["orientationMs"])
    row("orientation of 1,000 mixed files", spread(f["orientationMs"], "ms"), "bar 2000 ms", ms / 2000, "<= 1.0",
        ms <= 2000, "bench/batch/run.sh: the batch's orientation pass in the window over 200 each of JPEG, PNG, "
        "HEIC, MP4 and MKV made by the real tools, 3 runs")
    mib = f["videoMostBytes"] / 1048576
    row("bytes read for one video's orientation", f"{mib:.2f} MiB", "bar 5 MiB", mib / 5, "<= 1.0", mib <= 5,
        "bench/batch/run.sh: the most bytes the orientation pass read of any one video (MP4 with its movie box "
        "at the end, MKV, and MP4s over 8 MiB whose first track is sound, one with its picture track 4.5 MiB "
        "into the movie box), counted at every read the readers ask the shell for")
    poll = statistics.median(f["pollMs"])
    row("folder watcher poll over 5,000 files", spread(f["pollMs"], "ms"), "bar 200 ms", poll / 200, "<= 1.0",
        poll <= 200, "bench/batch/run.sh: one poll of the batch's folder watcher over 50 folders of 100 files, "
        "none new, 9 runs")

def bench_update():
    """From the install's "Finished" to the new version's window painted: the application (sorvio_harness,
    installed as a copy) takes a signed package from a loopback feed; the package's program starts the
    application build again with the start-up page script, which logs its first paint."""
    import http.server
    work = tempfile.mkdtemp(prefix="sorvio-update-bench-")
    try:
        subprocess.run(["minisign", "-G", "-W", "-p", "pub", "-s", "sec"], cwd=work, check=True, stdout=subprocess.DEVNULL)
        os.makedirs(os.path.join(work, "pkg"))
        program = os.path.join(work, "pkg", "sorvio")
        # The updater installs only an executable of this machine: one that runs the script appended to it.
        with open(os.path.join(BUILD, "tests", "sorvio_script_program"), "rb") as f:
            runner = f.read()
        with open(program, "wb") as f:
            f.write(runner + b"\n#!sorvio-script\n" +
                    f"exec '{HARNESS}' --eval '{os.path.join(HERE, 'startup', 'app_idle.js')}' --timeout 0\n".encode())
        os.chmod(program, 0o755)
        subprocess.run(["tar", "czf", "pkg.tar.gz", "-C", "pkg", "sorvio"], cwd=work, check=True)
        subprocess.run(["minisign", "-S", "-s", "sec", "-m", "pkg.tar.gz", "-t", "sorvio version:0.1.0"], cwd=work,
                       check=True, stdout=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
        with open(os.path.join(work, "pub"), "rb") as f:
            pub = base64.b64encode(f.read()).decode()
        with open(os.path.join(work, "pkg.tar.gz.minisig"), "rb") as f:
            sig = base64.b64encode(f.read()).decode()
        handler = lambda *a: http.server.SimpleHTTPRequestHandler(*a, directory=work)
        http.server.SimpleHTTPRequestHandler.log_message = lambda *a: None
        httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        threading.Thread(target=httpd.serve_forever, daemon=True).start()
        base = f"http://127.0.0.1:{httpd.server_address[1]}"
        with open(os.path.join(work, "latest.json"), "w") as f:
            json.dump({"version": "0.1.0", "platforms": {"linux-x86_64": {"url": base + "/pkg.tar.gz",
                                                                         "signature": sig}}}, f)
        installed = os.path.join(work, "install", "sorvio")
        os.makedirs(os.path.dirname(installed))
        times = []
        try:
            for _ in range(5):
                shutil.copy2(HARNESS, installed)
                r = Run([installed, "--eval", os.path.join(HERE, "scripts", "update_restart.js"), "--timeout", "0",
                         "--update-endpoint", base + "/latest.json", "--update-pubkey", pub])
                try:
                    finished = float(r.wait_line(r"\[page\] finished ([0-9.]+)").group(1))
                    painted = float(r.wait_line(r"\[page\] painted ([0-9.]+) rendered").group(1))
                    times.append(painted - finished)
                finally:
                    r.end()
        finally:
            httpd.shutdown()
    finally:
        shutil.rmtree(work, ignore_errors=True)
    ms = statistics.median(times)
    row("self-update: \"Finished\" to the new version's window painted", spread(times, "ms"), "bar 3000 ms",
        ms / 3000, "<= 1.0", ms <= 3000,
        "bench/run.py bench_update: the window's update button against a loopback feed signed by minisign, from "
        "the button reading 正在安装… (the service's Finished) to the restarted program's first-contentful-paint "
        "(the application build with the start-up page script, started by the package's one-line sh), 5 runs")


BENCHES = {
    "startup": bench_startup,
    "roundtrip": bench_roundtrip,
    "read": bench_read,
    "list": bench_list,
    "renames": bench_renames,
    "photo": bench_photo,
    "video": bench_video,
    "still": bench_still,
    "naming": bench_naming,
    "engine": bench_engine,
    "mainwindow": bench_mainwindow,
    "download": bench_download,
    "faces": bench_faces,
    "batch": bench_batch,
    "update": bench_update,
}


class BusyLoad:
    """N processes spinning on a core each, at normal priority, for a `with` block."""

    def __init__(self, n):
        self.n, self.procs = n, []

    def __enter__(self):
        for _ in range(self.n):
            self.procs.append(subprocess.Popen(["sh", "-c", "while :; do :; done"], start_new_session=True))
        return self

    def __exit__(self, *exc):
        for p in self.procs:
            p.kill()
        for p in self.procs:
            p.wait()


def print_table():
    head = ["figure", "load", "ours", "peer", "ratio", "bar", "met"]
    cells = [[r["figure"], r["load"], r["ours"], r["peer"], f"{r['ratio']:.2f}", r["bar"],
              "-" if r["met"] is None else "yes" if r["met"] else "NO"]
             for r in ROWS]
    widths = [max(len(x) for x in col) for col in zip(head, *cells)]
    print()
    for line in [head, ["-" * w for w in widths]] + cells:
        print(" | ".join(c.ljust(w) for c, w in zip(line, widths)))


def measure(name, failed):
    print(f"== {name} ({LOAD[0]})", flush=True)
    try:
        BENCHES[name]()
    except Exception as e:  # one broken figure must not hide the others
        failed.append(f"{name} ({LOAD[0]})")
        print(f"  {name} failed: {e}", flush=True)


def main():
    args = sys.argv[2:]
    busy = 0
    if "--busy" in args:
        i = args.index("--busy")
        busy = int(args[i + 1])
        del args[i:i + 2]
    unknown = [a for a in args if a not in BENCHES]
    if unknown:
        sys.exit("unknown figure: " + ", ".join(unknown) + "; figures: " + " ".join(BENCHES))
    chosen = args or list(BENCHES)
    failed = []
    for name in chosen:
        LOAD[0] = "idle"
        measure(name, failed)
        if busy:
            LOAD[0] = f"busy {busy}"
            with BusyLoad(busy):
                measure(name, failed)
    print_table()
    if failed:
        print("\nfailed to measure: " + ", ".join(failed))
        sys.exit(1)


if __name__ == "__main__":
    main()
