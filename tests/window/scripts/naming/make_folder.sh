#!/usr/bin/env bash
# A user's folder made with the real tools: photos with EXIF dates and GPS, a
# HEIC+MOV pair, a RAW+JPEG pair, a video, a PDF and a DOCX (LibreOffice when
# installed, else a small one zipped by hand).
set -euo pipefail
support=$(cd "$(dirname "$0")/../../../support" && pwd)
d="$1"
mkdir -p "$d"
cd "$d"
q() { "$@" >/dev/null 2>&1; }
im=/usr/bin/convert  # ImageMagick itself, whatever else is on the PATH

q $im -size 2400x1600 gradient:skyblue-navy -quality 90 IMG_0001.jpg
q exiftool -overwrite_original -DateTimeOriginal='2024:05:01 18:30:00' \
  -GPSLatitude=30.2500 -GPSLatitudeRef=N -GPSLongitude=120.1500 -GPSLongitudeRef=E IMG_0001.jpg
q $im -size 1200x900 gradient:gold-firebrick -quality 88 IMG_0002.jpg
q exiftool -overwrite_original -DateTimeOriginal='2024:07:14 09:15:00' \
  -GPSLatitude=22.5431 -GPSLatitudeRef=N -GPSLongitude=113.9345 -GPSLongitudeRef=E IMG_0002.jpg

# A live photo: the still as HEIC, its motion as MOV.
q $im -size 640x480 gradient:orange-purple -quality 70 IMG_1.HEIC
q exiftool -overwrite_original -DateTimeOriginal='2024:06:02 11:00:00' IMG_1.HEIC
q ffmpeg -y -f lavfi -i "testsrc2=s=320x240:r=10:d=2" -c:v libx264 -pix_fmt yuv420p -preset ultrafast -f mov IMG_1.MOV

# A RAW with its camera JPEG: a TIFF-like RAW that carries its preview as an embedded JPEG.
q $im -size 1200x800 gradient:white-black -quality 90 DSC_2.jpg
q $im -size 1600x1200 xc:'#3060c0' -quality 90 embedded.jpg
python3 - <<'PY'
open('DSC_2.NEF', 'wb').write(b'II*\x00\x08\x00\x00\x00' + b'\x00' * 4096 + open('embedded.jpg', 'rb').read() + b'\x00' * 4096)
PY
rm -f embedded.jpg

q ffmpeg -y -f lavfi -i "testsrc2=s=640x360:r=10:d=6" -c:v libx264 -pix_fmt yuv420p -preset ultrafast clip.mp4

printf '%s\n' '%!PS' '/Helvetica findfont 24 scalefont setfont' '72 700 moveto (Quarterly review alpha) show' 'showpage' >report.ps
q ps2pdf report.ps report.pdf
rm -f report.ps

office=$(command -v soffice || command -v libreoffice || true)
if [ -n "$office" ]; then
  cat >plan.fodt <<'XML'
<?xml version="1.0" encoding="UTF-8"?>
<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" office:version="1.2" office:mimetype="application/vnd.oasis.opendocument.text"><office:body><office:text><text:p>项目计划书</text:p><text:p>第二季度里程碑</text:p></office:text></office:body></office:document>
XML
  q "$office" --headless -env:UserInstallation=file://"$PWD"/.office --convert-to docx plan.fodt || true
  rm -rf plan.fodt .office
  if [ -s plan.docx ]; then mv plan.docx 计划.docx; fi
fi
if [ ! -s 计划.docx ]; then
  python3 "$support/make_docx.py" 计划.docx 项目计划书 第二季度里程碑
fi
