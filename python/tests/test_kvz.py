# SPDX-License-Identifier: MIT
"""The Python package against the conformance vectors, the kvz tool's PNG
output and itself; run by CTest with PYTHONPATH at the built package, KVZ_TOOL
at the tool and KVZ_SAMPLE at examples/sample.kv."""

import io
import json
import os
import pathlib
import re
import subprocess
import sys
import threading
import types
import warnings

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
    # The stored array is the bytearray's memory, shaped H x W x bytes a pixel.
    stored = image.stored_array
    assert stored.shape == (image.height, image.width, image.bytes_per_pixel)
    assert numpy.shares_memory(stored, numpy.frombuffer(image.pixels, dtype=numpy.uint8))
    assert image.array.shape == (image.height, image.width, 4 if image.header.has_alpha else 3)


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
    assert image.stored_array.shape == (image.height, image.width, 4 if layout == "header16" else 2)
    assert image.array.shape == (image.height, image.width, 4 if layout == "header16" else 3)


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
    container = kvz.encode(frame, colour_type=colour_type, level=level, order="stored")
    image = kvz.decode(container)
    assert (image.width, image.height, image.colour_type) == (29, 37, colour_type)
    assert numpy.array_equal(image.stored_array, frame)
    # The R, G, B (, A) array encodes back to the same stored bytes, the
    # widened 16-bit colours of types 0, 3 and 4 included.
    assert kvz.decode(kvz.encode(image.array, colour_type=colour_type, level=level)).pixels == image.pixels


def test_encode_takes_strided_arrays_and_plain_buffers():
    frame = random_frame(5)
    flipped = frame[::-1]
    assert numpy.array_equal(kvz.decode(kvz.encode(flipped)).array, flipped)
    container = kvz.encode(frame.tobytes(), 5, width=29, height=37, colour_plane=2)
    assert kvz.probe(container).info.ColorPlaneMode == 2
    assert numpy.array_equal(kvz.decode(container).array, frame)


@pytest.mark.parametrize("wrap", [
    pytest.param(lambda frame: memoryview(frame), id="memoryview of an array"),
    pytest.param(lambda frame: memoryview(frame[::-1]), id="memoryview of a strided array"),
    pytest.param(lambda frame: memoryview(frame.tobytes()), id="memoryview of bytes"),
    pytest.param(lambda frame: bytearray(frame.tobytes()), id="bytearray"),
])
def test_encode_takes_any_buffer(wrap):
    frame = random_frame(5)
    pixels = wrap(frame)
    expected = frame[::-1] if not memoryview(pixels).c_contiguous else frame
    sized = {} if memoryview(pixels).ndim == 3 else {"width": 29, "height": 37}
    assert numpy.array_equal(kvz.decode(kvz.encode(pixels, 5, **sized)).array, expected)


# Run in a fresh interpreter: the growth of its peak RSS over one call.
_PEAK_GROWTH = """
import resource, sys
import kvz
data = open(sys.argv[2], "rb").read()
limits = kvz.Limits(max_memory_bytes=int(sys.argv[3]), max_expansion=1 << 40)
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
result = kvz.decode(data, limits) if sys.argv[1] == "decode" else kvz.decode_legacy(data, "header16", limits)
after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
print((after - before) * 1024, len(result.pixels))
"""


def _legacy_8192_square():
    # Selector 7 writes only the S bytes of its stream and leaves the rest 0.
    vector = bytearray.fromhex(next(v["hex"] for v in VECTORS if v["name"].startswith("legacy selector 7:")))
    vector[6:10] = (8192).to_bytes(2, "little") * 2
    return bytes(vector)


@pytest.mark.parametrize("entry, data", [
    ("decode", lambda: kvz.encode(numpy.zeros((8192, 8192, 4), numpy.uint8), 5, "fast", order="stored")),
    ("decode_legacy", _legacy_8192_square),
])
def test_decodes_hold_one_output_within_their_memory_limit(tmp_path, entry, data):
    path = tmp_path / "input"
    path.write_bytes(data())
    limit = 300 << 20
    run = subprocess.run([sys.executable, "-c", _PEAK_GROWTH, entry, str(path), str(limit)],
                         check=True, capture_output=True, text=True)
    growth, output = map(int, run.stdout.split())
    assert output == 8192 * 8192 * 4
    assert growth < limit, f"the process grew by {growth} bytes for {output} of output"


