#!/usr/bin/env bash
# Fixtures for extract.page.js, made with the real tools: ImageMagick, ffmpeg,
# exiftool, Ghostscript (PDF) and python3 (RAW-like containers, DOCX).
set -euo pipefail
support=$(cd "$(dirname "$0")/../../tests/support" && pwd)
cd "$1"
q() { "$@" >/dev/null 2>&1; }
# Debian's ImageMagick (with its HEIC and AVIF coders), whatever else is on PATH.
convert() { /usr/bin/convert "$@"; }

# Stills.
q convert -size 500x400 gradient:red-blue small.png
q convert -size 4000x3000 gradient:yellow-navy -quality 90 big.jpg
q convert -size 300x200 xc:'#20c040' flat.tif
q convert -size 300x200 xc:'#20c040' flat.avif
# Stored landscape, red left and blue right; its orientation tag (6) shows it portrait, red on top.
q convert -size 150x200 xc:'#ff0000' -size 150x200 xc:'#0000ff' +append -orient RightTop turned.tif
q convert -size 1600x1200 xc:'#0000ff' -compress lzw big.tiff
q convert -size 640x480 gradient:orange-purple -quality 90 photo.heic
q convert -size 160x120 xc:'#ff0000' -quality 90 thumb.jpg
q convert -size 1600x1200 xc:'#0000ff' -quality 90 preview.jpg
q convert -size 1200x800 gradient:white-black -quality 90 landscape.jpg
q convert -size 400x300 xc:'#00ff00' -quality 90 inner.jpg
q convert -size 64x48 xc:gray -quality 90 gps.jpg
q exiftool -overwrite_original -GPSLatitude=22.5431 -GPSLatitudeRef=N -GPSLongitude=113.9345 -GPSLongitudeRef=E gps.jpg

python3 - <<'EOF'
import struct, random
random.seed(7)
def noise(n):
    # filler without JPEG markers
    return bytes(random.choice(b'\x00\x11\x22\x33\x44\x55\x66\x77') for _ in range(n))
thumb = open('thumb.jpg', 'rb').read()
preview = open('preview.jpg', 'rb').read()
# A TIFF-like RAW holding a small thumbnail, then a larger preview.
raw = b'II*\x00\x08\x00\x00\x00' + noise(5000) + thumb + noise(3000) + preview + noise(7000)
open('shot.CR2', 'wb').write(raw)
open('shot.nef', 'wb').write(raw)
open('shot.x3f', 'wb').write(raw)
# Not a TIFF the web view can decode, but it carries a JPEG.
open('fallback.tif', 'wb').write(b'II*\x00\xff\xff\xff\xff' + noise(2000) + open('inner.jpg', 'rb').read() + noise(100))

def box(t, *payload):
    body = b''.join(payload)
    return struct.pack('>I', 8 + len(body)) + t.encode() + body
def tiff_orientation(o):
    # little-endian TIFF: one entry, tag 274 SHORT = o
    return b'II*\x00' + struct.pack('<I', 8) + struct.pack('<H', 1) + struct.pack('<HHIHH', 274, 3, 1, o, 0) + struct.pack('<I', 0)
land = open('landscape.jpg', 'rb').read()
cr3 = box('ftyp', b'crx \x00\x00\x00\x01crx isom') + \
      box('moov', box('uuid', b'\x85\xc0\xb6\x87\x82\x0f\x11\xe0\x81\x11\xf4\xce\x46\x2b\x6a\x48', box('CMT1', tiff_orientation(6)))) + \
      box('uuid', b'\xea\xf4\x2b\x5e\x1c\x98\x4b\x88\xb9\xfb\xb7\xdc\x40\x6e\x4d\x16', box('PRVW', b'\x00' * 8, land)) + \
      box('mdat', noise(4000))
open('turned.cr3', 'wb').write(cr3)

# Documents.
with open('notes.txt', 'wb') as f:
    f.write('\ufeff会议纪要：第一季度预算'.encode('utf-8'))
line = 'abcdefghij' * 5
with open('big.LOG', 'w') as f:
    f.write(('0123456789' * 5000))
with open('page.html', 'w') as f:
    f.write('<html><head><style>p { color: red }</style><SCRIPT type="text/javascript">\nvar secret = 1;\n</SCRIPT></head>'
            '<body><p>A&nbsp;B &amp; C</p><script>alert("x")</script></body></html>')
open('old.doc', 'wb').write(b'\xd0\xcf\x11\xe0' + b'\x00' * 500)


# Three pages, two text runs each.
ps = ['%!PS', '/Helvetica findfont 24 scalefont setfont']
for n in (1, 2, 3):
    ps += ['72 700 moveto (Page%d alpha) show' % n, '72 600 moveto (Page%d beta) show' % n, 'showpage']
open('three.ps', 'w').write('\n'.join(ps) + '\n')
EOF
q ps2pdf three.ps three.pdf
python3 "$support/make_docx.py" plan.docx 项目计划书 'Second paragraph'
# Documents that inflate past what may be read, and a long one.
python3 "$support/make_documents.py" docx-text huge.docx 70
python3 "$support/make_documents.py" pdf-text huge.pdf 70
python3 "$support/make_documents.py" pdf-pages long.pdf 200
# A preview that carries an EXIF thumbnail in its own header, inside a RAW-like file.
cp preview.jpg thumbed.jpg
q exiftool -overwrite_original '-ThumbnailImage<=thumb.jpg' thumbed.jpg
python3 - <<'EOF3'
open('thumbed.ARW', 'wb').write(b'II*\x00\x08\x00\x00\x00' + bytes(3000) + open('thumbed.jpg', 'rb').read() + bytes(5000))
# A text saved by a Chinese editor in GBK.
open('gbk.txt', 'wb').write('年度报告：杭州西湖，龙井问茶'.encode('gbk'))
EOF3
rm -f three.ps thumb.jpg preview.jpg landscape.jpg inner.jpg thumbed.jpg

