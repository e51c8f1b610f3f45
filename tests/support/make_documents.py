#!/usr/bin/env python3
"""Writes a DOCX or PDF for the document-text tests: make_documents.py KIND OUT [ARG].

docx-text MIB       a first paragraph, then MIB MiB of repeated paragraphs (deflate level 9)
docx-markup MIB     a first paragraph, then MIB MiB of empty paragraphs, then a last one
docx-stored MIB     like docx-text, document.xml stored without compression
docx-lying MIB      like docx-text, its headers claiming document.xml inflates to 1,000 bytes
docx-overlap N      a small DOCX whose directory names the same deflated part N more times
docx-entries N      a small DOCX with N more empty entries
pdf-text MIB        one page whose content stream inflates to MIB MiB of text
pdf-text-a85 MIB    the same stream, FlateDecode inside ASCII85Decode
pdf-text-crypt MIB  the same stream behind a /Crypt filter, which pdf.js passes over
pdf-blank MIB       one page whose content stream inflates to MIB MiB of spaces
pdf-disguised MIB   pdf-text whose content stream calls itself an image
pdf-escaped MIB     pdf-text whose /Filter key and name are written with #xx escapes
pdf-comment MIB     pdf-text with a comment between the stream's dictionary and "stream"
pdf-chain F,.. N     one page whose stream is the text line then N filler lines, through the
                    filters F (decode order: FlateDecode, LZWDecode, ASCII85Decode,
                    ASCIIHexDecode, RunLengthDecode); prints the bytes each filter puts out, summed
pdf-pages N         N pages of about 1,000 characters each, "Page0001 ..." first on each
pdf-enc HOW MIB     pdf-text (MIB 0: the first line alone) encrypted by qpdf with an empty user
                    password, HOW one of rc4-40, rc4-128, rc4-128-v4 (through a crypt filter),
                    aes-128, aes-128-clear-metadata, aes-256, aes-256-r5, or locked (a user
                    password set)
pdf-pages-objstm N  pdf-pages with its objects kept in object streams (qpdf)
pdf-objstm MIB [HOW] pdf-disguised with its page dictionary kept in an object stream (qpdf),
                    encrypted as pdf-enc when HOW is given
"""
import base64
import os
import struct
import subprocess
import sys
import zipfile
import zlib

kind, out = sys.argv[1], sys.argv[2]
arg = int(sys.argv[3]) if len(sys.argv) > 3 and sys.argv[3].isdigit() else 0
MIB = 1024 * 1024

CONTENT_TYPES = ('<?xml version="1.0" encoding="UTF-8"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
                 '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>'
                 '<Default Extension="xml" ContentType="application/xml"/>'
                 '<Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/></Types>')
RELS = ('<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
        '<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="word/document.xml"/></Relationships>')
HEAD = ('<?xml version="1.0" encoding="UTF-8" standalone="yes"?>'
        '<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body>')
TAIL = '</w:body></w:document>'
FIRST = '<w:p><w:r><w:t>年度报告 第一段</w:t></w:r></w:p>'


def para(text):
    return f'<w:p><w:r><w:t>{text}</w:t></w:r></w:p>'


