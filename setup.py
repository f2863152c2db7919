"""Builds the tilepress package through the project's CMake, for the interpreter that runs this
(pyproject.toml has the package's description): the compiled half (tilepress._tilepress) and
the commands `tpz` and `tilepress`, which pip installs in the environment's bin/.

The CMake build folder is build/python-package in the source tree and is kept, so a second pip
run (pip wheel after pip install) only relinks. TILEPRESS_CMAKE_ARGS adds arguments to the
configure step (for instance "-DTILEPRESS_SIMD=OFF"); CMAKE_BUILD_PARALLEL_LEVEL sets the jobs,
by default the CPUs this process may use (its affinity mask and cgroup CPU quota).

What the build needs is checked first: a missing tool, header, NumPy or pybind11 is one line
naming the Debian package that brings it, instead of a failure deep in CMake or setuptools.
"""
import os
import pathlib
import re
import shlex
import shutil
import subprocess
import sys
import sysconfig

from setuptools import Command, Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = pathlib.Path(__file__).resolve().parent
BUILD_DIR = ROOT / "build" / "python-package"
COMMANDS = ("tpz", "tilepress")
SYSTEM_PYTHON = "/usr/bin/python3"


def project_version():
    text = (ROOT / "CMakeLists.txt").read_text()
    return re.search(r"project\(tilepress VERSION ([0-9.]+)", text).group(1)


# ---- what the build needs ----------------------------------------------------------------

def _has_header(name):
    dirs = ["/usr/include", "/usr/local/include", "/usr/include/x86_64-linux-gnu"]
    dirs += [d for d in os.environ.get("CPATH", "").split(":") if d]
    dirs += [os.path.join(p, "include") for p in os.environ.get("CMAKE_PREFIX_PATH", "").split(":") if p]
    return any(os.path.exists(os.path.join(d, name)) for d in dirs)


def _importable(module):
    try:
        __import__(module)
        return True
    except ImportError:
        return False


def missing_requirements():
    """(what, Debian package) for each thing the build lacks."""
    python = sys.executable
    needs = [
        ("cmake", lambda: shutil.which("cmake"), "cmake"),
        ("a C++20 compiler", lambda: shutil.which(os.environ.get("CXX", "c++")) or shutil.which("g++"), "g++"),
        ("pkg-config", lambda: shutil.which("pkg-config"), "pkg-config"),
        ("xxhash.h", lambda: _has_header("xxhash.h"), "libxxhash-dev"),
        ("png.h", lambda: _has_header("png.h"), "libpng-dev"),
        ("zstd.h", lambda: _has_header("zstd.h"), "libzstd-dev"),
        ("zlib.h", lambda: _has_header("zlib.h"), "zlib1g-dev"),
        (f"Python.h for {python}", lambda: os.path.exists(os.path.join(sysconfig.get_paths()["include"], "Python.h")),
         "python3-dev"),
        (f"pybind11 for {python}", lambda: _importable("pybind11"), "python3-pybind11"),
        (f"NumPy for {python}", lambda: _importable("numpy"), "python3-numpy"),
    ]
    if "bdist_wheel" in sys.argv:
        needs.append((f"the wheel package for {python}", lambda: _importable("wheel"), "python3-wheel"))
    return [(what, package) for what, present, package in needs if not present()]


def check_requirements():
    missing = missing_requirements()
    if not missing:
        return
    packages = " ".join(dict.fromkeys(p for _, p in missing))
    line = "tilepress: cannot build: missing " + ", ".join(what for what, _ in missing) + \
        f" (Debian: apt-get install {packages})"
    if any(p in ("python3-pybind11", "python3-numpy", "python3-wheel") for _, p in missing):
        # Debian's Python packages serve Debian's interpreter, and a venv only if it sees them.
        base = getattr(sys, "_base_executable", sys.executable)
        if os.path.realpath(base) != os.path.realpath(SYSTEM_PYTHON):
            line += f"; they serve {SYSTEM_PYTHON}: make the venv with {SYSTEM_PYTHON} -m venv --system-site-packages env"
        elif sys.prefix != sys.base_prefix:
            line += "; a venv sees them when made with --system-site-packages"
    print(line, file=sys.stderr)
    sys.exit(1)


# ---- the CPUs this process may use --------------------------------------------------------

def _read(path):
    try:
        with open(path) as f:
            return f.read()
    except OSError:
        return None


