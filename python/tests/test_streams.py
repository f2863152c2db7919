"""Byte streams through file-like objects: the frame stream_writer writes is tpz's for a pipe,
stream_reader restores it and any byte frame (joined frames too), damage and cuts raise and never
come back as wrong bytes, and the file's own failures reach the caller."""
import io
import os
import subprocess

import numpy as np
import pytest

import tilepress

TPZ_EXE = os.environ.get("TPZ_EXE")
HOLD = 4 << 20  # beyond this the writer uses the streamed layout


def content(size, seed=1):
    """Text-like bytes with stretches of noise, `size` of them."""
    rng = np.random.default_rng(seed)
    words = np.frombuffer(b"tile press frame stream chunk ", np.uint8)
    out = words[rng.integers(0, len(words), size)]
    noisy = rng.integers(0, 256, size, dtype=np.uint8)
    mask = (np.arange(size) // 70000) % 5 == 3
    return np.where(mask, noisy, out).astype(np.uint8).tobytes()


def write_stream(data, piece=65537, **options):
    out = io.BytesIO()
    with tilepress.stream_writer(out, **options) as w:
        for at in range(0, len(data), piece):
            assert w.write(memoryview(data)[at:at + piece]) == len(data[at:at + piece])
    return out.getvalue()


def read_stream(frame, piece=100003, **options):
    r = tilepress.stream_reader(io.BytesIO(frame), **options)
    return b"".join(iter(lambda: r.read(piece), b""))


SIZES = [0, 1, 50001, HOLD, HOLD + 1 + 123456]


@pytest.mark.parametrize("effort", [1, 2])
@pytest.mark.parametrize("size", SIZES)
def test_streams_round_trip_for_every_size_and_thread_count(size, effort):
    data = content(size)
    frame = write_stream(data, effort=effort)
    # Effort 1: the byte archive's frames (version 1 held whole, 2 streamed); from 2 zstd (3).
    assert frame[4] == (3 if effort > 1 else 2 if size > HOLD else 1)
    info = tilepress.read_frame(frame) if size <= HOLD else None
    if info is not None:  # held whole: the seekable frame compress_bytes makes
        assert frame == tilepress.compress_bytes(data, effort=effort)
    for threads in (1, 2):
        assert write_stream(data, threads=threads, piece=999_983, effort=effort) == frame
        assert read_stream(frame, threads=threads) == data
    assert write_stream(data, unchecked=True) == tilepress.compress_bytes_unchecked(data)
    assert read_stream(tilepress.compress_bytes_unchecked(data), unchecked=True) == data


@pytest.mark.parametrize("size", [1000, HOLD + 1, HOLD + 1 + 123456])
def test_the_in_memory_calls_read_what_stream_writer_wrote(size):
    data = content(size, seed=size)
    frame = write_stream(data)
    assert frame[7] == (1 if size > HOLD else 0)  # the streamed layout past the hold
    info = tilepress.read_frame(frame)
    assert (info["kind"], info["original_size"]) == ("bytes", size)
    for threads in (1, 2):
        assert tilepress.decompress_bytes(frame, threads=threads) == data
    with pytest.raises(tilepress.Error):
        tilepress.decompress_bytes(frame, max_bytes=size - 1)
    for what, damaged in damaged_copies(frame):
        with pytest.raises(tilepress.Error):
            tilepress.decompress_bytes(damaged)


@pytest.mark.skipif(not TPZ_EXE, reason="TPZ_EXE is not set")
@pytest.mark.parametrize("size", [1000, HOLD + 77777])
def test_the_frame_is_the_one_tpz_writes_for_a_pipe(size):
    data = content(size, seed=size)
    made = subprocess.run([TPZ_EXE, "-c"], input=data, capture_output=True, check=True).stdout
    assert write_stream(data) == made
    assert subprocess.run([TPZ_EXE, "-d", "-c"], input=write_stream(data), capture_output=True,
                          check=True).stdout == data


def test_joined_frames_and_a_reader_in_a_buffered_wrapper():
    a, b = content(30000, 2), content(HOLD + 5000, 3)
    joined = tilepress.compress_bytes(a) + write_stream(b)
    assert read_stream(joined) == a + b
    lines = io.BufferedReader(tilepress.stream_reader(io.BytesIO(tilepress.compress_bytes(b"one\ntwo\n"))))
    assert lines.readlines() == [b"one\n", b"two\n"]


def damaged_copies(frame):
    """A few copies of the frame with a byte changed, cut, or extended."""
    yield "header", frame[:5] + bytes([frame[5] ^ 0x40]) + frame[6:]
    for at in (len(frame) // 3, len(frame) // 2, len(frame) - 3):
        yield f"byte {at}", frame[:at] + bytes([frame[at] ^ 0x01]) + frame[at + 1:]
    yield "cut", frame[: len(frame) * 2 // 3]
    yield "not a frame after it", frame + b"junk"


@pytest.mark.parametrize("size", [20000, HOLD + 300000])
def test_damage_raises_and_never_gives_wrong_bytes(size):
    data = content(size, 4)
    for what, damaged in damaged_copies(write_stream(data)):
        r = tilepress.stream_reader(io.BytesIO(damaged))
        got = b""
        with pytest.raises(tilepress.Error):
            while True:
                piece = r.read(1 << 20)
                if not piece:
                    break
                got += piece
        assert data.startswith(got), what  # what came out before the failure is right


def test_an_exception_in_the_with_block_leaves_the_frame_unfinished():
    out = io.BytesIO()
    with pytest.raises(KeyError):
        with tilepress.stream_writer(out) as w:
            w.write(content(HOLD + 10, 5))
            raise KeyError("stop")
    with pytest.raises(tilepress.Error) as caught:
        read_stream(out.getvalue())
    assert caught.value.code is tilepress.ErrorCode.frame_truncated


def test_the_files_own_failures_reach_the_caller():
    class Full(io.RawIOBase):
        def writable(self):
            return True

        def write(self, data):
            raise OSError(28, "No space left on device")

    with pytest.raises(OSError, match="No space left"):
        with tilepress.stream_writer(Full()) as w:
            w.write(content(HOLD + 1, 6))

    class Broken(io.RawIOBase):
        def read(self, size=-1):
            raise ConnectionResetError("gone")

    with pytest.raises(ConnectionResetError):
        tilepress.stream_reader(Broken()).read()
    with pytest.raises(TypeError):
        tilepress.stream_writer(io.BytesIO(), unchecked=1)
    with pytest.raises(ValueError):
        tilepress.stream_reader(io.BytesIO(), threads=-2)
