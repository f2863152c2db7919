"""tilepress: lossless compression of pictures (NumPy arrays: grey, RGB, with alpha, 8 or 16 bits) and of any bytes.

Checked calls, the first choice: they write and read the .tpz frame, the bytes the ``tpz``
command writes (a header, metadata records, a checksum of the frame and one of the restored
content), so a damaged frame raises tilepress.Error instead of returning wrong data:

    compress_image, decompress_image      a picture, an H x W x 3 uint8 array
    compress_bytes, decompress_bytes      any bytes
    compress_file, decompress_file        a file (a path or its bytes) as tpz frames it, and back
    read_frame, unwrap_image              a frame's fields; the picture with its metadata records
    read_picture                          the pixels of a PNG or P6 pixmap, read as tpz reads them
    stream_writer, stream_reader          file-like objects: bytes framed and restored as they come

Unchecked calls: the bare archives the four-argument ``tilepress`` command reads and writes
(``tilepress c i``, ``tilepress d b``...). They carry no checksum: a cut or malformed archive
raises tilepress.Error, but damage that still decodes returns wrong data without an error.

    compress_image_unchecked, decompress_image_unchecked, image_info
    compress_bytes_unchecked, decompress_bytes_unchecked

Arguments: ``threads`` is the number of worker threads of one call (0: the CPUs this process may
use, from its affinity mask and cgroup CPU quota; more than that is capped); the bytes written
are the same whatever the number. ``effort`` (pictures only) runs from 1, the reference encoder,
to MAX_EFFORT; 2 is the default, as in tpz. A wrong type is TypeError, a wrong value
ValueError; failures of the data raise tilepress.Error, whose ``code`` is a tilepress.ErrorCode
(str(error) is the command's message).
Every call may run in several threads at once; the coding runs with the GIL released.
"""
import io as _io
import operator as _operator

import numpy as _np

from . import _tilepress as _c
from ._tilepress import MAX_EFFORT, ErrorCode, ImageInfo, __version__


class Error(Exception):
    """A failure of the data or of the library: str(error) is the tilepress command's message for
    it, error.code its tilepress.ErrorCode (ErrorCode.frame_damaged, checksum_mismatch,
    image_damaged, ...). It pickles with its code, so a failure on a Dask worker arrives whole."""

    def __init__(self, message, code=ErrorCode.ok):
        super().__init__(message)
        self.code = code

    def __reduce__(self):
        return (type(self), (str(self), self.code))


_c._set_error_type(Error)

__all__ = [
    "Error", "ErrorCode", "ImageInfo", "MAX_EFFORT", "__version__",
    "compress_image", "decompress_image", "compress_bytes", "decompress_bytes", "compress_file", "decompress_file",
    "read_frame", "unwrap_image", "read_picture",
    "compress_image_unchecked", "decompress_image_unchecked", "image_info",
    "compress_bytes_unchecked", "decompress_bytes_unchecked",
    "stream_writer", "stream_reader", "version_number",
]

_UNSIGNED_MAX = 2**32 - 1


def _count(name, value):
    """An integer argument (bool refused), as a Python int."""
    if isinstance(value, bool):
        raise TypeError(f"{name} must be an integer, not bool")
    try:
        return _operator.index(value)
    except TypeError:
        raise TypeError(f"{name} must be an integer, not {type(value).__name__}") from None


def _threads(threads):
    threads = _count("threads", threads)
    if threads < 0:
        raise ValueError(f"threads must be 0 (the CPUs this process may use) or more, not {threads}")
    return min(threads, _UNSIGNED_MAX)  # the library caps the count to the usable CPUs anyway


def _effort(effort):
    effort = _count("effort", effort)
    if not 1 <= effort <= MAX_EFFORT:
        raise ValueError(f"effort must be 1 to {MAX_EFFORT}, not {effort}")
    return effort


def _limit(name, value):
    """A limit argument: None for none, else a count of at least 1 (0 stands for none below)."""
    if value is None:
        return 0
    value = _count(name, value)
    if value < 1:
        raise ValueError(f"{name} must be None or at least 1, not {value}")
    return value


