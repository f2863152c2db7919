"""Pillow and imageio read and write .tpz pictures through this module.

    import tilepress.pillow            # registers the format "TPZ" and the extension .tpz
    from PIL import Image
    picture = Image.open("photo.png.tpz")          # modes L, LA, RGB, RGBA, I;16
    picture.save("copy.tpz", effort=3)             # or format="TPZ"; effort 1 to 4 (2)

    import imageio
    pixels = imageio.imread("photo.png.tpz")       # the "TPZ" format of imageio, through Pillow

Reading: every picture frame tpz writes, and a frame of a PNG or pixmap that tpz kept as the file
it was (when that was smaller), opens with the mode of its picture: grey (L), grey and alpha
(LA), RGB, RGBA and 16-bit grey (I;16). 16-bit colour has no Pillow mode and is refused with a
message (tilepress.decompress_image reads it). The frame and the restored pixels are checked
against their checksums: damage raises tilepress.Error, never gives wrong pixels. The metadata
kept in the frame's PNG chunk records comes back in ``info``: "icc_profile", "exif", "dpi" and
the text chunks (tEXt, zTXt, iTXt) under their keywords.

Writing: the picture goes through the PNG Pillow writes for it, with its colour profile, EXIF,
text (``pnginfo``, else the string items of ``info``) and dpi, into the frame tpz writes for that
PNG (as ``tpz --image`` frames it): its chunks become the frame's records, so ``tpz -d`` restores
a PNG with them. Keywords:
effort (1 to 4, default 2), threads (default 1), and Pillow's PNG ones (icc_profile, exif, dpi,
pnginfo). Modes 1 and P are written as L and RGB(A); other modes (I, F, CMYK...) are refused.

Pillow 9.4 has no entry point for plugins: importing this module (or imageio's "TPZ" format,
which imports it) is what registers the format.
"""
import io
import struct
import zlib

import numpy as np
from PIL import Image, ImageFile, PngImagePlugin

import tilepress

__all__ = ["TpzImageFile", "register", "register_imageio"]

FORMAT = "TPZ"
_MAGIC = b"\x89TPZ"
_MODES = {(1, 8): "L", (2, 8): "LA", (3, 8): "RGB", (4, 8): "RGBA", (1, 16): "I;16"}


def _accept(prefix):
    return prefix[:4] == _MAGIC


def _png_chunks(png):
    """(type, data) of each chunk of a PNG's bytes."""
    chunks, at = [], 8
    while at + 8 <= len(png):
        size, kind = struct.unpack(">I4s", png[at:at + 8])
        chunks.append((kind, png[at + 8:at + 8 + size]))
        at += 12 + size
    return chunks


def _text(data, latin):
    return data.decode("latin-1" if latin else "utf-8", "replace")


def _metadata(chunks):
    """What Pillow's PNG reader puts in ``info`` for the chunks tpz keeps."""
    info = {}
    for kind, data in chunks:
        try:
            if kind == b"iCCP":
                info["icc_profile"] = zlib.decompress(data[data.index(b"\0") + 2:])
            elif kind == b"eXIf":
                info["exif"] = b"Exif\x00\x00" + data
            elif kind == b"pHYs" and len(data) == 9 and data[8] == 1:
                x, y = struct.unpack(">II", data[:8])
                info["dpi"] = (x * 0.0254, y * 0.0254)
            elif kind == b"tEXt":
                key, value = data.split(b"\0", 1)
                info[_text(key, True)] = _text(value, True)
            elif kind == b"zTXt":
                key, value = data.split(b"\0", 1)
                info[_text(key, True)] = _text(zlib.decompress(value[1:]), True)
            elif kind == b"iTXt":
                key, rest = data.split(b"\0", 1)
                compressed, rest = rest[0], rest[2:]
                _language, _translated, value = rest.split(b"\0", 2)
                info[_text(key, True)] = _text(zlib.decompress(value) if compressed else value, False)
        except (ValueError, IndexError, zlib.error, struct.error):
            continue  # a chunk Pillow would not read either: left out of info
    return info


class _Decoder(ImageFile.PyDecoder):
    """Restores the picture when Pillow first asks for its pixels: the tile's argument is the
    call that restores it, checked, as an array."""

    _pulls_fd = True

    def decode(self, buffer):
        restore, rawmode = self.args
        pixels = np.ascontiguousarray(restore())
        if pixels.dtype == np.uint16:
            pixels = pixels.astype("<u2", copy=False)
        self.set_as_raw(pixels.tobytes(), rawmode)
        return -1, 0


class TpzImageFile(ImageFile.ImageFile):
    """A .tpz picture for Pillow (Image.open gives one)."""

    format = FORMAT
    format_description = "tilepress .tpz picture"

    def _open(self):
        data = self.fp.read()
        if not _accept(data):
            raise SyntaxError("not a .tpz file")
        frame = tilepress.read_frame(data)
        if frame["kind"] == "image":
            records = dict(frame["records"])
            layout = records.get("picture_layout", b"\x03\x08")
            channels, depth = layout[0], layout[1]
            size = tilepress.image_info(data)
            self._size = (size.width, size.height)
            chunks = [(d[:4], d[4:]) for k, d in frame["records"] if k in ("png_chunk_before", "png_chunk_after")]
            def restore():
                return tilepress.decompress_image(data)
        elif frame["source"] in ("png", "pixmap"):  # the picture's file, kept as it was
            original = tilepress.decompress_file(data)
            pixels = tilepress.read_picture(original)
            channels = 1 if pixels.ndim == 2 else pixels.shape[2]
            depth = 8 * pixels.itemsize
            self._size = (pixels.shape[1], pixels.shape[0])
            chunks = _png_chunks(original) if frame["source"] == "png" else []
            def restore():
                return pixels
        else:
            raise SyntaxError("a .tpz frame of bytes, not of a picture")
        mode = _MODES.get((channels, depth))
        if mode is None:
            raise OSError(f"a {depth}-bit picture of {channels} channels has no Pillow mode; "
                          "tilepress.decompress_image reads it")
        self.mode = mode
        self.info.update(_metadata(chunks))
        self.tile = [("tilepress", (0, 0) + self.size, 0, (restore, mode))]


