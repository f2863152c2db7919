#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets with a built tilepress executable.

    python3 fuzz/make_corpus.py build/release/tilepress [build/release/tpz]

With tpz as well, the frame targets also get the frames tpz writes, of every kind it makes: both
headers (the 44-byte one at effort 1, the small one from effort 2), byte frames of each coding,
both layouts (the streamed one for content past 4 MB), pictures of every kind (grey, grey and
alpha, RGB, RGBA, 16 bits) from pixmaps and PNGs, originals kept as they are, and frames joined
one after another. Run it again whenever tpz learns a new frame: what it writes today becomes
the seeds (`--fresh-frames` first removes the frame targets' seeds made by tpz before).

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
import zlib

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


def png_chunk(kind, data):
    return len(data).to_bytes(4, "big") + kind + data + zlib.crc32(kind + data).to_bytes(4, "big")


ADAM7 = ((0, 0, 8, 8), (4, 0, 8, 8), (0, 4, 4, 8), (2, 0, 4, 4), (0, 2, 2, 4), (1, 0, 2, 2), (0, 1, 1, 2))


def png_file(width, height, colour, depth, samples, before=(), after=(), interlace=False, filters=(0,), idats=1):
    """A PNG of `samples` (rows of pixels, each a tuple of channel values), written by hand so that
    every colour type, depth and layout is reachable without an image library."""
    def packed(row):
        bits = "".join(format(v, "0%db" % depth) for px in row for v in px)
        bits += "0" * (-len(bits) % 8)
        return bytes(int(bits[i:i + 8], 2) for i in range(0, len(bits), 8))

    def scanlines(rows):
        out = bytearray()
        for i, row in enumerate(rows):
            kind = filters[i % len(filters)]
            line = packed(row)
            step = max(1, len(row[0]) * depth // 8) if row else 1
            if kind == 1:  # sub: each byte minus the byte one pixel to the left
                line = bytes((line[j] - (line[j - step] if j >= step else 0)) & 255 for j in range(len(line)))
            out.append(kind)
            out.extend(line)
        return bytes(out)

    if interlace:
        raw = b""
        for x0, y0, dx, dy in ADAM7:
            rows = [[samples[y][x] for x in range(x0, width, dx)] for y in range(y0, height, dy)]
            if rows and rows[0]:
                raw += scanlines(rows)
    else:
        raw = scanlines(samples)
    compressed = zlib.compress(raw, 9)
    parts = [compressed[i * len(compressed) // idats:(i + 1) * len(compressed) // idats] for i in range(idats)]
    ihdr = width.to_bytes(4, "big") + height.to_bytes(4, "big") + bytes([depth, colour, 0, 0, 1 if interlace else 0])
    out = b"\x89PNG\r\n\x1a\n" + png_chunk(b"IHDR", ihdr)
    out += b"".join(png_chunk(k, d) for k, d in before)
    out += b"".join(png_chunk(b"IDAT", part) for part in parts)
    out += b"".join(png_chunk(k, d) for k, d in after)
    return out + png_chunk(b"IEND", b"")


def png_seeds(rng):
    """PNG pictures of every colour type and depth tpz reads or refuses, with the kept chunks."""
    def grid(width, height, channels, top):
        return [[tuple(rng.randrange(top + 1) for _ in range(channels)) for _ in range(width)] for _ in range(height)]

    palette = bytes(rng.randrange(256) for _ in range(3 * 16))
    text = [(b"tEXt", b"Comment\x00a small seed"), (b"pHYs", bytes(9)), (b"tIME", b"\x07\xea\x0c\x18\x0c\x00\x00")]
    profile = [(b"gAMA", (45455).to_bytes(4, "big")), (b"iCCP", b"icc\x00\x00" + zlib.compress(bytes(64))),
               (b"cHRM", bytes(32)), (b"sRGB", b"\x00")]
    seeds = [
        png_file(5, 4, 2, 8, grid(5, 4, 3, 255)),                                          # RGB
        png_file(7, 3, 2, 8, grid(7, 3, 3, 255), profile, text, filters=(0, 1), idats=2),  # chunks, split data
        png_file(9, 9, 2, 8, grid(9, 9, 3, 255), interlace=True),                          # interlaced
        png_file(6, 2, 0, 8, grid(6, 2, 1, 255)),                                          # grey
        png_file(11, 3, 0, 1, grid(11, 3, 1, 1)),                                          # 1-bit grey
        png_file(5, 5, 0, 4, grid(5, 5, 1, 15), interlace=True),                           # 4-bit grey, interlaced
        png_file(4, 2, 4, 8, [[(v, 255) for (v,) in row] for row in grid(4, 2, 1, 255)]),  # grey + opaque alpha
        png_file(4, 3, 6, 8, [[px + (255,) for px in row] for row in grid(4, 3, 3, 255)]),  # RGBA, opaque
        png_file(4, 3, 6, 8, [[px + (rng.randrange(256),) for px in row] for row in grid(4, 3, 3, 255)]),  # transparent
        png_file(3, 2, 2, 16, grid(3, 2, 3, 65535)),                                        # 16-bit: refused
        png_file(6, 4, 3, 4, grid(6, 4, 1, 15), [(b"PLTE", palette)]),                      # palette
        png_file(6, 4, 3, 2, grid(6, 4, 1, 3), [(b"PLTE", palette[:12]), (b"tRNS", b"\xff\xff\x80")]),  # palette, tRNS
        png_file(8, 2, 2, 8, grid(8, 2, 3, 255), [(b"eXIf", b"MM\x00*" + bytes(8))],
                 [(b"iTXt", b"XML:com.adobe.xmp\x00\x00\x00\x00\x00<x:xmpmeta/>"), (b"zTXt", b"k\x00\x00" + zlib.compress(b"v"))]),
    ]
    return seeds


def run(exe, *args):
    result = subprocess.run([exe, *args], capture_output=True)
    return result.returncode == 0


def tpz_output(tpz, args, stdin=None):
    """What `tpz ARGS` writes to standard output, or None when it fails."""
    result = subprocess.run([tpz, "-q", *args], input=stdin, capture_output=True)
    return result.stdout if result.returncode == 0 else None


def pam(width, height, depth, maxval, samples, tupltype):
    """A P7 pixmap of `samples` (ints, big-endian at 16 bits)."""
    size = 2 if maxval > 255 else 1
    body = b"".join(v.to_bytes(size, "big") for v in samples)
    return (b"P7\nWIDTH %d\nHEIGHT %d\nDEPTH %d\nMAXVAL %d\nTUPLTYPE %s\nENDHDR\n"
            % (width, height, depth, maxval, tupltype)) + body


# Beside each frame target's corpus folder (corpus/<target>.tpz-seeds): the seeds made by tpz,
# one a line, their names and what they are.
TPZ_SEEDS = ".tpz-seeds"


def tpz_frame_seeds(tpz, tmp, rng):
    """(name, frame) of every kind of frame tpz writes, from small inputs."""
    def smooth(width, height, channels, top):
        return [((x * 5 + y * 3 + c * 40) * top // 255 + rng.randrange(3)) % (top + 1)
                for y in range(height) for x in range(width) for c in range(channels)]

    def screen(width, height):  # flat areas and text-like edges: where zstd suits
        return [(255 if (x // 3 + y // 2) % 7 else 20) if y % 9 else 90 for y in range(height) for x in range(width)
                for _ in range(3)]

    inputs = {
        "rgb.ppm": b"P6\n24 20\n255\n" + bytes(smooth(24, 20, 3, 255)),
        "odd.ppm": b"P6\n# a comment\n12 10\n255\n" + bytes(smooth(12, 10, 3, 255)) + b"after the pixels",
        "grey.pgm": b"P5\n30 16\n255\n" + bytes(smooth(30, 16, 1, 255)),
        "grey16.pgm": b"P5\n16 12\n65535\n" + b"".join(v.to_bytes(2, "big") for v in smooth(16, 12, 1, 65535)),
        "rgb16.ppm": b"P6\n10 8\n65535\n" + b"".join(v.to_bytes(2, "big") for v in smooth(10, 8, 3, 65535)),
        "grey_alpha.pam": pam(14, 9, 2, 255, smooth(14, 9, 2, 255), b"GRAYSCALE_ALPHA"),
        "rgba.pam": pam(12, 10, 4, 255, smooth(12, 10, 4, 255), b"RGB_ALPHA"),
        "screen.ppm": b"P6\n200 160\n255\n" + bytes(screen(200, 160)),  # coded in bands from effort 2
        "noise.ppm": b"P6\n4 3\n255\n" + bytes(rng.randrange(256) for _ in range(36)),
        "rgb.png": png_file(9, 7, 2, 8, [[tuple(rng.randrange(256) for _ in range(3)) for _ in range(9)] for _ in range(7)],
                            [(b"gAMA", (45455).to_bytes(4, "big"))], [(b"tEXt", b"Comment\x00seed")]),
        "grey.png": png_file(12, 6, 0, 8, [[((x * 9 + y * 4) % 256,) for x in range(12)] for y in range(6)]),
        "rgba.png": png_file(6, 5, 6, 8, [[(x * 40, y * 50, 99, (x * y * 30) % 256) for x in range(6)] for y in range(5)]),
        "grey16.png": png_file(5, 4, 0, 16, [[((x * 9000 + y * 77) % 65536,) for x in range(5)] for y in range(4)]),
        "palette.png": png_file(6, 4, 3, 4, [[(rng.randrange(16),) for _ in range(6)] for _ in range(4)],
                                [(b"PLTE", bytes(rng.randrange(256) for _ in range(48)))]),
        "text.txt": b"hello, tilepress\n" * 40,
        "noise.bin": bytes(rng.randrange(256) for _ in range(300)),
        "one.bin": b"x",
        "empty.bin": b"",
    }
    for name, content in inputs.items():
        with open(os.path.join(tmp, name), "wb") as f:
            f.write(content)
    seeds = []
    for name in inputs:
        path = os.path.join(tmp, name)
        picture = not name.endswith((".txt", ".bin"))
        for effort in ("1", "2"):
            for extra in (["--image"], []) if picture else ([],):
                frame = tpz_output(tpz, ["-c", "-e", effort, *extra, path])
                if frame is not None and len(frame) <= 8192:
                    seeds.append((f"{name} -e {effort} {' '.join(extra)}".strip(), frame))
    # The streamed layout: content past 4 MB through a pipe, runs so that the frame stays small
    # (at effort 1 the byte archive's chunks of runs take hundreds of KB: too large a seed).
    runs = b"".join(bytes([i % 7]) * 65536 for i in range(80))  # 5 MiB
    for effort in ("1", "2"):
        frame = tpz_output(tpz, ["-c", "-e", effort], stdin=runs)
        if frame is not None and len(frame) <= 16384:
            seeds.append((f"5 MiB of runs, streamed, -e {effort}", frame))
    # Frames one after another, as `tpz -c a b` writes them.
    for effort in ("1", "2"):
        paths = [os.path.join(tmp, n) for n in ("text.txt", "grey.pgm", "rgb.png")]
        frame = tpz_output(tpz, ["-c", "-e", effort, *paths])
        if frame is not None:
            seeds.append((f"joined -e {effort}", frame))
    return seeds


def save_tpz_seeds(targets, seeds, fresh):
    """Saves seeds made by tpz into the frame targets, listing them beside each corpus."""
    for target in targets:
        folder = os.path.join(ROOT, "corpus", target)
        os.makedirs(folder, exist_ok=True)
        listing = folder + TPZ_SEEDS
        if fresh and os.path.exists(listing):
            for line in open(listing).read().split("\n"):
                name = line.split(" ", 1)[0]
                if name and os.path.exists(os.path.join(folder, name)):
                    os.remove(os.path.join(folder, name))
        lines = []
        for what, frame in seeds:
            save(target, frame)
            lines.append(f"{hashlib.sha1(frame).hexdigest()[:16]} {what}")
        with open(listing, "w") as f:
            f.write("\n".join(sorted(set(lines))) + "\n")


def main():
    args = [a for a in sys.argv[1:] if a != "--fresh-frames"]
    if len(args) not in (1, 2):
        sys.exit(__doc__)
    exe = os.path.abspath(args[0])
    tpz = os.path.abspath(args[1]) if len(args) == 2 else None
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

        # tpz keeps a pixmap's exact header and the bytes after its pixels.
        pix_rng = random.Random(20261226)
        small = pixmap(3, 2, picture(3, 2, "noise", pix_rng))
        for seed in (small, b"P6 3 2 255\n" + small[11:], b"P6\n# comment\r\n3\t2\n#x\n255\r" + small[11:],
                     small + b"trailing garbage\n", small + small, b"P6#c\n 3 2\n255\n" + small[11:] + b"\0",
                     pixmap(40, 30, picture(40, 30, "noisy_gradient", pix_rng)), b"P6\n1 1\n255\n\n\n\n"):
            save("tpz_pixmap", seed)

        for seed in png_seeds(random.Random(20261225)):
            save("png_read", seed)
        # The C interface reads the same three kinds of data: a few of each.
        for archive in image_archives[:4] + list(byte_archives.values())[:4]:
            save("c_decompress", archive)
        if image_archives and byte_archives:
            save("c_decompress", frame(FRAME_IMAGE, SOURCE_PIXMAP, 0, image_archives[1]))
            save("c_decompress", frame(FRAME_BYTES, SOURCE_FILE, 2, byte_archives[b"ab"]))
            save("c_decompress", frame(FRAME_IMAGE, SOURCE_PNG, 0, image_archives[0],
                                       [(PNG_BEFORE, b"sRGB\x00"), (PNG_AFTER, b"tEXtk\x00v")]))

        if tpz is not None:
            seeds = tpz_frame_seeds(tpz, tmp, random.Random(20270103))
            save_tpz_seeds(["frame_decompress", "c_decompress"], seeds, "--fresh-frames" in sys.argv)
            print(f"{len(seeds)} frames made by tpz in frame_decompress and c_decompress")


if __name__ == "__main__":
    main()
