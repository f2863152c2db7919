"""Builds the compiled half of the tilepress package (tilepress._tilepress) through the project's
CMake, for the interpreter that runs this (pyproject.toml has the package's description).

The CMake build folder is build/python-package in the source tree and is kept, so a second pip
run (pip wheel after pip install) only relinks. TILEPRESS_CMAKE_ARGS adds arguments to the
configure step (for instance "-DTILEPRESS_SIMD=OFF"); CMAKE_BUILD_PARALLEL_LEVEL sets the jobs.
"""
import os
import pathlib
import re
import shlex
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = pathlib.Path(__file__).resolve().parent


def project_version():
    text = (ROOT / "CMakeLists.txt").read_text()
    return re.search(r"project\(tilepress VERSION ([0-9.]+)", text).group(1)


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        build_dir = ROOT / "build" / "python-package"
        configure = [
            "cmake", "-S", str(ROOT), "-B", str(build_dir),
            "-DCMAKE_BUILD_TYPE=Release", "-DTILEPRESS_PYTHON=ON",
            "-DTILEPRESS_BUILD_TESTS=OFF", "-DTILEPRESS_BUILD_BENCH=OFF",
            f"-DPython3_EXECUTABLE={sys.executable}",
        ]
        if shutil.which("ninja") and not (build_dir / "CMakeCache.txt").exists():
            configure += ["-G", "Ninja"]
        configure += shlex.split(os.environ.get("TILEPRESS_CMAKE_ARGS", ""))
        subprocess.run(configure, check=True)
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL", str(min(os.cpu_count() or 1, 8)))
        subprocess.run(["cmake", "--build", str(build_dir), "--target", "tilepress_python", "-j", jobs], check=True)
        built = next((build_dir / "python" / "package" / "tilepress").glob("_tilepress*.so"))
        target = pathlib.Path(self.get_ext_fullpath(ext.name))
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(built, target)


setup(
    version=project_version(),
    ext_modules=[Extension("tilepress._tilepress", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
)
