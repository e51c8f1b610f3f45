#!/bin/bash
# A small batch: a HEIC+MOV pair, a name taken by a file outside the batch, a document.
set -e
d="$1/batch"
mkdir -p "$d/sub"
for f in IMG_1.HEIC IMG_1.MOV DSC_2.jpg 报告.pdf 海边日落.jpg sub/DSC_3.jpg; do printf '%s' "$f" > "$d/$f"; done