def docx(body_parts, extra=(), stored=False):
    """body_parts: (text, times) pairs written one after another without holding them whole."""
    with zipfile.ZipFile(out, 'w', zipfile.ZIP_DEFLATED, compresslevel=9) as z:
        z.writestr('[Content_Types].xml', CONTENT_TYPES)
        z.writestr('_rels/.rels', RELS)
        info = 'word/document.xml'
        if stored:
            info = zipfile.ZipInfo(info)
            info.compress_type = zipfile.ZIP_STORED
        with z.open(info, 'w', force_zip64=False) as f:
            f.write(HEAD.encode())
            for text, times in body_parts:
                block = text.encode()
                chunk = block * max(1, (1 << 20) // len(block))
                left = times
                while left > 0:
                    n = min(left, max(1, (1 << 20) // len(block)))
                    f.write(chunk if n * len(block) == len(chunk) else block * n)
                    left -= n
            f.write(TAIL.encode())
        for name in extra:
            z.writestr(name, '')


def repeat_for(text, mib):
    return mib * MIB // len(text.encode()) + 1


def patch_directory(data, fn):
    """Calls fn(record offset) for each central-directory record; returns the end record's offset."""
    end = data.rfind(b'PK\x05\x06')
    count, size, offset = struct.unpack_from('<HII', data, end + 10)
    at = offset
    for _ in range(count):
        name_len, extra_len, comment_len = struct.unpack_from('<HHH', data, at + 28)
        fn(at, bytes(data[at + 46:at + 46 + name_len]))
        at += 46 + name_len + extra_len + comment_len
    return end


stage_sizes = []


def pdf(pages, variant=''):
    """pages: list of (content bytes, filters list). Helvetica, not embedded."""
    objs = {1: b'<< /Type /Catalog /Pages 2 0 R >>', 3: b'<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>'}
    kids = []
    n = 4
    for content, filters in pages:
        page, stream = n, n + 1
        n += 2
        kids.append(b'%d 0 R' % page)
        objs[page] = (b'<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> >> /Contents %d 0 R >>' % stream)
        data = content
        for f in reversed(filters):
            data = ENCODERS[f](data)
            stage_sizes.append(len(data))
        names = b''.join(b'/' + f.encode() for f in filters)
        key, extra, gap = b'/Filter', b'', b'\n'
        if variant == 'disguised':
            extra = b' /Subtype /Image /Width 1 /Height 1 /BitsPerComponent 8 /ColorSpace /DeviceGray'
        elif variant == 'escaped':
            key, names = b'/Fil#74er', names.replace(b'/FlateDecode', b'/Fl#61teDecode')
        elif variant == 'comment':
            gap = b' % written by hand\n'
        objs[stream] = b'<< /Length %d %s [%s]%s >>%sstream\n' % (len(data), key, names, extra, gap) + data + b'\nendstream'
    objs[2] = b'<< /Type /Pages /Kids [%s] /Count %d >>' % (b' '.join(kids), len(kids))
    body = bytearray(b'%PDF-1.4\n')
    offsets = {}
    for k in sorted(objs):
        offsets[k] = len(body)
        body += b'%d 0 obj\n' % k + objs[k] + b'\nendobj\n'
    xref = len(body)
    body += b'xref\n0 %d\n0000000000 65535 f \n' % (n)
    for k in range(1, n):
        body += b'%010d 00000 n \n' % offsets[k]
    body += b'trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n' % (n, xref)
    open(out, 'wb').write(body)


def lzw(data):
    """LZW as PDF reads it: early change, a clear code first and whenever the table fills."""
    out, acc, bits = bytearray(), 0, 0
    width, nxt, table = 9, 258, {bytes([k]): k for k in range(256)}

    def emit(code):
        nonlocal acc, bits, width
        while nxt >= (1 << width) and width < 12:
            width += 1
        acc, bits = (acc << width) | code, bits + width
        while bits >= 8:
            bits -= 8
            out.append((acc >> bits) & 255)
        acc &= (1 << bits) - 1

    emit(256)
    w = b''
    for byte in data:
        c = bytes([byte])
        if w + c in table:
            w += c
            continue
        emit(table[w])
        table[w + c] = nxt
        nxt += 1
        w = c
        if nxt >= 4000:
            emit(256)
            width, nxt, table = 9, 258, {bytes([k]): k for k in range(256)}
    if w:
        emit(table[w])
    emit(257)
    if bits:
        out.append((acc << (8 - bits)) & 255)
    return bytes(out)


def run_length(data):
    out, at = bytearray(), 0
    while at < len(data):
        run = 1
        while at + run < len(data) and run < 128 and data[at + run] == data[at]:
            run += 1
        if run > 1:
            out += bytes([257 - run, data[at]])
        else:
            out += bytes([0, data[at]])
        at += run
    return bytes(out + b'\x80')


ENCODERS = {
    'FlateDecode': lambda d: zlib.compress(d, 9),
    'LZWDecode': lzw,
    'ASCII85Decode': lambda d: base64.a85encode(d) + b'~>',
    'ASCIIHexDecode': lambda d: d.hex().encode() + b'>',
    'RunLengthDecode': run_length,
    'Crypt': lambda d: d,
}


def text_stream(mib):
    first = b'BT /F1 12 Tf 72 700 Td (First words of the report) Tj ET\n'
    filler = b'BT /F1 12 Tf 72 680 Td (' + b'A' * 200 + b') Tj ET\n'
    return first + filler * (mib * MIB // len(filler) + 1)


if kind == 'docx-text':
    docx([(FIRST, 1), (para('重复的正文内容，用来撑大文档。'), repeat_for(para('重复的正文内容，用来撑大文档。'), arg))])
elif kind == 'docx-stored':
    docx([(FIRST, 1), (para('重复的正文内容，用来撑大文档。'), repeat_for(para('重复的正文内容，用来撑大文档。'), arg))], stored=True)
elif kind == 'docx-markup':
    docx([(FIRST, 1), ('<w:p><w:pPr><w:spacing w:after="0"/></w:pPr></w:p>', repeat_for('<w:p><w:pPr><w:spacing w:after="0"/></w:pPr></w:p>', arg)), (para('最后一段'), 1)])
elif kind == 'docx-lying':
    docx([(FIRST, 1), (para('重复的正文内容，用来撑大文档。'), repeat_for(para('重复的正文内容，用来撑大文档。'), arg))])
    data = bytearray(open(out, 'rb').read())

    def lie(at, name):
        if name == b'word/document.xml':
            struct.pack_into('<I', data, at + 24, 1000)
            local = struct.unpack_from('<I', data, at + 42)[0]
            struct.pack_into('<I', data, local + 22, 1000)
    patch_directory(data, lie)
    open(out, 'wb').write(data)
elif kind in ('docx-overlap', 'docx-entries'):
    docx([(FIRST, 1)], extra=[f'e/{k}.xml' for k in range(arg)] if kind == 'docx-entries' else ())
    if kind == 'docx-overlap':
        data = bytearray(open(out, 'rb').read())
        records = []
        patch_directory(data, lambda at, name: records.append((at, name)))
        end = data.rfind(b'PK\x05\x06')
        count, size, offset = struct.unpack_from('<HII', data, end + 10)
        at, name = next(r for r in records if r[1] == b'word/document.xml')
        rec_len = 46 + len(name)
        assert struct.unpack_from('<HH', data, at + 30) == (0, 0)
        copies = bytearray()
        for k in range(arg):
            new = b'word/d%05d.xml' % k
            rec = bytearray(data[at:at + 46]) + new
            struct.pack_into('<H', rec, 28, len(new))
            copies += rec
        tail = bytearray(data[end:])
        struct.pack_into('<HHI', tail, 8, count + arg, count + arg, size + len(copies))
        data = data[:end] + copies + tail
        open(out, 'wb').write(data)
elif kind == 'pdf-text':
    pdf([(text_stream(arg), ['FlateDecode'])])
elif kind == 'pdf-text-crypt':
    pdf([(text_stream(arg), ['Crypt', 'FlateDecode'])])
elif kind == 'pdf-text-a85':
    pdf([(text_stream(arg), ['ASCII85Decode', 'FlateDecode'])])
elif kind in ('pdf-disguised', 'pdf-escaped', 'pdf-comment'):
    pdf([(text_stream(arg), ['FlateDecode'])], kind[4:])
elif kind == 'pdf-chain':
    first = b'BT /F1 12 Tf 72 700 Td (First words of the report) Tj ET\n'
    content = first + (b'BT /F1 12 Tf 72 680 Td (' + b'AB' * 100 + b') Tj ET\n') * int(sys.argv[4])
    pdf([(content, sys.argv[3].split(','))])
    # What each filter puts out when decoding: the content, and every encoding but the outermost.
    print(len(content) + sum(stage_sizes[:-1]))
elif kind == 'pdf-blank':
    pdf([(b'BT /F1 12 Tf 72 700 Td (First words) Tj ET\n' + b' ' * (arg * MIB), ['FlateDecode'])])
elif kind == 'pdf-pages':
    pages = []
    for k in range(1, arg + 1):
        lines = [b'BT /F1 10 Tf 40 %d Td (Page%04d line%02d %s) Tj ET' % (760 - 14 * i, k, i, b'x' * 70) for i in range(12)]
        pages.append((b'\n'.join(lines), ['FlateDecode']))
    pdf(pages)
elif kind == 'pdf-pages-objstm':
    final, out = out, out + '.plain.pdf'
    pdf([(b'\n'.join(b'BT /F1 10 Tf 40 %d Td (Page%04d line%02d) Tj ET' % (760 - 14 * i, k, i) for i in range(12)), ['FlateDecode'])
         for k in range(1, arg + 1)])
    subprocess.run(['qpdf', '--object-streams=generate', out, final], check=True)
    os.remove(out)
elif kind in ('pdf-enc', 'pdf-objstm'):
    mib = int(sys.argv[4]) if kind == 'pdf-enc' else arg
    final, out = out, out + '.plain.pdf'
    content = text_stream(mib) if mib else b'BT /F1 12 Tf 72 700 Td (First words of the report) Tj ET\n'
    pdf([(content, ['FlateDecode'])], 'disguised' if kind == 'pdf-objstm' else '')
    how = ['--object-streams=generate'] if kind == 'pdf-objstm' else []
    encryption = sys.argv[3] if kind == 'pdf-enc' else (sys.argv[4] if len(sys.argv) > 4 else None)
    if encryption:
        how += {
            'rc4-40': ['--allow-weak-crypto', '--encrypt', '', 'owner', '40', '--'],
            'rc4-128': ['--allow-weak-crypto', '--encrypt', '', 'owner', '128', '--use-aes=n', '--'],
            'rc4-128-v4': ['--allow-weak-crypto', '--encrypt', '', 'owner', '128', '--use-aes=n', '--force-V4', '--'],
            'aes-128': ['--encrypt', '', 'owner', '128', '--use-aes=y', '--'],
            'aes-128-clear-metadata': ['--encrypt', '', 'owner', '128', '--use-aes=y', '--cleartext-metadata', '--'],
            'aes-256': ['--encrypt', '', 'owner', '256', '--'],
            'aes-256-r5': ['--encrypt', '', 'owner', '256', '--force-R5', '--'],
            'locked': ['--encrypt', 'secret', 'owner', '256', '--'],
        }[encryption]
    subprocess.run(['qpdf', '--stream-data=preserve', *how, out, final], check=True)
    os.remove(out)
else:
    sys.exit(f'unknown kind {kind}')
