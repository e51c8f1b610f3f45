#!/usr/bin/env bash
# A folder to name, made with the real tools: photos with EXIF dates and GPS,
# a HEIC+MOV pair, a RAW+JPEG pair, a video, a PDF and a DOCX.
set -euo pipefail
support=$(cd "$(dirname "$0")/../../tests/support" && pwd)
d="$1/batch"
mkdir -p "$d"
cd "$d"
q() { "$@" >/dev/null 2>&1; }
convert() { /usr/bin/convert "$@"; }

q convert -size 2400x1600 gradient:skyblue-navy -quality 90 IMG_0001.jpg
q exiftool -overwrite_original -DateTimeOriginal='2024:05:01 18:30:00' \
  -GPSLatitude=30.2500 -GPSLatitudeRef=N -GPSLongitude=120.1500 -GPSLongitudeRef=E IMG_0001.jpg
for n in 01 02; do q convert -size 800x600 gradient:green-white -quality 85 "西湖公园_20240501_$n.jpg"; done
q convert -size 600x800 gradient:orange-white -quality 85 IMG_0003.jpg
q exiftool -overwrite_original -DateTimeOriginal='2024:05:01 10:00:00' IMG_0003.jpg
q convert -size 640x480 gradient:orange-purple -quality 90 IMG_1.HEIC
q ffmpeg -y -f lavfi -i "testsrc2=s=320x240:r=10:d=2" -c:v libx264 -pix_fmt yuv420p -preset ultrafast -f mov IMG_1.MOV
q convert -size 1200x800 gradient:white-black -quality 90 DSC_2.jpg
q convert -size 1600x1200 xc:'#3060c0' -quality 90 embedded.jpg
python3 "$support/make_docx.py" 计划.docx 项目计划书 第二季度里程碑
python3 - <<'PY'
# A TIFF-like RAW that carries its preview as an embedded JPEG.
open('DSC_2.CR2', 'wb').write(b'II*\x00\x08\x00\x00\x00' + b'\x00' * 4096 + open('embedded.jpg', 'rb').read() + b'\x00' * 4096)
open('report.ps', 'w').write('%!PS\n/Helvetica findfont 24 scalefont setfont\n72 700 moveto (Quarterly review alpha) show\nshowpage\n')
PY
q ps2pdf report.ps report.pdf
q ffmpeg -y -f lavfi -i "testsrc2=s=640x360:r=10:d=6" -c:v libx264 -pix_fmt yuv420p -preset ultrafast clip.mp4
q convert -size 300x200 xc:gray -quality 85 gone.jpg
rm -f embedded.jpg report.ps
