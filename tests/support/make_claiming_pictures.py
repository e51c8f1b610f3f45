#!/usr/bin/env python3
"""Writes small files whose bytes claim pictures past the decode budget, one
of each kind a user may meet, and a manifest: make_claiming_pictures.py OUT.

OUT/manifest.json lists [name, width, height] of every file: the size its
bytes claim, which the refusal names. Each is a few bytes to a few MB on
disk; decoded whole, each would take a gigabyte or more. ImageMagick makes
the JPEG, HEIC and AVIF bodies whose headers are then rewritten; without it
those rows are left out."""
import json, os, shutil, struct, subprocess, sys, zlib

made = []


def put(name, data, width, height):
    with open(os.path.join(out, name), "wb") as f:
        f.write(data)
    made.append([name, width, height])


def chunk(kind, body):
    return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))


def png(width, height, rows=100):
    """Gray rows, all there, deflated: under a megabyte for 30000 x 30000."""
    c = zlib.compressobj(9, zlib.DEFLATED, -15)
    block = c.compress(bytes(rows * (width + 1))) + c.flush(zlib.Z_FULL_FLUSH)
    whole, rest = divmod(height, rows)
    tail = c.compress(bytes(rest * (width + 1))) + c.flush(zlib.Z_FULL_FLUSH) if rest else b""
    n = height * (width + 1)
    adler = struct.pack(">I", (n % 65521) << 16 | 1)
    data = b"\x78\xda" + block * whole + tail + b"\x03\x00" + adler
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 0, 0, 0, 0))
            + chunk(b"IDAT", data) + chunk(b"IEND", b""))


def gif(width, height):
    """35 bytes: a logical screen of width x height and one 1 x 1 frame."""
    return (b"GIF89a" + struct.pack("<HH", width, height) + b"\x80\x00\x00" + b"\x00\x00\x00\xff\xff\xff"
            + b"\x2c" + struct.pack("<HHHH", 0, 0, 1, 1) + b"\x00" + b"\x02\x02\x44\x01\x00" + b"\x3b")


def gif_frame(width, height):
    """A 1 x 1 logical screen holding one frame of width x height."""
    return (b"GIF89a" + struct.pack("<HH", 1, 1) + b"\x80\x00\x00" + b"\x00\x00\x00\xff\xff\xff"
            + b"\x2c" + struct.pack("<HHHH", 0, 0, width, height) + b"\x00" + b"\x02\x02\x44\x01\x00" + b"\x3b")


def bmp_rle8(side):
    """Every row an end-of-line mark, then the end of the picture."""
    palette = b"".join(struct.pack("<BBBB", i, i, i, 0) for i in range(256))
    data = b"\x00\x00" * side + b"\x00\x01"
    offset = 14 + 40 + len(palette)
    info = struct.pack("<IiiHHIIiiII", 40, side, side, 1, 8, 1, len(data), 2835, 2835, 256, 0)
    return b"BM" + struct.pack("<IHHI", offset + len(data), 0, 0, offset) + info + palette + data


