#!/usr/bin/env python3
"""Writes a small PNG whose deflated rows (all there) claim 30000 x 30000 gray
pixels: make_claiming_png.py OUT. Under a megabyte on disk, 900 megapixels
decoded: no preview may decode it."""
import struct, sys, zlib

side, rows = 30000, 100
c = zlib.compressobj(9, zlib.DEFLATED, -15)
block = c.compress(bytes(rows * (side + 1))) + c.flush(zlib.Z_FULL_FLUSH)
n = side * (side + 1)
data = b"\x78\xda" + block * (side // rows) + b"\x03\x00" + struct.pack(">I", (n % 65521) << 16 | 1)


def chunk(kind, body):
    return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))


with open(sys.argv[1], "wb") as f:
    f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", side, side, 8, 0, 0, 0, 0))
            + chunk(b"IDAT", data) + chunk(b"IEND", b""))
