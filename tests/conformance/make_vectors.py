#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Writes manifest.json: the KV conformance vectors.

Every vector is a stream or container as hex with its exact expected outcome:
for a valid one the decoder's result, the decoded size and the FNV-1a 64 hash
of the decoded bytes; for an invalid one the kvz::Error name and the byte
offset of the refusal (in the input, or, with "rebuilt": true, in the
first-stage stream that the second stage rebuilt).

The valid vectors are built by the small encoders below from pixel data they
know, so their expected bytes do not come from the decoder under test. The
output is deterministic: run it again and the manifest is the same.

    python3 tests/conformance/make_vectors.py
"""

import json
import os
import random
import re
from collections import Counter

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))


def fnv1a64(data):
    h = 0xCBF29CE484222325
    for b in data:
        h = ((h ^ b) * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
    return "%016x" % h


def le16(v):
    return bytes([v & 0xFF, (v >> 8) & 0xFF])


def le32(v):
    return (v & 0xFFFFFFFF).to_bytes(4, "little")


def difftable():
    """The XOR deltas of the second stage, as the library defines them."""
    text = open(os.path.join(ROOT, "src", "codec", "difftable.h")).read()
    body = text[text.index("{", text.index("difftableKVZ")):]
    values = [int(v, 16) for v in re.findall(r"0x([0-9A-Fa-f]{4})", body)[:256]]
    assert len(values) == 256 and len(set(values)) == 256
    return values


TABLE = difftable()
TABLE_INDEX = {v: i for i, v in enumerate(TABLE)}


# ---- First stage --------------------------------------------------------------

def count_code(v):
    """A count code: bytes summing to v, continued while a byte is 255."""
    out = bytearray()
    while v >= 255:
        out.append(255)
        v -= 255
    out.append(v)
    return bytes(out)


def first_stage(plane, max_entries=300):
    """Dictionary entries for the commonest words, runs of repeated words, and
    literals for words outside the dictionary."""
    n_words = len(plane) // 4
    words = [bytes(plane[4 * i:4 * i + 4]) for i in range(n_words)]
    entries = [w for w, _ in Counter(words).most_common(max_entries)]
    number = {w: i + 1 for i, w in enumerate(entries)}
    index, run, literal = bytearray(), bytearray(), bytearray()
    i = 0
    while i < n_words:
        w = words[i]
        j = i + 1
        while j < n_words and words[j] == w:
            j += 1
        if w in number:
            index += count_code(number[w])
            run += count_code(j - i - 1)
            i = j
        else:
            index += count_code(0)
            literal += w
            i += 1
    index += plane[4 * n_words:]
    return (le32(len(entries)) + le32(len(index)) + le32(len(run)) + le32(0) + b"".join(entries)
            + bytes(index) + bytes(run) + bytes(literal))


# ---- Second stage -------------------------------------------------------------

class Bits:
    """One bit sequence, each byte most significant bit first."""

    def __init__(self):
        self.data = bytearray()
        self.used = 0

    def put(self, *bits):
        for b in bits:
            if self.used % 8 == 0:
                self.data.append(0)
            if b:
                self.data[-1] |= 0x80 >> (self.used % 8)
            self.used += 1


def second_stage(data, rng):
    """Random valid choices for every unit: copies and XORs where the data
    allows them at the distance in force, literals elsewhere, new distances
    from matches found behind, the three block kinds after the first."""
    assert len(data) >= 16
    n_blocks = len(data) // 16
    units = [data[2 * k] | data[2 * k + 1] << 8 for k in range(8 * n_blocks)]
    bits, byte_stream, words = Bits(), bytearray(), bytearray(data[:4])
    state = {"d": 1}

    def usable(d, k):
        return 1 <= d <= k

    def select_distance(k):
        d = state["d"]
        if usable(d, k) and rng.random() < 0.5:
            bits.put(1)
            return
        matches = [e for e in range(1, min(k, 600) + 1) if units[k - e] == units[k]]
        new = rng.choice(matches) if matches and rng.random() < 0.8 else rng.randint(1, min(k, 65535))
        if new < 256 and rng.random() < 0.7:
            bits.put(0, 1)
            byte_stream.append(new)
        else:
            bits.put(0, 0)
            words.extend(le16(new))
        state["d"] = new

    def kind(k):
        d = state["d"]
        if usable(d, k) and units[k - d] == units[k]:
            return "copy"
        if usable(d, k) and (units[k] ^ units[k - d]) in TABLE_INDEX:
            return "xor"
        return "literal"

    def operand(k, what):
        if what == "xor":
            byte_stream.append(TABLE_INDEX[units[k] ^ units[k - state["d"]]])
        else:
            words.extend(le16(units[k]))

    for k in range(2, 8):
        if k % 2 == 0:
            select_distance(k)
        what = kind(k)
        bits.put(*{"copy": (1,), "literal": (0, 1), "xor": (0, 0)}[what])
        if what != "copy":
            operand(k, what)

    for b in range(1, n_blocks):
        k0 = 8 * b
        d = state["d"]
        if usable(d, k0) and all(units[k] == units[k - d] for k in range(k0, k0 + 8)) and rng.random() < 0.8:
            bits.put(0, 1)
            continue
        if rng.random() < 0.15:
            bits.put(0, 0)
            words.extend(data[2 * k0:2 * k0 + 16])
            continue
        # A flagged block: its flag byte goes before its groups' operands, so
        # its units are planned first and written out after.
        bits.put(1)
        flag_at = len(byte_stream)
        byte_stream.append(0)
        flags = 0
        for k in range(k0, k0 + 8):
            if k % 2 == 0:
                select_distance(k)
            what = kind(k)
            if what == "copy":
                flags |= 0x80 >> (k - k0)
            else:
                bits.put(1 if what == "literal" else 0)
                operand(k, what)
        byte_stream[flag_at] = flags
    byte_stream += data[16 * n_blocks:]
    return le32(len(data)) + le32(len(bits.data)) + le32(len(byte_stream)) + bytes(bits.data) + bytes(byte_stream) + bytes(words)


# ---- Legacy buffers -------------------------------------------------------------

def legacy_first_stage(plane, rng):
    """The first word as a literal, then runs of the last word, back-references
    to repeats further back, literals, and the end opcode with the trailing bytes."""
    words = [bytes(plane[4 * i:4 * i + 4]) for i in range(len(plane) // 4)]
    assert words
    opcodes, operands, literals = [], bytearray(), bytearray(words[0])
    i = 1
    while i < len(words):
        run = 0
        while i + run < len(words) and run < 255 and words[i + run] == words[i - 1]:
            run += 1
        if run:
            opcodes.append(2)
            operands.append(run)
            i += run
            continue
        best = (0, 0)
        for d in range(1, min(i, 255) + 1):
            n = 0
            while i + n < len(words) and n < 255 and words[i + n] == words[i + n - d]:
                n += 1
            best = max(best, (n, d))
        if best[0] >= 2 and rng.random() < 0.9:
            opcodes.append(1)
            operands += bytes([best[0], best[1] - 1])
            i += best[0]
        else:
            opcodes.append(0)
            literals += words[i]
            i += 1
    opcodes.append(3)
    operands += plane[4 * len(words):]
    while len(opcodes) % 4:
        opcodes.append(rng.randrange(4))  # never read: the end comes first
    ops = bytes(opcodes[k] << 6 | opcodes[k + 1] << 4 | opcodes[k + 2] << 2 | opcodes[k + 3]
                for k in range(0, len(opcodes), 4))
    literal_at, opcode_at = len(operands), len(operands) + len(literals)
    head = bytes([0x80 | literal_at >> 8, literal_at & 0xFF, opcode_at >> 8, opcode_at & 0xFF])
    return head + bytes(operands) + bytes(literals) + ops


def legacy_buffer(form, selector, W, Hh, stream):
    head = bytes(5) + bytes([selector]) + le16(W) + le16(Hh)
    return head + bytes((16 if form == 16 else 12) - len(head)) + stream


# ---- Containers ---------------------------------------------------------------

BYTES_PER_PIXEL = [2, 3, 3, 3, 3, 4, 4, 4]


def plane_stream(plane, mode, rng):
    stream = first_stage(plane)
    return second_stage(stream, rng) if mode == 2 else stream


def header(ct, W, H, byte4=0, byte5=0, alpha_offset=0, frame_count=0):
    h = bytearray(b"KV") + bytes([0, ct, byte4, byte5]) + le16(W) + le16(H) + bytes(2)
    if byte4 & 0x80 or ct >= 3:
        h += le32(alpha_offset)
    if byte4 & 0x80:
        h += le16(frame_count) + le16(1) + le16(0) + bytes(2)
    return bytes(h)


def container(ct, W, H, pixels, rng, raw=False, colour_mode=1, alpha_mode=1, animated=False, info_bits=0):
    """A container of the decoded `pixels` (n bytes, interleaved as output for
    colour types 3 and 4), and the frame decoder's result for it."""
    n = W * H * BYTES_PER_PIXEL[ct]
    assert len(pixels) == n
    byte4 = (0x80 if animated else 0) | (0x20 if raw else 0) | info_bits
    byte5 = (0x40 if colour_mode == 2 else 0) | (0x20 if alpha_mode == 2 else 0)
    hsize = 24 if animated else 16 if ct >= 3 else 12
    if n <= 47:
        return header(ct, W, H, byte4, byte5) + bytes(pixels), n + hsize
    if ct not in (3, 4):
        if ct == 0 and raw:
            return header(ct, W, H, byte4, byte5) + bytes(pixels), n + hsize
        return header(ct, W, H, byte4, byte5) + plane_stream(pixels, colour_mode, rng), n
    colour, alpha = bytearray(), bytearray()
    for y in range(H):
        for x in range(W):
            p = pixels[3 * (y * W + x):3 * (y * W + x) + 3]
            c0, c1, a = (p[0], p[1], p[2]) if ct == 3 else (p[1], p[2], p[0])
            colour += bytes([c0, c1])
            alpha.append(a)
        if W % 2:
            alpha.append(rng.randrange(256))  # the row's pad byte
    colour_data = bytes(colour) if raw else plane_stream(bytes(colour), colour_mode, rng)
    gap = bytes(rng.randrange(256) for _ in range(rng.randrange(3)))
    data = colour_data + gap + plane_stream(bytes(alpha), alpha_mode, rng)
    result = (2 * W * H + (hsize if raw else 0)) + len(alpha)
    return header(ct, W, H, byte4, byte5, len(colour_data) + len(gap)) + data, result


