"""Small files the Python tests make for themselves."""
import struct
import zlib


def png_file(picture, chunks=()):
    """A PNG of a picture (rows unfiltered, zlib-compressed), with extra chunks before IDAT: an
    H x W array is grey, H x W x 2 grey and alpha, H x W x 3 RGB, H x W x 4 RGBA; uint8 or uint16."""

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))

    h, w = picture.shape[:2]
    channels = picture.shape[2] if picture.ndim == 3 else 1
    colour_type = {1: 0, 2: 4, 3: 2, 4: 6}[channels]
    depth = 16 if picture.dtype.itemsize == 2 else 8
    samples = picture.astype(">u2") if depth == 16 else picture  # PNG samples are big-endian
    rows = b"".join(b"\0" + samples[y].tobytes() for y in range(h))
    out = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, depth, colour_type, 0, 0, 0))
    for kind, body in chunks:
        out += chunk(kind, body)
    return out + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b"")
