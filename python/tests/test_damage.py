"""Damaged data, bare archives against checked frames: 500 single-bit flips each in an image
archive, a byte archive and the frames around them. A checked call must catch every flip
(tilepress.Error); an unchecked call may return wrong data, but never anything but the data or
tilepress.Error. Run with -s to see the table."""
import numpy as np
import pytest

import tilepress

FLIPS = 500


def picture():
    y, x = np.mgrid[0:64, 0:96]
    p = np.stack([(x * 2) % 256, (y * 3) % 256, (x + y) % 256], axis=-1).astype(np.uint8)
    p[10:30, 20:60] = np.random.default_rng(3).integers(0, 256, (20, 40, 3), dtype=np.uint8)
    p[::11, :, 2] = 255
    return p


def text():
    return b"".join(b"record %05d: value %d, state %s\n" % (i, i * 37 % 1000, b"ok" if i % 7 else b"late")
                    for i in range(1500))


CASES = [
    ("image archive", "unchecked", tilepress.compress_image_unchecked, tilepress.decompress_image_unchecked, picture),
    ("image frame", "checked", tilepress.compress_image, tilepress.decompress_image, picture),
    ("byte archive", "unchecked", tilepress.compress_bytes_unchecked, tilepress.decompress_bytes_unchecked, text),
    ("byte frame", "checked", tilepress.compress_bytes, tilepress.decompress_bytes, text),
]


def flip_outcomes(compress, decompress, original, seed):
    """How FLIPS copies of the compressed data, each with one bit flipped, decode."""
    data = compress(original)
    rng = np.random.default_rng(seed)
    counts = {"caught": 0, "same": 0, "wrong": 0}
    for _ in range(FLIPS):
        damaged = bytearray(data)
        at = int(rng.integers(0, len(data)))
        damaged[at] ^= 1 << int(rng.integers(0, 8))
        try:
            restored = decompress(bytes(damaged))
        except tilepress.Error:
            counts["caught"] += 1
            continue
        same = np.array_equal(restored, original) if isinstance(original, np.ndarray) else restored == original
        counts["same" if same else "wrong"] += 1
    return len(data), counts


@pytest.mark.parametrize("what, kind, compress, decompress, make", CASES, ids=[c[0].replace(" ", "_") for c in CASES])
def test_single_bit_flips(what, kind, compress, decompress, make):
    size, counts = flip_outcomes(compress, decompress, make(), seed=len(what))
    print(f"\n{what:14} ({kind:9}, {size:6} bytes): {counts['caught']:3} of {FLIPS} caught, "
          f"{counts['wrong']:3} wrong data returned, {counts['same']:3} decoded to the original")
    assert sum(counts.values()) == FLIPS
    if kind == "checked":
        assert counts == {"caught": FLIPS, "same": 0, "wrong": 0}
