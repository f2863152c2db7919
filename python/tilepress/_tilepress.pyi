# Types of the compiled calls; the public, checked names are in tilepress/__init__.py.
import enum
from typing import Any, List, Optional, Tuple

import numpy as np

__version__: str
MAX_EFFORT: int

class ErrorCode(enum.IntEnum):
    ok = 0
    open_failed = 1
    read_failed = 2
    write_failed = 3
    out_of_memory = 4
    same_file = 5
    image_format = 6
    image_size = 7
    image_component = 8
    image_depth = 9
    image_damaged = 10
    image_too_large = 11
    archive_damaged = 12
    system_error = 13
    invalid_argument = 14
    size_limit = 15
    frame_magic = 30
    frame_version = 31
    frame_truncated = 32
    frame_damaged = 33
    checksum_mismatch = 34
    coder_unavailable = 35
    png_damaged = 100
    png_transparency = 101
    png_depth = 102
    png_animated = 103

def _set_error_type(type: type) -> None: ...

class ImageInfo:
    width: int
    height: int
    tile_width: int
    tile_height: int
    tiles: int
    coded_planes: int
    run_planes: int
    stored_planes: int
    delta_channels: int
    side_stream_bytes: int
    payload_bytes: int

Records = List[Tuple[str, bytes]]

def compress_image_framed(picture: np.ndarray, threads: int, effort: int) -> bytes: ...
def decompress_image_framed(data: Any, threads: int, out: Optional[np.ndarray], max_pixels: int) -> Tuple[np.ndarray, Records]: ...
def compress_bytes_framed(data: Any, threads: int, effort: int) -> bytes: ...
def decompress_bytes_framed(data: Any, threads: int, max_bytes: int) -> bytes: ...
def compress_file(file: Any, threads: int, effort: int, keep_metadata: bool, image: bool) -> bytes: ...
def decompress_file(file: Any, threads: int) -> bytes: ...
def read_picture(data: Any) -> Tuple[np.ndarray, str]: ...
def read_frame(data: Any) -> dict: ...
def compress_image_bare(picture: np.ndarray, threads: int, effort: int) -> bytes: ...
def decompress_image_bare(data: Any, threads: int, out: Optional[np.ndarray], max_pixels: int) -> np.ndarray: ...
def compress_bytes_bare(data: Any, threads: int) -> bytes: ...
def decompress_bytes_bare(data: Any, threads: int) -> bytes: ...
def image_info(data: Any) -> ImageInfo: ...

class _StreamWriter:
    def __init__(self, file: Any, threads: int, raw: bool, effort: int) -> None: ...
    def write(self, data: Any) -> int: ...
    def finish(self) -> None: ...
    def abandon(self) -> None: ...

class _StreamReader:
    def __init__(self, file: Any, threads: int, raw: bool) -> None: ...
    def read(self, size: int) -> bytes: ...
