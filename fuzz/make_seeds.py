#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Writes the seed corpora fuzz/corpus/<target>/ from the conformance vectors
(tests/conformance/manifest.json): each vector, with the size parameters that
its target reads off the front of an input.

    python3 fuzz/make_seeds.py
"""

import json
import os
import re
import shutil
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
MANIFEST = os.path.join(HERE, "..", "tests", "conformance", "manifest.json")
CORPUS = os.path.join(HERE, "corpus")

# Frame kinds of the differential target (its first byte).
FIRST_STAGE, SECOND_STAGE, FRAME = 0, 1, 2


def first_stage_params(HmW, unit, slack=0):
    return struct.pack("<ibb", HmW, unit, slack)


def plane_params(H, W, unit, mode, slack=0):
    return struct.pack("<iibBb", H, W, unit, mode, slack)


def single_plane(container):
    """(H, W, unit, mode, stream) of a container holding one coded plane, else None."""
    ct, byte4, byte5 = container[3], container[4], container[5]
    W, H = struct.unpack_from("<HH", container, 6)
    unit = [2, 3, 3, 3, 3, 4, 4, 4][ct]
    size = 24 if byte4 & 0x80 else 16 if ct >= 3 else 12
    if W * H * unit <= 47 or ct in (3, 4) or (ct == 0 and byte4 & 0x20):
        return None
    return H, W, unit, 2 if byte5 & 0x40 else 1, container[size:]


def windowed_plane():
    """A plane mode 2 stream whose 40,000 literal words pass through the
    plane target's small window: a head of no dictionary and 40,000 index
    codes as literal units, then blocks of eight copies of the last unit."""
    head = struct.pack("<iiii", 0, 40000, 0, 0)
    blocks = 12500
    bits = bytearray()
    acc, used = 0, 0
    for bit in [1, 0, 1, 0, 1] * 3 + [0, 1] * (blocks - 1):
        acc, used = acc << 1 | bit, used + 1
        if used == 8:
            bits.append(acc)
            acc, used = 0, 0
    if used:
        bits.append(acc << (8 - used))
    stream = struct.pack("<III", 16 * blocks, len(bits), 0) + bytes(bits) + head
    return plane_params(1, 40000, 4, 2) + stream


def main():
    vectors = json.load(open(MANIFEST))["vectors"]
    seeds = {t: [] for t in ("header", "frame", "first_stage", "second_stage", "plane", "differential", "api",
                             "legacy", "png")}
    for v in vectors:
        data = bytes.fromhex(v["hex"])
        name = re.sub(r"[^a-z0-9]+", "_", v["name"].lower()).strip("_")[:60]
        if v["kind"] == "legacy":
            seeds["legacy"].append((name, bytes([0 if v["form"] == 16 else 1]) + data))
        elif v["kind"] == "frame":
            seeds["header"].append((name, data))
            seeds["api"].append((name, data))
            seeds["png"].append((name, bytes([len(name) % 4]) + data))  # the four pixel meanings
            seeds["frame"].append((name, data))
            seeds["differential"].append((name, bytes([FRAME]) + data))
            plane = single_plane(data) if "error" not in v else None
            if plane:
                H, W, unit, mode, stream = plane
                seeds["plane"].append((name, plane_params(H, W, unit, mode) + stream))
        elif v["kind"] == "first_stage":
            for slack in (0, -1):
                tagged = first_stage_params(v["HmW"], v["_2or4"], slack) + data
                seeds["first_stage"].append(("%s_%d" % (name, slack), tagged))
                seeds["differential"].append(("%s_%d" % (name, slack), bytes([FIRST_STAGE]) + tagged))
            seeds["plane"].append((name, plane_params(v["HmW"], 1, v["_2or4"], 1) + data))
        else:
            for slack in (0, -1):
                tagged = struct.pack("<b", slack) + data
                seeds["second_stage"].append(("%s_%d" % (name, slack), tagged))
                seeds["differential"].append(("%s_%d" % (name, slack), bytes([SECOND_STAGE]) + tagged))
    seeds["plane"].append(("windowed_plane_mode_2", windowed_plane()))
    for target, files in seeds.items():
        folder = os.path.join(CORPUS, target)
        shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(folder)
        for name, data in files:
            with open(os.path.join(folder, name), "wb") as f:
                f.write(data)
        print("%-13s %3d seeds" % (target, len(files)))


main()
