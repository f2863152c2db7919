"""Pillow and imageio through tilepress.pillow: every picture kind opens with its mode and exact
pixels, from frames of PNG and pixmap files (tpz's, as compress_file writes them) and from
Pillow's own save, with the colour profile, EXIF, text and dpi kept; what has no Pillow mode, a
frame of bytes and a damaged frame are refused."""
import io

import numpy as np
import pytest
from PIL import Image, PngImagePlugin, UnidentifiedImageError

import tilepress
import tilepress.pillow  # noqa: F401 (registers the format)


def slope(height=30, width=41):
    y, x = np.mgrid[0:height, 0:width]
    return ((x * 5 + y * 3) % 256).astype(np.uint8)


def pictures():
    s = slope()
    return {
        "L": s,
        "LA": np.dstack([s, 255 - s]),
        "RGB": np.dstack([s, s // 2, 255 - s]),
        "RGBA": np.dstack([s, s // 2, 255 - s, s * 7]).astype(np.uint8),
        "I;16": s.astype(np.uint16) * 257 + np.arange(41, dtype=np.uint16),
    }


def image_of(mode, array):
    if mode == "I;16":
        return Image.frombytes(mode, (array.shape[1], array.shape[0]), array.astype("<u2").tobytes())
    return Image.frombytes(mode, (array.shape[1], array.shape[0]), array.tobytes())


EXIF = b"Exif\x00\x00II*\x00\x08\x00\x00\x00\x00\x00"
ICC = bytes(range(256)) * 3


def png_with_metadata(image):
    text = PngImagePlugin.PngInfo()
    text.add_text("Title", "caf\xe9")
    text.add_itxt("Comment", "snow \u2603", zip=True)
    out = io.BytesIO()
    image.save(out, format="PNG", icc_profile=ICC, exif=EXIF, pnginfo=text, dpi=(300, 300))
    return out.getvalue()


METADATA = {"icc_profile": ICC, "exif": EXIF, "Title": "caf\xe9", "Comment": "snow \u2603"}


@pytest.mark.parametrize("mode", list(pictures()))
@pytest.mark.parametrize("how", ["tpz_frame_of_a_png", "pillow_save", "save_by_extension"])
def test_every_kind_opens_with_its_mode_pixels_and_metadata(mode, how, tmp_path):
    image = image_of(mode, pictures()[mode])
    if how == "tpz_frame_of_a_png":
        frame = tilepress.compress_file(png_with_metadata(image), effort=1)
    elif how == "pillow_save":
        out = io.BytesIO()
        image.save(out, format="TPZ", effort=3, icc_profile=ICC, exif=EXIF, dpi=(300, 300),
                   pnginfo=PngImagePlugin.PngInfo())
        frame = out.getvalue()
    else:
        image.info.update({"Title": "caf\xe9", "Comment": "snow \u2603"})
        image.save(tmp_path / "p.tpz", icc_profile=ICC, exif=EXIF, dpi=(300, 300))
        frame = (tmp_path / "p.tpz").read_bytes()
    # (An image frame, or the PNG kept as it is where that is smaller, as tpz chooses.)
    opened = Image.open(io.BytesIO(frame))
    assert (opened.format, opened.mode, opened.size) == ("TPZ", mode, image.size)
    assert opened.tobytes() == image.tobytes()
    assert opened.info["icc_profile"] == ICC and opened.info["exif"] == EXIF
    assert [round(d) for d in opened.info["dpi"]] == [300, 300]
    if how != "pillow_save":  # that one was given an empty pnginfo: no text
        assert {k: opened.info[k] for k in ("Title", "Comment")} == {"Title": "caf\xe9", "Comment": "snow \u2603"}
    else:
        assert "Title" not in opened.info
    # The frame is the one tpz writes for the PNG Pillow writes: tpz -d gives a PNG back.
    restored = Image.open(io.BytesIO(tilepress.decompress_file(frame)))
    assert restored.format == "PNG"
    assert np.array_equal(np.asarray(restored), np.asarray(opened) if mode != "I;16" else pictures()[mode])


def test_frames_of_pixmaps_and_of_files_kept_as_they_are():
    rgb = pictures()["RGB"]
    pixmap = b"P6\n41 30\n255\n" + rgb.tobytes()
    opened = Image.open(io.BytesIO(tilepress.compress_file(pixmap)))
    assert (opened.mode, opened.tobytes()) == ("RGB", rgb.tobytes())
    # Noise in a tiny PNG: tpz keeps the file as it is, and it still opens as its picture.
    noise = np.random.default_rng(3).integers(0, 256, (5, 7, 3), dtype=np.uint8)
    png = io.BytesIO()
    Image.fromarray(noise).save(png, format="PNG", pnginfo=PngImagePlugin.PngInfo(), icc_profile=ICC)
    frame = tilepress.compress_file(png.getvalue())
    assert (tilepress.read_frame(frame)["kind"], tilepress.read_frame(frame)["source"]) == ("bytes", "png")
    opened = Image.open(io.BytesIO(frame))
    assert (opened.mode, opened.size, np.asarray(opened).tobytes()) == ("RGB", (7, 5), noise.tobytes())
    assert opened.info["icc_profile"] == ICC


def test_what_pillow_cannot_hold_and_damage_are_refused():
    wide = np.dstack([pictures()["I;16"]] * 3)
    with pytest.raises(OSError, match="16-bit picture of 3 channels has no Pillow mode"):
        Image.open(io.BytesIO(tilepress.compress_image(wide)))
    with pytest.raises(UnidentifiedImageError):
        Image.open(io.BytesIO(tilepress.compress_bytes(b"some text, not a picture")))
    frame = bytearray(tilepress.compress_image(pictures()["RGB"]))
    frame[-3] ^= 0x40
    with pytest.raises(tilepress.Error):
        Image.open(io.BytesIO(bytes(frame))).load()
    with pytest.raises(OSError, match="cannot write mode CMYK"):
        Image.new("CMYK", (4, 4)).save(io.BytesIO(), format="TPZ")
    # Modes 1 and P are written as the pictures they show.
    palette = Image.fromarray(pictures()["RGB"]).quantize(16)
    out = io.BytesIO()
    palette.save(out, format="TPZ")
    assert Image.open(io.BytesIO(out.getvalue())).tobytes() == palette.convert("RGB").tobytes()


@pytest.mark.parametrize("mode", ["L", "RGB", "RGBA", "I;16"])
def test_imageio_reads_and_writes_tpz(mode, tmp_path):
    import imageio

    array = pictures()[mode]
    path = tmp_path / "picture.tpz"
    imageio.imwrite(path, array, effort=2)
    assert tilepress.read_frame(path.read_bytes())["source"] == "png"
    back = imageio.imread(path)
    assert back.dtype == array.dtype and np.array_equal(back, array)
    # A frame written by tpz's code reads the same way, the grey and alpha kind included.
    la = pictures()["LA"]
    frame = tilepress.compress_file(png_with_metadata(image_of("LA", la)))
    (tmp_path / "la.tpz").write_bytes(frame)
    assert np.array_equal(imageio.imread(tmp_path / "la.tpz"), la)