def pixels_for(n, rng):
    """Pixel data with runs, repeats and small changes, as images have."""
    palette = [bytes(rng.randrange(256) for _ in range(4)) for _ in range(rng.randint(1, 6))]
    out = bytearray()
    while len(out) < n:
        r = rng.random()
        if r < 0.5:
            out += rng.choice(palette) * rng.randint(1, 12)
        elif r < 0.8 and len(out) >= 8:
            start = rng.randrange(len(out) - 4)
            out += out[start:start + rng.randint(2, 16)]
        else:
            out += bytes(rng.randrange(256) for _ in range(rng.randint(1, 6)))
    return bytes(out[:n])


# ---- The manifest -------------------------------------------------------------

vectors = []


def valid(name, kind, data, decoded, result, **params):
    vectors.append(dict(name=name, kind=kind, hex=bytes(data).hex(), **params, result=result,
                        size=len(decoded), fnv1a64=fnv1a64(decoded)))


def invalid(name, kind, data, error, offset, rebuilt=False, **params):
    v = dict(name=name, kind=kind, hex=bytes(data).hex(), **params, error=error, offset=offset)
    if rebuilt:
        v["rebuilt"] = True
    vectors.append(v)


def H(text):
    return bytes.fromhex(text)

# Worked examples of the format.
EXAMPLE1 = H("02000000" "05000000" "02000000" "00000000" "44332211" "ddccbbaa" "010002eeff" "0200" "88776655")
EXAMPLE1_OUT = H("44332211443322114433221188776655ddccbbaaeeff")
valid("first stage worked example", "first_stage", EXAMPLE1, EXAMPLE1_OUT, 22, HmW=11, _2or4=2)
EXAMPLE2 = H("23000000" "03000000" "09000000" "a3d26b" "010204b30102a1a2a3" "111122223412efbe06005a5a7b7b")
EXAMPLE2_OUT = H("11112222341237123412 3712efbe3f12 34125a5a34123712 37137b7b7b7b7b7b a1a2a3")
valid("second stage worked example", "second_stage", EXAMPLE2, EXAMPLE2_OUT, 35)
SOLID = H("ff0000ff") * 16
FRAME38 = H("4b560005000004000400000000000000" "01000000010000000100000000000000ff0000ff010f")
valid("4x4 colour type 5, plane mode 1", "frame", FRAME38, SOLID, 64)
FRAME43 = H("4b560005004004000400000000000000" "160000000300000008000000" "7f2000" "0200ff0000ff010f" "01000000")
valid("4x4 colour type 5, plane mode 2", "frame", FRAME43, SOLID, 64)
valid("1x1 colour type 0 stored raw", "frame", header(0, 1, 1) + H("abcd"), H("abcd"), 14)

