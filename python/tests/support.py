"""Small files the Python tests make for themselves."""
import struct
import zlib


def png_file(picture, chunks=()):
    """A PNG of an RGB picture (rows unfiltered, zlib-compressed), with extra chunks before IDAT."""

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))

    h, w, _ = picture.shape
    rows = b"".join(b"\0" + picture[y].tobytes() for y in range(h))
    out = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0))
    for kind, body in chunks:
        out += chunk(kind, body)
    return out + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b"")
