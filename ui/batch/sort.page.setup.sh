#!/usr/bin/env bash
# Fixtures for sort.page.js, made with ImageMagick, exiftool and ffmpeg.
set -euo pipefail
cd "$1"
q() { "$@" >/dev/null 2>&1; }
convert() { if [ -x /usr/bin/convert ]; then /usr/bin/convert "$@"; else command convert "$@"; fi; }
ff() { ffmpeg -hide_banner -loglevel error -y "$@"; }

# By extension: nested files, one already in jpg/, two a.jpg, names without an
# extension, an empty other/ made by the user.
mkdir -p ext/jpg ext/other ext/trip/day1 ext/trip/day2 dots/Photos/trip
printf 'a' > dots/Photos/trip/a.jpg
convert -size 64x48 xc:'#c33' ext/a.jpg
convert -size 64x48 xc:'#3c3' ext/trip/day1/a.jpg
convert -size 64x48 xc:'#33c' ext/trip/day2/a.jpg
convert -size 64x48 xc:'#999' ext/jpg/kept.jpg
printf 'no extension' > ext/README
printf 'ends in a dot' > ext/archive.
printf 'raw bytes' > ext/trip/DSC_1.NEF

# By orientation: a phone photo turned by EXIF, a square within 2 %, a WebP only the
# web view can size, a turned MP4, a big MOV with its movie box at the end, WebM, MKV
# (one shown taller than stored), an AVI only the video element can size, RAW.
mkdir -p orient/phone
convert -size 400x300 xc:'#468' orient/phone/IMG_1.jpg
q exiftool -overwrite_original -Orientation=6 -n -ExifImageWidth=400 -ExifImageHeight=300 orient/phone/IMG_1.jpg
convert -size 1000x990 xc:'#684' orient/square.png
convert -size 300x500 xc:'#846' orient/tall.webp
ff -f lavfi -i testsrc=size=320x240:rate=10 -t 1 -c:v mpeg4 work.mp4
q exiftool -overwrite_original -Rotation=90 work.mp4
ff -i work.mp4 -c copy orient/phone/VID_1.mp4
ff -f lavfi -i testsrc=size=320x240:rate=25 -t 2.4 -c:v rawvideo -pix_fmt uyvy422 -f mov work.mov
q exiftool -overwrite_original -Rotation=270 work.mov
ff -i work.mov -c copy orient/big.mov
ff -f lavfi -i testsrc=size=320x240:rate=10 -t 1 -c:v libvpx -b:v 200k orient/wide.webm
ff -f lavfi -i testsrc=size=240x320:rate=10 -t 1 -c:v libx264 -pix_fmt yuv420p orient/tall.mkv
ff -f lavfi -i testsrc=size=320x240:rate=10 -t 1 -c:v libx264 -pix_fmt yuv420p -aspect 3:4 orient/shown-tall.mkv
ff -f lavfi -i testsrc=size=320x240:rate=10 -t 1 -c:v mpeg4 -f avi orient/wide.avi
printf 'raw bytes' > orient/DSC_2.CR3
printf 'raw bytes' > orient/DSC_3.ARW
rm -f work.mp4 work.mov