@pytest.mark.parametrize("call, code, message", [
    (lambda: kvz.encode(b"\0" * 15, 5, width=2, height=2), kvz.Error.pixel_count_mismatch,
     "15 bytes are not 2 x 2 pixels of 4 bytes [(]red, green, blue, alpha[)]"),
    (lambda: kvz.encode(b"\0" * 13, 0, width=2, height=2), kvz.Error.pixel_count_mismatch,
     "13 bytes are not 2 x 2 pixels of 3 bytes [(]red, green, blue[)]"),
    (lambda: kvz.encode(b"\0" * 9, 0, width=2, height=2, order="stored"), kvz.Error.pixel_count_mismatch,
     "9 bytes are not 2 x 2 pixels of 2 bytes [(]the stored bytes[)]"),
    (lambda: kvz.encode(b"\0" * 4, 8, width=1, height=1), kvz.Error.unsupported_color_type, "colour type 8"),
    (lambda: kvz.encode(b"", 5, width=0, height=1), kvz.Error.dimension_out_of_range, ""),
    (lambda: kvz.encode(numpy.zeros((1, 70000, 3), numpy.uint8), 1), kvz.Error.dimension_out_of_range, ""),
])
def test_encode_refusals_are_encode_errors(call, code, message):
    with pytest.raises(kvz.EncodeError, match=message) as refused:
        call()
    assert refused.value.code == code and refused.value.message == str(refused.value)
    assert isinstance(refused.value, ValueError) and not isinstance(refused.value, kvz.DecodeError)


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
        path.write_bytes(kvz.encode(random_frame(colour_type), colour_type=colour_type, level="fast", order="stored"))
        files.append(path)
    return files


def test_pillow_and_to_rgb8_give_the_tools_png_pixels(tmp_path):
    for path in kv_files(tmp_path):
        expected = tool_png(path, tmp_path)
        opened = Image.open(path)
        assert opened.format == "KV"
        assert (opened.mode, opened.size) == (expected.mode, expected.size), path.name
        assert opened.tobytes() == expected.tobytes(), path.name
        image = kvz.decode(path.read_bytes())
        assert kvz.to_rgb8(image.pixels, image.colour_type) == expected.tobytes(), path.name
        assert numpy.array_equal(image.array, numpy.asarray(expected)), path.name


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


class CountingReader:
    """A file that counts the bytes read from it and refuses to give more than `budget`."""

    def __init__(self, path, budget):
        self.file = open(path, "rb")
        self.read_bytes = 0
        self.budget = budget

    def read(self, size=-1):
        data = self.file.read(size)
        self.read_bytes += len(data)
        assert self.read_bytes <= self.budget, f"{self.read_bytes} bytes read, {self.budget} allowed"
        return data

    def seek(self, offset, whence=0):
        return self.file.seek(offset, whence)

    def tell(self):
        return self.file.tell()

    def close(self):
        self.file.close()


# What Image.open reads to find the format, and the plugin to read the header.
OPEN_READS = 16 + kvz.MAX_HEADER_BYTES


def test_pillow_reads_the_header_to_open_and_the_data_once_to_load():
    size = SAMPLE.stat().st_size
    reader = CountingReader(SAMPLE, OPEN_READS + size)
    opened = Image.open(reader)
    assert reader.read_bytes <= OPEN_READS
    opened.load()
    assert reader.read_bytes <= OPEN_READS + size
    assert opened.tobytes() == Image.open(SAMPLE).tobytes()


def _sample_sized(width, height):
    data = bytearray(SAMPLE.read_bytes())
    data[6:10] = width.to_bytes(2, "little") + height.to_bytes(2, "little")
    return bytes(data)


