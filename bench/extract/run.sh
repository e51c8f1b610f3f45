#!/usr/bin/env bash
# Preview benchmarks in the real window: peak resident memory of the web
# process while previewing a ~2 GB video (bar: under 300 MB), and the time of a
# 24-megapixel JPEG preview. Usage: bench/extract/run.sh [build-dir]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build}
harness=$build/tests/sorvio_harness
# Own session bus per run, and every process of the run ended with it.
isolated=$build/tests/sorvio_isolated
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A real 1080p H.264 clip, repeated by stream copy to about 2 GB.
ffmpeg -loglevel error -y -f lavfi -i "testsrc2=s=1920x1080:r=30:d=10" -c:v libx264 -preset ultrafast -b:v 60M -maxrate 60M -bufsize 120M -pix_fmt yuv420p "$work/part.mp4"
part=$(stat -c %s "$work/part.mp4")
n=$(( (2 * 1024 * 1024 * 1024 + part - 1) / part ))
for _ in $(seq "$n"); do echo "file 'part.mp4'"; done > "$work/list.txt"
ffmpeg -loglevel error -y -f concat -safe 0 -i "$work/list.txt" -c copy "$work/long.mp4"
rm "$work/part.mp4"
ffmpeg -loglevel error -y -f lavfi -i "testsrc2=s=6000x4000" -frames:v 1 -q:v 2 "$work/photo.jpg"
echo "video: $(( $(stat -c %s "$work/long.mp4") / 1024 / 1024 )) MB; photo: $(( $(stat -c %s "$work/photo.jpg") / 1024 / 1024 )) MB"

# Web processes started under this run only (other windows may be open).
descends() {
  local p=$1
  while [ "${p:-0}" -gt 1 ]; do
    [ "$p" = "$runner" ] && return 0
    p=$(awk '{print $4}' "/proc/$p/stat" 2>/dev/null || echo 0)
  done
  return 1
}

# Runs the bench page on "video|photo"; prints its notes and the peak RSS (kB).
measure() {
  xvfb-run -a -s "-screen 0 1280x900x24" "$isolated" "$harness" --assets "$root/dist-harness" --eval "$root/bench/extract/preview.bench.js" \
    --arg "$1" --timeout 600000 > "$work/out.txt" 2>&1 &
  runner=$!
  peak=0
  while kill -0 "$runner" 2>/dev/null; do
    for pid in $(pgrep -f WebKitWebProcess || true); do
      descends "$pid" || continue
      rss=$(awk '/VmRSS/ {print $2}' "/proc/$pid/status" 2>/dev/null || echo 0)
      [ "${rss:-0}" -gt "$peak" ] && peak=$rss
    done
    sleep 0.05
  done
  wait "$runner" || true
  grep -h '^{' "$work/out.txt" | tail -1 >&2
}

measure "|"; idle=$(( peak / 1024 ))
measure "$work/long.mp4|"; video=$(( peak / 1024 ))
measure "|$work/photo.jpg"; photo=$(( peak / 1024 ))
echo "web process peak RSS: empty page ${idle} MB; 2 GB video ${video} MB (bar 300 MB, ratio $(awk "BEGIN {printf \"%.2f\", $video / 300}")); 24 MP JPEG ${photo} MB"