# Edge cases of the stages.
valid("first stage: plane of 3 bytes takes no count code", "first_stage",
      le32(0) + le32(3) + le32(0) + le32(0) + H("a1b2c3"), H("a1b2c3"), 3, HmW=1, _2or4=3)
valid("first stage: empty plane", "first_stage", le32(0) * 4, b"", 0, HmW=0, _2or4=4)
entries = [bytes([i, i ^ 0x55, 7, 9]) for i in range(256)]
DICT256 = le32(256) + le32(4) + le32(2) + le32(0) + b"".join(entries) + H("ff01ff00") + H("0000")
valid("first stage: index codes 255 1 and 255 0 select entries 256 and 255", "first_stage",
      DICT256, entries[255] + entries[254], 8, HmW=2, _2or4=4)
RUN514 = le32(1) + le32(1) + le32(3) + le32(0xDEADBEEF) + H("01020304") + H("01") + H("ffff03")
valid("first stage: run code 255 255 3 gives 514 copies of the entry", "first_stage", RUN514, H("01020304") * 514,
      2056, HmW=514, _2or4=4)

rng = random.Random(20261218)
for S in (16, 17, 31, 32, 33, 300, 1000):
    data = pixels_for(S, rng)
    valid("second stage: %d bytes" % S, "second_stage", second_stage(data, rng), data, S)
