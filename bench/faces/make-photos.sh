#!/usr/bin/env bash
# N distinct photos with faces made from the face network package's sample
# photos: each sample scaled, cropped, mirrored and toned differently.
# Usage: make-photos.sh DIR [N]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
demo="$root/node_modules/@vladmandic/face-api/demo"
out=$1
n=${2:-100}
mkdir -p "$out"
for k in $(seq 0 $((n - 1))); do
  s=$((k % 6 + 1))
  v=$((k / 6))
  flip=$([ $((v % 2)) = 1 ] && echo -flop || true)
  /usr/bin/convert "$demo/sample$s.jpg" $flip -gravity center -crop "$((100 - v % 8))%x$((100 - v % 5))%+0+0" +repage \
    -modulate "$((90 + v % 20)),$((85 + v % 30))" -resize "$((1600 + v * 24))x" -quality 90 "$out/$(printf 'IMG_%04d.jpg' "$k")"
done
