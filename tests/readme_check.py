#!/usr/bin/env python3
"""Runs the README as a newcomer would and checks the facts it states.

    tests/readme_check.py --bin-dir DIR [--python-env NAME=VALUE ...] [SOURCE_DIR]

Every fenced shell block (sh, bash, shell) of README.md must be marked by the HTML comment on the
line before it: `<!-- readme: run -->` (run it), `<!-- readme: run python -->` (run it when the
Python module is built, that is when --python-env is given) or `<!-- readme: skip (REASON) -->`
(it needs root, the network or a build of its own). The blocks to run are run in order, each by
`bash -e -o pipefail`, in one scratch folder that holds a copy of samples/sample.ppm and of
examples/, with DIR
(the built tpz and tilepress) first on PATH. In the Python blocks `/usr/bin/python3`, the
interpreter the module is built for, stands for a wrapper that runs it with the --python-env
variables (the built module's path; under the sanitizers their runtime).

Beside the blocks it checks that the README names every package .ci/deps can install and every
configure preset, that the relative links of README.md and docs/*.md lead to files, and, where
man is installed, that tpz.1 and tilepress.1 render at 80 columns without a warning and without
a line wider than 80 columns. With the built tpz, it also makes each message tpz.1 gives as an
example and checks that tpz prints it, runs the command lines of the manuals' EXAMPLES, and checks
that the options of `tpz --help` (every line within
80 columns) are those of the manual's OPTIONS. Exits with 1 when anything fails.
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
        shutil.copytree(os.path.join(source, "examples"), os.path.join(work, "examples"))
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


# How to make each message the manual gives as an example, run by bash in a folder holding
# notes.txt; FILE in the manual's text stands for notes.txt. A new example needs its line here.
MANUAL_MESSAGES = {
    "tpz: notes.txt.tpz: already exists; use -f to overwrite": "tpz -q notes.txt; tpz notes.txt",
    "tpz: notes.txt: does not end in .tpz; use -o or -c to name the output": "tpz -d notes.txt",
    "tpz: notes.txt.tpz: restored content does not match its checksum":
        "tpz -q notes.txt; printf 'X' | dd of=notes.txt.tpz bs=1 seek=14 conv=notrunc 2>/dev/null; "
        "tpz -t notes.txt.tpz",
    "tpz: (stdout): No space left on device": "tpz -c notes.txt > /dev/full",
    "tpz: notes.txt.tpz: already has .tpz suffix -- unchanged": "tpz -q notes.txt; tpz notes.txt.tpz",
}
# Examples of the manual that are only patterns, or need a memory limit (tests/tpz_memory_test.cpp
# makes that one).
MANUAL_PATTERNS = {"tpz: notes.txt: reason", "tpz: notes.txt: out of memory"}


def manual_text(source):
    with open(os.path.join(source, "tpz.1"), encoding="utf-8") as f:
        return f.read()


def check_manual_examples(source, bin_dir, failures):
    """Every message the manual gives as an example (an italic "tpz: ...") is one tpz prints: the
    scenario of MANUAL_MESSAGES for it makes tpz print that very line."""
    page = manual_text(source)
    examples = set()
    for quoted in re.findall(r'^\.IR? "?(tpz: [^"\n]*)"?', page, re.M):
        examples.add(quoted.replace("\\-", "-").replace("FILE", "notes.txt").strip())
    if not examples:
        failures.append("tpz.1: no example messages found")
    env = dict(os.environ, PATH=bin_dir + os.pathsep + os.environ.get("PATH", ""))
    for message in sorted(examples - MANUAL_PATTERNS):
        scenario = MANUAL_MESSAGES.get(message)
        if scenario is None:
            failures.append("tpz.1: the example %r has no scenario in tests/readme_check.py" % message)
            continue
        with tempfile.TemporaryDirectory(prefix="manual-") as work:
            with open(os.path.join(work, "notes.txt"), "w") as f:
                f.write("some notes\n" * 20)
            r = subprocess.run(["bash", "-c", scenario], cwd=work, env=env, stdin=subprocess.DEVNULL,
                               capture_output=True, text=True, timeout=60)
        if message not in r.stderr.splitlines():
            failures.append("tpz.1: the example %r is not what tpz prints: %r" % (message, r.stderr))
        else:
            print("ok     tpz.1: %s" % message)


def small_png(path):
    """A 16 x 8 RGB PNG (a gradient), written with zlib alone."""
    import struct
    import zlib

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))

    rows = b"".join(b"\0" + bytes(v for x in range(16) for v in (x * 16, y * 32, 128)) for y in range(8))
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 16, 8, 8, 2, 0, 0, 0)) +
                chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


def check_manual_commands(source, bin_dir, failures):
    """The command lines of each manual's EXAMPLES section (its .nf/.fi blocks) run, each block by
    `bash -e` in a folder holding photo.ppm (samples/sample.ppm), notes.txt and picture.png; a
    block whose commands are not installed (netpbm's, say) is skipped, and says so."""
    env = dict(os.environ, PATH=bin_dir + os.pathsep + os.environ.get("PATH", ""))
    for page in ("tpz.1", "tilepress.1"):
        with open(os.path.join(source, page), encoding="utf-8") as f:
            text = f.read()
        if ".SH EXAMPLES" not in text:
            continue
        section = text[text.index(".SH EXAMPLES"):]
        section = section[:section.index("\n.SH", 1)] if "\n.SH" in section[1:] else section
        for block in re.findall(r"^\.nf\n(.*?)^\.fi$", section, re.M | re.S):
            commands = block.replace("\\-", "-").replace("\\(aq", "'").replace("\\e", "\\")
            tools = {line.split()[0] for line in commands.splitlines() if line.strip()}
            absent = sorted(t for t in tools if shutil.which(t, path=env["PATH"]) is None)
            first = commands.splitlines()[0]
            if absent:
                print("skip   %s: %s (%s not installed)" % (page, first, ", ".join(absent)))
                continue
            with tempfile.TemporaryDirectory(prefix="examples-") as work:
                shutil.copy(os.path.join(source, "samples", "sample.ppm"), os.path.join(work, "photo.ppm"))
                with open(os.path.join(work, "notes.txt"), "w") as f:
                    f.write("some notes\n" * 20)
                small_png(os.path.join(work, "picture.png"))
                r = subprocess.run(["bash", "-e", "-o", "pipefail", "-c", commands], cwd=work, env=env,
                                   stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=120)
            if r.returncode != 0:
                failures.append("%s: the example %r ended with status %d\n%s" % (page, first, r.returncode, r.stderr))
            else:
                print("ok     %s: %s" % (page, first))


def check_help_text(source, bin_dir, failures):
    """tpz --help fits 80 columns, and its options are the manual's: each long option it lists is
    an item of the manual's OPTIONS, and each item there is in the help."""
    r = subprocess.run([os.path.join(bin_dir, "tpz"), "--help"], capture_output=True, text=True, timeout=60)
    if r.returncode != 0:
        failures.append("tpz --help: status %d" % r.returncode)
        return
    for line in r.stdout.splitlines():
        if len(line) > 79:
            failures.append("tpz --help: a line of %d columns: %r" % (len(line), line))
    in_help = set(re.findall(r"(?<![\w-])--[a-z][\w-]*", r.stdout))
    page = manual_text(source)
    options = page[page.index(".SH OPTIONS"):page.index(".SH", page.index(".SH OPTIONS") + 1)]
    items = re.findall(r"^\.TP\n(.*)$", options, re.M)
    in_manual = set()
    for item in items:
        in_manual |= {"--" + name for name in re.findall(r"\\-\\-([a-z][\w-]*)", item)}
    for name in sorted(in_help - in_manual):
        failures.append("tpz --help lists %s, which the manual's OPTIONS do not" % name)
    for name in sorted(in_manual - in_help):
        failures.append("tpz.1 documents %s, which tpz --help does not list" % name)
    print("ok     tpz --help: %d options, as in tpz.1" % len(in_help))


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
    bin_dir = os.path.abspath(args.bin_dir)
    if os.access(os.path.join(bin_dir, "tpz"), os.X_OK):
        check_manual_examples(source, bin_dir, failures)
        check_manual_commands(source, bin_dir, failures)
        check_help_text(source, bin_dir, failures)
    for f in failures:
        print("readme_check: " + f, file=sys.stderr)
    print("readme_check: %d blocks run, %d skipped, %d problems" % (counts["run"], counts["skip"], len(failures)))
    return 1 if failures or counts["run"] == 0 else 0


if __name__ == "__main__":
    sys.exit(main())
