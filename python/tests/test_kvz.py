"""The Python package against the conformance vectors, the kvz tool's PNG
output and itself; run by CTest with PYTHONPATH at the built package, KVZ_TOOL
at the tool and KVZ_SAMPLE at examples/sample.kv."""

import json
import os
import pathlib
import subprocess
import sys
import threading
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
    ("decode", lambda: kvz.encode(numpy.zeros((8192, 8192, 4), numpy.uint8), 5, "fast")),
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
