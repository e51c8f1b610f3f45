#!/usr/bin/env bash
# Naming benchmarks in the real window, with a stand-in AI service answering at once:
# - the run's own cost per file: a 24-megapixel JPEG (bar 150 ms) and a 100 MB
#   video (bar 1 s), each also as a share of a 5 s engine answer;
# - a run over 500 photos: the longest gap between painted frames (bar 100 ms)
#   and the web process's memory at the end over its idle size (bar 150 MB).
# Usage: bench/naming-bench/run.sh [build-dir] [photo count]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build}
count=${2:-500}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

ffmpeg -loglevel error -y -f lavfi -i "testsrc2=s=6000x4000" -frames:v 1 -q:v 2 "$work/photo.jpg"
exiftool -q -overwrite_original -DateTimeOriginal='2024:05:01 18:30:00' \
  -GPSLatitude=30.25 -GPSLatitudeRef=N -GPSLongitude=120.15 -GPSLongitudeRef=E "$work/photo.jpg"
ffmpeg -loglevel error -y -f lavfi -i "testsrc2=s=1920x1080:r=30:d=23" -c:v libx264 -preset ultrafast \
  -b:v 40M -maxrate 40M -bufsize 80M -pix_fmt yuv420p "$work/video.mp4"
# A phone-sized photo, linked under many names.
mkdir "$work/many"
ffmpeg -loglevel error -y -f lavfi -i "testsrc2=s=4032x3024" -frames:v 1 -q:v 3 "$work/one.jpg"
exiftool -q -overwrite_original -DateTimeOriginal='2024:05:01 10:00:00' "$work/one.jpg"
for i in $(seq -w 1 "$count"); do ln "$work/one.jpg" "$work/many/IMG_$i.jpg"; done
echo "photo: $(( $(stat -c %s "$work/photo.jpg") / 1024 / 1024 )) MB; video: $(( $(stat -c %s "$work/video.mp4") / 1024 / 1024 )) MB; $count photos of $(( $(stat -c %s "$work/one.jpg") / 1024 )) KB"

# Web processes started under this run only (other windows may be open).
descends() {
  local p=$1
  while [ "${p:-0}" -gt 1 ]; do
    [ "$p" = "$runner" ] && return 0
    p=$(awk '{print $4}' "/proc/$p/stat" 2>/dev/null || echo 0)
  done
  return 1
}

# Runs the bench page on its argument; prints its report; leaves the last RSS sample (kB) in $last.
measure() {
  xvfb-run -a -s "-screen 0 1280x900x24" "$build/tests/sorvio_harness" --assets "$root/dist-harness" \
    --eval "$root/bench/naming-bench/naming.bench.js" --arg "$1" --timeout 1200000 > "$work/out.txt" 2>&1 &
  runner=$!
  last=0
  web=""
  # The web process is looked up once and then read with the shell's own
  # builtins: a sampler forking tools ten times a second is itself load on the
  # machine, and it showed in the frame gaps it was measuring beside.
  while kill -0 "$runner" 2>/dev/null; do
    if [ -z "$web" ] || [ ! -r "/proc/$web/status" ]; then
      web=""
      for pid in $(pgrep -f WebKitWebProcess || true); do
        descends "$pid" && web=$pid && break
      done
    fi
    if [ -n "$web" ]; then
      while read -r key value _; do
        [ "$key" = "VmRSS:" ] && [ "${value:-0}" -gt 0 ] && last=$value
      done 2>/dev/null < "/proc/$web/status" || true
    fi
    sleep 0.1
  done
  wait "$runner" || true
  grep -h '^{' "$work/out.txt" | tail -1
}

measure "$work/photo.jpg|$work/video.mp4||"
measure "|||3000"; idle=$(( last / 1024 ))
measure "||$work/many|3000"; after=$(( last / 1024 ))
echo "web process: idle ${idle} MB, after naming $count photos ${after} MB; over idle $(( after - idle )) MB (bar 150 MB, ratio $(awk "BEGIN {printf \"%.2f\", ($after - $idle) / 150}"))"
