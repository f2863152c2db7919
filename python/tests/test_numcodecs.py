"""The numcodecs codec: its JSON config round trip, chunk shapes that are pictures and that are
not, a Zarr array of pictures written and read through dask.array on a distributed cluster, and
a damaged chunk raising instead of giving wrong pixels."""
import json

import numpy as np
import pytest

import tilepress

numcodecs = pytest.importorskip("numcodecs")
zarr = pytest.importorskip("zarr")

from tilepress.numcodecs import Tilepress  # noqa: E402


def pictures(count, height, width):
    y, x = np.mgrid[0:height, 0:width]
    out = np.empty((count, height, width, 3), np.uint8)
    for i in range(count):
        out[i] = np.stack([(x * 3 + i) % 256, (y * 2 + 7 * i) % 256, (x + y) // 2 % 256], axis=-1)
    out[:, ::9, :, 1] = 250  # a few sharp edges
    return out


def test_config_round_trips_through_json_and_the_registry():
    codec = Tilepress(effort=3, threads=0)
    config = codec.get_config()
    assert config == {"id": "tilepress", "effort": 3, "threads": 0}
    again = numcodecs.get_codec(json.loads(json.dumps(config)))
    assert isinstance(again, Tilepress) and again == codec and again.get_config() == config
    assert Tilepress.from_config({"effort": 2}).get_config()["effort"] == 2
    assert numcodecs.registry.codec_registry["tilepress"] is Tilepress
    for bad, error in [({"effort": 0}, ValueError), ({"effort": tilepress.MAX_EFFORT + 1}, ValueError),
                       ({"threads": -1}, ValueError), ({"threads": "2"}, TypeError), ({"level": 3}, TypeError)]:
        with pytest.raises(error):
            Tilepress.from_config(bad)


def grey(height, width, depth=8, seed=0):
    """A smooth grey picture with a little noise, as scans and sensor frames are."""
    y, x = np.mgrid[0:height, 0:width]
    noise = np.random.default_rng(seed).integers(0, 4, (height, width))
    if depth == 8:
        return ((x * 2 + y + noise) % 256).astype(np.uint8)
    return ((x * 300 + y * 77 + noise * 5) % 65536).astype(np.uint16)


# (name, array, the frame's kind): every picture-shaped chunk of uint8 or uint16 goes to the image
# coder, the rest to a byte frame.
CHUNKS = [
    ("picture", pictures(1, 48, 64)[0], "image"),
    ("stack_of_pictures", pictures(3, 20, 30), "image"),
    ("one_row_of_pixels", pictures(1, 1, 50)[0, 0], "image"),
    ("no_pixels", np.zeros((0, 7, 3), np.uint8), "image"),
    ("grey", grey(30, 40), "image"),
    ("grey_one_channel", grey(30, 40)[:, :, None], "image"),
    ("grey_and_alpha", np.stack([grey(30, 40), grey(30, 40, seed=1)], axis=-1), "image"),
    ("four_channels", np.random.default_rng(3).integers(0, 256, (16, 16, 4), dtype=np.uint8), "image"),
    ("flat_four_channels", np.zeros((16, 16, 4), np.uint8) + 9, "bytes"),  # zstd of the samples wins
    ("grey_16", grey(30, 40, 16), "image"),
    ("sixteen_bit_rgb", pictures(1, 8, 8)[0].astype(np.uint16) * 257, "image"),
    ("stack_of_grey_slices", np.stack([grey(20, 30, seed=i) for i in range(5)]), "image"),
    ("stack_of_16_bit_slices", np.stack([grey(20, 30, 16, seed=i) for i in range(2)])[None], "image"),
    ("a_strided_view", grey(60, 80)[::2, 1::3], "image"),
    ("big_endian_16", grey(30, 40, 16).astype(">u2"), "bytes"),
    ("taller_than_a_picture", np.zeros((70000, 8), np.uint8), "bytes"),
    ("wider_than_a_picture", np.zeros((1, 70000, 3), np.uint8), "bytes"),
    ("one_axis", np.arange(1000, dtype=np.uint8), "bytes"),
    ("signed_16", grey(30, 40, 16).astype(np.int16), "bytes"),
    ("floats", np.linspace(0, 1, 1000, dtype=np.float32), "bytes"),
    ("int64_matrix", np.arange(600, dtype=np.int64).reshape(20, 30), "bytes"),
]


@pytest.mark.parametrize("name, chunk, kind", CHUNKS, ids=[c[0] for c in CHUNKS])
def test_chunks_come_back_exactly(name, chunk, kind):
    codec = Tilepress()
    encoded = codec.encode(chunk)
    assert tilepress.read_frame(encoded)["kind"] == kind
    decoded = codec.decode(encoded)
    assert np.array_equal(np.frombuffer(decoded, chunk.dtype).reshape(chunk.shape), chunk)
    out = np.empty_like(chunk)
    assert codec.decode(encoded, out=out) is out
    assert np.array_equal(out, chunk)
    flat = bytearray(chunk.nbytes)  # any writable buffer of the chunk's size
    assert codec.decode(encoded, out=flat) is flat and bytes(flat) == np.ascontiguousarray(chunk).tobytes()


def screen(height, width):
    """Flat areas with sharp, repeating text-like strokes, as screenshots are."""
    y, x = np.mgrid[0:height, 0:width]
    out = np.full((height, width, 3), 236, np.uint8)
    glyphs = ((x // 2 + (y // 12) * 5) % 7 < 3) & (y % 12 < 8) & ((x // 60) % 3 != 2)
    out[glyphs] = (30, 30, 40)
    out[(y // 40) % 5 == 0] = (60, 90, 160)
    return out


def test_the_smaller_frame_where_zstd_suits_and_photographs_unchanged():
    codec = Tilepress()
    screens = screen(300, 400)
    coded = codec.encode(screens)
    as_picture, as_bytes = tilepress.compress_image(screens), tilepress.compress_bytes(screens)
    assert len(coded) == min(len(as_picture), len(as_bytes))
    # The picture coder takes screens in bands of zstd rows: smaller than zstd of the chunk's bytes.
    assert coded[5] == 4 and len(as_picture) < len(as_bytes)
    assert np.array_equal(np.frombuffer(codec.decode(coded), np.uint8).reshape(screens.shape), screens)
    # A smooth picture with noise, as photographs are: the image frame, byte for byte.
    rng = np.random.default_rng(5)
    photo = np.clip(pictures(1, 300, 400)[0].astype(np.int16) + rng.integers(-12, 13, (300, 400, 3)), 0, 255)
    photo = photo.astype(np.uint8)
    assert codec.encode(photo) == tilepress.compress_image(photo)
    # Effort 1 keeps the reference image coder for every picture.
    assert Tilepress(effort=1).encode(screens) == tilepress.compress_image(screens, effort=1)


@pytest.mark.parametrize("kind", ["image", "bytes"])
def test_a_wrong_out_is_a_value_error_and_damage_a_tilepress_error(kind):
    chunk = grey(30, 40) if kind == "image" else np.arange(1200, dtype=np.float32)
    codec = Tilepress()
    encoded = codec.encode(chunk)
    assert tilepress.read_frame(encoded)["kind"] == kind
    frozen = np.empty_like(chunk)
    frozen.flags.writeable = False
    wrong_outs = [("smaller", np.empty(chunk.size - 1, chunk.dtype)), ("larger", np.empty(chunk.size + 1, chunk.dtype)),
                  ("read-only", frozen), ("not contiguous", np.empty((chunk.size, 2), chunk.dtype)[:, 0])]
    for what, out in wrong_outs:
        with pytest.raises(ValueError) as caught:
            codec.decode(encoded, out=out)
        assert not isinstance(caught.value, tilepress.Error), what
    damaged = bytearray(encoded)
    damaged[len(damaged) // 2] ^= 0x10
    for what, data in [("a changed byte", bytes(damaged)), ("cut", encoded[:-3]), ("not a frame", b"\0" * 64)]:
        for out in (None, np.empty_like(chunk), np.empty(3, np.uint8)):
            with pytest.raises(tilepress.Error):
                codec.decode(data, out=out)


def test_a_zarr_array_of_pictures_through_dask_on_a_cluster(tmp_path):
    da = pytest.importorskip("dask.array")
    distributed = pytest.importorskip("distributed")
    stack = pictures(6, 96, 128)
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=False,
                                  dashboard_address=None) as cluster, distributed.Client(cluster):
        path = str(tmp_path / "pictures.zarr")
        da.from_array(stack, chunks=(1, 96, 128, 3)).to_zarr(path, compressor=Tilepress(effort=2))
        # The array's metadata names the codec by its id and config; reading finds it again.
        meta = json.loads((tmp_path / "pictures.zarr" / ".zarray").read_text())
        assert meta["compressor"] == {"id": "tilepress", "effort": 2, "threads": 1}
        chunk = (tmp_path / "pictures.zarr" / "3.0.0.0").read_bytes()
        assert chunk[:4] == b"\x89TPZ" and tilepress.read_frame(chunk)["kind"] == "image"
        back = da.from_zarr(path)
        assert back.chunks == ((1,) * 6, (96,), (128,), (3,))
        assert np.array_equal(back.compute(), stack)
        # A byte changed in one stored chunk: reading that chunk raises, on the workers and here.
        damaged = bytearray(chunk)
        damaged[len(damaged) // 2] ^= 0x10
        (tmp_path / "pictures.zarr" / "3.0.0.0").write_bytes(bytes(damaged))
        with pytest.raises(tilepress.Error) as caught:
            da.from_zarr(path).compute()
        assert caught.value.code in (tilepress.ErrorCode.frame_damaged, tilepress.ErrorCode.checksum_mismatch)
        assert np.array_equal(da.from_zarr(path)[:3].compute(), stack[:3])  # the other chunks still read


def test_arrays_that_are_not_pictures_in_zarr(tmp_path):
    values = np.arange(5000, dtype=np.float64).reshape(50, 100) / 7
    z = zarr.open(str(tmp_path / "v.zarr"), mode="w", shape=values.shape, chunks=(16, 32), dtype=values.dtype,
                  compressor=Tilepress())
    z[:] = values
    assert np.array_equal(zarr.open(str(tmp_path / "v.zarr"), mode="r")[:], values)


@pytest.mark.parametrize("dtype", ["uint8", "<u2", ">u2"])
def test_zarr_arrays_of_grey_slices(tmp_path, dtype):
    # A stack of grey slices in chunks of two slices and part of a third axis: each chunk a
    # picture (in the other byte order, bytes), and the array comes back in its own order.
    depth = 8 if dtype == "uint8" else 16
    volume = np.stack([grey(64, 48, depth, seed=i) for i in range(5)]).astype(dtype)
    path = str(tmp_path / "slices.zarr")
    z = zarr.open(path, mode="w", shape=volume.shape, chunks=(2, 64, 32), dtype=dtype, compressor=Tilepress())
    z[:] = volume
    chunk = (tmp_path / "slices.zarr" / "0.0.0").read_bytes()
    assert tilepress.read_frame(chunk)["kind"] == ("bytes" if dtype == ">u2" else "image")
    back = zarr.open(path, mode="r")
    assert back.dtype == np.dtype(dtype)
    assert np.array_equal(back[:], volume)
    assert np.array_equal(back[1:4, 10:20, 30:40], volume[1:4, 10:20, 30:40])
