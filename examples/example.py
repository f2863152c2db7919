#!/usr/bin/env python3
"""Uses the installed tilepress Python package: a pixmap's pixels go through a checked .tpz frame
in memory and back, the archive's facts are read without decoding it, bytes go through a byte
frame, and a damaged frame is refused. Usage: example.py picture.ppm"""
import os
import sys

import numpy as np

import tilepress


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: example.py picture.ppm")
    with open(sys.argv[1], "rb") as f:
        picture = tilepress.read_picture(f.read())  # a PNG or P6 pixmap, read as tpz reads it
    archive = tilepress.compress_image(picture, threads=2)  # the frame tpz writes for this pixmap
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

    damaged = bytearray(archive)
    damaged[len(damaged) // 2] ^= 1  # one bit
    try:
        tilepress.decompress_image(bytes(damaged))
        caught = False
    except tilepress.Error as error:
        caught = error.code == tilepress.ErrorCode.frame_damaged
        print(f"ok   damaged frame reported: {error} ({error.code!r})")
    sys.exit(0 if ok and same and caught else 1)


if __name__ == "__main__":
    main()
