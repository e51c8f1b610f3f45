#!/bin/bash
# Folders for the never-lose-a-file checks: a RAM disk beside the disk
# folder (moves across devices), a small RAM disk under the application's
# data folder (a full disk; the web view's own data stays on disk), a
# read-only folder and a file the system refuses to rename. Needs root for
# the mounts, as CI runs; the teardown beside this script undoes them.
set -e
f="$1"
data="$(dirname "$f")/.local/share/com.sorvio.app"
mkdir -p "$f/far" "$f/disk/locked" "$f/ro" "$f/webview-disk" "$data"
mount -t tmpfs -o size=600m sorvio-far "$f/far"
mount -t tmpfs -o size=2m sorvio-data "$data"
mkdir -p "$data/webview"
mount --bind "$f/webview-disk" "$data/webview"
head -c 200M /dev/urandom > "$f/far/big1.bin"
head -c 200M /dev/urandom > "$f/far/big2.bin"
for n in a.jpg b.jpg c.jpg d.jpg e.jpg IMG_1.jpg IMG_2.jpg IMG_3.jpg locked/锁住.jpg; do printf '%s' "$n" > "$f/disk/$n"; done
printf 'a photo editor kept its edits here' > "$f/disk/日落.jpg.xmp"
chattr +i "$f/disk/locked/锁住.jpg"
for n in 甲.jpg 乙.jpg; do printf '%s' "$n" > "$f/ro/$n"; done
mount --bind "$f/ro" "$f/ro"
mount -o remount,bind,ro "$f/ro"
