#!/usr/bin/env python3
"""Runs the README as a newcomer would and checks the facts it states.

    tests/readme_check.py --bin-dir DIR [--python-env NAME=VALUE ...] [SOURCE_DIR]

Every fenced shell block (sh, bash, shell) of README.md must be marked by the HTML comment on the
line before it: `<!-- readme: run -->` (run it), `<!-- readme: run python -->` (run it when the
Python module is built, that is when --python-env is given) or `<!-- readme: skip (REASON) -->`
(it needs root, the network or a build of its own). The blocks to run are run in order, each by
`bash -e -o pipefail`, in one scratch folder that holds a copy of samples/sample.ppm, with DIR
(the built tpz and tilepress) first on PATH. In the Python blocks `/usr/bin/python3`, the
interpreter the module is built for, stands for a wrapper that runs it with the --python-env
variables (the built module's path; under the sanitizers their runtime).

Beside the blocks it checks that the README names every package .ci/deps can install and every
configure preset, that the relative links of README.md and docs/*.md lead to files, and, where
man is installed, that tpz.1 and tilepress.1 render at 80 columns without a warning and without
a line wider than 80 columns. Exits with 1 when anything fails.
"""

import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

FENCE = re.compile(r"^(`{3,})\s*([A-Za-z0-9_+-]*)")
MARK = re.compile(r"^<!--\s*readme:\s*(run python|run|skip)\b(.*?)-->\s*$")
SHELLS = {"sh", "bash", "shell"}
SYSTEM_PYTHON = "/usr/bin/python3"


def fenced_blocks(lines):
    """Yields (line number of the fence, language, marker or None, the block's text)."""
    i = 0
    while i < len(lines):
        m = FENCE.match(lines[i])
        if not m:
            i += 1
            continue
        fence, language, start = m.group(1), m.group(2), i
        j = i + 1
        while j < len(lines) and not lines[j].startswith(fence):
            j += 1
        marker = None
        if start > 0:
            mm = MARK.match(lines[start - 1].strip())
            if mm:
                marker = (mm.group(1), mm.group(2).strip())
        yield start + 1, language, marker, "".join(lines[start + 1:j])
        i = j + 1


def run_blocks(readme, source, bin_dir, python_env, failures):
    with open(readme, encoding="utf-8") as f:
        lines = f.readlines()
    counts = {"run": 0, "skip": 0}
    with tempfile.TemporaryDirectory(prefix="readme-") as scratch:
        tools = os.path.join(scratch, ".bin")
        os.mkdir(tools)
        for name in ("tpz", "tilepress"):
            exe = os.path.join(bin_dir, name)
            if os.access(exe, os.X_OK):
                os.symlink(exe, os.path.join(tools, name))
        if python_env is not None:
            wrapper = os.path.join(tools, "python3")
            with open(wrapper, "w") as w:
                w.write("#!/bin/sh\nexec env %s %s \"$@\"\n" % (
                    " ".join("'%s'" % e.replace("'", "'\\''") for e in python_env), SYSTEM_PYTHON))
            os.chmod(wrapper, 0o755)
        work = os.path.join(scratch, "work")
        os.mkdir(work)
        shutil.copy(os.path.join(source, "samples", "sample.ppm"), work)
        env = dict(os.environ, PATH=tools + os.pathsep + os.environ.get("PATH", ""))
        for line, language, marker, text in fenced_blocks(lines):
            if language not in SHELLS:
                continue
            if marker is None:
                failures.append("README.md:%d: shell block without a <!-- readme: run|skip (reason) --> mark" % line)
                continue
            kind, reason = marker
            if kind == "skip" or (kind == "run python" and python_env is None):
                why = reason or ("the Python module is not built" if kind == "run python" else "")
                if kind == "skip" and not reason:
                    failures.append("README.md:%d: a skipped block must say why" % line)
                print("skip  README.md:%d %s" % (line, why))
                counts["skip"] += 1
                continue
            if kind == "run python":
                text = text.replace(SYSTEM_PYTHON, os.path.join(tools, "python3"))
            r = subprocess.run(["bash", "-e", "-o", "pipefail", "-c", text], cwd=work, env=env,
                               stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=300)
            counts["run"] += 1
            if r.returncode != 0:
                failures.append("README.md:%d: block ended with status %d\n%s%s" % (
                    line, r.returncode, r.stdout, r.stderr))
                print("FAIL  README.md:%d" % line)
            else:
                print("ok    README.md:%d" % line)
    return counts


