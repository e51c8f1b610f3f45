#!/usr/bin/env bash
# Batch tools in the real window: orientation of 1,000 mixed files (bar: under
# 2 s) and of MP4 layouts with the sound track first (bar: the most bytes read
# of any one video under 5 MiB) and one watcher poll over a folder of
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
# Layouts that once cost more than the movie box: the sound track first (its
# track header has no picture size), and the same with the picture track
# 4.5 MiB into the movie box, as long films' sample tables put it. Portrait.
mkdir -p "$work/layouts"
ff -f lavfi -i testsrc2=size=720x1280:rate=30 -f lavfi -i sine=frequency=440 -map 1:a -map 0:v -t 20 \
  -c:a aac -c:v libx264 -preset ultrafast -b:v 4M -pix_fmt yuv420p "$work/layouts/sound-first.mp4"
python3 - "$work/layouts/sound-first.mp4" "$work/layouts/sound-first-deep.mp4" <<'PY'
import struct, sys
b = open(sys.argv[1], "rb").read()
def boxes(lo, hi):
    p = lo
    while p + 8 <= hi:
        size, kind = struct.unpack(">I4s", b[p:p + 8])
        yield kind, p, size
        if size < 8: break
        p += size
moov = next((p, n) for k, p, n in boxes(0, len(b)) if k == b"moov")
traks = [p for k, p, n in boxes(moov[0] + 8, moov[0] + moov[1]) if k == b"trak"]
pad = struct.pack(">I4s", 4608 * 1024, b"free") + bytes(4608 * 1024 - 8)
out = bytearray(b[:traks[1]] + pad + b[traks[1]:])
out[moov[0]:moov[0] + 4] = struct.pack(">I", moov[1] + len(pad))
open(sys.argv[2], "wb").write(out)
PY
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