class Bits:
    def __init__(self):
        self.value, self.n = 0, 0

    def put(self, v, n):
        self.value |= v << self.n
        self.n += n

    def bytes(self):
        return self.value.to_bytes((self.n + 7) // 8, "little")


def webp_lossless(side):
    """A lossless WebP of side x side black pixels: every prefix code has one
    symbol, so the pixels take no bits at all."""
    b = Bits()
    b.put(0x2F, 8)
    b.put(side - 1, 14)
    b.put(side - 1, 14)
    b.put(1, 1)  # alpha used
    b.put(0, 3)  # version
    b.put(0, 1)  # no transform
    b.put(0, 1)  # no colour cache
    b.put(0, 1)  # no meta prefix codes
    for symbol in (0, 0, 0, 255, 0):  # green, red, blue, alpha, distance
        b.put(1, 1)  # simple code
        b.put(0, 1)  # one symbol
        if symbol < 2:
            b.put(0, 1)
            b.put(symbol, 1)
        else:
            b.put(1, 1)
            b.put(symbol, 8)
    body = b.bytes()
    if len(body) % 2:
        body += b"\x00"
    vp8l = b"VP8L" + struct.pack("<I", len(body)) + body
    return b"RIFF" + struct.pack("<I", 4 + len(vp8l)) + b"WEBP" + vp8l


def tga_rle(side):
    """RLE true colour: one run of 128 black pixels, then nothing."""
    header = struct.pack("<BBBHHBHHHHBB", 0, 0, 10, 0, 0, 0, 0, 0, side, side, 24, 0x20)
    return header + b"\xff\x00\x00\x00"


def tiff(side):
    """One uncompressed 8-bit gray strip claiming side x side, its data cut short."""
    entries = [(256, 4, 1, side), (257, 4, 1, side), (258, 3, 1, 8), (259, 3, 1, 1), (262, 3, 1, 1),
               (273, 4, 1, 8 + 2 + 12 * 9 + 4), (277, 3, 1, 1), (278, 4, 1, side), (279, 4, 1, 4096)]
    ifd = struct.pack("<H", len(entries))
    for tag, kind, count, value in entries:
        ifd += struct.pack("<HHII", tag, kind, count, value) if kind == 4 else struct.pack("<HHIHH", tag, kind, count, value, 0)
    return b"II*\x00" + struct.pack("<I", 8) + ifd + struct.pack("<I", 0) + bytes(4096)


def icns_of(png_bytes):
    entry = b"ic08" + struct.pack(">I", 8 + len(png_bytes)) + png_bytes
    return b"icns" + struct.pack(">I", 8 + len(entry)) + entry


def convert(args, name):
    path = os.path.join(out, name)
    convert = shutil.which("convert")
    if not convert or subprocess.run([convert] + args + [path], capture_output=True).returncode != 0:
        return None
    with open(path, "rb") as f:
        data = f.read()
    os.remove(path)
    return data


def jpeg_claiming(side):
    small = convert(["-size", "64x48", "xc:#c04020", "-quality", "80"], "small.jpg")
    if small is None:
        return None
    b = bytearray(small)
    at = b.find(b"\xff\xc0")
    b[at + 5:at + 9] = struct.pack(">HH", side, side)
    return bytes(b)


def iso_claiming(kind, side):
    """A small HEIC or AVIF whose every 'ispe' claims side x side."""
    small = convert(["-size", "64x64", "xc:#2040c0"], "small." + kind)
    if small is None:
        return None
    b = bytearray(small)
    at = 0
    while (at := b.find(b"ispe", at)) >= 0:
        b[at + 8:at + 16] = struct.pack(">II", side, side)
        at += 4
    return bytes(b)

NOT_A_PICTURE = "无法解码图片：不是可识别的图片格式"
NOT_A_VIDEO = "无法解码视频：不是可识别的视频格式"
TOO_COMPLEX = "无法解码图片：图片太复杂，解码超时"


def too_large(w, h):
    return "无法解码图片：图片尺寸过大（%d×%d）" % (w, h)


def hostile(out):
    """Files whose bytes read one way to a parse ahead of the decoder and
    another to the decoder, files built to hold a decoder, and pictures just
    within and just past the budget: [name, what the naming preview comes to
    ("ok" for a preview, "any" for either, else the exact text), kind]."""
    import make_decoy_jpeg
    rows = []

    def write(name, data, expect, kind="picture"):
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)
        rows.append([name, expect, kind])

    decoy = make_decoy_jpeg.decoy(23000)
    for name in ("decoy.tif", "decoy.heic", "decoy.jpg"):
        write(name, decoy, too_large(23000, 23000))
    write("decoy.mp4", decoy, NOT_A_VIDEO, "video")
    # Behind the decoy, a progressive frame within the sides whose
    # coefficients alone fill the budget: refused, or made within the cap.
    write("decoy-progressive-16384.jpg", make_decoy_jpeg.decoy(16384, 0xC2), "any")
    write("drawing.png", b'<svg xmlns="http://www.w3.org/2000/svg" width="20000" height="20000">'
          b'<defs><filter id="b"><feGaussianBlur stdDeviation="900"/></filter></defs>'
          b'<rect width="20000" height="20000" filter="url(#b)"/></svg>', NOT_A_PICTURE)
    # Just within and just past the budget, as the shared file sets it.
    here = os.path.dirname(os.path.abspath(__file__))
    with open(os.path.join(here, "..", "..", "config", "picture_budget.json")) as f:
        budget = json.load(f)
    pixels = budget["decodeBudgetBytes"] // (budget["bytesPerPixel"] * budget["copies"])
    side = int(pixels ** 0.5)
    while (side + 1) * (side + 1) <= pixels:
        side += 1
    write("within-%d.png" % side, png(side, side, 64), "ok")
    write("past-%dx%d.png" % (side, pixels // side + 1), png(side, pixels // side + 1, 64), too_large(side, pixels // side + 1))
    tmp = os.path.join(out, ".made")
    os.makedirs(tmp, exist_ok=True)
    # A real camera-sized baseline JPEG: judged at the scale it is decoded at, it previews.
    big = os.path.join(tmp, "baseline-12000x8400.jpg")
    if shutil.which("ffmpeg") and subprocess.run(
            ["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=s=12000x8400", "-frames:v", "1",
             "-pix_fmt", "yuvj420p", "-q:v", "6", big]).returncode == 0:
        with open(big, "rb") as f:
            write("baseline-12000x8400.jpg", f.read(), "ok")
    # A progressive JPEG of thousands of empty scans: each walks every block.
    grey = os.path.join(tmp, "grey.jpg")
    grey_p = os.path.join(tmp, "grey-p.jpg")
    convert = shutil.which("convert")
    if convert and subprocess.run([convert, "-size", "16x16", "xc:gray50", grey]).returncode == 0 and \
            subprocess.run([convert, "-size", "16x16", "xc:gray50", "-interlace", "JPEG", grey_p]).returncode == 0 and \
            subprocess.run([sys.executable, os.path.join(here, "make_hostile_jpegs.py"), grey, grey_p, tmp]).returncode == 0:
        with open(os.path.join(tmp, "scans-11000.jpg"), "rb") as f:
            write("scans-11000.jpg", f.read(), TOO_COMPLEX)
    shutil.rmtree(tmp)
    return rows


if __name__ == "__main__":
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    put("screen-23000.gif", gif(23000, 23000), 23000, 23000)
    put("screen-16000.gif", gif(16000, 16000), 16000, 16000)
    # The frames count as well as the screen.
    put("frame-16000.gif", gif_frame(16000, 16000), 16000, 16000)
    put("png-16000.png", png(16000, 16000), 16000, 16000)
    put("png-23000.png", png(23000, 23000), 23000, 23000)
    put("png-30000.png", png(30000, 30000), 30000, 30000)
    # Within 16384 a side, past 512 MiB decoded: the budget apart from the side cap.
    put("png-16000x9000.png", png(16000, 9000), 16000, 9000)
    # A strip past 16384 a side, a few megabytes decoded: the side cap apart from the budget.
    put("png-16385x16.png", png(16385, 16, 16), 16385, 16)
    put("rle8-16000.bmp", bmp_rle8(16000), 16000, 16000)
    put("webp-12000.webp", webp_lossless(12000), 12000, 12000)
    put("png-bytes.tif", png(16000, 16000), 16000, 16000)
    put("gif-bytes.jpg", gif(23000, 23000), 23000, 23000)
    put("bmp-bytes.jpg", bmp_rle8(16000), 16000, 16000)
    put("tga-bytes.jpg", tga_rle(16000), 16000, 16000)
    put("tiff-16000.tif", tiff(16000), 16000, 16000)
    jpeg = jpeg_claiming(16000)
    if jpeg:
        # A DNG-like file (a TIFF header, then its embedded preview) whose JPEG claims 16000 x 16000.
        put("embedded-16000.dng", b"II*\x00\x08\x00\x00\x00" + bytes(4000) + jpeg + bytes(2000), 16000, 16000)
    for kind in ("heic", "avif"):
        data = iso_claiming(kind, 20000)
        if data:
            put("claims-20000." + kind, data, 20000, 20000)

    with open(os.path.join(out, "manifest.json"), "w") as f:
        json.dump({"refused": made, "hostile": hostile(out)}, f)
    # A real icon under a name not its own: made into a preview by the shell, never sent as it is.
    with open(os.path.join(out, "icns-bytes.jpg"), "wb") as f:
        f.write(icns_of(png(256, 256, 128)))
