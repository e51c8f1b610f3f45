#!/bin/bash
# Names that are not UTF-8, as a zip archive made on Chinese Windows leaves
# them: a GBK folder 照片 holding GBK 中文.jpg and 海边.jpg beside a UTF-8 山.jpg.
# And a symbolic link to move to another device (a RAM disk, mounted as
# root, as CI runs; the teardown beside this script undoes it).
set -e
f="$1"
g="$f/gbk/$(printf '\325\325\306\254')"
mkdir -p "$g" "$f/disk" "$f/far"
printf 'zhongwen' > "$g/$(printf '\326\320\316\304').jpg"
printf 'haibian' > "$g/$(printf '\272\243\261\337').jpg"
printf 'shan' > "$g/山.jpg"
printf 'photo' > "$f/disk/photo.jpg"
ln -s photo.jpg "$f/disk/link.jpg"
mount -t tmpfs -o size=8m sorvio-names-far "$f/far"
