#!/usr/bin/env python3
"""Pictures in a Zarr array coded by the tilepress numcodecs codec, written and read back through
dask.array on a Dask cluster; then one stored chunk is damaged and reading it raises.

  zarr_pictures.py [--scheduler ADDRESS | --scheduler-file FILE] [--pictures N] [--out FOLDER]

Without --scheduler a LocalCluster of two worker processes is started here. On a real cluster
the workers need the tilepress package (the codec is found by its id, "tilepress", through the
package's numcodecs entry point), so start them with the Python it is installed in
(env/bin/python -m distributed.cli.dask_worker tcp://HOST:8786), and the Zarr folder must be on
storage they all see. A worker without the codec ends the run with its message, before any work.
"""
import argparse
import os
import shutil
import sys
import tempfile
import time


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--scheduler", help="address of a running Dask scheduler (default: a LocalCluster)")
    parser.add_argument("--scheduler-file", help="or the file a running scheduler wrote (waited for a minute)")
    parser.add_argument("--pictures", type=int, default=8, help="pictures in the array (default 8)")
    parser.add_argument("--out", help="folder for the Zarr array (default: a temporary folder)")
    args = parser.parse_args()

    import dask.array as da
    import numpy as np
    from dask.distributed import Client, LocalCluster

    import tilepress
    from tilepress.cluster import WorkerError, check_workers
    from tilepress.numcodecs import Tilepress

    # Frames of a synthetic video: a gradient with a square moving across it.
    n, h, w = args.pictures, 256, 320
    y, x = np.mgrid[0:h, 0:w]
    frames = np.empty((n, h, w, 3), np.uint8)
    for i in range(n):
        frames[i] = np.stack([x * 255 // w, y * 255 // h, np.full((h, w), 40 + 20 * i)], axis=-1)
        frames[i, 60:120, 20 + 30 * i:80 + 30 * i] = (250, 30, 30)

    folder = args.out or tempfile.mkdtemp()
    path = os.path.join(folder, "frames.zarr")
    shutil.rmtree(path, ignore_errors=True)
    running = args.scheduler or args.scheduler_file
    cluster = None if running else LocalCluster(n_workers=2, threads_per_worker=1, dashboard_address=None)
    if args.scheduler_file:
        for _ in range(600):  # a scheduler started just before writes it once it listens
            if os.path.exists(args.scheduler_file):
                break
            time.sleep(0.1)
        client = Client(scheduler_file=args.scheduler_file, timeout=60)
    else:
        client = Client(args.scheduler or cluster)
    try:
        try:  # every worker must find the codec, or the work would fail there (or wait for ever)
            check_workers(client)
        except WorkerError as error:
            print(f"zarr_pictures: {error}", file=sys.stderr)
            return 1
        pictures = da.from_array(frames, chunks=(1, h, w, 3))  # one picture per chunk
        pictures.to_zarr(path, compressor=Tilepress(effort=2))
        stored = sum(os.path.getsize(os.path.join(path, f)) for f in os.listdir(path) if not f.startswith("."))
        back = da.from_zarr(path).compute()
        ok = np.array_equal(back, frames)
        print(f"{'ok  ' if ok else 'FAIL'} {n} pictures of {w}x{h}: {frames.nbytes} -> {stored} bytes in {path}")

        chunk = os.path.join(path, "0.0.0.0")
        with open(chunk, "r+b") as f:  # one bit changed in the middle of the first chunk
            f.seek(os.path.getsize(chunk) // 2)
            byte = f.read(1)
            f.seek(-1, os.SEEK_CUR)
            f.write(bytes([byte[0] ^ 0x04]))
        try:
            da.from_zarr(path).compute()
            caught = False
        except tilepress.Error as error:
            caught = True
            print(f"ok   damaged chunk refused: {error} ({error.code!r})")
        return 0 if ok and caught else 1
    finally:
        client.close()
        if cluster is not None:
            cluster.close()
        if not args.out:
            shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
