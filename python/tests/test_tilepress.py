"""The Python module: pictures of any layout come back exactly and give the command's archives,
bad arrays are a ValueError, failures are tilepress.Error with the command's message and code."""
import os
import re
import subprocess
import threading

import numpy as np
import pytest

import tilepress

TILEPRESS_EXE = os.environ.get("TILEPRESS_EXE")
TPZ_EXE = os.environ.get("TPZ_EXE")


def smooth(height, width, seed=0):
    y, x = np.mgrid[0:height, 0:width]
    return np.stack([(x * 3 + seed) % 256, (y * 2) % 256, (x + y) // 2 % 256], axis=-1).astype(np.uint8)


def screenshot(height, width):
    picture = np.full((height, width, 3), 240, np.uint8)
    picture[::7, :, :] = (20, 30, 200)
    picture[:, 5:9, 1] = 0
    return picture


def noise(height, width):
    return np.random.default_rng(7).integers(0, 256, (height, width, 3), dtype=np.uint8)


PICTURES = {
    "one_pixel": smooth(1, 1),
    "no_rows": smooth(0, 5),
    "no_columns": smooth(4, 0),
    "two_by_two_tiles": smooth(200, 300, 3),
    "odd_edges_screenshot": screenshot(97, 259),
    "noise": noise(48, 64),
}


def layouts(picture):
    """The same pixels in several memory layouts."""
    h, w, _ = picture.shape
    padded = np.zeros((h, w + 5, 3), np.uint8)
    padded[:, :w] = picture
    wide = np.zeros((h, w, 4), np.uint8)
    wide[:, :, :3] = picture
    frozen = picture.copy()
    frozen.flags.writeable = False
    return {
        "contiguous": picture,
        "padded_rows": padded[:, :w],
        "column_major": np.asfortranarray(picture),
        "reversed_rows": picture[::-1].copy()[::-1],
        "channel_slice": wide[:, :, :3],
        "every_other_pixel": np.repeat(picture, 2, axis=1)[:, ::2],
        "read_only": frozen,
    }


@pytest.mark.parametrize("name", PICTURES)
def test_every_layout_gives_one_archive_and_the_pixels_back(name):
    picture = PICTURES[name]
    reference = tilepress.compress_image(np.ascontiguousarray(picture))
    assert isinstance(reference, bytes) and len(reference) > 0
    for layout, view in layouts(picture).items():
        assert np.array_equal(view, picture)
        archive = tilepress.compress_image(view)
        assert archive == reference, layout
    restored = tilepress.decompress_image(reference)
    assert restored.dtype == np.uint8 and restored.shape == picture.shape
    assert restored.flags.c_contiguous and restored.flags.writeable
    assert np.array_equal(restored, picture)


@pytest.mark.skipif(not TILEPRESS_EXE, reason="TILEPRESS_EXE is not set")
def test_archives_are_the_commands(tmp_path):
    picture = screenshot(61, 133)
    pixmap = tmp_path / "p.ppm"
    pixmap.write_bytes(b"P6\n133 61\n255\n" + picture.tobytes())
    subprocess.run([TILEPRESS_EXE, "c", "i", str(tmp_path / "p.arc"), str(pixmap)], check=True)
    command_archive = (tmp_path / "p.arc").read_bytes()
    assert tilepress.compress_image(picture, effort=1) == command_archive
    assert np.array_equal(tilepress.decompress_image(command_archive), picture)

    subprocess.run([TILEPRESS_EXE, "c", "b", str(tmp_path / "b.arc"), str(pixmap)], check=True)
    assert tilepress.decompress_bytes((tmp_path / "b.arc").read_bytes()) == pixmap.read_bytes()


def test_archives_do_not_depend_on_threads_or_input_type():
    picture = smooth(300, 420, 1)
    one = tilepress.compress_image(picture)
    for threads in (0, 2, 3):
        assert tilepress.compress_image(picture, threads=threads) == one
        assert np.array_equal(tilepress.decompress_image(one, threads=threads), picture)
    data = picture.tobytes()
    packed = tilepress.compress_bytes(data)
    for source in (data, bytearray(data), memoryview(data), picture.reshape(-1)):
        assert tilepress.compress_bytes(source, threads=2) == packed
    for source in (packed, bytearray(packed), memoryview(packed), np.frombuffer(packed, np.uint8)):
        assert tilepress.decompress_bytes(source, threads=2) == data


@pytest.mark.parametrize("data", [b"", b"x", bytes(range(256)) * 700, b"line of text\n" * 9000])
def test_bytes_round_trip(data):
    archive = tilepress.compress_bytes(data, effort=1)
    assert tilepress.decompress_bytes(archive) == data


@pytest.mark.parametrize(
    "array, words",
    [
        (np.zeros((4, 4, 3), np.float32), "uint8"),
        (np.zeros((4, 4, 3), np.int16), "uint8"),
        (np.zeros((4, 4), np.uint8), "shape"),
        (np.zeros((4, 4, 4), np.uint8), "shape"),
        (np.zeros((2, 4, 4, 3), np.uint8), "shape"),
        (np.zeros((4, 4, 3), np.uint8)[:, :, ::2], "shape"),
    ],
    ids=["float32", "int16", "grey", "rgba", "four_dimensions", "two_channels"],
)
def test_other_arrays_are_a_value_error(array, words):
    with pytest.raises(ValueError, match=words):
        tilepress.compress_image(array)


def test_a_list_is_not_an_array():
    with pytest.raises(TypeError):
        tilepress.compress_image([[[1, 2, 3]]])


def test_failures_carry_the_commands_message_and_code():
    archive = tilepress.compress_image(noise(40, 50))
    cases = [
        (lambda: tilepress.decompress_image(archive[: len(archive) // 2]), 10, "Error loading image 'data'"),
        (lambda: tilepress.image_info(archive[:3]), 10, "Error loading image 'data'"),
        (lambda: tilepress.decompress_bytes(tilepress.compress_bytes(b"abc" * 999)[:-1]), 12,
         "Error loading archive 'data'"),
        (lambda: tilepress.compress_image(np.zeros((1, 70000, 3), np.uint8)), 11,
         "Image too large (error loading 'array')"),
    ]
    for call, code, message in cases:
        with pytest.raises(tilepress.Error) as caught:
            call()
        assert str(caught.value) == message
        assert caught.value.code == code
    assert issubclass(tilepress.Error, Exception)


def test_keywords():
    picture = smooth(8, 8)
    with pytest.raises(TypeError):
        tilepress.compress_image(picture, 2)  # threads only by name
    with pytest.raises(TypeError):
        tilepress.compress_image(picture, cores=2)
    assert tilepress.compress_image(picture, threads=1, effort=2) == tilepress.compress_image(picture)


def test_image_info_reads_the_grid():
    picture = smooth(200, 300, 5)
    info = tilepress.image_info(tilepress.compress_image(picture))
    assert (info.height, info.width) == picture.shape[:2]
    assert info.tile_width > 0 and info.tile_height > 0
    assert info.tiles == -(-300 // info.tile_width) * -(-200 // info.tile_height)
    assert info.coded_planes + info.run_planes + info.stored_planes > 0
    assert "width=300" in repr(info)


def test_calls_from_several_threads_at_once():
    pictures = [smooth(150 + 10 * i, 170, i) for i in range(6)]
    expected = [tilepress.compress_image(p) for p in pictures]
    results = [None] * len(pictures)

    def work(i):
        archive = tilepress.compress_image(pictures[i])
        results[i] = (archive, tilepress.decompress_image(archive))

    threads = [threading.Thread(target=work, args=(i,)) for i in range(len(pictures))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for i, (archive, restored) in enumerate(results):
        assert archive == expected[i]
        assert np.array_equal(restored, pictures[i])


def test_version():
    assert re.fullmatch(r"\d+\.\d+\.\d+", tilepress.__version__)


@pytest.mark.parametrize("name", ["one_pixel", "no_rows", "odd_edges_screenshot", "noise"])
def test_frames_hold_the_bare_archive_and_give_the_pixels_back(name):
    picture = PICTURES[name]
    bare = tilepress.compress_image(picture)
    framed = tilepress.wrap_image(picture)
    for layout, view in layouts(picture).items():
        assert tilepress.wrap_image(view) == framed, layout
    info = tilepress.read_frame(framed)
    h, w, _ = picture.shape
    assert (info["kind"], info["source"], info["records"]) == ("image", "pixmap", [])
    assert info["original_size"] == len(b"P6\n%d %d\n255\n" % (w, h)) + picture.nbytes
    start = info["archive_offset"]
    assert start + info["archive_size"] == len(framed) and framed[start:] == bare
    restored, records = tilepress.unwrap_image(framed, threads=2)
    assert np.array_equal(restored, picture) and records == []


def test_byte_frames_and_damage():
    data = b"bytes in a frame\n" * 500
    framed = tilepress.wrap_bytes(data)
    assert tilepress.read_frame(framed)["kind"] == "bytes"
    assert tilepress.unwrap_bytes(memoryview(framed)) == data
    image_frame = tilepress.wrap_image(noise(20, 30))
    damaged = bytearray(image_frame)
    damaged[-10] ^= 1
    cases = [
        (lambda: tilepress.unwrap_bytes(image_frame), 14, "Invalid argument (not a byte frame)"),
        (lambda: tilepress.unwrap_image(framed), 14, "Invalid argument (not an image frame)"),
        (lambda: tilepress.unwrap_image(bytes(damaged)), 33, "Damaged frame in 'data'"),
        (lambda: tilepress.read_frame(image_frame[:-1]), 32, "'data' is cut short"),
        (lambda: tilepress.read_frame(tilepress.compress_image(noise(20, 30))), 30, "'data' is not a tpz file"),
    ]
    for call, code, message in cases:
        with pytest.raises(tilepress.Error) as caught:
            call()
        assert (caught.value.code, str(caught.value)) == (code, message)


@pytest.mark.skipif(not TPZ_EXE, reason="TPZ_EXE is not set")
def test_frames_of_tpz(tmp_path):
    """A pixmap's frame made here is tpz's; the metadata tpz keeps comes out as records."""
    picture = screenshot(21, 34)
    plain = tmp_path / "plain.ppm"
    plain.write_bytes(b"P6\n34 21\n255\n" + picture.tobytes())
    subprocess.run([TPZ_EXE, "-q", "-f", "-o", str(tmp_path / "plain.tpz"), str(plain)], check=True)
    assert tilepress.wrap_image(picture) == (tmp_path / "plain.tpz").read_bytes()

    header = b"P6\n# made by a scanner\n34  21\n255\n"
    odd = tmp_path / "odd.ppm"
    odd.write_bytes(header + picture.tobytes() + b"TRAILER")
    subprocess.run([TPZ_EXE, "-q", "-f", "-o", str(tmp_path / "odd.tpz"), str(odd)], check=True)
    framed = (tmp_path / "odd.tpz").read_bytes()
    info = tilepress.read_frame(framed)
    assert info["original_size"] == odd.stat().st_size
    restored, records = tilepress.unwrap_image(framed)
    assert np.array_equal(restored, picture)
    assert records == info["records"] == [("pixmap_header", header), ("trailing_bytes", b"TRAILER")]