for i in range(6):
    plane = pixels_for(rng.choice([4, 5, 6, 7, 40, 61, 400, 1203]), rng)
    unit = rng.choice([2, 3, 4])
    HmW = len(plane) // unit
    plane = plane[:HmW * unit]
    valid("first stage: random plane %d" % i, "first_stage", first_stage(plane, rng.choice([1, 4, 300])),
          plane, len(plane), HmW=HmW, _2or4=unit)


def sixteenth_bit():
    """S = 32: a first block of 16 bits, then a flagged block whose four groups
    take all 16 bits (four byte distances, eight clear flags). The window then
    holds 15 unread bits; the 16th, the last unit's literal-or-XOR bit, is the
    most significant bit of the bit stream's fifth byte, which the loads have
    not brought in: the next bit of the sequence."""
    bits, byte_stream = Bits(), bytearray()
    words = bytearray(H("11112222"))
    units = [0x1111, 0x2222]
    for group in range(3):
        if group < 2:
            bits.put(1)  # keep distance 1
        else:
            bits.put(0, 1)  # byte distance 1
            byte_stream.append(1)
        for _ in range(2):
            bits.put(0, 1)  # literal
            units.append(0x3000 + len(units))
            words.extend(le16(units[-1]))
    assert bits.used == 16
    bits.put(1)  # flagged block
    byte_stream.append(0x00)  # every flag clear: a literal-or-XOR bit per unit
    for group, d in enumerate((1, 2, 5, 3)):
        bits.put(0, 1)
        byte_stream.append(d)
        for u in range(2):
            k = len(units)
            if (group + u) % 2 == 0:
                bits.put(1)  # literal
                units.append(0x4400 + k)
                words.extend(le16(units[-1]))
            else:
                bits.put(0)  # XOR with entry k
                byte_stream.append(k)
                units.append(units[k - d] ^ TABLE[k])
    assert bits.used == 33 and units[15] == 0x4400 + 15
    data = b"".join(le16(u) for u in units)
    stream = le32(32) + le32(len(bits.data)) + le32(len(byte_stream)) + bytes(bits.data) + bytes(byte_stream) + bytes(words)
    return stream, data


