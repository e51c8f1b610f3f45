#!/usr/bin/env python3
"""Writes a real grey PNG of any size, every row there, quickly: make_grey_png.py WIDTH HEIGHT OUT."""
import struct, sys, zlib

width, height, out = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]


def chunk(kind, body):
    return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))


c = zlib.compressobj(6)
row = b"\x00" + b"\x80" * width
data = b"".join(c.compress(row * min(256, height - y)) for y in range(0, height, 256)) + c.flush()
with open(out, "wb") as f:
    f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 0, 0, 0, 0))
            + chunk(b"IDAT", data) + chunk(b"IEND", b""))
