#!/usr/bin/env python3
"""Compresses a batch of pictures on a Dask cluster into .tpz frames, one task per picture; each
task also restores its frame and compares every pixel with the picture before handing it back.

  dask_batch.py [--scheduler ADDRESS] [--workers N] [--out FOLDER] [--threads T] [--effort E]
                PICTURE_OR_FOLDER...

Pictures are PNG files or P6 pixmaps, read by the same reader as tpz (a folder stands for the
*.png and *.ppm files in it). The file contents are sent to the workers and the frames come
back, so the workers need the tilepress package installed (start them with the Python it is
installed in: env/bin/python -m distributed.cli.dask_worker tcp://HOST:8786) but no access to
these files or folders; this machine writes each frame as FOLDER/<name>.tpz (default: beside its picture),
the same bytes `tpz` writes for that file. Without --scheduler a LocalCluster of N worker
processes (default 2) is started here; with --scheduler tcp://HOST:8786 the tasks go to that
cluster. Every failure is printed with its exception; the exit status is 1 if any picture failed.
"""
import argparse
import os
import sys
import time


def compress_one(name, content, threads, effort):
    """Task: the frame of one file's bytes, checked by restoring it on the worker."""
    import socket

    import numpy as np

    import tilepress

    start = time.perf_counter()
    frame = tilepress.compress_file(content, threads=threads, effort=effort)
    seconds = time.perf_counter() - start
    info = tilepress.read_frame(frame)
    if info["source"] == "file":
        raise ValueError(f"{name}: not a PNG or P6 pixmap picture")
    picture = tilepress.read_picture(content)
    # A picture's frame gives its pixels back; one kept as the file it is (when that is smaller,
    # as tpz does), the file.
    restored = tilepress.decompress_file(frame, threads=threads)
    if not np.array_equal(tilepress.read_picture(restored), picture) or (info["kind"] == "bytes" and restored != content):
        raise RuntimeError(f"{name}: the frame does not restore the picture")
    return {"frame": frame, "raw": len(content), "pixels": picture.shape[0] * picture.shape[1], "seconds": seconds,
            "worker": f"{socket.gethostname()}:{os.getpid()}"}


def figures(file_bytes, frame_bytes, pixels):
    """Ratio (the file's size / the frame's) and bits per pixel of the frame."""
    ratio = f"ratio {file_bytes / frame_bytes:.3f}" if frame_bytes else "ratio -"
    return ratio + (f", {8 * frame_bytes / pixels:.3f} bpp" if pixels else "")


def pictures_of(arguments):
    paths = []
    for argument in arguments:
        if os.path.isdir(argument):
            paths += sorted(os.path.join(argument, n) for n in os.listdir(argument)
                            if n.lower().endswith((".png", ".ppm")))
        else:
            paths.append(argument)
    return paths


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("inputs", nargs="+", metavar="PICTURE_OR_FOLDER")
    parser.add_argument("--scheduler", help="address of a running Dask scheduler (default: a LocalCluster)")
    parser.add_argument("--workers", type=int, default=2, help="worker processes of the LocalCluster (default 2)")
    parser.add_argument("--out", help="folder for the frames (default: beside each picture)")
    parser.add_argument("--threads", type=int, default=1, help="coding threads per task (default 1)")
    parser.add_argument("--effort", type=int, default=2, help="encoder effort, 1 to 4 (default 2)")
    args = parser.parse_args()

    from dask.distributed import Client, LocalCluster, progress

    from tilepress.cluster import WorkerError, check_workers

    pictures = pictures_of(args.inputs)
    if not pictures:
        sys.exit("dask_batch: no pictures")
    if args.out:
        os.makedirs(args.out, exist_ok=True)

    if args.scheduler:
        client, cluster = Client(args.scheduler), None
    else:
        cluster = LocalCluster(n_workers=args.workers, threads_per_worker=1, processes=True, dashboard_address=None)
        client = Client(cluster)
    failed = 0
    try:
        try:  # every worker must import tilepress, or its tasks would fail there
            check_workers(client, need_codec=False)
        except WorkerError as error:
            print(f"dask_batch: {error}", file=sys.stderr)
            return 1
        workers = len(client.scheduler_info()["workers"])
        print(f"cluster: {client.scheduler.address}, {workers} workers", flush=True)
        start = time.perf_counter()
        futures = {}
        for path in pictures:
            try:
                with open(path, "rb") as f:
                    content = f.read()
            except OSError as error:
                print(f"{path}: FAILED: {type(error).__name__}: {error}", file=sys.stderr)
                failed += 1
                continue
            # pure=False: every run codes its pictures, even for the same arguments.
            futures[path] = client.submit(compress_one, os.path.basename(path), content, args.threads, args.effort,
                                          pure=False)
        progress(list(futures.values()))
        print(flush=True)
        raw = packed = pixels = done = 0
        for path, future in futures.items():
            try:
                result = future.result()
            except Exception as error:  # the task's own exception, raised again here
                print(f"{path}: FAILED: {type(error).__name__}: {error}", file=sys.stderr)
                failed += 1
                continue
            out = os.path.join(args.out or os.path.dirname(path) or ".",
                               os.path.splitext(os.path.basename(path))[0] + ".tpz")
            with open(out, "wb") as f:
                f.write(result["frame"])
            raw += result["raw"]
            packed += len(result["frame"])
            pixels += result["pixels"]
            done += 1
            print(f"{path} -> {out}: {result['raw']} -> {len(result['frame'])} bytes, "
                  f"{figures(result['raw'], len(result['frame']), result['pixels'])} in "
                  f"{result['seconds'] * 1000:.0f} ms on {result['worker']}")
        elapsed = time.perf_counter() - start
        print(f"{done} pictures, {raw} -> {packed} bytes, {figures(raw, packed, pixels)}, "
              f"{elapsed:.2f} s on {workers} workers; "
              f"{done} restored exactly, {failed} failed")
        return 1 if failed else 0
    finally:
        client.close()
        if cluster is not None:
            cluster.close()


if __name__ == "__main__":
    sys.exit(main())