def copies_at_distance_3():
    """Block code 01 at distance 3 behind units x, y, z writes x y z x y z x y."""
    bits = Bits()
    bits.put(1, 0, 1, 0, 1)  # keep distance 1; units 2 and 3 literals
    bits.put(0, 1, 1, 1)  # byte distance 3; units 4 and 5 copies
    bits.put(1, 1, 1)  # keep; units 6 and 7 copies
    bits.put(0, 1)  # eight copies
    units = [0xAAAA, 0xBBBB, 0x0C0C, 0x0D0D]
    for k in range(4, 16):
        units.append(units[k - 3])
    words = b"".join(le16(u) for u in units[:4])
    stream = le32(32) + le32(len(bits.data)) + le32(1) + bytes(bits.data) + bytes([3]) + words
    return stream, b"".join(le16(u) for u in units)


stream, data = copies_at_distance_3()
valid("second stage: eight copies at distance 3 repeat the last three units", "second_stage", stream, data, 32)
stream, data = sixteenth_bit()
valid("second stage: the sixteenth bit of a flagged block is the next bit of the sequence", "second_stage", stream,
      data, 32)

# Frames: every colour type and path.
cases = [
    (0, 23, 1, {}), (0, 24, 1, {}), (0, 5, 5, {"raw": True}), (0, 9, 4, {"colour_mode": 2}),
    (1, 15, 1, {}), (1, 4, 4, {}), (2, 7, 3, {"colour_mode": 2, "raw": True}),
    (3, 5, 5, {}), (3, 5, 5, {"colour_mode": 2, "alpha_mode": 2}), (3, 4, 4, {"raw": True}),
    (3, 4, 4, {"raw": True, "animated": True}), (4, 7, 3, {"alpha_mode": 2}), (4, 3, 5, {"raw": True}),
    (4, 2, 2, {}), (5, 3, 3, {"colour_mode": 2}), (5, 4, 3, {}), (6, 13, 9, {"colour_mode": 2}),
    (7, 16, 16, {"animated": True, "info_bits": 0x5F}), (7, 1, 40, {}),
]
for ct, W, Hh, opts in cases:
    pixels = pixels_for(W * Hh * BYTES_PER_PIXEL[ct], rng)
    data, result = container(ct, W, Hh, pixels, rng, **opts)
    flags = "".join(" " + k for k in sorted(opts))
    valid("frame: colour type %d, %dx%d%s" % (ct, W, Hh, flags), "frame", data, pixels, result)

# Invalid frames; offsets are in the container.
invalid("magic letters swapped", "frame", H("564b") + header(0, 1, 1)[2:] + H("0000"), "bad_magic", 0)
invalid("colour type 8", "frame", header(8, 1, 1) + H("0000"), "unsupported_color_type", 3)
invalid("width 0", "frame", header(0, 0, 1) + H("0000"), "zero_dimension", 6)
invalid("height 0", "frame", header(0, 1, 0) + H("0000"), "zero_dimension", 8)
invalid("10 bytes of a 12-byte header", "frame", header(0, 1, 1)[:10], "truncated_header", 10)
invalid("colour type 3 needs a 16-byte header", "frame", header(3, 1, 1)[:14], "truncated_header", 14)
invalid("small frame short of its data", "frame", header(0, 1, 1) + H("ab"), "truncated_data", 13)
invalid("65535 x 65535 frame", "frame", header(5, 65535, 65535) + bytes(16), "frame_too_large", 6)
invalid("raw colour plane short of its data", "frame", header(0, 5, 5, 0x20) + bytes(49), "truncated_data", 61)
invalid("alpha plane offset outside", "frame", header(3, 4, 4, 0x20, 0, 32) + bytes(32), "alpha_offset_outside", 12)
invalid("alpha plane offset negative", "frame", header(3, 4, 4, 0x20, 0, 0xFFFFFFE0) + bytes(40),
        "alpha_offset_outside", 12)
