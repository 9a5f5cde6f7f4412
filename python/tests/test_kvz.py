# SPDX-License-Identifier: MIT
"""The Python package against the conformance vectors, the kvz tool's PNG
output and itself; run by CTest with PYTHONPATH at the built package, KVZ_TOOL
at the tool and KVZ_SAMPLE at examples/sample.kv."""

import json
import os
import pathlib
import subprocess
import threading

import numpy
import pytest
from PIL import Image, UnidentifiedImageError

import kvz
import kvz.pillow  # noqa: F401  (registers the plugin)

ROOT = pathlib.Path(__file__).resolve().parents[2]
VECTORS = json.loads((ROOT / "tests/conformance/manifest.json").read_text())["vectors"]
SAMPLE = pathlib.Path(os.environ.get("KVZ_SAMPLE", ROOT / "examples/sample.kv"))
TOOL = os.environ.get("KVZ_TOOL", "")


def fnv1a64(data):
    h = 0xCBF29CE484222325
    for b in data:
        h = ((h ^ b) * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
    return "%016x" % h


def vectors(kind, refused):
    return [pytest.param(v, id=v["name"]) for v in VECTORS if v["kind"] == kind and ("error" in v) == refused]


@pytest.mark.parametrize("vector", vectors("frame", refused=False))
def test_frame_vectors_decode_to_their_bytes(vector):
    data = bytes.fromhex(vector["hex"])
    image = kvz.decode(data)
    assert len(image.pixels) == vector["size"] == image.header.decoded_size
    assert fnv1a64(image.pixels) == vector["fnv1a64"]
    assert kvz.probe(data).info.Image.ColorType == image.colour_type
    # The array is the bytearray's memory, shaped H x W x bytes a pixel.
    array = image.array
    assert array.shape == (image.height, image.width, image.bytes_per_pixel)
    assert numpy.shares_memory(array, numpy.frombuffer(image.pixels, dtype=numpy.uint8))


@pytest.mark.parametrize("vector", vectors("frame", refused=True))
def test_frame_vectors_are_refused_with_code_and_offset(vector):
    with pytest.raises(kvz.DecodeError) as refused:
        kvz.decode(bytes.fromhex(vector["hex"]))
    assert isinstance(refused.value, ValueError)
    assert refused.value.code.name == vector["error"]
    # A fault in a stream that the second stage rebuilt lies in no byte of the input.
    assert refused.value.offset == (-1 if vector.get("rebuilt") else vector["offset"])
    assert str(refused.value) == refused.value.message != ""


@pytest.mark.parametrize("vector", vectors("legacy", refused=False))
def test_legacy_vectors(vector):
    layout = "header16" if vector["form"] == 16 else "header12"
    image = kvz.decode_legacy(bytes.fromhex(vector["hex"]), layout)
    assert fnv1a64(image.pixels) == vector["fnv1a64"]
    assert image.array.shape == (image.height, image.width, 4 if layout == "header16" else 2)


@pytest.mark.parametrize("limits, code", [
    (kvz.Limits(max_memory_bytes=64 * 48 * 4 - 1), kvz.Error.limit_exceeded),
    (kvz.Limits(max_expansion=1, expansion_floor=64 * 48 * 4 - 1), kvz.Error.expansion_exceeded),
])
def test_limits_refuse_a_frame_above_them(limits, code):
    data = SAMPLE.read_bytes()
    with pytest.raises(kvz.DecodeError) as refused:
        kvz.decode(data, limits)
    assert refused.value.code == code
    with pytest.raises(kvz.DecodeError):
        kvz.probe(data, limits)
    assert kvz.decode(data, kvz.Limits()).width == 64


def random_frame(colour_type, height=37, width=29):
    bpp = {0: 2, 1: 3, 2: 3, 3: 3, 4: 3}.get(colour_type, 4)
    rng = numpy.random.default_rng(colour_type)
    # Runs and noise, so that the encoder has something to find.
    frame = rng.integers(0, 256, size=(height, width, bpp), dtype=numpy.uint8)
    frame[5:20, 3:25] = frame[0, 0]
    return frame


@pytest.mark.parametrize("colour_type", range(8))
@pytest.mark.parametrize("level", ["fast", "default", "best"])
def test_encode_round_trip(colour_type, level):
    frame = random_frame(colour_type)
    container = kvz.encode(frame, colour_type=colour_type, level=level)
    image = kvz.decode(container)
    assert (image.width, image.height, image.colour_type) == (29, 37, colour_type)
    assert numpy.array_equal(image.array, frame)


def test_encode_takes_strided_arrays_and_plain_buffers():
    frame = random_frame(5)
    flipped = frame[::-1]
    assert numpy.array_equal(kvz.decode(kvz.encode(flipped)).array, flipped)
    container = kvz.encode(frame.tobytes(), 5, width=29, height=37, colour_plane=2)
    assert kvz.probe(container).info.ColorPlaneMode == 2
    assert numpy.array_equal(kvz.decode(container).array, frame)


@pytest.mark.parametrize("call, code", [
    (lambda: kvz.encode(b"\0" * 15, 5, width=2, height=2), kvz.Error.pixel_count_mismatch),
    (lambda: kvz.encode(b"\0" * 4, 8, width=1, height=1), kvz.Error.unsupported_color_type),
    (lambda: kvz.encode(b"", 5, width=0, height=1), kvz.Error.dimension_out_of_range),
])
def test_encode_refusals(call, code):
    with pytest.raises(kvz.DecodeError) as refused:
        call()
    assert refused.value.code == code


def test_encode_refuses_unknown_names():
    with pytest.raises(ValueError, match="level 'slow'"):
        kvz.encode(random_frame(5), level="slow")
    with pytest.raises(ValueError, match="layout 'header24' is not one of header16, header12"):
        kvz.decode_legacy(b"", "header24")


def test_threads_decode_alike():
    data = kvz.encode(random_frame(6, 300, 200), colour_type=6)
    expected = kvz.decode(data).pixels
    results = [None] * 8

    def work(i):
        results[i] = kvz.decode(data).pixels

    threads = [threading.Thread(target=work, args=(i,)) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert all(r == expected for r in results)


def tool_png(container_path, out_dir):
    if not TOOL:
        pytest.skip("KVZ_TOOL is not set")
    png = out_dir / (container_path.stem + ".png")
    subprocess.run([TOOL, "decode", str(container_path), "-o", str(png)], check=True, capture_output=True)
    return Image.open(png)


def kv_files(tmp_path):
    files = [SAMPLE]
    for colour_type in range(8):
        path = tmp_path / f"type{colour_type}.kv"
        path.write_bytes(kvz.encode(random_frame(colour_type), colour_type=colour_type, level="fast"))
        files.append(path)
    return files


def test_pillow_and_to_rgb8_give_the_tools_png_pixels(tmp_path):
    for path in kv_files(tmp_path):
        expected = tool_png(path, tmp_path)
        opened = Image.open(path)
        assert opened.format == "KVZ"
        assert (opened.mode, opened.size) == (expected.mode, expected.size), path.name
        assert opened.tobytes() == expected.tobytes(), path.name
        image = kvz.decode(path.read_bytes())
        assert kvz.to_rgb8(image.pixels, image.colour_type) == expected.tobytes(), path.name


@pytest.mark.parametrize("mode, colour_type", [("RGBA", 5), ("RGB", 1), ("RGBA", 3)])
def test_pillow_save_writes_what_open_reads(tmp_path, mode, colour_type):
    rgba = Image.open(SAMPLE).convert("RGBA")
    source = rgba.convert(mode)
    path = tmp_path / "saved.kv"
    source.save(path, colour_type=colour_type, level="fast")
    reopened = Image.open(path)
    assert kvz.probe(path.read_bytes()).colour_type == colour_type
    # What the colour type holds comes back: all of RGBA for 5, RGB for 1,
    # and for 3 the 16-bit colours that from_rgba8 keeps.
    expected = kvz.to_rgb8(kvz.from_rgba8(source.convert("RGBA").tobytes(), colour_type), colour_type)
    assert reopened.tobytes() == expected
    if colour_type != 3:
        assert reopened.convert(mode).tobytes() == source.tobytes()


def test_pillow_refuses_corrupt_files(tmp_path):
    data = SAMPLE.read_bytes()
    bad_header = tmp_path / "bad_header.kv"
    bad_header.write_bytes(data[:3] + b"\x09" + data[4:])  # colour type 9
    with pytest.raises(UnidentifiedImageError):
        Image.open(bad_header)

    # A header and plane head that pass the probe, a plane whose index stream breaks.
    frame = bytes.fromhex(next(v["hex"] for v in VECTORS if v["name"] == "dictionary index 2 above 1 entry"))
    bad_data = tmp_path / "bad_data.kv"
    bad_data.write_bytes(frame)
    opened = Image.open(bad_data)
    with pytest.raises(OSError, match="dictionary index 2 above its 1 entries"):
        opened.load()
