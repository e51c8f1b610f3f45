#!/usr/bin/env bash
# Photos with faces for detect.page.js: the sample photos that ship with the
# face network package, and photos made from them with ImageMagick and exiftool.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
demo="$here/../../node_modules/@vladmandic/face-api/demo"
cd "$1"
convert() { /usr/bin/convert "$@"; }
for i in 1 2 3 4 5 6; do cp "$demo/sample$i.jpg" "s$i.jpg"; done

# One face of the first sample (its box is about 177 × 240 at 413,354).
convert s1.jpg -crop 500x500+250+220 +repage -quality 92 crop.jpg
# The same picture stored turned, with the orientation tag that turns it upright.
for o in 3:180 6:270 8:90; do
  tag=${o%%:*}
  convert crop.jpg -rotate "${o##*:}" -quality 92 "turned$tag.jpg"
  exiftool -q -overwrite_original -n -Orientation="$tag" "turned$tag.jpg"
done

# A photo larger than the detection preview (which the shell then decodes
# scaled), stored turned.
convert s2.jpg -resize 3000x -rotate 270 -quality 90 large6.jpg
exiftool -q -overwrite_original -n -Orientation=6 large6.jpg

# Small faces spread over a large photo: the whole-photo pass sees them too
# small, the tiles of a large preview find them.
convert -size 2048x1536 xc:'#7a7f86' small.png
args=()
k=0
for spec in 1:413:354:177:240 2:898:222:153:225 3:586:327:198:272 4:988:177:170:228 5:1110:194:162:242 6:679:317:161:311; do
  IFS=: read -r s x y w h <<<"$spec"
  convert "s$s.jpg" -crop "$((w * 3 / 2))x$((h * 3 / 2))+$((x - w / 4))+$((y - h / 4))" +repage -resize x120 "f$k.png"
  args+=("f$k.png" -geometry "+$((150 + (k % 3) * 650))+$((250 + (k / 3) * 700))" -composite)
  k=$((k + 1))
done
convert small.png "${args[@]}" -quality 92 composite.jpg
convert composite.jpg -resize 1200x1200 -quality 92 composite-small.jpg
rm -f small.png f*.png

convert -size 800x600 gradient:'#3060a0'-'#e0e0d0' -quality 90 noface.jpg
