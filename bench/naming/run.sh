#!/usr/bin/env bash
# The naming run's own cost per file in the real window (stand-in AI answering
# at once): a 24-megapixel JPEG (bar 150 ms) and a 100 MB video (bar 1 s), each
# also as a share of a 5 s engine answer. Usage: bench/naming/run.sh [build-dir]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

ffmpeg -loglevel error -y -f lavfi -i "testsrc2=s=6000x4000" -frames:v 1 -q:v 2 "$work/photo.jpg"
exiftool -q -overwrite_original -DateTimeOriginal='2024:05:01 18:30:00' \
  -GPSLatitude=30.25 -GPSLatitudeRef=N -GPSLongitude=120.15 -GPSLongitudeRef=E "$work/photo.jpg"
ffmpeg -loglevel error -y -f lavfi -i "testsrc2=s=1920x1080:r=30:d=23" -c:v libx264 -preset ultrafast \
  -b:v 40M -maxrate 40M -bufsize 80M -pix_fmt yuv420p "$work/video.mp4"
echo "photo: $(( $(stat -c %s "$work/photo.jpg") / 1024 / 1024 )) MB; video: $(( $(stat -c %s "$work/video.mp4") / 1024 / 1024 )) MB"

xvfb-run -a -s "-screen 0 1280x900x24" "$build/tests/sorvio_harness" --assets "$root/dist-harness" \
  --eval "$root/bench/naming/naming.bench.js" --arg "$work/photo.jpg|$work/video.mp4" --timeout 600000 > "$work/out.txt" 2>&1 || true
grep -h '^{' "$work/out.txt" | tail -1
