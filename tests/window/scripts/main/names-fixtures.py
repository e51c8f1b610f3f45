#!/usr/bin/env python3
# Files whose names hold the byte 0x5C, as archives made on Chinese, Taiwanese
# and Japanese Windows leave them: GBK 運動會.jpg and 誠實.txt, Big5 許功蓋.jpg,
# Shift-JIS 表紙.jpg, and a UTF-8 name with a real backslash. The pictures are
# photo-0.jpg to photo-3.jpg, moved; names.json lists each name's bytes.
#   names-fixtures.py FOLDER
import json
import os
import sys

folder = sys.argv[1].encode()


def photo(n):
    path = os.path.join(folder, b'photo-%d.jpg' % n)
    with open(path, 'rb') as f:
        data = f.read()
    os.remove(path)
    return data


files = [
    ('運動會.jpg', 'gbk', photo(0)),
    ('誠實.txt', 'gbk', '诚实守信'.encode()),
    ('許功蓋.jpg', 'big5', photo(1)),
    ('表紙.jpg', 'shift_jis', photo(2)),
    ('a\\b.jpg', 'utf-8', photo(3)),
]
root = os.path.join(folder, '相册'.encode())
os.makedirs(root)
manifest = []
for text, encoding, data in files:
    name = text.encode(encoding)
    with open(os.path.join(root, name), 'wb') as out:
        out.write(data)
    manifest.append({'text': text, 'hex': name.hex()})
with open(os.path.join(folder, b'names.json'), 'w') as out:
    json.dump(manifest, out, ensure_ascii=False)