# Videos: a full-frame colour marks the moments a frame should come from.
marks() { # duration, then start:end:colour ...
  local d=$1; shift
  local f="color=c=gray:s=160x120:r=10:d=$d"
  for m in "$@"; do
    IFS=: read -r a b c <<<"$m"
    f="$f,drawbox=x=0:y=0:w=iw:h=ih:color=$c:t=fill:enable='between(t,$a,$b)'"
  done
  echo "$f"
}
enc=(-c:v libx264 -pix_fmt yuv420p -g 10 -preset ultrafast)
q ffmpeg -y -f lavfi -i "$(marks 2 0.8:1.2:red)" "${enc[@]}" clip2.mp4
# A phone-style clip: its capture date in the QuickTime metadata, with its zone.
q ffmpeg -y -f lavfi -i "$(marks 1)" "${enc[@]}" -movflags use_metadata_tags -metadata com.apple.quicktime.creationdate=2023-05-01T10:00:00+0800 dated.mov
q ffmpeg -y -f lavfi -i "$(marks 100 10:14:red 48:52:green 86:90:blue)" "${enc[@]}" clip100.mp4
# Written to a pipe: no duration in the header.
ffmpeg -y -loglevel error -f lavfi -i "$(marks 3 0:0.3:red)" "${enc[@]}" -movflags frag_keyframe+empty_moov -f mp4 pipe:1 > nodur.mp4
ffmpeg -y -loglevel error -f lavfi -i "$(marks 3 0:0.3:red)" -c:v libvpx -b:v 200k -f webm pipe:1 > nodur.webm
# MPEG-TS carries no duration at all: the web view reports 0.
ffmpeg -y -loglevel error -f lavfi -i "$(marks 3 0:0.3:red)" "${enc[@]}" -f mpegts pipe:1 > nodur.mts
# The same clip with its header durations zeroed: duration unknown.
q ffmpeg -y -f lavfi -i "$(marks 3 0:0.3:red)" "${enc[@]}" zerodur.mp4
python3 - <<'EOF2'
import struct
b = bytearray(open('zerodur.mp4', 'rb').read())
for tag, v0, v1 in ((b'mvhd', 16, 24), (b'mdhd', 16, 24), (b'tkhd', 20, 28)):
    i = 0
    while True:
        i = b.find(tag, i)
        if i < 0: break
        p = i + 4
        if b[p] == 1: b[p + v1:p + v1 + 8] = bytes(8)
        else: b[p + v0:p + v0 + 4] = bytes(4)
        i += 4
open('zerodur.mp4', 'wb').write(b)
EOF2
# A detailed HD picture: frames scaled from the decoded planes against the canvas's own drawing.
q ffmpeg -y -f lavfi -i "testsrc2=s=1280x720:r=10:d=1" "${enc[@]}" pattern.mp4
# A landscape picture whose track matrix turns it by 90°.
q ffmpeg -y -f lavfi -i "color=c=gray:s=320x180:r=10:d=2" "${enc[@]}" portrait.mp4
q exiftool -overwrite_original -Rotation=90 portrait.mp4
ls -la >&2

# A Chinese PDF whose font uses a predefined CJK encoding (UniGB-UCS2-H, not
# embedded): its text comes out only with pdf.js's character maps.
python3 - <<'PY'
text = "灵序坊年度报告".encode("utf-16-be").hex().upper()
content = f"BT /F1 24 Tf 72 700 Td <{text}> Tj ET".encode()
objs = [
    b"<< /Type /Catalog /Pages 2 0 R >>",
    b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
    b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 5 0 R >> >> /Contents 4 0 R >>",
    b"<< /Length %d >>\nstream\n" % len(content) + content + b"\nendstream",
    b"<< /Type /Font /Subtype /Type0 /BaseFont /STSong-Light /Encoding /UniGB-UCS2-H /DescendantFonts [6 0 R] >>",
    b"<< /Type /Font /Subtype /CIDFontType0 /BaseFont /STSong-Light "
    b"/CIDSystemInfo << /Registry (Adobe) /Ordering (GB1) /Supplement 2 >> /FontDescriptor 7 0 R >>",
    b"<< /Type /FontDescriptor /FontName /STSong-Light /Flags 6 /FontBBox [-25 -254 1000 880] "
    b"/ItalicAngle 0 /Ascent 880 /Descent -120 /CapHeight 880 /StemV 93 >>",
]
out = bytearray(b"%PDF-1.4\n")
offsets = []
for i, body in enumerate(objs, 1):
    offsets.append(len(out))
    out += b"%d 0 obj\n" % i + body + b"\nendobj\n"
xref = len(out)
out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objs) + 1)
for off in offsets:
    out += b"%010d 00000 n \n" % off
out += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objs) + 1, xref)
open("cjk.pdf", "wb").write(out)
PY

# A small PNG, named .jpg, whose deflated rows claim 30000 × 30000 pixels:
# no preview may decode it, here or in the shell.
python3 "$support/make_claiming_png.py" claims.jpg