invalid("plane larger than its stream could give", "frame", header(5, 200, 200) + FRAME38[16:],
        "implausible_size", 16)
# The 38-byte example with a broken plane (stream from container byte 16).
invalid("dictionary index 2 above 1 entry", "frame", FRAME38[:36] + H("02") + FRAME38[37:],
        "index_above_dictionary", 36)
invalid("run code past the plane", "frame", FRAME38[:37] + H("10"), "run_past_plane", 37)
invalid("run stream cut", "frame", FRAME38[:37], "missing_run_code", 37)
invalid("index stream cut", "frame", FRAME38[:36], "missing_index_code", 36)
invalid("stream shorter than its head", "frame", FRAME38[:27], "truncated_data", 27)
invalid("index stream declared past the end", "frame", FRAME38[:30], "missing_index_code", 30)
invalid("negative dictionary size", "frame", FRAME38[:16] + le32(0x80000000) + FRAME38[20:],
        "negative_dictionary", 16)
invalid("literal stream cut", "frame", FRAME38[:16] + le32(0) + le32(16) + le32(0) + le32(0) + bytes(16) + H("aabb"),
        "missing_literal", 50)
# A negative R places the literal stream before the stream's first byte: it
# holds nothing, and the refusal names the stream's first byte.
invalid("literal stream declared before the stream", "frame",
        FRAME38[:16] + le32(0) + le32(16) + le32((-100) & 0xFFFFFFFF) + le32(0) + bytes(16) + bytes(64),
        "missing_literal", 16)
invalid("trailing bytes missing", "frame",
        header(1, 17, 1) + le32(0) + le32(12) + le32(0) + le32(0) + bytes(12) + bytes(48), "missing_trailing_bytes", 40)
# The 43-byte example with a broken second stage (stream from container byte 16).
invalid("decoded size 15 below one block", "frame", FRAME43[:16] + le32(15) + FRAME43[20:], "size_below_block", 16)
invalid("bit stream cut", "frame", FRAME43[:16] + le32(22) + le32(1) + le32(8) + FRAME43[28:29] + FRAME43[31:],
        "missing_bits", 29)
invalid("byte stream cut", "frame", FRAME43[:16] + le32(22) + le32(3) + le32(1) + FRAME43[28:32] + FRAME43[39:],
        "missing_byte", 32)
# The word stream must hold units 0 and 1: refused where it begins.
invalid("word stream cut", "frame", FRAME43[:40], "missing_word", 39)
invalid("decoded size beyond its bits", "frame", FRAME43[:16] + le32(300) + FRAME43[20:], "implausible_size", 16)
invalid("rebuilt stream with a dictionary index above D", "frame",
        FRAME43[:37] + H("03") + FRAME43[38:], "index_above_dictionary", 20, rebuilt=True)
# First block 1 01 00 | ...: a word distance of 0 used by a copy.
bits = Bits()
bits.put(0, 0, 1)  # word distance, then a copy
ZERO = le32(16) + le32(1) + le32(0) + bytes(bits.data) + H("11112222") + le16(0)
invalid("second stage: copy at distance 0", "second_stage", ZERO, "distance_zero", 12)
bits = Bits()
bits.put(0, 1, 0, 0)  # byte distance 3, then an XOR unit at unit 2
BEYOND = le32(16) + le32(1) + le32(2) + bytes(bits.data) + H("0300") + H("11112222")
invalid("second stage: XOR reaching before unit 0", "second_stage", BEYOND, "distance_beyond_output", 12)
invalid("second stage: head cut", "second_stage", EXAMPLE2[:11], "truncated_data", 11)
invalid("first stage: dictionary index above D", "first_stage", EXAMPLE1[:24] + H("03") + EXAMPLE1[25:],
        "index_above_dictionary", 24, HmW=11, _2or4=2)
