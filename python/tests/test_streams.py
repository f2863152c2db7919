"""Byte streams through file-like objects: the frame stream_writer writes is tpz's for a pipe,
stream_reader restores it and any byte frame (joined frames too), damage and cuts raise and never
come back as wrong bytes, and the file's own failures reach the caller."""
import hashlib
import io
import os
import subprocess
import sys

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


class Pipe(io.RawIOBase):
    """A file that takes bytes and cannot seek, as a pipe or a socket."""

    def __init__(self):
        super().__init__()
        self.taken = bytearray()

    def writable(self):
        return True

    def write(self, data):
        self.taken += data
        return len(data)


@pytest.mark.parametrize("size", [1000, HOLD + 10])
def test_an_exception_in_the_with_block_leaves_no_frame_behind(tmp_path, size):
    # A seekable file written at its end is cut back to where the frame began: what was there
    # before stays, and nothing follows it that would pass for a damaged frame.
    before = tilepress.compress_bytes(b"an earlier frame")
    path = tmp_path / "given-up.tpz"
    path.write_bytes(before)
    memory = io.BytesIO(before)
    memory.seek(0, io.SEEK_END)
    with open(path, "ab") as on_disk:
        for target in (memory, on_disk):
            with pytest.raises(KeyError):
                with tilepress.stream_writer(target) as w:
                    w.write(content(size, 5))
                    raise KeyError("stop")
    assert memory.getvalue() == before
    assert path.read_bytes() == before
    assert read_stream(path.read_bytes()) == b"an earlier frame"
    # Into a pipe the bytes sent cannot be taken back: a reader says they are cut short.
    pipe = Pipe()
    with pytest.raises(KeyError):
        with tilepress.stream_writer(pipe) as w:
            w.write(content(size, 5))
            raise KeyError("stop")
    if pipe.taken:
        with pytest.raises(tilepress.Error) as caught:
            read_stream(bytes(pipe.taken))
        assert caught.value.code is tilepress.ErrorCode.frame_truncated
    # Written over the middle of a file, nothing is cut: the bytes after it are not the frame's.
    middle = io.BytesIO(b"x" * (2 * size))
    with pytest.raises(KeyError):
        with tilepress.stream_writer(middle) as w:
            w.write(content(size, 5))
            raise KeyError("stop")
    assert len(middle.getvalue()) == 2 * size


# Reads a frame through stream_reader in a process whose address space is held to what it had
# after the imports plus a margin, and prints the restored bytes' SHA-256.
LIMITED_READER = """
import hashlib, resource, sys
import tilepress
with open("/proc/self/status") as status:
    size = next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:"))
resource.setrlimit(resource.RLIMIT_AS, (size + int(sys.argv[2]), size + int(sys.argv[2])))
digest = hashlib.sha256()
with open(sys.argv[1], "rb") as f:
    reader = tilepress.stream_reader(f, threads=int(sys.argv[3]))
    while True:
        piece = reader.read(int(sys.argv[4]))
        if not piece:
            break
        digest.update(piece)
print(digest.hexdigest())
"""


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="AddressSanitizer reserves more address space than any limit leaves")
@pytest.mark.parametrize("threads, piece", [(1, 1 << 20), (2, 1 << 20), (1, 8192)])
def test_the_reader_stays_bounded_whatever_the_length(tmp_path, threads, piece):
    # 384 MB of runs make a frame of about 70 KB, whose 64 KB reads each restore hundreds of MB:
    # read under a limit of 256 MB more than the interpreter holds, the bytes still come back.
    blocks, block = 384, bytearray(1 << 20)
    expected = hashlib.sha256()
    path = tmp_path / "runs.tpz"
    with open(path, "wb") as f, tilepress.stream_writer(f, threads=2) as w:
        for i in range(blocks):
            block[:8] = i.to_bytes(8, "little")
            w.write(block)
            expected.update(block)
    assert path.stat().st_size < blocks << 10
    run = subprocess.run([sys.executable, "-c", LIMITED_READER, str(path), str(256 << 20), str(threads), str(piece)],
                         capture_output=True, text=True, env=os.environ)
    assert run.returncode == 0, run.stderr[-2000:]
    assert run.stdout.strip() == expected.hexdigest()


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
