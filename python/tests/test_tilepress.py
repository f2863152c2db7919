"""The Python package: pictures of any layout come back exactly; the checked calls write tpz's
frames and the unchecked ones the command's bare archives; bad arguments are ValueError or
TypeError, failures of the data tilepress.Error with the command's message and an ErrorCode."""
import importlib
import io
import os
import re
import subprocess
import threading

import numpy as np
import pytest

import tilepress
from support import png_file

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
    reference = tilepress.compress_image_unchecked(np.ascontiguousarray(picture))
    framed = tilepress.compress_image(np.ascontiguousarray(picture))
    assert isinstance(reference, bytes) and len(reference) > 0
    for layout, view in layouts(picture).items():
        assert np.array_equal(view, picture)
        assert tilepress.compress_image_unchecked(view) == reference, layout
        assert tilepress.compress_image(view) == framed, layout
    for restored in (tilepress.decompress_image_unchecked(reference), tilepress.decompress_image(framed)):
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
    assert tilepress.compress_image_unchecked(picture, effort=1) == command_archive
    assert np.array_equal(tilepress.decompress_image_unchecked(command_archive), picture)

    subprocess.run([TILEPRESS_EXE, "c", "b", str(tmp_path / "b.arc"), str(pixmap)], check=True)
    assert tilepress.decompress_bytes_unchecked((tmp_path / "b.arc").read_bytes()) == pixmap.read_bytes()
    assert tilepress.compress_bytes_unchecked(pixmap.read_bytes()) == (tmp_path / "b.arc").read_bytes()


def test_archives_do_not_depend_on_threads_or_input_type():
    picture = smooth(300, 420, 1)
    one = tilepress.compress_image(picture)
    for threads in (0, 2, 3, 5000, np.uint8(2)):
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
    assert tilepress.decompress_bytes(tilepress.compress_bytes(data)) == data
    assert tilepress.decompress_bytes_unchecked(tilepress.compress_bytes_unchecked(data)) == data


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
    """Bare archives hold 8-bit RGB only; frames also grey, grey and alpha, RGBA and 16 bits."""
    with pytest.raises(ValueError, match=words):
        tilepress.compress_image_unchecked(array)
    if words == "shape" and array.ndim != 4:
        assert np.array_equal(tilepress.decompress_image(tilepress.compress_image(array)), array.squeeze())
    else:
        with pytest.raises(ValueError, match=words):
            tilepress.compress_image(array)


def test_a_list_is_not_an_array():
    for call in (tilepress.compress_image, tilepress.compress_image_unchecked):
        with pytest.raises(TypeError):
            call([[[1, 2, 3]]])