def _picture(picture):
    if not isinstance(picture, _np.ndarray):
        raise TypeError("picture must be a numpy.ndarray of shape (height, width) or (height, width, channels), "
                        f"not {type(picture).__name__}")
    return picture


def _file(file):
    """A path (str, os.PathLike) or a buffer; bytes of a path name are the file's bytes."""
    if isinstance(file, str) or hasattr(file, "__fspath__"):
        return file
    try:
        memoryview(file)
    except TypeError:
        raise TypeError(f"file must be a path or a bytes-like object, not {type(file).__name__}") from None
    return file


def _out(out):
    if out is not None and not isinstance(out, _np.ndarray):
        raise TypeError(f"out must be None or a numpy.ndarray, not {type(out).__name__}")
    return out


def _decode_into(decode, data, threads, out, max_pixels):
    """Runs a picture decode (returning (picture, records)) into ``out``. A uint16 ``out`` in the
    other byte order gets the samples through a copy in this machine's order, checked for shape
    first, so that a caller's mistake is a ValueError before anything is decoded."""
    out = _out(out)
    if out is None or not (out.dtype.kind == "u" and out.dtype.itemsize == 2 and not out.dtype.isnative):
        return decode(data, threads, out, max_pixels)
    if not out.flags.writeable:
        raise ValueError("out is read-only")
    picture, records = decode(data, threads, None, max_pixels)
    if picture.dtype != _np.uint16 or picture.shape != out.shape:
        raise ValueError(f"out must be a uint16 array of shape {picture.shape}, not {out.dtype} {out.shape}")
    out[...] = picture
    return out, records


def version_number() -> int:
    """The library's version as one number, MAJOR * 10000 + MINOR * 100 + PATCH."""
    major, minor, patch = (int(p) for p in __version__.split("."))
    return major * 10000 + minor * 100 + patch


# ---- checked: the .tpz frame ---------------------------------------------------------------

def compress_image(picture: _np.ndarray, *, threads: int = 1, effort: int = 2) -> bytes:
    """Compresses a picture into a .tpz image frame.

    picture: a uint8 or uint16 array, any strides (rows of packed pixels are read in place), at
    most 65535 pixels a side, of shape (height, width) or (height, width, 1) for grey,
    (height, width, 2) for grey and alpha, (height, width, 3) for RGB, (height, width, 4) for RGBA.
    8-bit RGB gives the bytes ``tpz`` writes for the P6 pixmap of these pixels with tilepress's
    header ("P6\\n<width> <height>\\n255\\n"), a version 1 frame that every tpz reads; any other
    kind a version 2 frame (its source a PNG), whose colour is an image archive and whose alpha
    and low bytes are layers beside it.
    Raises TypeError for a non-array, ValueError for another dtype or shape or a bad threads or
    effort, tilepress.Error (ErrorCode.image_too_large) for a side over 65535.
    """
    picture = _picture(picture)
    if picture.dtype.kind == "u" and picture.dtype.itemsize == 2 and not picture.dtype.isnative:
        picture = picture.astype(_np.uint16)  # samples in this machine's byte order
    return _c.compress_image_framed(picture, _threads(threads), _effort(effort))


def decompress_image(data, *, threads: int = 1, out: _np.ndarray = None, max_pixels: int = None) -> _np.ndarray:
    """Restores the picture of a .tpz image frame (bytes or any contiguous buffer), as a new array
    or into ``out``, which it returns: of the kind the frame holds, (height, width, 3) uint8 for
    8-bit RGB, (height, width) for grey, (height, width, 2) grey and alpha, (height, width, 4)
    RGBA, uint16 for 16-bit pictures.

    What is checked: the frame's magic, version, sizes and its checksum over the header, records
    and archive (any change raises tilepress.Error: ErrorCode.frame_magic, frame_version,
    frame_truncated or frame_damaged), then the decoded pixels against the content checksum
    (ErrorCode.checksum_mismatch). Damage never comes back as pixels.
    out: a writable C-contiguous array of the picture's shape and dtype (else ValueError; uint16 may
    be in either byte order); after a failure its content is unspecified.
    max_pixels: refuse (ErrorCode.size_limit) a picture of more pixels, read from the archive's
    header before any memory is taken. A byte frame is ErrorCode.invalid_argument.
    """
    picture, _records = _decode_into(_c.decompress_image_framed, data, _threads(threads), out,
                                     _limit("max_pixels", max_pixels))
    return picture


