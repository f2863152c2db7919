"""The numcodecs codec ``tilepress``, for Zarr arrays (and so dask.array's to_zarr / from_zarr).

Each chunk becomes a checked .tpz frame. A chunk of uint8 whose last axis is 3 is taken as
pictures, its rows stacked (shape (..., width, 3) coded as one picture of width pixels and as
many rows as the other axes hold), and coded in image mode; any other chunk (another dtype, another
last axis, a side over 65535 pixels) is coded as its bytes in byte mode. Decoding checks the
frame and the restored content's checksum, so a damaged chunk raises tilepress.Error instead of
giving wrong values.

    import zarr
    from tilepress.numcodecs import Tilepress
    z = zarr.open("pictures.zarr", mode="w", shape=(100, 512, 512, 3), chunks=(1, 512, 512, 3),
                  dtype="uint8", compressor=Tilepress(effort=1))

The codec is registered with numcodecs under the id "tilepress", by this module's import and by
the package's entry point, so an array's metadata finds it on any machine with the package.
"""
import numpy as np
from numcodecs.abc import Codec
from numcodecs.compat import ensure_contiguous_ndarray, ndarray_copy
from numcodecs.registry import register_codec

import tilepress

_LARGEST_SIDE = 65535


def _picture_view(chunk):
    """The chunk as an H x W x 3 uint8 array when it holds pictures, else None."""
    if not isinstance(chunk, np.ndarray) or chunk.dtype != np.uint8 or chunk.ndim < 2 or chunk.shape[-1] != 3:
        return None
    width = chunk.shape[-2]
    height = int(np.prod(chunk.shape[:-2], dtype=np.int64))
    if width > _LARGEST_SIDE or height > _LARGEST_SIDE:
        return None
    return np.ascontiguousarray(chunk).reshape(height, width, 3)


class Tilepress(Codec):
    """Lossless tilepress coding of array chunks in checked .tpz frames (see the module's text).

    effort: encoder effort for picture chunks, 1 (the reference encoder) to tilepress.MAX_EFFORT;
    2 by default, as in tpz.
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
        if picture is not None:
            return tilepress.compress_image(picture, threads=self.threads, effort=self.effort)
        return tilepress.compress_bytes(ensure_contiguous_ndarray(buf), threads=self.threads)

    def decode(self, buf, out=None):
        data = ensure_contiguous_ndarray(buf)
        kind = tilepress.read_frame(data)["kind"]
        if kind == "image":
            target = None
            if out is not None:
                flat = ensure_contiguous_ndarray(out).view(np.uint8)
                info = tilepress.image_info(data)
                if flat.nbytes == 3 * info.width * info.height:  # decode straight into the caller's chunk
                    target = flat.reshape(info.height, info.width, 3)
            picture = tilepress.decompress_image(data, threads=self.threads, out=target)
            if target is not None:
                return out
            return ndarray_copy(picture.reshape(-1), out) if out is not None else picture.reshape(-1)
        restored = np.frombuffer(tilepress.decompress_bytes(data, threads=self.threads), np.uint8)
        return ndarray_copy(restored, out) if out is not None else restored


register_codec(Tilepress)
