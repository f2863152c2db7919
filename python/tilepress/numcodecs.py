"""The numcodecs codec ``tilepress``, for Zarr arrays (and so dask.array's to_zarr / from_zarr).

Each chunk becomes a checked .tpz frame. A chunk of uint8 or uint16 samples (in this machine's
byte order) of two or more axes is coded as a picture by the image coder:

    (H, W)                  grey
    (..., H, W, C), C 1-4   C samples a pixel (grey, grey and alpha, RGB, RGBA), the leading axes'
                            slices stacked one under another (an (N, H, W, 3) chunk is one
                            picture of N x H rows)
    (..., H, W), W > 4      a stack of grey slices, N x H rows of W pixels

as long as the picture has at most 65535 rows and columns. Any other chunk (another dtype, one
axis, uint16 in the other byte order, a taller stack) is coded as its bytes in a byte frame.

From effort 2 a picture that the image coder packs more than 4 times (screens, text, flat
scans, where zstd of the samples can win) is also estimated as a byte frame, whose zstd codes
rows in bands, from one band of 16 rows in 8; only where that promises a tenth less is the whole
chunk coded so, and the smaller frame kept. Photographs stay below the ratio and cost nothing
more.
Decoding checks the frame and the restored content's checksum, so a damaged chunk raises
tilepress.Error instead of giving wrong values; an ``out`` that cannot take the chunk (another
size, read-only, not contiguous) is the caller's mistake and raises ValueError.

    import zarr
    from tilepress.numcodecs import Tilepress
    z = zarr.open("scans.zarr", mode="w", shape=(100, 512, 512), chunks=(1, 512, 512),
                  dtype="uint16", compressor=Tilepress())

The codec is registered with numcodecs under the id "tilepress", by this module's import and by
the package's entry point, so an array's metadata finds it on any machine with the package.
"""
import numpy as np
from numcodecs.abc import Codec
from numcodecs.compat import ensure_contiguous_ndarray
from numcodecs.registry import register_codec

import tilepress

_LARGEST_SIDE = 65535
_ZSTD_TRY_RATIO = 4  # above this image-coder ratio, zstd of the samples may do better
_SAMPLE_BAND, _SAMPLE_EVERY = 16, 8  # the estimate codes bands of 16 rows, one in 8


def _picture_view(chunk):
    """The chunk as the picture the image coder takes ((H, W) or (H, W, C)), or None."""
    if not isinstance(chunk, np.ndarray) or chunk.ndim < 2:
        return None
    # uint16 only in this machine's order: decoding without an `out` cannot tell the order, and
    # gives the restored bytes for the array to view as its dtype.
    if chunk.dtype != np.uint8 and not (chunk.dtype == np.uint16 and chunk.dtype.isnative):
        return None
    shape = chunk.shape
    if chunk.ndim >= 3 and 1 <= shape[-1] <= 4:
        height, width, channels = int(np.prod(shape[:-2], dtype=np.int64)), shape[-2], shape[-1]
    else:
        height, width, channels = int(np.prod(shape[:-1], dtype=np.int64)), shape[-1], 1
    if width > _LARGEST_SIDE or height > _LARGEST_SIDE:
        return None
    picture = np.ascontiguousarray(chunk)
    return picture.reshape(height, width) if channels == 1 else picture.reshape(height, width, channels)


def _zstd_may_win(picture, image_size, threads, effort):
    """Whether the picture's samples as a byte frame promise to be a tenth smaller than
    `image_size`, from a sample of its rows (all of them in a picture of few bands)."""
    height = picture.shape[0]
    if height >= 2 * _SAMPLE_BAND * _SAMPLE_EVERY:
        rows = (np.arange(height) // _SAMPLE_BAND) % _SAMPLE_EVERY == 0
        sample = picture[rows]
        estimate = len(tilepress.compress_bytes(sample, threads=threads, effort=effort)) * picture.nbytes / sample.nbytes
        return estimate < 0.9 * image_size
    return True


def _into(restored, out):
    """The restored chunk (a flat array) as decode returns it: itself, or copied into ``out``."""
    if out is None:
        return restored
    try:
        target = ensure_contiguous_ndarray(out)
    except (TypeError, ValueError) as error:
        raise ValueError(f"out cannot take the chunk: {error}") from None
    if target.nbytes != restored.nbytes:
        raise ValueError(f"out has {target.nbytes} bytes, the chunk restores to {restored.nbytes}")
    if not target.flags.writeable:
        raise ValueError("out is read-only")
    target.reshape(-1).view(np.uint8)[:] = restored.view(np.uint8)
    return out


class Tilepress(Codec):
    """Lossless tilepress coding of array chunks in checked .tpz frames (see the module's text).

    effort: encoder effort, 1 (the reference encoders) to tilepress.MAX_EFFORT, 2 by default as in
    tpz: for picture chunks the image coder's, for the rest the byte frame's (zstd from 2 on).
    threads: worker threads per chunk (0: the CPUs this process may use); 1 by default, since
    Zarr and Dask code several chunks at once. Neither changes how a chunk is decoded.
    """

    codec_id = "tilepress"

    def __init__(self, effort=2, threads=1):
        self.effort = tilepress._effort(effort)
        self.threads = tilepress._threads(threads)

    def get_config(self):
        return {"id": self.codec_id, "effort": self.effort, "threads": self.threads}

    def __repr__(self):
        return f"Tilepress(effort={self.effort}, threads={self.threads})"

    def encode(self, buf):
        picture = _picture_view(buf)
        if picture is None:
            return tilepress.compress_bytes(ensure_contiguous_ndarray(buf), threads=self.threads, effort=self.effort)
        framed = tilepress.compress_image(picture, threads=self.threads, effort=self.effort)
        if (self.effort >= 2 and picture.nbytes > _ZSTD_TRY_RATIO * len(framed)
                and _zstd_may_win(picture, len(framed), self.threads, self.effort)):
            as_bytes = tilepress.compress_bytes(picture, threads=self.threads, effort=self.effort)
            if len(as_bytes) < len(framed):
                return as_bytes
        return framed

    def decode(self, buf, out=None):
        # The frame first: damage is tilepress.Error whatever `out` is.
        data = ensure_contiguous_ndarray(buf)
        if tilepress.read_frame(data)["kind"] == "bytes":
            restored = np.frombuffer(tilepress.decompress_bytes(data, threads=self.threads), np.uint8)
        else:
            restored = tilepress.decompress_image(data, threads=self.threads).reshape(-1).view(np.uint8)
        return _into(restored, out)


register_codec(Tilepress)