def _save(im, fp, filename):
    options = im.encoderinfo
    effort = options.get("effort", 2)
    threads = options.get("threads", 1)
    picture = im
    if im.mode == "1":
        picture = im.convert("L")
    elif im.mode == "P":
        picture = im.convert("RGBA" if "transparency" in im.info or im.palette.mode == "RGBA" else "RGB")
    elif im.mode not in _MODES.values():
        raise OSError(f"cannot write mode {im.mode} as TPZ (L, LA, RGB, RGBA, I;16)")
    png_options = {"compress_level": 0}  # stored: tpz reads the pixels back at once
    for key in ("icc_profile", "exif", "dpi"):
        value = options.get(key, im.info.get(key))
        if value:
            png_options[key] = value
    text = options.get("pnginfo")
    if text is None:
        text = PngImagePlugin.PngInfo()
        for key, value in im.info.items():
            if isinstance(key, str) and isinstance(value, str) and 0 < len(key) < 80:
                try:
                    value.encode("latin-1")
                    text.add_text(key, value)
                except UnicodeEncodeError:
                    text.add_itxt(key, value)
    png_options["pnginfo"] = text
    png = io.BytesIO()
    picture.save(png, format="PNG", **png_options)
    # As tpz --image: the stored PNG is never the smaller, so it is not coded for the comparison.
    fp.write(tilepress.compress_file(png.getbuffer(), effort=effort, threads=threads, image=True))


def register():
    """Registers the format with Pillow (done when this module is imported)."""
    Image.register_decoder("tilepress", _Decoder)
    Image.register_open(FORMAT, TpzImageFile, _accept)
    Image.register_save(FORMAT, _save)
    Image.register_extension(FORMAT, ".tpz")
    Image.register_mime(FORMAT, "image/x-tilepress")


def register_imageio():
    """Adds the format "TPZ" to imageio (its v2 API: imread, imwrite), reading and writing through
    Pillow with this plugin; arrays of shape (h, w) uint8 or uint16, (h, w, 2|3|4) uint8."""
    try:
        import imageio
        from imageio.core import Format
    except ImportError:
        return False

    class TpzFormat(Format):
        """tilepress .tpz pictures, through Pillow (tilepress.pillow). Writing takes effort=1..4."""

        def _can_read(self, request):
            return request.mode[1] in self.modes + "?" and _accept(request.firstbytes or b"")

        def _can_write(self, request):
            return request.mode[1] in self.modes + "?" and request.extension in self.extensions

        class Reader(Format.Reader):
            def _open(self):
                self._image = Image.open(self.request.get_file(), formats=[FORMAT])
                self._image.load()

            def _close(self):
                pass

            def _get_length(self):
                return 1

            def _get_data(self, index):
                if index != 0:
                    raise IndexError(f"a .tpz file holds one picture, not picture {index}")
                return _array_of(self._image), dict(self._image.info)

            def _get_meta_data(self, index):
                return dict(self._image.info)

        class Writer(Format.Writer):
            def _open(self, **options):
                self._options = options
                self._written = False

            def _close(self):
                pass

            def _append_data(self, im, meta):
                if self._written:
                    raise RuntimeError("a .tpz file holds one picture")
                self._written = True
                options = dict(meta)
                options.update(self._options)
                _image_of(np.asarray(im)).save(self.request.get_file(), format=FORMAT, **options)

            def set_meta_data(self, meta):
                self._options.update(meta)

    imageio.formats.add_format(TpzFormat("TPZ", "tilepress .tpz pictures (through Pillow)", ".tpz", "i"),
                               overwrite=True)
    return True


def _array_of(image):
    if image.mode == "I;16":
        return np.frombuffer(image.tobytes("raw", "I;16"), "<u2").reshape(image.size[1], image.size[0]).astype(np.uint16)
    return np.asarray(image)


def _image_of(array):
    """A Pillow picture of an array: (h, w) uint8 L or uint16 I;16, (h, w, 1..4) uint8."""
    if array.ndim == 3 and array.shape[2] == 1:
        array = array[:, :, 0]
    array = np.ascontiguousarray(array)
    if array.ndim == 2 and array.dtype == np.uint16:
        return Image.frombytes("I;16", (array.shape[1], array.shape[0]), array.astype("<u2").tobytes())
    if array.dtype != np.uint8 or not (array.ndim == 2 or (array.ndim == 3 and 2 <= array.shape[2] <= 4)):
        raise ValueError(f"a .tpz picture is (h, w) uint8 or uint16 or (h, w, 2|3|4) uint8, not {array.dtype} "
                         f"{array.shape}")
    mode = "L" if array.ndim == 2 else {2: "LA", 3: "RGB", 4: "RGBA"}[array.shape[2]]
    return Image.frombytes(mode, (array.shape[1], array.shape[0]), array.tobytes())


register()
register_imageio()
