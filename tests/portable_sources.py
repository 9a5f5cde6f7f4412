# SPDX-License-Identifier: MIT
"""Fails when a KVZ_PORTABLE build's own code still holds a GNU-only construct.

Runs the preprocessor over every translation unit in the build's
compile_commands.json, exactly as it is compiled, and looks at the lines that
come from this project (src/, include/, tests/): after the preprocessor has
chosen the portable branches, nothing there may be a GNU attribute, builtin or
keyword, which a compiler without GNU extensions would refuse or ignore.
Kept are two marks that a header chooses per compiler for everyone who
includes it: include/kvz/export.h's export mark and GoogleTest's unused mark,
which its TEST macro expands to.

  portable_sources.py BUILD/compile_commands.json SOURCE_DIR
"""
import concurrent.futures
import json
import os
import re
import shlex
import subprocess
import sys

GNU_ONLY = re.compile(r"__attribute__|__builtin_|\bgnu::|__extension__|__asm__|\basm\b|__typeof__|__int128")
CHOSEN_PER_COMPILER = ('__attribute__((visibility("default")))', "__attribute__((unused))")
LINE_MARKER = re.compile(r'^# \d+ "(.*)"')


def preprocess(entry):
    args = shlex.split(entry["command"]) if "command" in entry else list(entry["arguments"])
    kept = []
    skip = False
    for arg in args:
        if skip:
            skip = False
        elif arg in ("-o", "-MF", "-MT", "-MQ"):  # each with its file
            skip = True
        elif arg not in ("-c", "-MD", "-MMD"):
            kept.append(arg)
    if not any(a in ("-DKVZ_PORTABLE=1", "-DKVZ_PORTABLE") for a in kept):
        return [f"{entry['file']}: compiled without KVZ_PORTABLE"]
    out = subprocess.run(kept + ["-E"], cwd=entry["directory"], capture_output=True, text=True)
    if out.returncode != 0:
        return [f"{entry['file']}: the preprocessor failed:\n{out.stderr}"]
    return scan(out.stdout)


def gnu_only(line):
    for mark in CHOSEN_PER_COMPILER:
        line = line.replace(mark, "")
    return GNU_ONLY.search(line)


def scan(text):
    found = []
    current, line_no = "", 0
    for line in text.splitlines():
        marker = LINE_MARKER.match(line)
        if marker:
            current, line_no = os.path.realpath(marker.group(1)), int(line.split()[1]) - 1
            continue
        line_no += 1
        if current.startswith(OWN) and gnu_only(line):
            found.append(f"{current}:{line_no}: {line.strip()[:160]}")
    return found


if __name__ == "__main__":
    commands, source_dir = sys.argv[1], os.path.realpath(sys.argv[2])
    OWN = tuple(os.path.join(source_dir, d) + os.sep for d in ("src", "include", "tests"))
    with open(commands) as f:
        entries = [e for e in json.load(f) if e["file"].endswith(".cpp")]
    library = [e for e in entries if os.path.realpath(e["file"]).startswith(OWN)]
    if not library:
        sys.exit(f"{commands}: no library source compiled")
    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        problems = sorted({p for found in pool.map(preprocess, entries) for p in found})
    print("\n".join(problems) or f"{len(entries)} translation units: no GNU-only construct in src/, include/ or tests/")
    sys.exit(1 if problems else 0)
