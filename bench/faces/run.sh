#!/usr/bin/env bash
# Face benchmarks in the real window:
#   seconds per 12-megapixel photo on each compute backend (WebAssembly, CPU,
#   WebGL), in the face worker and on the page's thread, and the one chosen
#   automatically;
#   a first scan of 100 photos against detection alone on the same photos
#   (bar: 1.10), and a re-scan of the unchanged photos (bar: under 2 s);
#   the web process's memory (PSS) 10 s after a scan of 100 photos ended,
#   over its memory before the scan (bar: 150 MiB), in a window of its own.
# Usage: bench/faces/run.sh [build-dir]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build}
harness=$build/tests/sorvio_harness
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
demo="$root/node_modules/@vladmandic/face-api/demo"

# Three 12-megapixel photos (4000 × 3000), each four sample photos in a grid.
big=()
for k in 1 2 3; do
  set -- $(python3 -c "import random; random.seed($k); l=[1,2,3,4,5,6]; random.shuffle(l); print(*l[:4])")
  /usr/bin/convert \( "$demo/sample$1.jpg" "$demo/sample$2.jpg" -resize 2000x1500! +append \) \
    \( "$demo/sample$3.jpg" "$demo/sample$4.jpg" -resize 2000x1500! +append \) -append -quality 90 "$work/big$k.jpg"
  big+=("$work/big$k.jpg")
done
"$root/bench/faces/make-photos.sh" "$work/photos" 100

run() {
  xvfb-run -a -s "-screen 0 1280x900x24" "$harness" --assets "$root/dist-harness" --eval "$1" --arg "$2" --timeout 1800000 2>&1 | grep '^{' | tail -1
}
echo "backends (12 MP photos):"
run "$root/bench/faces/backends.bench.js" "$(IFS='|'; echo "${big[*]}")"
echo "scan of 100 photos:"
run "$root/bench/faces/scan.bench.js" "$work/photos"

# PSS (KiB) of the web processes started by this run's harness.
web_pss() {
  local total=0 pid p
  for pid in $(pgrep -f WebKitWebProcess || true); do
    p=$pid
    while [ "${p:-0}" -gt 1 ] && [ "$p" != "$runner" ]; do p=$(awk '{print $4}' "/proc/$p/stat" 2>/dev/null || echo 0); done
    [ "$p" = "$runner" ] || continue
    total=$(( total + $(awk '/^Pss:/ {print $2}' "/proc/$pid/smaps_rollup" 2>/dev/null || echo 0) ))
  done
  echo "$total"
}
echo "memory of a scan of 100 photos:"
marks="$work/marks"
mkdir -p "$marks"
xvfb-run -a -s "-screen 0 1280x900x24" "$harness" --assets "$root/dist-harness" --eval "$root/bench/faces/memory.bench.js" \
  --arg "$work/photos|$marks" --timeout 1800000 > "$work/memory.txt" 2>&1 &
runner=$!
# Answers each of the page's asks with the web process's PSS at that moment.
while kill -0 "$runner" 2>/dev/null; do
  for ask in "$marks"/*.ask; do
    [ -e "$ask" ] || continue
    out="${ask%.ask}.pss"
    [ -e "$out" ] && continue
    web_pss > "$out.tmp" && mv "$out.tmp" "$out"
  done
  sleep 0.05
done
wait "$runner" || true
grep -h '^{' "$work/memory.txt" | tail -1
