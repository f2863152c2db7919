#!/usr/bin/env python3
"""Compresses a batch of pictures on a Dask cluster, one task per picture, then restores every
archive and checks its pixels against the picture.

  dask_batch.py [--scheduler ADDRESS] [--workers N] [--out FOLDER] [--threads T] [--effort E]
                PICTURE_OR_FOLDER...

Pictures are P6 pixmaps (a folder stands for the *.ppm files in it). Each archive is written as
FOLDER/<name>.arc (default: beside its picture). Without --scheduler a LocalCluster of N worker
processes (default 2) is started on this machine; with --scheduler tcp://host:8786 the tasks go
to that cluster, whose workers need the tilepress module installed and must see the pictures
and the output folder at the same paths (a shared file system). Exits with status 1 if any
picture fails or any archive does not restore its picture exactly.
"""
import argparse
import os
import sys
import time


def read_ppm(path):
    """The pixels of a P6 pixmap with 8-bit components, as an H x W x 3 uint8 array."""
    import numpy as np

    with open(path, "rb") as f:
        data = f.read()
    fields, at = [], 0
    while len(fields) < 4:
        while at < len(data) and data[at:at + 1].isspace():
            at += 1
        if data[at:at + 1] == b"#":
            at = data.index(b"\n", at) + 1
            continue
        end = at
        while end < len(data) and not data[end:end + 1].isspace():
            end += 1
        fields.append(data[at:end])
        at = end
    if fields[0] != b"P6" or fields[3] != b"255":
        raise ValueError(f"{path}: not a P6 pixmap with 8-bit components")
    width, height = int(fields[1]), int(fields[2])
    if len(data) < at + 1 + 3 * width * height:
        raise ValueError(f"{path}: cut short")
    return np.frombuffer(data, np.uint8, 3 * width * height, at + 1).reshape(height, width, 3)


def figures(file_bytes, archive_bytes, pixels):
    """Ratio (the pixmap file's size / the archive's) and bits per pixel of the archive."""
    ratio = f"ratio {file_bytes / archive_bytes:.3f}" if archive_bytes else "ratio -"
    return ratio + (f", {8 * archive_bytes / pixels:.3f} bpp" if pixels else "")


def compress_one(picture_path, archive_path, threads, effort):
    """Task: compresses one pixmap into its archive file; returns sizes and the worker's name."""
    import socket

    import tilepress

    pixels = read_ppm(picture_path)
    start = time.perf_counter()
    archive = tilepress.compress_image(pixels, threads=threads, effort=effort)
    seconds = time.perf_counter() - start
    with open(archive_path, "wb") as f:
        f.write(archive)
    return {"picture": picture_path, "archive": archive_path, "raw": os.path.getsize(picture_path),
            "pixels": pixels.shape[0] * pixels.shape[1], "packed": len(archive),
            "seconds": seconds, "worker": f"{socket.gethostname()}:{os.getpid()}"}


def check_one(picture_path, archive_path, threads):
    """Task: restores one archive file and compares every pixel with the pixmap's."""
    import numpy as np

    import tilepress

    with open(archive_path, "rb") as f:
        restored = tilepress.decompress_image(f.read(), threads=threads)
    return bool(np.array_equal(restored, read_ppm(picture_path)))


def pictures_of(arguments):
    paths = []
    for argument in arguments:
        if os.path.isdir(argument):
            paths += sorted(os.path.join(argument, n) for n in os.listdir(argument) if n.endswith(".ppm"))
        else:
            paths.append(argument)
    return paths


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("inputs", nargs="+", metavar="PICTURE_OR_FOLDER")
    parser.add_argument("--scheduler", help="address of a running Dask scheduler (default: a LocalCluster)")
    parser.add_argument("--workers", type=int, default=2, help="worker processes of the LocalCluster (default 2)")
    parser.add_argument("--out", help="folder for the archives (default: beside each picture)")
    parser.add_argument("--threads", type=int, default=1, help="coding threads per task (default 1)")
    parser.add_argument("--effort", type=int, default=2, help="encoder effort, 1 to 4 (default 2)")
    args = parser.parse_args()

    from dask.distributed import Client, LocalCluster

    pictures = pictures_of(args.inputs)
    if not pictures:
        sys.exit("dask_batch: no pictures")
    if args.out:
        os.makedirs(args.out, exist_ok=True)
    archives = [os.path.join(args.out or os.path.dirname(p) or ".", os.path.splitext(os.path.basename(p))[0] + ".arc")
                for p in pictures]

    if args.scheduler:
        client = Client(args.scheduler)
        cluster = None
    else:
        cluster = LocalCluster(n_workers=args.workers, threads_per_worker=1, processes=True,
                               dashboard_address=None)
        client = Client(cluster)
    try:
        workers = len(client.scheduler_info()["workers"])
        print(f"cluster: {client.scheduler.address}, {workers} workers")
        start = time.perf_counter()
        # pure=False: every run writes its archives, even for the same arguments.
        compressed = client.gather(client.map(compress_one, pictures, archives, threads=args.threads,
                                              effort=args.effort, pure=False), errors="skip")
        elapsed = time.perf_counter() - start
        done = {r["picture"] for r in compressed}
        failed = [p for p in pictures if p not in done]
        for r in compressed:
            print(f"{r['picture']}: {r['raw']} -> {r['packed']} bytes, {figures(r['raw'], r['packed'], r['pixels'])} "
                  f"in {r['seconds'] * 1000:.0f} ms on {r['worker']}")
        for p in failed:
            print(f"{p}: FAILED to compress", file=sys.stderr)

        checked = client.gather(client.map(check_one, [r["picture"] for r in compressed],
                                           [r["archive"] for r in compressed], threads=args.threads, pure=False))
        wrong = [r["picture"] for r, ok in zip(compressed, checked) if not ok]
        for p in wrong:
            print(f"{p}: the archive does not restore the picture", file=sys.stderr)
        raw = sum(r["raw"] for r in compressed)
        packed = sum(r["packed"] for r in compressed)
        pixels = sum(r["pixels"] for r in compressed)
        print(f"{len(compressed)} pictures, {raw} -> {packed} bytes, {figures(raw, packed, pixels)}, "
              f"{elapsed:.2f} s on {workers} workers; "
              f"{len(checked) - len(wrong)} restored exactly")
        return 1 if failed or wrong else 0
    finally:
        client.close()
        if cluster is not None:
            cluster.close()


if __name__ == "__main__":
    sys.exit(main())
