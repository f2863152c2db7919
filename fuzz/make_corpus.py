#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets with a built tilepress executable.

    python3 fuzz/make_corpus.py build/release/tilepress

Small pictures are compressed and decompressed by tilepress itself: the archives seed the image
decoder, the pixmaps it writes seed the pixmap reader, and the pictures (in the round-trip
target's input layout) seed the image round trip. Small files and their byte archives seed byte
mode. Operations that tilepress cannot do yet are skipped with a note. Every seed is named by the
hash of its content, so running the script again adds nothing twice.
"""
import hashlib
import os
import random
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.abspath(__file__))


def save(target, data):
    folder = os.path.join(ROOT, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    name = hashlib.sha1(data).hexdigest()[:16]
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def picture(width, height, kind, rng):
    """R, G, B bytes of a width x height picture of the given kind."""
    out = bytearray()
    for y in range(height):
        for x in range(width):
            if kind == "black":
                px = (0, 0, 0)
            elif kind == "gradient":
                g = (x * 3 + y * 2) & 255
                px = ((g + x) & 255, g, (g + y) & 255)
            elif kind == "noisy_gradient":
                g = (x * 2 + y + rng.randrange(-3, 4)) & 255
                px = ((g + 9 + rng.randrange(-2, 3)) & 255, g, (g - 7 + rng.randrange(-2, 3)) & 255)
            elif kind == "sparse":  # black, with one pixel in 40 set at random
                px = tuple(rng.randrange(256) for _ in range(3)) if rng.randrange(40) == 0 else (0, 0, 0)
            else:  # noise: large residuals, escape bytes, stored planes
                px = (rng.randrange(256), rng.randrange(256), rng.randrange(256))
            out.extend(px)
    return bytes(out)


def pixmap(width, height, pixels):
    return b"P6\n%d %d\n255\n" % (width, height) + pixels


# The image round-trip target's input: width and height as 16-bit little-endian values
# (taken modulo the target's limits), a fill byte (0 = the rest of the input are the pixels), then
# the bytes the picture is made from.
def roundtrip_input(width, height, pixels):
    return width.to_bytes(2, "little") + height.to_bytes(2, "little") + b"\x00" + pixels


# A tpz frame around an archive (see include/tilepress/frame.h). Both checksums are left 0: the
# frame target makes them right before it reads past them, and so reaches the fields behind them.
def frame(kind, source, original_size, archive, records=()):
    stored = b"".join(bytes([rkind]) + len(data).to_bytes(4, "little") + data for rkind, data in records)
    head = b"\x89TPZ" + bytes([1, kind, source, 0]) + original_size.to_bytes(8, "little")
    head += len(archive).to_bytes(8, "little") + len(stored).to_bytes(4, "little") + bytes(16)
    return head + stored + archive


FRAME_IMAGE, FRAME_BYTES = 1, 2
SOURCE_FILE, SOURCE_PIXMAP, SOURCE_PNG = 0, 1, 2
PIXMAP_HEADER, TRAILING_BYTES, PNG_BEFORE, PNG_AFTER = 1, 2, 3, 4


def run(exe, *args):
    result = subprocess.run([exe, *args], capture_output=True)
    return result.returncode == 0


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    exe = os.path.abspath(sys.argv[1])
    rng = random.Random(20261222)
    shapes = [
        (1, 1, "noise"), (3, 2, "noise"), (5, 4, "gradient"), (16, 16, "noisy_gradient"),
        (17, 5, "noise"), (40, 30, "noisy_gradient"), (64, 64, "black"), (129, 81, "sparse"),
        (256, 160, "black"), (300, 3, "gradient"), (1, 160, "gradient"), (251, 100, "sparse"),
        (9, 1, "noise"), (1, 9, "gradient"), (24, 24, "noise"), (5, 0, "black"),
    ]
    with tempfile.TemporaryDirectory() as tmp:
        ppm = os.path.join(tmp, "in.ppm")
        arc = os.path.join(tmp, "in.arc")
        back = os.path.join(tmp, "back.ppm")
        image_mode = True
        image_archives = []
        for width, height, kind in shapes:
            pixels = picture(width, height, kind, rng)
            if width * height <= 1200:
                save("image_roundtrip", roundtrip_input(width, height, pixels))
            with open(ppm, "wb") as f:
                f.write(pixmap(width, height, pixels))
            if image_mode and run(exe, "c", "i", arc, ppm):
                archive = open(arc, "rb").read()
                if len(archive) <= 4096:
                    save("image_decompress", archive)
                if len(archive) <= 1024:
                    save("frame_decompress", frame(FRAME_IMAGE, SOURCE_PIXMAP, 15 + len(pixels), archive))
                    image_archives.append(archive)
                if run(exe, "d", "i", arc, back):
                    if width * height <= 1200:
                        save("read_ppm", open(back, "rb").read())
            else:
                image_mode = False
            if not image_mode and width * height <= 1200:
                save("read_ppm", pixmap(width, height, pixels))
        if not image_mode:
            print("image mode not available: image_decompress seeds skipped")
        # The threaded decoder's seeds: pictures of several tiles (tiles are at least 128 x 80), a
        # column or a row of them and small grids, so that workers share the picture.
        threaded = [
            (3, 800, "noisy_gradient"), (700, 2, "noise"), (260, 170, "sparse"), (300, 200, "gradient"),
            (9, 400, "noise"), (400, 9, "noisy_gradient"), (520, 90, "sparse"), (129, 81, "sparse"), (5, 4, "gradient"),
        ]
        threaded_rng = random.Random(20261224)  # its own, so the seeds above and below stay as they were
        for width, height, kind in threaded if image_mode else ():
            with open(ppm, "wb") as f:
                f.write(pixmap(width, height, picture(width, height, kind, threaded_rng)))
            if run(exe, "c", "i", arc, ppm):
                archive = open(arc, "rb").read()
                if len(archive) <= 16384:
                    save("image_threads", archive)
        # Header dialect the reader accepts: comment lines, one number per line, words after 255.
        for header in (b"P6\n# comment\n# another\n3 2\n255\n", b"P6\n3\n2\n255 words\n", b"P6xxxxxxxxxxxxx 3 2\n255\n"):
            save("read_ppm", header + picture(3, 2, "noise", rng))
        # Larger pictures for the round trip, made by the target's fill modes from a few bytes.
        for width, height, fill, tail in ((256, 160, 3, b"\x10\x80\x22\x07"), (300, 200, 2 | 4 * 3, b"\x35\x91\x0c"),
                                          (251, 100, 1, b"\x00\x01\x00\xff"), (382, 241, 0, b"\x40\x41\x40")):
            save("image_roundtrip", width.to_bytes(2, "little") + height.to_bytes(2, "little") + bytes([fill]) + tail)

        data = os.path.join(tmp, "data")
        files = [
            b"", b"a", b"ab", b"aa", b"hello, tilepress\n" * 20, bytes(range(256)),
            bytes(rng.choice(b"aaaabbc") for _ in range(3000)),
            bytes(rng.randrange(256) for _ in range(600)),
            bytes(rng.randrange(4) * 60 for _ in range(2000)),
            b"z" * 50000 + b"q" + bytes(rng.randrange(256) for _ in range(100)),
        ]
        byte_mode = True
        byte_archives = {}
        for content in files:
            if len(content) <= 4096:
                save("byte_roundtrip", content)
            with open(data, "wb") as f:
                f.write(content)
            if byte_mode and run(exe, "c", "b", arc, data):
                archive = open(arc, "rb").read()
                save("byte_decompress", archive)
                byte_archives[content] = archive
                if len(archive) <= 1024:
                    save("frame_decompress", frame(FRAME_BYTES, SOURCE_FILE, len(content), archive))
            else:
                byte_mode = False
        # Frames with metadata records around the smaller image archives: a pixmap's exact header
        # and its trailing bytes (stored as a byte archive), PNG chunks before and after the pixels.
        tail = b"hello, tilepress\n" * 20
        if image_archives and tail in byte_archives:
            small = image_archives[:3]
            for archive in small:
                save("frame_decompress", frame(FRAME_IMAGE, SOURCE_PIXMAP, 0, archive,
                                               [(PIXMAP_HEADER, b"P6\n# made by hand\n3 2\n255\n"),
                                                (TRAILING_BYTES, byte_archives[tail])]))
                save("frame_decompress", frame(FRAME_IMAGE, SOURCE_PNG, 0, archive,
                                               [(PNG_BEFORE, b"gAMA\x00\x00\xb1\x8f"),
                                                (PNG_BEFORE, b"iCCPsRGB\x00\x00" + bytes(range(40))),
                                                (PNG_AFTER, b"tEXtComment\x00small seed")]))
            save("frame_decompress", frame(FRAME_IMAGE, SOURCE_PIXMAP, 0, small[0], [(TRAILING_BYTES, b"")]))
        # Expanded inputs of the byte round trip (a first byte of 0x80 or more): several blocks.
        save("byte_roundtrip", b"\xb0" + bytes(rng.choice(b"xyz") for _ in range(64)))
        save("byte_roundtrip", b"\xe1" + bytes(rng.randrange(256) for _ in range(300)))
        if not byte_mode:
            print("byte mode not available: byte_decompress seeds skipped")


if __name__ == "__main__":
    main()