def unwrap_image(data, *, threads: int = 1, out: _np.ndarray = None, max_pixels: int = None):
    """decompress_image that also returns the frame's metadata records: (picture, records), records
    a list of (kind, bytes) as read_frame gives them."""
    return _decode_into(_c.decompress_image_framed, data, _threads(threads), out, _limit("max_pixels", max_pixels))


def compress_bytes(data, *, threads: int = 1, effort: int = 2) -> bytes:
    """Compresses bytes (or any contiguous buffer) into a .tpz byte frame, the bytes ``tpz -e
    EFFORT`` writes for a file of these bytes that is not a picture: effort 1 the byte archive, 2
    to 4 zstd at higher levels (or the byte archive, or the bytes as they are, where smaller)."""
    return _c.compress_bytes_framed(data, _threads(threads), _effort(effort))


def decompress_bytes(data, *, threads: int = 1, max_bytes: int = None) -> bytes:
    """Restores the bytes of a .tpz byte frame.

    What is checked: the frame as for decompress_image (ErrorCode.frame_*), then the restored
    bytes' length and content checksum (ErrorCode.checksum_mismatch); damage never comes back as
    bytes. max_bytes: refuse (ErrorCode.size_limit) a frame whose original size is larger, before
    decoding. An image frame is ErrorCode.invalid_argument.
    """
    return _c.decompress_bytes_framed(data, _threads(threads), _limit("max_bytes", max_bytes))


def compress_file(file, *, threads: int = 1, effort: int = 2, keep_metadata: bool = True,
                  image: bool = False) -> bytes:
    """Compresses a file into the .tpz frame ``tpz`` writes for it, byte for byte: ``file`` is a
    path (str or os.PathLike) or the file's bytes (any contiguous buffer), and the frame comes
    from tpz's own code. A PNG or pixmap of any kind tpz stores (grey, grey and alpha, RGB,
    RGBA, 8 or 16 bits) is an image frame with what the archive cannot hold kept as records (the
    exact pixmap header, bytes after the pixels, the PNG chunks tpz keeps: colour profile, EXIF,
    text, physical size, time), or the file kept as it is when that is smaller, as tpz does;
    anything else a byte frame. keep_metadata=False leaves out the header and PNG chunks, as
    ``tpz --strip`` does; image=True codes the picture even where keeping the file would be
    smaller, and refuses a file that is not a picture (ErrorCode.image_format), as ``tpz --image``
    does. decompress_file gives the file back. A damaged PNG raises tilepress.Error with the
    PNG's ErrorCode; a path that cannot be read, the system's message.
    """
    for name, value in (("keep_metadata", keep_metadata), ("image", image)):
        if not isinstance(value, bool):
            raise TypeError(f"{name} must be a bool, not {type(value).__name__}")
    return _c.compress_file(_file(file), _threads(threads), _effort(effort), keep_metadata, image)


def decompress_file(file, *, threads: int = 1) -> bytes:
    """The original file of a .tpz file, the bytes ``tpz -dc`` writes: ``file`` is a path (str or
    os.PathLike) or the frames' bytes; every frame restores in turn (a picture as the PNG or
    pixmap it came from, its records put back), each checked against its checksums, so damage
    raises tilepress.Error and never comes back as bytes."""
    return _c.decompress_file(_file(file), _threads(threads))


