#!/usr/bin/env python3
"""Uses the installed tilepress Python module: a pixmap's pixels go through an image archive in
memory and back, the archive's facts are read without decoding it, and bytes go through a byte
archive. Usage: example.py picture.ppm"""
import os
import sys

import numpy as np

import tilepress


def read_ppm(path):
    """The pixels of a P6 pixmap with 8-bit components (comments in the header allowed)."""
    data = open(path, "rb").read()
    fields, at = [], 0
    while len(fields) < 4:
        while data[at:at + 1].isspace():
            at += 1
        if data[at:at + 1] == b"#":
            at = data.index(b"\n", at) + 1
            continue
        end = at
        while not data[end:end + 1].isspace():
            end += 1
        fields.append(data[at:end])
        at = end
    if fields[0] != b"P6" or fields[3] != b"255":
        raise ValueError(f"{path}: not a P6 pixmap with 8-bit components")
    width, height = int(fields[1]), int(fields[2])
    pixels = np.frombuffer(data, np.uint8, 3 * width * height, at + 1)
    return pixels.reshape(height, width, 3)


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: example.py picture.ppm")
    picture = read_ppm(sys.argv[1])
    archive = tilepress.compress_image(picture, threads=2)
    info = tilepress.image_info(archive)
    restored = tilepress.decompress_image(archive, threads=2)
    ok = np.array_equal(restored, picture) and (info.height, info.width) == picture.shape[:2]
    size, pixels = os.path.getsize(sys.argv[1]), picture.shape[0] * picture.shape[1]
    print(f"{'ok  ' if ok else 'FAIL'} picture {picture.shape[1]}x{picture.shape[0]}: {size} bytes -> {len(archive)}, "
          f"ratio {size / len(archive):.3f}, {8 * len(archive) / pixels:.3f} bpp, "
          f"{info.tiles} tiles of {info.tile_width}x{info.tile_height} (tilepress {tilepress.__version__})")

    text = b"".join(b"line %d of an ordinary text file\n" % (i % 97) for i in range(3000))
    packed = tilepress.compress_bytes(text)
    same = tilepress.decompress_bytes(packed) == text
    print(f"{'ok  ' if same else 'FAIL'} bytes: {len(text)} -> {len(packed)}, ratio {len(text) / len(packed):.3f}")

    try:
        tilepress.decompress_image(archive[:20])
        caught = False
    except tilepress.Error as error:
        caught = error.code != 0
        print(f"ok   damaged archive reported: {error} (code {error.code})")
    sys.exit(0 if ok and same and caught else 1)


if __name__ == "__main__":
    main()