def test_failures_carry_the_commands_message_and_code():
    archive = tilepress.compress_image_unchecked(noise(40, 50))
    E = tilepress.ErrorCode
    cases = [
        (lambda: tilepress.decompress_image_unchecked(archive[: len(archive) // 2]), E.image_damaged,
         "Error loading image 'data'"),
        (lambda: tilepress.image_info(archive[:3]), E.image_damaged, "Error loading image 'data'"),
        (lambda: tilepress.decompress_bytes_unchecked(tilepress.compress_bytes_unchecked(b"abc" * 999)[:-1]),
         E.archive_damaged, "Error loading archive 'data'"),
        (lambda: tilepress.compress_image(np.zeros((1, 70000, 3), np.uint8)), E.image_too_large,
         "Image too large (error loading 'array')"),
        (lambda: tilepress.decompress_image(archive), E.frame_magic, "'data' is not a tpz file"),
        (lambda: tilepress.decompress_bytes(tilepress.compress_image(noise(4, 4))), E.invalid_argument,
         "Invalid argument (not a byte frame)"),
        (lambda: tilepress.read_picture(b"P4\n1 1\n\0"), E.image_format, "Invalid image format (must be 'P6')"),
    ]
    for call, code, message in cases:
        with pytest.raises(tilepress.Error) as caught:
            call()
        assert str(caught.value) == message
        assert caught.value.code is code
        assert int(caught.value.code) == {"image_damaged": 10, "archive_damaged": 12, "image_too_large": 11,
                                          "frame_magic": 30, "invalid_argument": 14, "image_format": 6}[code.name]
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
    info = tilepress.image_info(tilepress.compress_image_unchecked(picture))
    assert repr(tilepress.image_info(tilepress.compress_image(picture))) == repr(info)  # a frame's archive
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
    # A frame holds the bare image archive (effort 1 always; from effort 2 where the picture is
    # not coded in bands of rows, as the screenshot is).
    picture = PICTURES[name]
    h, w, _ = picture.shape
    for effort in (1, 2):
        bare = tilepress.compress_image_unchecked(picture, effort=effort)
        framed = tilepress.compress_image(picture, effort=effort)
        info = tilepress.read_frame(framed)
        banded = effort == 2 and name == "odd_edges_screenshot"
        assert framed[5] == (4 if banded else 1)
        assert (info["kind"], info["source"]) == ("image", "pixmap")
        assert [k for k, _ in info["records"]] == (["band_table"] if banded else [])
        assert info["original_size"] == len(b"P6\n%d %d\n255\n" % (w, h)) + picture.nbytes
        start = info["archive_offset"]
        assert start + info["archive_size"] == len(framed)
        if not banded:
            assert framed[start:] == bare
        restored, records = tilepress.unwrap_image(framed, threads=2)
        assert np.array_equal(restored, picture) and records == []


def test_byte_frames():
    data = b"bytes in a frame\n" * 500
    # Effort 1 frames the byte archive (version 1); the default, 2, codes with zstd in the small
    # header (version 3), much smaller here.
    archived = tilepress.compress_bytes(data, effort=1)
    info = tilepress.read_frame(archived)
    assert (info["kind"], info["original_size"], info["version"]) == ("bytes", len(data), 1)
    assert archived[info["archive_offset"]:] == tilepress.compress_bytes_unchecked(data)
    assert tilepress.decompress_bytes(memoryview(archived)) == data
    framed = tilepress.compress_bytes(data)
    info = tilepress.read_frame(framed)
    assert (info["kind"], info["original_size"], info["version"]) == ("bytes", len(data), 3)
    assert len(framed) < len(archived) / 10
    assert tilepress.decompress_bytes(memoryview(framed)) == data
    E = tilepress.ErrorCode
    image_frame = tilepress.compress_image(noise(20, 30), effort=1)
    damaged = bytearray(image_frame)
    damaged[-10] ^= 1
    # The small header's one checksum covers the bytes and the content: damage that still
    # decodes shows as a content that does not match it.
    small = bytearray(tilepress.compress_image(noise(20, 30)))
    small[-10] ^= 1
    damaged_bytes = bytearray(framed)
    damaged_bytes[-3] ^= 0x20
    cases = [
        (lambda: tilepress.decompress_image(framed), E.invalid_argument, "Invalid argument (not an image frame)"),
        (lambda: tilepress.decompress_image(bytes(damaged)), E.frame_damaged, "Damaged frame in 'data'"),
        (lambda: tilepress.decompress_image(bytes(small)), E.checksum_mismatch, "Checksum mismatch in 'data'"),
        (lambda: tilepress.decompress_bytes(bytes(damaged_bytes)), E.frame_damaged, "Damaged frame in 'data'"),
        (lambda: tilepress.read_frame(image_frame[:-1]), E.frame_truncated, "'data' is cut short"),
        (lambda: tilepress.decompress_bytes(framed, max_bytes=len(data) - 1), E.size_limit,
         "Restored size over the limit (error loading 'data')"),
    ]
    for call, code, message in cases:
        with pytest.raises(tilepress.Error) as caught:
            call()
        assert (caught.value.code, str(caught.value)) == (code, message)
    assert tilepress.decompress_bytes(framed, max_bytes=len(data)) == data


def tpz_files():
    """Files as users have them: small ones (where a byte frame's layout shows most), pictures of
    each kind tpz reads, a PNG that is smaller kept as it is, and bytes."""
    picture = screenshot(21, 34)
    grey_alpha = np.dstack([smooth(9, 11)[:, :, 0], smooth(9, 11)[:, :, 2]])
    return {
        "empty": b"",
        "one_byte": b"x",
        "small.txt": b"hello\n",
        "notes.txt": b"not a picture\n" * 300,
        "plain.ppm": b"P6\n34 21\n255\n" + picture.tobytes(),
        "odd.ppm": b"P6\n# made by a scanner\n34  21\n255\n" + picture.tobytes() + b"TRAILER",
        "grey.pgm": b"P5\n11 9\n255\n" + smooth(9, 11)[:, :, 1].tobytes(),
        "wide.ppm": b"P6\n11 9\n65535\n" + (smooth(9, 11).astype(">u2") * 257).tobytes(),
        "grey_alpha.pam": b"P7\nWIDTH 11\nHEIGHT 9\nDEPTH 2\nMAXVAL 255\nTUPLTYPE GRAYSCALE_ALPHA\nENDHDR\n"
                          + grey_alpha.tobytes(),
        "picture.png": png_file(smooth(40, 64), [(b"tEXt", b"Comment\0a test")]),
        "kept.png": png_file(noise(5, 6)),
        "truncated.png": png_file(smooth(4, 4))[:-20],
    }


@pytest.mark.skipif(not TPZ_EXE, reason="TPZ_EXE is not set")
@pytest.mark.parametrize("name", list(tpz_files()))
def test_files_are_tpzs_both_ways(name, tmp_path):
    """compress_file, given the file's bytes or its path, is the frame tpz writes for that file,
    byte for byte (with --strip for keep_metadata=False), and decompress_file gives back the file
    and what tpz -dc writes; a file tpz refuses is refused with tpz's message."""
    content = tpz_files()[name]
    path = tmp_path / name
    path.write_bytes(content)
    for options, keep in (([], True), (["--strip"], False)):
        made = subprocess.run([TPZ_EXE, "-c", *options, str(path)], capture_output=True)
        if made.returncode != 0:
            with pytest.raises(tilepress.Error) as caught:
                tilepress.compress_file(content, keep_metadata=keep)
            assert made.stderr.decode().startswith("tpz: " + str(path) + ": ")
            for call in (lambda: tilepress.compress_file(path), lambda: tilepress.compress_file(str(path))):
                with pytest.raises(tilepress.Error) as by_path:
                    call()
                assert by_path.value.code == caught.value.code
            return
        assert tilepress.compress_file(content, keep_metadata=keep) == made.stdout, options
        assert tilepress.compress_file(path, keep_metadata=keep, threads=3) == made.stdout, options
        assert tilepress.compress_file(bytearray(content), keep_metadata=keep, effort=2) == made.stdout
    # image=True is --image: the picture coded where keeping the file is smaller; not a picture refused.
    image = subprocess.run([TPZ_EXE, "-c", "--image", str(path)], capture_output=True)
    if image.returncode == 0:
        assert tilepress.compress_file(content, image=True) == image.stdout
    else:
        with pytest.raises(tilepress.Error):
            tilepress.compress_file(content, image=True)
    frame = made.stdout  # the --strip frame: the file less its metadata
    framed = tmp_path / (name + ".tpz")
    subprocess.run([TPZ_EXE, "-q", "-o", str(framed), str(path)], check=True)
    by_tpz = subprocess.run([TPZ_EXE, "-dc", str(framed)], capture_output=True, check=True).stdout
    assert tilepress.decompress_file(framed) == by_tpz
    assert tilepress.decompress_file(framed.read_bytes()) == by_tpz
    assert by_tpz == content  # a PNG too: its image data rebuilt exactly, or the file kept as it is
    if name == "picture.png":  # coded as a picture, and rebuilt exactly
        assert "png_deflate" in [kind for kind, _ in tilepress.read_frame(framed.read_bytes())["records"]]
    assert tilepress.decompress_file(frame) == subprocess.run([TPZ_EXE, "-dc"], input=frame, capture_output=True,
                                                              check=True).stdout
    # Two frames one after another restore as the two files joined, as tpz -d restores them.
    assert tilepress.decompress_file(framed.read_bytes() * 2) == by_tpz * 2
    broken = bytearray(framed.read_bytes())
    broken[len(broken) // 2] ^= 0x10
    with pytest.raises(tilepress.Error):
        tilepress.decompress_file(bytes(broken))


@pytest.mark.skipif(not TPZ_EXE, reason="TPZ_EXE is not set")
def test_file_frames_hold_the_pictures_and_their_records(tmp_path):
    """What tpz's frames of files hold, read back through the picture calls."""
    files = tpz_files()
    picture = screenshot(21, 34)
    # zstd of the whole file is the smaller frame for this screenshot, and tpz keeps that, as
    # the file itself; at effort 1 the picture with its records.
    as_bytes = tilepress.compress_file(files["plain.ppm"])
    assert (tilepress.read_frame(as_bytes)["kind"], tilepress.read_frame(as_bytes)["source"]) == ("bytes", "pixmap")
    assert len(as_bytes) < len(tilepress.compress_image(picture))
    assert tilepress.decompress_bytes(as_bytes) == bytes(files["plain.ppm"])
    restored, records = tilepress.unwrap_image(tilepress.compress_file(files["odd.ppm"], image=True))
    assert np.array_equal(restored, picture)
    assert records == [("pixmap_header", b"P6\n# made by a scanner\n34  21\n255\n"), ("trailing_bytes", b"TRAILER")]
    png_frame = tilepress.compress_file(files["picture.png"])
    assert np.array_equal(tilepress.decompress_image(png_frame), smooth(40, 64))
    assert [r for r in tilepress.unwrap_image(png_frame)[1]
            if r[1][:1].islower()] == [("png_chunk_before", b"tEXtComment\0a test")]
    assert tilepress.unwrap_image(tilepress.compress_file(files["odd.ppm"], image=True, keep_metadata=False))[1] == [
        ("trailing_bytes", b"TRAILER")]
    kept = tilepress.read_frame(tilepress.compress_file(files["kept.png"]))
    assert (kept["kind"], kept["source"]) == ("bytes", "png")
    for name in ("plain.ppm", "picture.png"):
        assert tilepress.read_picture(files[name]).shape[:2] in {(21, 34), (40, 64)}
    with pytest.raises(tilepress.Error) as caught:
        tilepress.compress_file(tmp_path / "missing")
    assert "No such file" in str(caught.value)


def test_decoding_into_the_callers_array():
    picture = smooth(37, 51, 2)
    framed, bare = tilepress.compress_image(picture), tilepress.compress_image_unchecked(picture)
    for call, data in ((tilepress.decompress_image, framed), (tilepress.decompress_image_unchecked, bare)):
        out = np.zeros_like(picture)
        assert call(data, out=out) is out
        assert np.array_equal(out, picture)
        frozen = np.zeros_like(picture)
        frozen.flags.writeable = False
        for wrong, words in [(np.zeros((37, 50, 3), np.uint8), "shape"), (np.zeros((37, 51, 3), np.int16), "uint8"),
                             (frozen, "read-only"), (np.zeros((37, 102, 3), np.uint8)[:, ::2], "C-contiguous")]:
            with pytest.raises(ValueError, match=words):
                call(data, out=wrong)
        with pytest.raises(TypeError):
            call(data, out=bytearray(picture.nbytes))


def test_pixel_limit_is_read_from_the_header():
    picture = smooth(30, 40)
    for call, data in ((tilepress.decompress_image, tilepress.compress_image(picture)),
                       (tilepress.decompress_image_unchecked, tilepress.compress_image_unchecked(picture))):
        assert np.array_equal(call(data, max_pixels=1200), picture)
        with pytest.raises(tilepress.Error) as caught:
            call(data, max_pixels=1199)
        assert caught.value.code is tilepress.ErrorCode.size_limit


# Each bad argument, and what it is.
BAD_ARGUMENTS = [
    ("effort_zero", lambda p: tilepress.compress_image(p, effort=0), ValueError),
    ("effort_above_the_top", lambda p: tilepress.compress_image(p, effort=tilepress.MAX_EFFORT + 1), ValueError),
    ("effort_negative", lambda p: tilepress.compress_image_unchecked(p, effort=-100), ValueError),
    ("effort_huge", lambda p: tilepress.compress_file(b"x", effort=2**31 - 1), ValueError),
    ("effort_float", lambda p: tilepress.compress_image(p, effort=1.5), TypeError),
    ("effort_for_bytes", lambda p: tilepress.compress_bytes(b"x", effort=5), ValueError),
    ("threads_negative", lambda p: tilepress.compress_image(p, threads=-1), ValueError),
    ("threads_bool", lambda p: tilepress.compress_bytes(b"x", threads=True), TypeError),
    ("threads_text", lambda p: tilepress.decompress_bytes(b"x", threads="2"), TypeError),
    ("threads_positional", lambda p: tilepress.compress_image(p, 2), TypeError),
    ("unknown_keyword", lambda p: tilepress.compress_image(p, cores=2), TypeError),
    ("max_pixels_zero", lambda p: tilepress.decompress_image(b"x", max_pixels=0), ValueError),
    ("max_bytes_negative", lambda p: tilepress.decompress_bytes(b"x", max_bytes=-5), ValueError),
    ("data_text", lambda p: tilepress.decompress_bytes("text"), TypeError),
    ("keep_metadata_int", lambda p: tilepress.compress_file(b"x", keep_metadata=1), TypeError),
    ("image_str", lambda p: tilepress.compress_file(b"x", image="yes"), TypeError),
    ("file_int", lambda p: tilepress.compress_file(7), TypeError),
]


@pytest.mark.parametrize("name, call, error", BAD_ARGUMENTS, ids=[c[0] for c in BAD_ARGUMENTS])
def test_bad_arguments(name, call, error):
    with pytest.raises(error):
        call(smooth(8, 8))


def test_signatures_and_stubs():
    """help() and IDEs see the real arguments: every public call has a signature, and the
    compiled part ships its stubs."""
    import inspect
    import pathlib

    for name in tilepress.__all__:
        value = getattr(tilepress, name)
        if inspect.isfunction(value):
            params = inspect.signature(value).parameters
            assert {"data", "picture", "file"} & set(params) or name == "version_number", name
            assert value.__doc__, name
    assert list(inspect.signature(tilepress.decompress_image).parameters) == ["data", "threads", "out", "max_pixels"]
    package = pathlib.Path(tilepress.__file__).parent
    assert (package / "_tilepress.pyi").is_file() and (package / "py.typed").is_file()
    names = {c.name for c in tilepress.ErrorCode}
    assert {"image_damaged", "archive_damaged", "frame_damaged", "checksum_mismatch", "size_limit"} <= names


def kinds():
    rgb = smooth(37, 53, 4)
    rgba = np.concatenate([rgb, (rgb[:, :, :1] // 2 + 100)], axis=2)
    wide = rgb.astype(np.uint16) * 257 + np.arange(53, dtype=np.uint16)[None, :, None]
    return {
        "grey": rgb[:, :, 1].copy(),
        "grey_one_channel": rgb[:, :, 1:2].copy(),
        "grey_alpha": rgba[:, :, 2:],
        "rgba": rgba,
        "rgba_padded_view": np.pad(rgba, ((0, 0), (0, 3), (0, 0)))[:, :53],
        "grey_16": wide[:, :, 0].copy(),
        "rgb_16": wide,
        "rgba_16": np.concatenate([wide, wide[:, :, :1] ^ 0x5A5A], axis=2),
        "rgb_16_big_endian": wide.astype(">u2"),
    }


@pytest.mark.parametrize("name", list(kinds()))
def test_picture_kinds_through_frames(name):
    picture = kinds()[name]
    framed = tilepress.compress_image(picture)
    info = tilepress.read_frame(framed)
    assert (info["kind"], info["version"]) == ("image", 3)  # the small header at the default effort
    assert {kind for kind, _ in info["records"]} <= {"picture_layout", "picture_layer"}
    assert tilepress.unwrap_image(framed)[1] == []  # no metadata records
    expected = picture.squeeze(axis=2) if picture.ndim == 3 and picture.shape[2] == 1 else picture
    restored = tilepress.decompress_image(framed)
    assert restored.shape == expected.shape and restored.dtype == expected.dtype.newbyteorder("=")
    assert np.array_equal(restored, expected)
    out = np.zeros(expected.shape, restored.dtype)
    assert tilepress.decompress_image(framed, out=out, threads=2) is out and np.array_equal(out, expected)
    with pytest.raises(ValueError, match="shape"):
        tilepress.decompress_image(framed, out=np.zeros((37, 52) + expected.shape[2:], restored.dtype))
    with pytest.raises(ValueError, match="uint"):
        tilepress.decompress_image(framed, out=np.zeros(expected.shape, np.float32))
    damaged = bytearray(framed)
    damaged[len(damaged) // 2] ^= 0x08
    with pytest.raises(tilepress.Error):
        tilepress.decompress_image(bytes(damaged))
    with pytest.raises(tilepress.Error) as caught:
        tilepress.decompress_image(framed, max_pixels=37 * 53 - 1)
    assert caught.value.code is tilepress.ErrorCode.size_limit
    assert tilepress.compress_image(np.ascontiguousarray(picture)) == framed


@pytest.mark.parametrize("name", ["grey", "grey_alpha", "rgba", "grey_16", "rgb_16", "rgba_16"])
def test_read_picture_gives_the_shape_decompress_image_gives(name):
    # One shape for each kind everywhere: a PNG's pixels read directly are the array its frame
    # restores to (grey as H x W, not H x W x 1).
    picture = kinds()[name]
    content = png_file(picture)
    read = tilepress.read_picture(content)
    assert read.shape == picture.shape and read.dtype == picture.dtype and np.array_equal(read, picture)
    for frame in (tilepress.compress_image(read), tilepress.compress_file(content)):
        if tilepress.read_frame(frame)["kind"] == "image":  # (a small PNG may be kept as it is)
            restored = tilepress.decompress_image(frame)
            assert restored.shape == read.shape and restored.dtype == read.dtype
            assert np.array_equal(restored, picture)


@pytest.mark.parametrize("name", ["grey_16", "rgb_16", "rgba_16"])
def test_big_endian_uint16_in_and_out(name):
    picture = kinds()[name]
    big = picture.astype(">u2")
    framed = tilepress.compress_image(big)
    assert framed == tilepress.compress_image(picture)
    for decode in (tilepress.decompress_image, lambda data, out: tilepress.unwrap_image(data, out=out)[0]):
        out = np.zeros(picture.shape, ">u2")
        assert decode(framed, out=out) is out
        assert np.array_equal(out, picture)
        with pytest.raises(ValueError, match="shape"):
            decode(framed, out=np.zeros((3,) + picture.shape, ">u2"))
        frozen = np.zeros(picture.shape, ">u2")
        frozen.flags.writeable = False
        with pytest.raises(ValueError, match="read-only"):
            decode(framed, out=frozen)
    damaged = bytearray(framed)
    damaged[len(damaged) // 2] ^= 0x08
    with pytest.raises(tilepress.Error):
        tilepress.decompress_image(bytes(damaged), out=np.zeros(picture.shape, ">u2"))


@pytest.mark.skipif(not TPZ_EXE, reason="TPZ_EXE is not set")
def test_a_picture_tpz_codes_in_bands_reads_as_a_picture(tmp_path):
    # A screen-like picture, which tpz codes in bands of rows (zstd where it suits): Python sees
    # an image frame and restores its pixels, into `out` too.
    y, x = np.mgrid[0:160, 0:200]
    glyphs = ((x // 2 + (y // 12) * 5) % 7 < 3) & (y % 12 < 8) & ((x // 60) % 3 != 2)
    picture = np.full((160, 200, 3), 236, np.uint8)
    picture[(y // 40) % 5 == 0] = (60, 90, 160)
    picture[glyphs] = (30, 30, 40)
    path = tmp_path / "screen.ppm"
    path.write_bytes(b"P6\n200 160\n255\n" + picture.tobytes())
    frame = subprocess.run([TPZ_EXE, "-q", "-c", str(path)], capture_output=True, check=True).stdout
    assert frame[5] == 4  # the frame's kind byte: a picture in bands
    assert tilepress.read_frame(frame)["kind"] == "image"
    size = tilepress.image_info(frame)
    assert (size.width, size.height) == (200, 160)
    assert np.array_equal(tilepress.decompress_image(frame), picture)
    pillow = pytest.importorskip("PIL.Image")
    importlib.import_module("tilepress.pillow")  # registers the format with Pillow
    path.with_suffix(".tpz").write_bytes(frame)
    with pillow.open(path.with_suffix(".tpz")) as opened:
        assert opened.size == (200, 160) and np.array_equal(np.asarray(opened.convert("RGB")), picture)
    out = np.zeros_like(picture)
    assert tilepress.decompress_image(frame, out=out) is out and np.array_equal(out, picture)
    with pytest.raises(tilepress.Error) as caught:
        tilepress.decompress_image(frame, max_pixels=200 * 160 - 1)
    assert caught.value.code is tilepress.ErrorCode.size_limit
    damaged = bytearray(frame)
    damaged[len(damaged) // 2] ^= 0x10
    with pytest.raises(tilepress.Error):
        tilepress.decompress_image(bytes(damaged))
    with pytest.raises(tilepress.Error) as caught:
        tilepress.decompress_bytes(frame)
    assert caught.value.code is tilepress.ErrorCode.invalid_argument


def screen_of(kind):
    """A screen-like picture: a flat background, rules, and four noisy glyph blocks repeated along
    the rows (what zstd finds and a predictor does not)."""
    y, x = np.mgrid[0:200, 0:320].astype(np.uint32)
    glyph = ((x // 8) * 5 + (y // 12) * 3) % 4
    ink = (y % 12 < 9) & (x % 8 < 6)
    channels = {"grey": 1, "rgb": 3, "rgba": 4, "grey_16": 1}[kind]
    planes = []
    for c in range(channels):
        noisy = ((glyph * 2654435761 + (x % 8) * 97 + (y % 12) * 31 + c * 40503) % 2**32 >> 24).astype(np.uint8)
        planes.append(np.where(y % 48 == 0, 90, np.where(ink, noisy, 236)).astype(np.uint8))
    picture = planes[0] if channels == 1 else np.dstack(planes)
    return picture.astype(np.uint16) * 257 if kind == "grey_16" else picture


@pytest.mark.parametrize("kind", ["grey", "rgb", "rgba", "grey_16"])
def test_compress_image_codes_screens_in_bands_as_tpz_does(kind):
    picture = screen_of(kind)
    framed = tilepress.compress_image(picture)
    assert framed[5] == 4  # the frame's kind byte: a picture in bands
    assert "band_table" in {k for k, _ in tilepress.read_frame(framed)["records"]}
    size = tilepress.image_info(framed)
    assert (size.width, size.height) == (320, 200)
    assert np.array_equal(tilepress.decompress_image(framed), picture)
    assert np.array_equal(tilepress.unwrap_image(framed)[0], picture)
    reference = tilepress.compress_image(picture, effort=1)  # the reference encoder: one image archive
    assert reference[5] == 1 and len(framed) < len(reference)
    assert np.array_equal(tilepress.decompress_image(reference), picture)
    if kind != "grey_16":  # Pillow has no mode for 16-bit grey read back as I;16 here
        pillow = pytest.importorskip("PIL.Image")
        importlib.import_module("tilepress.pillow")
        with pillow.open(io.BytesIO(framed)) as opened:
            assert opened.size == (320, 200) and np.array_equal(np.asarray(opened), picture)
    damaged = bytearray(framed)
    damaged[len(damaged) // 2] ^= 0x10
    with pytest.raises(tilepress.Error):
        tilepress.decompress_image(bytes(damaged))
