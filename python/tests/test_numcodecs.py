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


# (name, array, the frame's kind)
CHUNKS = [
    ("picture", pictures(1, 48, 64)[0], "image"),
    ("stack_of_pictures", pictures(3, 20, 30), "image"),
    ("one_row_of_pixels", pictures(1, 1, 50)[0, 0], "image"),
    ("no_pixels", np.zeros((0, 7, 3), np.uint8), "image"),
    ("four_channels", np.zeros((16, 16, 4), np.uint8) + 9, "bytes"),
    ("sixteen_bit_rgb", pictures(1, 8, 8)[0].astype(np.uint16) * 257, "bytes"),
    ("floats", np.linspace(0, 1, 1000, dtype=np.float32), "bytes"),
    ("grey", pictures(1, 30, 40)[0, :, :, 0].copy(), "bytes"),
    ("wider_than_a_picture", np.zeros((1, 70000, 3), np.uint8), "bytes"),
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
