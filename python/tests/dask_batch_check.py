"""Runs examples/dask_batch.py on a LocalCluster of two worker processes over a few generated
pictures; checks that it reports every picture restored, and that each archive it wrote is the
module's archive of that picture. Usage: dask_batch_check.py EXAMPLE SCRATCH_FOLDER"""
import os
import shutil
import subprocess
import sys

import numpy as np

import tilepress


def picture(kind, height, width):
    y, x = np.mgrid[0:height, 0:width]
    if kind == "smooth":
        return np.stack([x % 256, y % 256, (x + y) // 2 % 256], axis=-1).astype(np.uint8)
    if kind == "noise":
        return np.random.default_rng(height).integers(0, 256, (height, width, 3), dtype=np.uint8)
    p = np.full((height, width, 3), 250, np.uint8)
    p[::9] = (10, 20, 30)
    return p


def main():
    example, scratch = sys.argv[1], sys.argv[2]
    shutil.rmtree(scratch, ignore_errors=True)
    pictures_dir, out_dir = os.path.join(scratch, "pictures"), os.path.join(scratch, "archives")
    os.makedirs(pictures_dir)
    made = {}
    for i, (kind, h, w) in enumerate([("smooth", 200, 300), ("noise", 64, 80), ("text", 333, 129), ("smooth", 1, 1)]):
        pixels = picture(kind, h, w)
        name = f"p{i}_{kind}"
        with open(os.path.join(pictures_dir, name + ".ppm"), "wb") as f:
            f.write(b"P6\n%d %d\n255\n" % (w, h) + pixels.tobytes())
        made[name] = pixels

    run = subprocess.run([sys.executable, example, "--workers", "2", "--out", out_dir, pictures_dir],
                         capture_output=True, text=True, timeout=240)
    print(run.stdout, run.stderr)
    assert run.returncode == 0, f"dask_batch.py ended with {run.returncode}"
    assert "2 workers" in run.stdout
    assert f"{len(made)} pictures" in run.stdout and f"{len(made)} restored exactly" in run.stdout
    for name, pixels in made.items():
        with open(os.path.join(out_dir, name + ".arc"), "rb") as f:
            archive = f.read()
        assert archive == tilepress.compress_image(pixels), name
        assert np.array_equal(tilepress.decompress_image(archive), pixels), name

    # A picture that is not a pixmap is reported and makes the run fail.
    with open(os.path.join(pictures_dir, "broken.ppm"), "wb") as f:
        f.write(b"P5\n2 2\n255\nabcd")
    run = subprocess.run([sys.executable, example, "--workers", "2", "--out", out_dir, pictures_dir],
                         capture_output=True, text=True, timeout=240)
    assert run.returncode == 1 and "broken.ppm: FAILED" in run.stderr, run.stdout + run.stderr
    print("dask batch: ok")


if __name__ == "__main__":
    main()