invalid("first stage: trailing bytes missing", "first_stage", le32(0) + le32(5) + le32(0) + le32(0) + bytes(5) + bytes(range(20)),
        "missing_trailing_bytes", 21, HmW=11, _2or4=2)

# Legacy buffers: the output is W x H x 4 (16-byte form) or x 2 (12-byte form),
# zero where the stream does not reach.
for form, selector, W, Hh in ((16, 3, 5, 3), (16, 5, 8, 8), (12, 3, 7, 3), (16, 1, 9, 9), (16, 17, 6, 2),
                              (12, 1, 11, 5), (16, 7, 4, 4), (12, 7, 9, 1), (16, 9, 10, 10), (16, 25, 7, 1),
                              (12, 9, 5, 1), (12, 25, 16, 8)):
    unit = 4 if form == 16 else 2
    plane = pixels_for(W * Hh * unit, rng)
    if selector in (3, 5):
        stream = first_stage(plane)
    elif selector in (1, 17):
        stream = second_stage(first_stage(plane), rng)
    elif selector == 7:
        stream = second_stage(plane, rng)
    else:
        stream = legacy_first_stage(plane, rng)
    valid("legacy %d-byte form, selector %d, %dx%d" % (form, selector, W, Hh), "legacy",
          legacy_buffer(form, selector, W, Hh, stream), plane, 0, form=form)
valid("legacy selector 7: the second stage writes only its S bytes", "legacy",
      legacy_buffer(16, 7, 3, 3, EXAMPLE2), EXAMPLE2_OUT + bytes(1), 0, form=16)
# Opcode byte 0C: literal, literal, end, literal; the fourth is never carried out.
valid("legacy first stage: opcodes literal, literal, end", "legacy",
      legacy_buffer(16, 9, 3, 1, H("8000000c" "aabbccdd" "11223344" "55667788" "0c")),
      H("aabbccdd1122334455667788"), 0, form=16)
invalid("legacy: selector 8 names no coding", "legacy", legacy_buffer(16, 8, 2, 2, FRAME38[16:]), "unknown_selector", 5,
        form=16)
invalid("legacy: width 0", "legacy", legacy_buffer(12, 3, 0, 2, FRAME38[16:]), "zero_dimension", 6, form=12)
invalid("legacy: header cut", "legacy", legacy_buffer(16, 3, 2, 2, b"")[:14], "truncated_header", 14, form=16)
invalid("legacy selector 1: N = 0xFFFFFFFF", "legacy", legacy_buffer(16, 1, 4, 4, le32(0xFFFFFFFF) + EXAMPLE2[4:]),
        "implausible_size", 16, form=16)
invalid("legacy first stage: form flag clear", "legacy", legacy_buffer(16, 9, 2, 1, H("00000002aabbccdd")),
        "legacy_form_clear", 16, form=16)
invalid("legacy first stage: distance byte 255", "legacy",
        legacy_buffer(16, 9, 4, 1, H("80020006" "01ff" "aabbccdd" "40")), "legacy_distance_zero", 21, form=16)

manifest = {
    "format": "KV conformance vectors",
    "checksum": "FNV-1a 64 of the decoded bytes (offset basis cbf29ce484222325, prime 100000001b3), 16 hex digits",
    "kinds": {
        "frame": "a whole container into an output of its decoded size n; result is the frame driver's",
        "first_stage": "a first-stage stream with HmW and _2or4",
        "second_stage": "a second-stage stream into an output of the size it declares",
        "legacy": "a legacy buffer of the 16- or 12-byte form (\"form\"); the output is its W x H x 4 or x 2 bytes",
    },
    "vectors": vectors,
}
with open(os.path.join(HERE, "manifest.json"), "w") as f:
    json.dump(manifest, f, indent=1)
    f.write("\n")
print("%d vectors" % len(vectors))
