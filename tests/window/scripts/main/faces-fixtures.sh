#!/usr/bin/env bash
# Photos of two people and group photos, made from the sample photos that ship
# with the face network package: several pictures of one face of sample 1 (a*)
# and of sample 3 (b*), and three group photos (samples 1, 2 and 3).
set -euo pipefail
demo="$1"
cd "$2"
convert() { /usr/bin/convert "$@"; }
cp "$demo/sample1.jpg" party.jpg
cp "$demo/sample2.jpg" sofa.jpg
cp "$demo/sample3.jpg" bar.jpg
convert party.jpg -crop 500x500+250+220 +repage -quality 92 a1.jpg
convert party.jpg -crop 700x700+150+120 +repage -quality 88 a2.jpg
convert party.jpg -crop 420x520+290+250 +repage -resize 80% -quality 90 a3.jpg
convert a1.jpg -modulate 120,60 -quality 90 a4.jpg
convert bar.jpg -crop 500x500+390+170 +repage -quality 92 b1.jpg
convert bar.jpg -crop 640x640+320+110 +repage -quality 88 b2.jpg
convert b1.jpg -modulate 110,80 -quality 90 b3.jpg
printf '周一例会：确定下季度计划。' > notes.txt