@pytest.mark.parametrize("max_pixels, outcome", [
    (64 * 48, None),
    (64 * 48 - 1, Image.DecompressionBombWarning),
    (64 * 48 // 2 - 1, Image.DecompressionBombError),
])
def test_pillow_holds_a_file_to_max_image_pixels(monkeypatch, max_pixels, outcome):
    monkeypatch.setattr(Image, "MAX_IMAGE_PIXELS", max_pixels)
    reader = CountingReader(SAMPLE, OPEN_READS)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        if outcome is Image.DecompressionBombError:
            with pytest.raises(Image.DecompressionBombError):
                Image.open(reader)
        else:
            assert Image.open(reader).size == (64, 48)
    assert [w.category for w in caught] == ([outcome] if outcome is Image.DecompressionBombWarning else [])


@pytest.mark.parametrize("make, limits, message", [
    # A header of 64 x 48 pixels at the start of a sparse file of 1.5 GB.
    (lambda path: (path.write_bytes(SAMPLE.read_bytes()), os.truncate(path, 1_500_000_000)), kvz.Limits(),
     "above the limit of 1073741824"),
    # 65535 x 65535 pixels of 4 bytes from a few hundred bytes.
    (lambda path: path.write_bytes(_sample_sized(65535, 65535)), kvz.Limits(max_memory_bytes=1 << 40),
     "more than 65536 times its"),
    # The file and its 12,288 decoded bytes against the memory limit.
    (lambda path: path.write_bytes(SAMPLE.read_bytes()), kvz.Limits(max_memory_bytes=64 * 48 * 4),
     "above the limit of 12288"),
])
def test_pillow_refuses_a_file_beyond_its_limits_before_reading_it(tmp_path, monkeypatch, make, limits, message):
    monkeypatch.setattr(kvz.pillow, "LIMITS", limits)
    path = tmp_path / "large.kv"
    make(path)
    reader = CountingReader(path, OPEN_READS)
    with pytest.raises(Image.DecompressionBombError, match=message):
        Image.open(reader)


@pytest.mark.parametrize("change, reason", [
    pytest.param(lambda data: data[:-1], "shorter", id="shorter"),
    pytest.param(lambda data: data + _sample_sized(128, 96), "longer", id="longer"),
    pytest.param(lambda data: _sample_sized(48, 64), "another header", id="another size, same bytes"),
    pytest.param(lambda data: data[:3] + b"\x01" + data[4:], "another header", id="another colour type"),
])
def test_pillow_refuses_a_file_changed_between_open_and_load(tmp_path, change, reason):
    path = tmp_path / "changing.kv"
    data = SAMPLE.read_bytes()
    path.write_bytes(data)
    opened = Image.open(path)
    path.write_bytes(change(data))
    with pytest.raises(OSError, match=f"changed since it was opened: {reason}"):
        opened.load()


def test_repr_is_short():
    image = kvz.decode(kvz.encode(numpy.zeros((600, 800, 4), numpy.uint8), colour_type=5, level="fast"))
    assert repr(image) == "<kvz.Image 800 x 600, colour type 5, layout bytes4, 1920000 bytes>"
    image = kvz.decode(kvz.encode(numpy.zeros((600, 800, 4), numpy.uint8), colour_type=3, level="fast"))
    assert repr(image) == "<kvz.Image 800 x 600, colour type 3, layout colour16_alpha, 1440000 bytes>"
    vector = next(v for v in VECTORS if v["kind"] == "legacy" and v["form"] == 12 and "error" not in v)
    legacy = kvz.decode_legacy(bytes.fromhex(vector["hex"]), "header12")
    assert repr(legacy) == (f"<kvz.LegacyImage {legacy.width} x {legacy.height}, layout colour16, "
                            f"{legacy.width * legacy.height * 2} bytes>")


# One pixel of each layout: its bytes as stored, and the red, green, blue (, alpha) they mean.
@pytest.mark.parametrize("colour_type, stored, rgb", [
    (0, b"\x00\xf8", [255, 0, 0]),  # RGB565 red, little-endian
    (1, b"\x01\x02\x03", [3, 2, 1]),  # blue, green, red
    (2, b"\x01\x02\x03", [3, 2, 1]),
    (3, b"\x1f\x00\x80", [0, 0, 255, 128]),  # RGB565 blue, then alpha
    (4, b"\x80\xe0\x07", [0, 255, 0, 128]),  # alpha, then RGB565 green
    (5, b"\x01\x02\x03\x04", [3, 2, 1, 4]),  # blue, green, red, alpha
    (6, b"\x01\x02\x03\x04", [3, 2, 1, 4]),
    (7, b"\x01\x02\x03\x04", [3, 2, 1, 4]),
])
def test_arrays_are_red_green_blue_and_the_stored_order_stays_reachable(colour_type, stored, rgb):
    image = kvz.decode(kvz.encode(stored, colour_type, width=1, height=1, order="stored"))
    assert image.pixels == stored and image.stored_array.tobytes() == stored
    assert image.array.tolist() == [[rgb]]
    assert kvz.decode(kvz.encode(numpy.array([[rgb]], numpy.uint8), colour_type)).pixels == stored


@pytest.mark.parametrize("mode, colour_type", [("RGB", 1), ("RGB", 2), ("RGBA", 5), ("RGBA", 7)])
def test_pillow_arrays_keep_their_colours_through_encode_and_decode(tmp_path, mode, colour_type):
    png = tmp_path / "photo.png"
    Image.fromarray(random_frame(colour_type), mode).save(png)
    pixels = numpy.asarray(Image.open(png).convert(mode))
    path = tmp_path / "photo.kv"
    path.write_bytes(kvz.encode(pixels, colour_type=colour_type))
    assert numpy.array_equal(numpy.asarray(Image.open(path).convert(mode)), pixels)
    assert numpy.array_equal(kvz.decode(path).array, pixels)


@pytest.mark.parametrize("pixels, arguments, error, message", [
    (numpy.zeros((4, 4, 1), numpy.float32), {"colour_type": 5}, TypeError, "uint8 .* not float32"),
    (numpy.zeros((4, 4, 4), numpy.uint16), {"colour_type": 5}, TypeError, "uint8 .* not uint16"),
    (numpy.zeros((4, 4, 4), bool), {"colour_type": 5}, TypeError, "uint8 .* not bool"),
    ([[[0, 0, 0, 0]]], {"colour_type": 5}, TypeError, "uint8 array or a bytes-like buffer, not list"),
    (numpy.zeros((4, 4, 3), numpy.uint8), {"colour_type": 5}, ValueError,
     r"colour type 5 takes an H x W x 4 array \(red, green, blue, alpha\).* not shape \(4, 4, 3\)"),
    (numpy.zeros((4, 4, 4), numpy.uint8), {"colour_type": 1}, ValueError, r"H x W x 3 array \(red, green, blue\)"),
    (numpy.zeros((4, 4, 3), numpy.uint8), {"colour_type": 0, "order": "stored"}, ValueError,
     r"H x W x 2 array \(the stored bytes\)"),
    (numpy.zeros((4, 4), numpy.uint8), {"colour_type": 5}, ValueError, r"not shape \(4, 4\)"),
    (b"\0" * 64, {"colour_type": 5}, ValueError, "width and height are needed"),
    (numpy.zeros((4, 4, 4), numpy.uint8), {"colour_type": 5, "width": 2, "height": 8}, ValueError,
     "width 2 and height 8 are not the array's 4 x 4"),
    (numpy.zeros((4, 4, 4), numpy.uint8), {"order": "bgr"}, ValueError, "order 'bgr' is not one of rgb, stored"),
])
def test_encode_refuses_pixels_that_do_not_fit(pixels, arguments, error, message):
    with pytest.raises(error, match=message) as refused:
        kvz.encode(pixels, **arguments)
    assert type(refused.value) is error


def _pipe(data):
    """The read end of a real pipe that holds `data` (a few kB, within the pipe's buffer), then its end."""
    read, write = os.pipe()
    with open(write, "wb") as f:
        f.write(data)
    return open(read, "rb")


def _legacy_vector():
    vector = next(v for v in VECTORS if v["kind"] == "legacy" and v["form"] == 16 and "error" not in v)
    return bytes.fromhex(vector["hex"])


# Each entry with each form of input that a user may have: the result is the one of the bytes.
ENTRIES = {
    "decode": (lambda source: kvz.decode(source).pixels, SAMPLE.read_bytes),
    "probe": (lambda source: kvz.probe(source).decoded_size, SAMPLE.read_bytes),
    "probe_header": (lambda source: kvz.probe_header(source).decoded_size, SAMPLE.read_bytes),
    "decode_legacy": (lambda source: kvz.decode_legacy(source, "header16").pixels, _legacy_vector),
}
FROM_BYTES = {
    "probe_header": lambda data: kvz.probe_header(data, len(data)).decoded_size,
}
SOURCES = {
    "str path": lambda path: str(path),
    "pathlib.Path": lambda path: path,
    "open file": lambda path: open(path, "rb"),
    "unbuffered file": lambda path: open(path, "rb", buffering=0),
    "io.BytesIO": lambda path: io.BytesIO(path.read_bytes()),
    "pipe": lambda path: _pipe(path.read_bytes()),
}


@pytest.mark.parametrize("source", SOURCES)
@pytest.mark.parametrize("entry", ENTRIES)
def test_paths_and_binary_files_are_taken_as_bytes_are(tmp_path, entry, source):
    call, data = ENTRIES[entry]
    path = tmp_path / "input.kv"
    path.write_bytes(data())
    opened = SOURCES[source](path)
    try:
        if entry == "probe_header" and source == "pipe":
            with pytest.raises(ValueError, match="needs a file that can seek"):
                call(opened)
        else:
            assert call(opened) == FROM_BYTES.get(entry, call)(data())
    finally:
        if hasattr(opened, "close"):
            opened.close()


def test_a_file_is_read_from_its_position():
    data = SAMPLE.read_bytes()
    file = io.BytesIO(b"prefix" + data)
    file.seek(6)
    assert kvz.decode(file).pixels == kvz.decode(data).pixels
    assert file.read() == b""


class EndlessStream:
    """A stream that cannot seek and never ends: a container's bytes, then zeros; counts what is read."""

    def __init__(self, data):
        self.data, self.read_bytes = data, 0

    def read(self, size=-1):
        assert size >= 0, "an endless stream read to its end"
        chunk = (self.data[self.read_bytes:self.read_bytes + size]).ljust(size, b"\0")
        self.read_bytes += size
        return chunk


def test_files_are_read_no_further_than_the_memory_limit_allows(tmp_path):
    # A header of 64 x 48 pixels at the start of a sparse file of 1.5 GB: refused from its header.
    large = tmp_path / "large.kv"
    large.write_bytes(SAMPLE.read_bytes())
    os.truncate(large, 1_500_000_000)
    for call, budget, message in [
        (kvz.decode, kvz.MAX_HEADER_BYTES, "above the limit of 1073741824"),
        (kvz.probe, kvz.MAX_HEADER_BYTES, "above the limit of 1073741824"),
        (kvz.probe_header, kvz.MAX_HEADER_BYTES, "above the limit of 1073741824"),
        (kvz.decode_legacy, 0, "more than the memory limit of 1073741824"),
    ]:
        reader = CountingReader(large, budget)
        with pytest.raises(kvz.DecodeError, match=message) as refused:
            call(reader)
        reader.close()
        assert refused.value.code == kvz.Error.limit_exceeded

    # A stream with no size: refused once it gives more than the limit.
    limits = kvz.Limits(max_memory_bytes=100_000)
    for call in (lambda s: kvz.decode(s, limits), lambda s: kvz.decode_legacy(s, "header16", limits)):
        stream = EndlessStream(SAMPLE.read_bytes())
        with pytest.raises(kvz.DecodeError, match="more than the memory limit of 100000") as refused:
            call(stream)
        assert refused.value.code == kvz.Error.limit_exceeded
        assert stream.read_bytes <= 100_001


def test_a_files_bytes_count_against_the_memory_limit():
    # The caller holds the bytes it passes; those read from a file are held beside the decode's own.
    data = SAMPLE.read_bytes()
    with pytest.raises(kvz.DecodeError) as refused:
        kvz.decode(data, kvz.Limits(max_memory_bytes=1))
    needed = int(re.search(r"needs (\d+) bytes at once", refused.value.message).group(1))
    limits = kvz.Limits(max_memory_bytes=needed)
    assert kvz.decode(data, limits).width == 64
    with pytest.raises(kvz.DecodeError, match=f"above the limit of {needed - len(data)}$"):
        kvz.decode(SAMPLE, limits)


def _decode_text_file(path):
    with open(path, encoding="latin-1") as text:
        return kvz.decode(text)


@pytest.mark.parametrize("call, message", [
    (lambda: kvz.decode(42), "a container's bytes, a path or a binary file, not int"),
    (lambda: kvz.decode([75, 86]), "not list"),
    (lambda: _decode_text_file(SAMPLE), "open it with 'rb'"),
    (lambda: kvz.probe_header(SAMPLE.read_bytes()[:24]), "needs container_size"),
    (lambda: kvz.probe_header(SAMPLE, 100), "only with the header's bytes"),
])
def test_what_is_neither_bytes_nor_a_file_is_refused(call, message):
    with pytest.raises(TypeError, match=message):
        call()


def test_dir_lists_the_api_alone():
    public = {name for name in dir(kvz) if not name.startswith("_")}
    submodules = {name for name in public if isinstance(getattr(kvz, name), types.ModuleType)}
    assert submodules <= {"bulk", "pillow"}
    assert public - submodules == set(kvz.__all__) - {"__version__"}


def test_pillow_names_the_format_kv_with_its_mime_type_and_extension(tmp_path):
    opened = Image.open(SAMPLE)
    assert (opened.format, opened.get_format_mimetype()) == ("KV", "image/x-kv")
    assert Image.MIME["KV"] == "image/x-kv" and Image.registered_extensions()[".kv"] == "KV"
    # The extension chooses the format on saving.
    path = tmp_path / "copy.kv"
    opened.save(path)
    assert Image.open(path).tobytes() == opened.tobytes()
    out = io.BytesIO()
    opened.save(out, format="KV")
    assert kvz.decode(out.getvalue()).pixels == kvz.decode(path).pixels


def test_pillow_opens_where_mode_is_read_only(monkeypatch):
    # As from Pillow 10.1: Image.mode a property over _mode, which a plugin cannot set.
    def refuse(image, mode):
        if mode:
            raise AttributeError("property 'mode' of 'Image' object has no setter")

    monkeypatch.setattr(Image.Image, "mode", property(lambda image: image.__dict__.get("_mode", ""), refuse),
                        raising=False)
    opened = Image.open(SAMPLE)
    assert opened.mode == "RGBA"
    image = kvz.decode(SAMPLE)
    assert opened.tobytes() == kvz.to_rgb8(image.pixels, image.colour_type)


@pytest.mark.parametrize("colour_type,mode", [(5, 1), (5, 2), (3, 1), (4, 2)])
def test_salvage_keeps_the_intact_rows_of_a_cut_file(colour_type, mode):
    pixels = numpy.random.default_rng(colour_type + mode).integers(0, 256, (24, 17, 4), dtype=numpy.uint8)
    data = kvz.encode(pixels, colour_type=colour_type, colour_plane=mode, alpha_plane=mode)
    intact = kvz.decode(data)
    whole = kvz.decode(data, salvage=True)
    assert whole.report.ok and whole.report.rows_salvaged == 24 and whole.pixels == intact.pixels
    cut = data[:len(data) - 5]
    with pytest.raises(kvz.DecodeError):
        kvz.decode(cut)
    image = kvz.decode(cut, salvage=True)
    report = image.report
    assert not report.ok and report.code != kvz.Error.ok and report.message
    assert report.rows == 24 and 0 < report.rows_salvaged < 24 and report.bytes_used <= len(cut)
    kept = report.rows_salvaged
    assert (image.stored_array[:kept] == intact.stored_array[:kept]).all()
    assert not image.stored_array[kept:].any()
    assert kvz.decode(data).report is None


def test_salvage_of_a_cut_header_raises():
    data = kvz.encode(numpy.zeros((4, 4, 4), dtype=numpy.uint8))
    with pytest.raises(kvz.DecodeError) as refused:
        kvz.decode(data[:10], salvage=True)
    assert refused.value.code == kvz.Error.truncated_header