def _quota(folder, v2):
    """Whole CPUs of the quota `folder` sets itself, 0 for none."""
    if v2:
        text = _read(os.path.join(folder, "cpu.max"))
        fields = text.split() if text else []
        if len(fields) != 2 or fields[0] == "max":
            return 0
        quota, period = int(fields[0]), int(fields[1])
    else:
        quota_text, period_text = (_read(os.path.join(folder, n)) for n in ("cpu.cfs_quota_us", "cpu.cfs_period_us"))
        if not quota_text or not period_text:
            return 0
        quota, period = int(quota_text), int(period_text)
    return -(-quota // period) if quota > 0 and period > 0 else 0


def cgroup_cpu_limit():
    """The smallest CPU quota of this process's cgroups (v1 or v2) and their parents, 0 for none."""
    groups, mounts = _read("/proc/self/cgroup") or "", _read("/proc/self/mountinfo") or ""
    paths = {}
    for line in groups.splitlines():
        number, controllers, path = (line.split(":", 2) + ["", ""])[:3]
        if number == "0" and controllers == "":
            paths["cgroup2"] = path
        elif "cpu" in controllers.split(","):
            paths["cgroup"] = path
    limit = 0
    for line in mounts.splitlines():
        fields = line.split()
        if "-" not in fields:
            continue
        dash = fields.index("-")
        fstype = fields[dash + 1] if dash + 1 < len(fields) else ""
        if fstype not in paths or (fstype == "cgroup" and "cpu" not in fields[-1].split(",")):
            continue
        root, top, path = fields[3], fields[4], paths[fstype]
        if root != "/" and path.startswith(root):
            path = path[len(root):]
        folder = os.path.normpath(top + "/" + path.strip("/"))
        while True:
            here = _quota(folder, fstype == "cgroup2")
            if here and (not limit or here < limit):
                limit = here
            if len(folder) <= len(top):
                break
            folder = os.path.dirname(folder)
    return limit


def usable_cpus():
    cpus = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else (os.cpu_count() or 1)
    quota = cgroup_cpu_limit()
    return max(1, min(cpus, quota) if quota else cpus)


# ---- the build -------------------------------------------------------------------------

class CMakeBuild(build_ext):
    def build_extension(self, ext):
        configure = [
            "cmake", "-S", str(ROOT), "-B", str(BUILD_DIR),
            "-DCMAKE_BUILD_TYPE=Release", "-DTILEPRESS_PYTHON=ON",
            "-DTILEPRESS_BUILD_TESTS=OFF", "-DTILEPRESS_BUILD_BENCH=OFF",
            f"-DPython3_EXECUTABLE={sys.executable}",
        ]
        if shutil.which("ninja") and not (BUILD_DIR / "CMakeCache.txt").exists():
            configure += ["-G", "Ninja"]
        configure += shlex.split(os.environ.get("TILEPRESS_CMAKE_ARGS", ""))
        subprocess.run(configure, check=True)
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL") or str(usable_cpus())
        print(f"tilepress: building with {jobs} jobs", flush=True)
        subprocess.run(["cmake", "--build", str(BUILD_DIR), "--target", "tilepress_python", *COMMANDS, "-j", jobs],
                       check=True)
        built = next((BUILD_DIR / "python" / "package" / "tilepress").glob("_tilepress*.so"))
        target = pathlib.Path(self.get_ext_fullpath(ext.name))
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(built, target)


class CopyCommands(Command):
    """build_scripts for the compiled commands: copied as they are (setuptools' own reads each
    script as Python text to fix its #! line), into the folder pip installs in bin/."""

    description = "copy the built tpz and tilepress"
    user_options = []

    def initialize_options(self):
        self.build_dir = None
        self.scripts = None

    def finalize_options(self):
        self.set_undefined_options("build", ("build_scripts", "build_dir"))
        self.scripts = self.distribution.scripts

    def get_outputs(self):
        return [os.path.join(self.build_dir, os.path.basename(s)) for s in self.scripts or []]

    def get_source_files(self):
        return []  # built, not shipped in a source distribution

    def run(self):
        self.run_command("build_ext")  # the commands are built with the module
        os.makedirs(self.build_dir, exist_ok=True)
        for source, target in zip(self.scripts, self.get_outputs()):
            shutil.copyfile(source, target)
            os.chmod(target, 0o755)


if __name__ == "__main__":
    check_requirements()
    setup(
        version=project_version(),
        ext_modules=[Extension("tilepress._tilepress", sources=[])],
        cmdclass={"build_ext": CMakeBuild, "build_scripts": CopyCommands},
        # The commands, built above into the CMake folder: pip puts them in the environment's bin/.
        scripts=[str((BUILD_DIR / name).relative_to(ROOT)) for name in COMMANDS],
    )
