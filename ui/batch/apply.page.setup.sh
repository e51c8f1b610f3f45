#!/bin/bash
# A small batch: a HEIC+MOV pair, a name taken by a file outside the batch, a document.
set -e
d="$1/batch"
mkdir -p "$d/sub"
for f in IMG_1.HEIC IMG_1.MOV DSC_2.jpg 报告.pdf 海边日落.jpg sub/DSC_3.jpg; do printf '%s' "$f" > "$d/$f"; done
# Applied again: pairs and single files whose names are taken outside the batch.
a="$1/again"
mkdir -p "$a"
for f in IMG_5.HEIC IMG_5.MOV 合影.MOV DSC_6.NEF DSC_6.jpg 山.jpg x.txt 笔记.txt 笔记-01.txt; do printf '%s' "$f" > "$a/$f"; done
