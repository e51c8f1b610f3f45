#!/usr/bin/env python3
"""Writes a small PNG whose deflated rows (all there) claim 30000 x 30000 gray
pixels: make_claiming_png.py OUT. Under a megabyte on disk, 900 megapixels
decoded: no preview may decode it."""
import os, sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from make_claiming_pictures import png  # noqa: E402

with open(sys.argv[1], "wb") as f:
    f.write(png(30000, 30000))