def deps_packages(path):
    """The package names .ci/deps can install: the words of its `missing+=(...)` and
    `web+=(...)` lists and the Debian halves of its module:package pairs."""
    with open(path, encoding="utf-8") as f:
        text = f.read()
    names = set()
    for group in re.findall(r"\b\w+\+=\(([^)]*)\)", text):
        for word in group.split():
            word = word.strip("\"'")
            if word and "$" not in word:
                names.add(word)
    for pair in re.findall(r"\b[\w.]+:(python3-[\w.-]+)", text):
        names.add(pair)
    return names


def check_facts(source, failures):
    with open(os.path.join(source, "README.md"), encoding="utf-8") as f:
        readme = f.read()
    words = set(re.findall(r"[\w.+-]+", readme))
    packages = deps_packages(os.path.join(source, ".ci", "deps"))
    if not packages:
        failures.append(".ci/deps: no package names found")
    for name in sorted(packages - words):
        failures.append("README.md does not name the package %s that .ci/deps installs" % name)
    with open(os.path.join(source, "CMakePresets.json"), encoding="utf-8") as f:
        presets = [p["name"] for p in json.load(f)["configurePresets"] if not p.get("hidden")]
    for name in presets:
        if "`%s`" % name not in readme:
            failures.append("README.md does not list the preset %s" % name)
    docs = [os.path.join(source, "README.md")]
    docs_dir = os.path.join(source, "docs")
    if os.path.isdir(docs_dir):
        docs += sorted(os.path.join(docs_dir, n) for n in os.listdir(docs_dir) if n.endswith(".md"))
    for doc in docs:
        with open(doc, encoding="utf-8") as f:
            text = f.read()
        for target in re.findall(r"\]\(([^)\s]+)\)", text):
            if re.match(r"^[a-z]+:", target) or target.startswith("#"):
                continue
            path = os.path.normpath(os.path.join(os.path.dirname(doc), target.split("#")[0]))
            if not os.path.exists(path):
                failures.append("%s: the link %s leads nowhere" % (os.path.relpath(doc, source), target))


def check_manual_pages(source, failures):
    if shutil.which("man") is None:
        print("skip  manual pages: man is not installed")
        return
    for page in ("tpz.1", "tilepress.1"):
        env = dict(os.environ, MANWIDTH="80", MAN_KEEP_FORMATTING="0", LC_ALL="C.UTF-8")
        r = subprocess.run(["man", "--warnings", "-l", os.path.join(source, page)], env=env,
                           stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
        if r.returncode != 0 or r.stderr.strip():
            failures.append("%s: man --warnings: status %d\n%s" % (page, r.returncode, r.stderr))
        plain = re.sub(r".\x08", "", r.stdout)  # man's overstrike bold and underline
        wide = [l for l in plain.splitlines() if len(l) > 80]
        if wide:
            failures.append("%s: %d lines wider than 80 columns, the first: %r" % (page, len(wide), wide[0]))
        print("%s  %s at 80 columns" % ("ok   " if r.returncode == 0 and not wide and not r.stderr.strip()
                                       else "FAIL ", page))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--bin-dir", required=True, help="folder of the built tpz and tilepress")
    parser.add_argument("--python-env", action="append", metavar="NAME=VALUE",
                        help="environment for the Python module (repeatable); without it the "
                             "'run python' blocks are skipped")
    parser.add_argument("source", nargs="?", default=os.path.join(os.path.dirname(__file__), ".."))
    args = parser.parse_args()
    source = os.path.abspath(args.source)
    failures = []
    counts = run_blocks(os.path.join(source, "README.md"), source, os.path.abspath(args.bin_dir),
                        args.python_env, failures)
    check_facts(source, failures)
    check_manual_pages(source, failures)
    for f in failures:
        print("readme_check: " + f, file=sys.stderr)
    print("readme_check: %d blocks run, %d skipped, %d problems" % (counts["run"], counts["skip"], len(failures)))
    return 1 if failures or counts["run"] == 0 else 0


if __name__ == "__main__":
    sys.exit(main())
