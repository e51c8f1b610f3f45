#!/usr/bin/env bash
# Batch tools in the real window: orientation of 1,000 mixed files (bar: under
# 2 s, bytes read per video under 5 MiB) and one watcher poll over a folder of
# 5,000 files (bar: under 200 ms). Usage: bench/batch/run.sh [build-dir]; the
# benchmark table runs it as the figure `batch` (bench/run.sh build batch).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
convert() { if [ -x /usr/bin/convert ]; then /usr/bin/convert "$@"; else command convert "$@"; fi; }
ff() { ffmpeg -hide_banner -loglevel error -y "$@"; }
q() { "$@" >/dev/null 2>&1; }

# One file of each kind made by the real tools, then 200 hard links of each:
# the bytes of every file are real, the disk holds each kind once.
mkdir -p "$work/src" "$work/mixed" "$work/watched"
convert -size 4032x3024 plasma:fractal -quality 85 "$work/src/photo.jpg"
q exiftool -overwrite_original -Orientation=6 -n -ExifImageWidth=4032 -ExifImageHeight=3024 -Make=Phone "$work/src/photo.jpg"
convert -size 1200x900 gradient:orange-purple "$work/src/shot.png"
convert -size 1200x900 gradient:navy-yellow -quality 80 "$work/src/live.heic"
q exiftool -overwrite_original -Orientation=6 -n -ExifImageWidth=1200 -ExifImageHeight=900 "$work/src/live.heic"
# An MP4 over 8 MiB with its movie box at the end, turned 90°.
ff -f lavfi -i testsrc2=size=1280x720:rate=30 -t 20 -c:v libx264 -preset ultrafast -b:v 4M -pix_fmt yuv420p "$work/src/raw.mp4"
q exiftool -overwrite_original -Rotation=90 "$work/src/raw.mp4"
ff -i "$work/src/raw.mp4" -c copy "$work/src/clip.mp4"
ff -f lavfi -i testsrc2=size=1280x720:rate=30 -t 20 -c:v libx264 -preset ultrafast -b:v 4M -pix_fmt yuv420p "$work/src/film.mkv"
for i in $(seq -w 1 200); do
  for f in photo.jpg shot.png live.heic clip.mp4 film.mkv; do ln "$work/src/$f" "$work/mixed/${i}_$f"; done
done
# 5,000 empty files in 50 folders.
for d in $(seq -w 1 50); do
  mkdir -p "$work/watched/d$d"
  (cd "$work/watched/d$d" && touch $(seq -f "IMG_%04g.jpg" 1 100))
done
echo "files: $(ls "$work/mixed" | wc -l) mixed ($(du -sh --apparent-size "$work/mixed" | cut -f1) apparent), $(find "$work/watched" -type f | wc -l) watched"

xvfb-run -a -s "-screen 0 1280x900x24" "$build/tests/sorvio_isolated" "$build/tests/sorvio_harness" --assets "$root/dist-harness" \
  --eval "$root/bench/batch/tools.bench.js" --arg "$work" --timeout 600000 2>&1 | grep -h '^{' | tail -1
