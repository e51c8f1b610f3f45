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

# Names whose second bytes are 0x5C, the ASCII backslash: GBK 運動會.jpg and
# 誠實.txt, Big5 許功蓋.jpg, Shift-JIS 表紙.jpg, in a GBK folder 運 (itself
# ending in 0x5C) with a GBK sub-folder 誠; beside them a UTF-8 name that
# holds a real backslash. The pictures are PNGs, wide or tall, so that the
# orientation sorter has something to read. bs.json tells the script each
# name's bytes and what the file holds.
python3 - "$f" <<'PY'
import json, os, struct, sys, zlib

def png(w, h):
    def chunk(kind, data):
        return struct.pack('>I', len(data)) + kind + data + struct.pack('>I', zlib.crc32(kind + data))
    rows = b''.join(b'\0' + b'\x80\x40\x20' * w for _ in range(h))
    return (b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', w, h, 8, 2, 0, 0, 0))
            + chunk(b'IDAT', zlib.compress(rows)) + chunk(b'IEND', b''))

base = os.path.join(sys.argv[1].encode(), b'bs')
root = '運'.encode('gbk')
sub = '誠'.encode('gbk')
files = [
    # text, encoding, sub-folder, contents
    ('運動會.jpg', 'gbk', b'', png(64, 48)),
    ('誠實.txt', 'gbk', b'', b'chengshi'),
    ('許功蓋.jpg', 'big5', b'', png(48, 64)),
    ('表紙.jpg', 'shift_jis', sub, png(64, 48)),
    ('a\\b.jpg', 'utf-8', b'', png(48, 64)),
]
os.makedirs(os.path.join(base, root, sub))
manifest = {'root': root.hex(), 'sub': sub.hex(), 'files': []}
for text, enc, folder, data in files:
    name = text.encode(enc)
    with open(os.path.join(base, root, folder, name), 'wb') as out:
        out.write(data)
    manifest['files'].append({'text': text, 'hex': name.hex(), 'sub': folder.hex(), 'size': len(data)})
with open(os.path.join(base, b'bs.json'), 'w') as out:
    json.dump(manifest, out, ensure_ascii=False)
PY