def read_picture(data) -> _np.ndarray:
    """The samples of a PNG or pixmap file's bytes, read by the same reader as tpz and compress_file,
    as the array decompress_image gives for the frame compress_file makes of them: (height, width)
    for grey, (height, width, 2) grey and alpha, (height, width, 3) RGB (a palette PNG expanded),
    (height, width, 4) RGBA; uint8 or uint16 as the file's depth. Anything else raises
    tilepress.Error (ErrorCode.image_format, or the PNG's code)."""
    picture, _kind = _c.read_picture(data)
    return picture


def read_frame(data) -> dict:
    """Checks a .tpz frame's header, records and frame checksum without decoding its archive and
    returns its fields: version, kind ('image' or 'bytes'), source ('file', 'pixmap', 'png'),
    original_size, content_checksum, archive_offset and archive_size (the bare archive is
    data[archive_offset:archive_offset + archive_size]), and records, the metadata kept beside
    the archive as a list of (kind, bytes); kinds are 'pixmap_header', 'trailing_bytes',
    'png_chunk_before' and 'png_chunk_after' (4-byte chunk type, then data)."""
    return _c.read_frame(data)


# ---- unchecked: bare archives -------------------------------------------------------------

def compress_image_unchecked(picture: _np.ndarray, *, threads: int = 1, effort: int = 2) -> bytes:
    """Compresses a picture (as for compress_image) into a bare image archive, the bytes of
    ``tilepress c i``. Unchecked: the archive carries no checksum (see decompress_image_unchecked)."""
    return _c.compress_image_bare(_picture(picture), _threads(threads), _effort(effort))


def decompress_image_unchecked(data, *, threads: int = 1, out: _np.ndarray = None,
                               max_pixels: int = None) -> _np.ndarray:
    """Restores the picture of a bare image archive (``tilepress d i``), as a new array or into
    ``out`` (as for decompress_image).

    Unchecked: a bare archive has no checksum. Detected (tilepress.Error, ErrorCode.image_damaged):
    an archive cut short, a header or tile record that does not parse, coded data that does not
    decode to its plane's size. Not detected: a change that still decodes, which returns wrong
    pixels without an error. Use decompress_image on frames for checked data.
    """
    return _c.decompress_image_bare(data, _threads(threads), _out(out), _limit("max_pixels", max_pixels))


def image_info(data) -> ImageInfo:
    """Reads the size, tile grid and plane counts of an image archive (bare, or inside a .tpz image
    frame, whose header and checksum are then checked) without decoding a plane. Of a picture
    that tpz coded in bands of rows, only the size (the rest 0)."""
    return _c.image_info(data)


def compress_bytes_unchecked(data, *, threads: int = 1) -> bytes:
    """Compresses bytes into a bare byte archive, the bytes of ``tilepress c b``. Unchecked: the
    archive carries no checksum (see decompress_bytes_unchecked)."""
    return _c.compress_bytes_bare(data, _threads(threads))


def decompress_bytes_unchecked(data, *, threads: int = 1) -> bytes:
    """Restores the bytes of a bare byte archive (``tilepress d b``).

    Unchecked: a bare archive has no checksum and states no total size. Detected (tilepress.Error,
    ErrorCode.archive_damaged): an archive cut inside a record, an unknown record tag, a record
    longer than a block, coded data that does not decode to the record's size. Not detected: a
    change inside stored or coded bytes that still decodes, or an archive cut between records;
    both return wrong bytes without an error. Use decompress_bytes on frames for checked data.
    """
    return _c.decompress_bytes_bare(data, _threads(threads))


# ---- byte streams ----------------------------------------------------------------------------

