"""Runs examples/dask_batch.py against a Dask cluster of separate processes on 127.0.0.1 (a
scheduler and two workers of this interpreter's distributed, each started in a folder of its own), from yet another working
folder, over pixmaps and a PNG named by relative paths: every frame written must be the one tpz
writes for that file (tilepress.compress_file) and restore the picture. A second run adds a file
that is not a picture and a missing one: each failure is printed with its exception, and the
run ends with status 1. Last, examples/zarr_pictures.py against a worker that cannot import the
package ends with that worker's message instead of waiting. Usage: dask_batch_check.py EXAMPLE SCRATCH_FOLDER"""
import os
import shutil
import subprocess
import sys
import time

import numpy as np

import tilepress
from support import png_file


def picture(kind, height, width):
    y, x = np.mgrid[0:height, 0:width]
    if kind == "smooth":
        return np.stack([x % 256, y % 256, (x + y) // 2 % 256], axis=-1).astype(np.uint8)
    if kind == "noise":
        return np.random.default_rng(height).integers(0, 256, (height, width, 3), dtype=np.uint8)
    p = np.full((height, width, 3), 250, np.uint8)
    p[::9] = (10, 20, 30)
    return p


def start(command, folder, log, env=None):
    os.makedirs(folder, exist_ok=True)
    return subprocess.Popen(command, cwd=folder, stdout=log, stderr=subprocess.STDOUT, env=env)


def stop(processes):
    for p in processes:
        p.terminate()
    for p in processes:
        try:
            p.wait(timeout=30)
        except subprocess.TimeoutExpired:
            p.kill()


def worker_without_the_package(zarr_example, scratch, log):
    """A cluster whose worker runs a Python that cannot import tilepress (as the system's `dask
    worker` beside a virtual environment): the Zarr example must end with the worker's message,
    not wait for ever (the timeout below is only the guard against that)."""
    scheduler_file = os.path.join(scratch, "bare-scheduler.json")
    bare = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    processes = [start([sys.executable, "-m", "distributed.cli.dask_scheduler", "--host", "127.0.0.1", "--port", "0",
                        "--no-dashboard", "--scheduler-file", scheduler_file], os.path.join(scratch, "bare-scheduler"),
                       log, bare)]
    try:
        processes.append(start([sys.executable, "-m", "distributed.cli.dask_worker", "--scheduler-file",
                                scheduler_file, "--host", "127.0.0.1", "--nthreads", "1", "--no-dashboard"],
                               os.path.join(scratch, "bare-worker"), log, bare))
        deadline = time.monotonic() + 120
        while not os.path.exists(scheduler_file) and time.monotonic() < deadline:
            time.sleep(0.2)
        from distributed import Client

        with Client(scheduler_file=scheduler_file, timeout=60) as client:
            client.wait_for_workers(1, timeout=120)
            address = client.scheduler.address
            # The worker really lacks it (a worker that had it would make this check pointless).
            assert "ModuleNotFoundError" in repr(client.run(eval, "__import__('tilepress')", on_error="return"))
        run = subprocess.run([sys.executable, zarr_example, "--scheduler", address, "--pictures", "2"],
                             cwd=scratch, capture_output=True, text=True, timeout=240)
        print(run.stdout, run.stderr)
        assert run.returncode == 1, run.stdout + run.stderr
        assert "codec not available: 'tilepress'" in run.stderr, run.stderr
        assert "python -m distributed.cli.dask_worker" in run.stderr, run.stderr
        print("a worker without the codec fails the run with its message: ok")
    finally:
        stop(processes)


def main():
    example, scratch = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    shutil.rmtree(scratch, ignore_errors=True)
    pictures_dir, out_dir, run_dir = (os.path.join(scratch, n) for n in ("pictures", "frames", "client"))
    os.makedirs(pictures_dir)
    os.makedirs(run_dir)
    files = {}
    for i, (kind, h, w) in enumerate([("smooth", 200, 300), ("noise", 64, 80), ("text", 333, 129), ("smooth", 1, 1)]):
        files[f"p{i}_{kind}.ppm"] = b"P6\n%d %d\n255\n" % (w, h) + picture(kind, h, w).tobytes()
    files["p4.png"] = png_file(picture("text", 45, 70))
    files["p5_grey.png"] = png_file(picture("smooth", 40, 50)[:, :, 0].copy())  # grey comes back H x W
    for name, content in files.items():
        with open(os.path.join(pictures_dir, name), "wb") as f:
            f.write(content)

    scheduler_file = os.path.join(scratch, "scheduler.json")
    log = open(os.path.join(scratch, "cluster.log"), "wb")
    # As the docs start them: this interpreter's Dask, which sees the package it has.
    processes = [start([sys.executable, "-m", "distributed.cli.dask_scheduler", "--host", "127.0.0.1", "--port", "0",
                        "--no-dashboard", "--scheduler-file", scheduler_file], os.path.join(scratch, "scheduler"), log)]
    try:
        for i in range(2):
            folder = os.path.join(scratch, f"worker{i}")
            processes.append(start([sys.executable, "-m", "distributed.cli.dask_worker", "--scheduler-file",
                                    scheduler_file, "--host", "127.0.0.1", "--nthreads", "1", "--no-dashboard",
                                    "--local-directory", folder], folder, log))
        from distributed import Client

        deadline = time.monotonic() + 120
        while not os.path.exists(scheduler_file) and time.monotonic() < deadline:
            time.sleep(0.2)
        with Client(scheduler_file=scheduler_file, timeout=60) as client:
            client.wait_for_workers(2, timeout=120)
            address = client.scheduler.address
        assert address.startswith("tcp://127.0.0.1:"), address

        relative = os.path.relpath(pictures_dir, run_dir)
        command = [sys.executable, example, "--scheduler", address, "--out", out_dir, relative]
        run = subprocess.run(command, cwd=run_dir, capture_output=True, text=True, timeout=240)
        print(run.stdout, run.stderr)
        assert run.returncode == 0, f"dask_batch.py ended with {run.returncode}"
        assert "2 workers" in run.stdout and f"{len(files)} restored exactly, 0 failed" in run.stdout
        for name, content in files.items():
            with open(os.path.join(out_dir, os.path.splitext(name)[0] + ".tpz"), "rb") as f:
                frame = f.read()
            assert frame == tilepress.compress_file(content), name
            restored = tilepress.decompress_file(frame)
            assert np.array_equal(tilepress.read_picture(restored), tilepress.read_picture(content)), name

        with open(os.path.join(pictures_dir, "broken.ppm"), "wb") as f:
            f.write(b"P4\n2 2\nab")  # a bitmap: not a picture tpz codes
        run = subprocess.run(command + [os.path.join(relative, "missing.png")], cwd=run_dir, capture_output=True,
                             text=True, timeout=240)
        print(run.stdout, run.stderr)
        assert run.returncode == 1, run.stdout + run.stderr
        assert "broken.ppm: FAILED: ValueError: broken.ppm: not a PNG or P6 pixmap picture" in run.stderr, run.stderr
        assert "missing.png: FAILED: FileNotFoundError" in run.stderr, run.stderr
        assert f"{len(files)} restored exactly, 2 failed" in run.stdout
        print("dask batch on separate processes: ok")
    finally:
        stop(processes)
    try:
        worker_without_the_package(os.path.join(os.path.dirname(example), "zarr_pictures.py"), scratch, log)
    finally:
        log.close()


if __name__ == "__main__":
    main()