class StreamWriter(_io.RawIOBase):
    """A file-like object (see stream_writer) whose bytes go, framed, to another file."""

    def __init__(self, file, threads, unchecked, effort=2):
        super().__init__()
        self._file = file
        self._start = _start_of(file)
        self._stream = _c._StreamWriter(file, threads, unchecked, effort)

    def writable(self):
        return True

    def write(self, data):
        if self.closed:
            raise ValueError("write to a closed stream")
        return self._stream.write(data)

    def close(self):
        """Codes what is left and writes the end of the frame (the file itself stays open)."""
        if not self.closed:
            try:
                self._stream.finish()
            finally:
                super().close()

    def __exit__(self, kind, value, traceback):
        if kind is not None:  # an exception in the with block: the frame is given up
            self._stream.abandon()
            super().close()
            self._take_back()
            return False
        self.close()
        return False

    def _take_back(self):
        """Cuts a seekable file back to where the frame began (its end then), so that nothing of the
        given-up frame is left to pass for a damaged one; what went into a pipe cannot be taken
        back."""
        if self._start is None:
            return
        try:
            self._file.flush()
            self._file.seek(self._start)
            self._file.truncate()
        except (OSError, ValueError, AttributeError, _io.UnsupportedOperation):
            pass


def _start_of(file):
    """Where in ``file`` a frame written now begins, when that is the file's end (so that cutting
    the file back there takes away only the frame's bytes); None otherwise, or when the file
    cannot seek."""
    try:
        if not file.seekable():
            return None
        start = file.tell()
        end = file.seek(0, _io.SEEK_END)
        file.seek(start)
        return start if end == start else None
    except (OSError, ValueError, AttributeError, _io.UnsupportedOperation):
        return None


class StreamReader(_io.RawIOBase):
    """A file-like object (see stream_reader) giving the restored bytes of a framed file."""

    def __init__(self, file, threads, unchecked):
        super().__init__()
        self._stream = _c._StreamReader(file, threads, unchecked)

    def readable(self):
        return True

    def read(self, size=-1):
        if self.closed:
            raise ValueError("read from a closed stream")
        return self._stream.read(-1 if size is None else _count("size", size))

    def readall(self):
        return self.read(-1)

    def readinto(self, buffer):
        view = memoryview(buffer).cast("B")
        data = self.read(len(view))
        view[:len(data)] = data
        return len(data)


def stream_writer(file, *, threads: int = 1, unchecked: bool = False, effort: int = 2) -> StreamWriter:
    """A writable file-like object: the bytes written to it are coded as they come and go to
    ``file`` (anything with write(bytes)) as a .tpz byte frame, the bytes ``tpz -e EFFORT`` writes
    when it compresses a pipe: up to 4 MB the whole layout, beyond that the streamed layout, whose
    chunks carry their own checksums. Memory stays bounded (a few MB per thread) whatever the
    length. close() (or the end of a with block) writes the end of the frame. An exception in the
    with block gives the frame up: a seekable ``file`` written at its end is cut back to where the
    frame began, so no frame is left that would pass for a damaged one; into a pipe or socket the
    bytes already sent stay, and a reader reports them as cut short. ``file`` is not closed.
    unchecked=True writes a bare byte archive instead (``tilepress c b``'s bytes)."""
    if not isinstance(unchecked, bool):
        raise TypeError(f"unchecked must be a bool, not {type(unchecked).__name__}")
    return StreamWriter(file, _threads(threads), unchecked, _effort(effort))


def stream_reader(file, *, threads: int = 1, unchecked: bool = False) -> StreamReader:
    """A readable file-like object giving the restored bytes of the byte frames read from ``file``
    (anything with read(n)), one frame after another as joined frames, in bounded memory: the
    bytes a read asks for plus about 2 MB, whatever the frame's length.

    Checked: a chunk of the streamed layout is handed out only once it matches its checksum, a
    frame of the seekable layout (at most a few MB from stream_writer, any size from
    compress_bytes) once its content checksum matches; damage, a cut, or bytes that are not a
    frame raise tilepress.Error from read(). unchecked=True reads a bare byte archive
    (decompress_bytes_unchecked's, with its limits)."""
    if not isinstance(unchecked, bool):
        raise TypeError(f"unchecked must be a bool, not {type(unchecked).__name__}")
    return StreamReader(file, _threads(threads), unchecked)
