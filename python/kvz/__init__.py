# SPDX-License-Identifier: MIT
"""Read and write KV raster containers.

    import kvz
    image = kvz.decode("photo.kv")       # a path, a binary file, or the container's bytes
    image                                # <kvz.Image 800 x 600, colour type 5, layout bytes4, 1920000 bytes>
    image.array                          # a new H x W x 4 NumPy array of R, G, B, A (H x W x 3 without alpha)
    kvz.encode(image.array, colour_type=image.colour_type, level="best")

Arrays are R, G, B (, alpha where the colour type has it), 8 bits a channel,
as Pillow, imageio and scikit-image have them: ``image.array`` gives the
colours of the kvz tool's PNG output, and ``encode`` takes such an array
(``numpy.asarray(pillow_image.convert("RGB"))`` for colour types 0 to 2,
``convert("RGBA")`` for 3 to 7). For the 16-bit colours of colour types 0, 3
and 4 its channels are the RGB565 channels widened to 8 bits; ``encode``
keeps each channel's high bits, so such an array encodes back to the same
pixels.

The bytes as the container stores them stay reachable: ``image.pixels`` (a
bytearray), ``image.stored_array`` (an H x W x bytes-per-pixel view of them:
blue, green, red (, alpha) for colour types 1, 2 and 5 to 7, a little-endian
16-bit colour for 0, 3 and 4) and ``encode(..., order="stored")``.
``to_rgb8`` and ``to_rgba8`` read stored bytes with the other meanings (red,
green, blue order; RGB555). ``import kvz.pillow`` lets Pillow open and save
KV files.

A path or file is read no further than the memory limit allows: one that can
seek is refused from its header when it and its decoded bytes would exceed
the limit, a stream once it gives more than the limit; the bytes read count
against the limit beside the decode. A refused input raises ``DecodeError``, refused pixels
``EncodeError`` (both ``ValueError`` with ``code``, ``offset`` and
``message``). Every call releases the GIL while the library works, so
threads decode in parallel.
"""

import io as _io
import os as _os
import typing as _typing

from . import _kvz
from ._kvz import (
    DecodeError,
    DecoderInfo,
    EncodeError,
    Error,
    Header,
    ImageInfo,
    LegacyLayout,
    Level,
    MAX_HEADER_BYTES,
    Limits,
    PixelLayout,
    PlaneMode,
    VersionInfo,
    __version__,
)

if _typing.TYPE_CHECKING:
    import numpy

# A container's bytes (any contiguous buffer), a path, or a binary file.
_Source: _typing.TypeAlias = "bytes | bytearray | memoryview | str | _os.PathLike[str] | _typing.BinaryIO"
_Pixels: _typing.TypeAlias = "numpy.ndarray | bytes | bytearray | memoryview"

__all__ = [
    "DecodeError", "DecoderInfo", "EncodeError", "Error", "Header", "Image", "ImageInfo", "LegacyImage",
    "LegacyLayout", "Level", "Limits", "MAX_HEADER_BYTES", "PixelLayout", "PlaneMode", "SalvageReport", "VersionInfo",
    "__version__", "decode", "decode_legacy", "encode", "from_rgba8", "layout_of_colour_type", "probe",
    "probe_header", "to_rgb8", "to_rgba8",
]


def _channels(layout: PixelLayout) -> int:
    return 4 if _kvz.has_alpha(layout) else 3


def _shaped(pixels: bytearray, height: int, width: int, depth: int) -> "numpy.ndarray":
    import numpy

    return numpy.frombuffer(pixels, dtype=numpy.uint8).reshape(height, width, depth)


class _Frame:
    """What Image and LegacyImage share: W x H pixels of one layout, and their arrays."""

    __slots__ = ("_width", "_height", "_layout", "_pixels")

    def __init__(self, width: int, height: int, layout: PixelLayout, pixels: bytearray) -> None:
        self._width, self._height, self._layout, self._pixels = width, height, layout, pixels

    @property
    def width(self) -> int:
        return self._width

    @property
    def height(self) -> int:
        return self._height

    @property
    def layout(self) -> PixelLayout:
        """What one pixel's bytes are (kvz.PixelLayout)."""
        return self._layout

    @property
    def pixels(self) -> bytearray:
        """The decoded bytes as stored: W x H x bytes_per_pixel."""
        return self._pixels

    @property
    def bytes_per_pixel(self) -> int:
        return _kvz.bytes_per_pixel(self._layout)

    @property
    def array(self) -> "numpy.ndarray":
        """A new H x W x 3 uint8 array of red, green, blue (H x W x 4 with alpha where the layout has it):
        the colours of the kvz tool's PNG output, converted from ``pixels`` at each access (needs NumPy)."""
        return _shaped(_kvz.to_rgb8(self._pixels, self._layout), self._height, self._width, _channels(self._layout))

    @property
    def stored_array(self) -> "numpy.ndarray":
        """The pixels as stored: a writable H x W x bytes-per-pixel uint8 view of ``pixels``, no copy (needs NumPy)."""
        return _shaped(self._pixels, self._height, self._width, self.bytes_per_pixel)

    def _described(self) -> "list[str]":
        return []

    def __repr__(self) -> str:
        fields = [f"{self._width} x {self._height}", *self._described(), f"layout {self._layout.name}",
                  f"{len(self._pixels)} bytes"]
        return f"<kvz.{type(self).__name__} {', '.join(fields)}>"


class SalvageReport(_typing.NamedTuple):
    """What ``decode(..., salvage=True)`` kept of a frame: ``rows_salvaged`` rows from the top decoded whole, in
    every plane, before the first refusal (all ``rows`` for an intact frame; the rest are zero), ``bytes_used``
    where decoding stopped, and the refusal's ``code``, ``offset`` (-1 for none) and ``message`` (``Error.ok``
    and "" for an intact frame)."""

    rows_salvaged: int
    rows: int
    bytes_used: int
    code: Error
    offset: int
    message: str

    @property
    def ok(self) -> bool:
        """Whether the frame decoded whole."""
        return self.code == Error.ok


class Image(_Frame):
    """A decoded frame: its header and its decoded bytes as stored (``pixels``); a salvage's ``report``."""

    __slots__ = ("_header", "_report")

    def __init__(self, header: Header, pixels: bytearray, report: "SalvageReport | None" = None) -> None:
        super().__init__(header.width, header.height, _kvz.layout_of_colour_type(header.colour_type), pixels)
        self._header = header
        self._report = report

    @property
    def header(self) -> Header:
        return self._header

    @property
    def report(self) -> "SalvageReport | None":
        """What a salvage kept; None for a plain decode."""
        return self._report

    @property
    def colour_type(self) -> int:
        return self._header.colour_type

    def _described(self) -> "list[str]":
        return [f"colour type {self.colour_type}"]


class LegacyImage(_Frame):
    """A decoded legacy buffer: W x H pixels of 4 (header16, read as colour types 5 to 7 are) or 2 bytes
    (header12, a 16-bit colour as colour type 0)."""

    __slots__ = ()

    def __init__(self, width: int, height: int, bytes_per_pixel: int, pixels: bytearray) -> None:
        super().__init__(width, height, PixelLayout.bytes4 if bytes_per_pixel == 4 else PixelLayout.colour16, pixels)


def _refusal(kind: type, code: Error, message: str) -> ValueError:
    """A DecodeError or EncodeError raised here rather than by the library, with no byte offset."""
    error = kind(message)
    error.code, error.offset, error.message = code, -1, message
    return error


def _is_buffer(source: _typing.Any) -> bool:
    try:
        memoryview(source).release()
    except TypeError:
        return False
    return True


def _position(file: _typing.BinaryIO) -> "int | None":
    """The file's position; None for a file that cannot seek (a pipe, a socket)."""
    try:
        if hasattr(file, "seekable") and not file.seekable():
            return None
        return file.tell()
    except (AttributeError, OSError):
        return None


def _end(file: _typing.BinaryIO) -> int:
    file.seek(0, _os.SEEK_END)
    return file.tell()


def _probe_file(file: _typing.BinaryIO, limits: Limits) -> "tuple[Header, bytes, int]":
    """Reads and checks the header of the container that runs from the file's position to its end: the header,
    the bytes read and the container's size.

    Refuses (DecodeError) a container that, with its decoded bytes, would
    exceed the limits, having read no more than its header. Leaves the file at
    its end, so that reading it again from the start reads it afresh rather
    than from a buffer.
    """
    start = file.tell()
    head = file.read(MAX_HEADER_BYTES)
    size = _end(file) - start
    return _kvz.probe_header(head, size, limits), head, size


def _read_probed(file: _typing.BinaryIO, head: bytes, size: int) -> bytes:
    """The `size` bytes of a container that _probe_file read the header of; OSError when it has changed since."""
    # One byte more than the size tells a file that has grown.
    data = file.read(size + 1)
    while len(data) <= size:  # raw files and sockets may give less than asked
        more = file.read(size + 1 - len(data))
        if not more:
            break
        data += more
    if len(data) != size:
        longer = "longer" if len(data) > size else "shorter"
        raise OSError(f"the KV file changed since it was opened: {longer} than its {size} bytes then")
    if not data.startswith(head):
        raise OSError("the KV file changed since it was opened: another header")
    return data


def _over_memory(limit: int) -> ValueError:
    return _refusal(DecodeError, Error.limit_exceeded, f"the input holds more than the memory limit of {limit} bytes")


def _read_stream(file: _typing.BinaryIO, limit: int) -> bytearray:
    """All of a file that cannot seek, refused once it gives more than `limit` bytes."""
    data = bytearray()
    while len(data) <= limit:
        chunk = file.read(min(1 << 20, limit + 1 - len(data)))
        if not chunk:
            return data
        data += chunk
    raise _over_memory(limit)


def _read_file(file: _typing.BinaryIO, limits: Limits, container: bool) -> "bytes | bytearray":
    """The bytes of a container (or, unless `container`, a legacy buffer) from the file's position on,
    never more than the memory limit allows."""
    start = _position(file)
    if start is None:
        return _read_stream(file, limits.max_memory_bytes)
    if container:
        _, head, size = _probe_file(file, limits)
    else:
        head, size = b"", _end(file) - start
        if size > limits.max_memory_bytes:
            raise _over_memory(limits.max_memory_bytes)
    file.seek(start)
    return _read_probed(file, head, size)


def _from_file(source: _typing.Any, work: "_typing.Callable[[_typing.BinaryIO], _typing.Any]") -> _typing.Any:
    """work(file) for a path (opened and closed here) or a binary file; TypeError for anything else."""
    if isinstance(source, (str, _os.PathLike)):
        with open(source, "rb") as file:
            return work(file)
    if isinstance(source, _io.TextIOBase):
        raise TypeError("the file is open as text: open it with 'rb'")
    if callable(getattr(source, "read", None)):
        return work(source)
    raise TypeError(f"expected a container's bytes, a path or a binary file, not {type(source).__name__}")


def _limits_beside(limits: Limits, held: int) -> Limits:
    """The limits left for a decode beside `held` bytes of input that the caller did not hold before."""
    return Limits(limits.max_memory_bytes - held, limits.max_expansion, limits.expansion_floor)


def _input(source: _Source, limits: "Limits | None", container: bool) -> "tuple[object, Limits]":
    """The bytes that `source` is or holds, and the limits that their decode keeps to."""
    given = Limits() if limits is None else limits
    if _is_buffer(source):
        return source, given
    data = _from_file(source, lambda file: _read_file(file, given, container))
    return data, _limits_beside(given, len(data))


def probe(source: _Source, limits: "Limits | None" = None) -> Header:
    """Reads the header of a container (its bytes, a path or a binary file) and checks, without decoding, that it
    could decode to its size under the limits. Returns the Header; raises DecodeError otherwise."""
    data, limits = _input(source, limits, container=True)
    return _kvz.probe(data, limits)


def probe_header(head: _Source, container_size: "int | None" = None, limits: "Limits | None" = None) -> Header:
    """Reads a container's header without its frame data and checks what needs none: that the container holds its
    header, and that the container and its decoded bytes keep to the limits.

    ``head`` is the container's first bytes (its whole header;
    MAX_HEADER_BYTES are enough) with ``container_size`` the size of the
    whole, or a path or a binary file that can seek, whose container runs
    from its position (where the file is left) to its end. Returns the
    Header; raises DecodeError otherwise. probe and decode check the rest.
    """
    if _is_buffer(head):
        if container_size is None:
            raise TypeError("probe_header needs container_size with the header's bytes")
        return _kvz.probe_header(head, container_size, limits)
    if container_size is not None:
        raise TypeError("container_size is the file's own size: give it only with the header's bytes")
    limits = Limits() if limits is None else limits

    def probed(file):
        start = _position(file)
        if start is None:
            raise ValueError("probe_header needs a file that can seek, to know its size")
        header = _probe_file(file, limits)[0]
        file.seek(start)
        return header

    return _from_file(head, probed)


def decode(source: _Source, limits: "Limits | None" = None, *, salvage: bool = False) -> Image:
    """Decodes one container (its bytes in any contiguous buffer, a path or a binary file) into its header and
    decoded bytes.

    Raises DecodeError when the container is refused: not a KV container,
    truncated, corrupt, or larger than ``limits`` allow.

    With ``salvage=True`` a damaged container gives the rows it still holds:
    each plane is decoded as far as its bytes allow, the rows decoded whole
    before the first refusal are kept and the rest are zero (transparent
    black), and ``image.report`` (a SalvageReport) says how many and where
    decoding stopped. DecodeError is raised only when no row is kept. The
    format has no checksum: an altered byte may decode to other pixels unseen.
    """
    data, limits = _input(source, limits, container=True)
    if salvage:
        header, pixels, *report = _kvz.salvage(data, limits)
        return Image(header, pixels, SalvageReport(*report))
    header, pixels = _kvz.decode(data, limits)
    return Image(header, pixels)


def decode_legacy(source: _Source, layout: "LegacyLayout | str" = LegacyLayout.header16,
                  limits: "Limits | None" = None) -> LegacyImage:
    """Decodes a buffer of the older layout (its bytes, a path or a binary file): a 16-byte (4 bytes a pixel) or
    12-byte (2 bytes a pixel) legacy header, then one plane stream."""
    data, given = _input(source, limits, container=False)
    return LegacyImage(*_kvz.decode_legacy(data, _member(LegacyLayout, layout, "layout"), given))


def _member(enum, value, what: str):
    if isinstance(value, enum):
        return value
    names = {"auto": "automatic", 1: "first_stage", 2: "second_stage"}
    try:
        return enum.__members__[names.get(value, value)]
    except (KeyError, TypeError):
        raise ValueError(f"{what} {value!r} is not one of {', '.join(enum.__members__)}") from None


def _rgba_of_rgb(rgb) -> bytearray:
    """Red, green, blue bytes with an opaque alpha byte after each pixel."""
    rgb = memoryview(rgb).cast("B")
    rgba = bytearray(b"\xff") * (len(rgb) // 3 * 4)
    for channel in range(3):
        rgba[channel::4] = rgb[channel::3]
    return rgba


def _dtype_name(pixels: object, view: memoryview) -> str:
    dtype = getattr(pixels, "dtype", None)
    return str(dtype) if dtype is not None else f"items of format {view.format!r}"


def encode(pixels: _Pixels, colour_type: int = 5, level: "Level | str" = "default", *, width: "int | None" = None,
           height: "int | None" = None, order: str = "rgb", colour_plane: "PlaneMode | str | int" = "auto",
           alpha_plane: "PlaneMode | str | int" = "auto") -> bytes:
    """Encodes one frame into a container.

    ``pixels`` are uint8: an H x W x C array (its shape gives the size), or
    any flat buffer with ``width`` and ``height``. With ``order="rgb"`` (the
    default) each pixel is red, green, blue (C = 3) for colour types 0 to 2,
    and red, green, blue, alpha (C = 4) for 3 to 7, as ``Image.array`` gives
    them; with ``order="stored"`` it is the bytes as the container stores
    them (C = 2 for colour type 0, 3 for 1 to 4, 4 for 5 to 7), as
    ``Image.pixels`` holds them. ``level`` is "fast", "default" or "best";
    the plane modes are "auto", 1 (first stage) or 2 (second stage).

    Raises TypeError for pixels that are not uint8, ValueError for a shape
    that does not fit the colour type, and EncodeError for arguments the
    encoder refuses (a colour type above 7, sizes, a byte count that is not W
    x H pixels).
    """
    try:
        layout = _kvz.layout_of_colour_type(colour_type)
    except ValueError as e:
        raise _refusal(EncodeError, Error.unsupported_color_type, str(e)) from None
    if order not in ("rgb", "stored"):
        raise ValueError(f"order {order!r} is not one of rgb, stored")
    try:
        view = memoryview(pixels)
    except TypeError:
        raise TypeError(f"pixels must be a uint8 array or a bytes-like buffer, not {type(pixels).__name__}") from None
    if view.format != "B":
        raise TypeError(f"pixels must be uint8 (a byte a channel), not {_dtype_name(pixels, view)}")
    stored = order == "stored"
    depth = _kvz.bytes_per_pixel(layout) if stored else _channels(layout)
    expected = "the stored bytes" if stored else "red, green, blue, alpha" if depth == 4 else "red, green, blue"
    shape = view.shape or ()
    if len(shape) == 3 and shape[2] == depth:
        if (width, height) not in ((None, None), (shape[1], shape[0])):
            raise ValueError(f"width {width} and height {height} are not the array's {shape[1]} x {shape[0]}")
        height, width = shape[0], shape[1]
    elif len(shape) != 1:
        raise ValueError(f"colour type {colour_type} takes an H x W x {depth} array ({expected}), or a flat buffer "
                         f"with width and height, not shape {shape}")
    elif width is None or height is None:
        raise ValueError("width and height are needed unless the pixels are an H x W x C array")
    if view.nbytes != width * height * depth:
        raise _refusal(EncodeError, Error.pixel_count_mismatch,
                       f"{view.nbytes} bytes are not {width} x {height} pixels of {depth} bytes ({expected})")
    data = view if view.c_contiguous else view.tobytes()
    if not stored:
        data = _kvz.from_rgba8(data if depth == 4 else _rgba_of_rgb(data), layout)
    return _kvz.encode(data, width, height, colour_type, _member(Level, level, "level"),
                       _member(PlaneMode, colour_plane, "plane mode"), _member(PlaneMode, alpha_plane, "plane mode"))


def layout_of_colour_type(colour_type: int) -> PixelLayout:
    """The layout of one pixel's bytes for colour type 0 to 7."""
    return _kvz.layout_of_colour_type(colour_type)


def to_rgb8(pixels: _Pixels, colour_type: int, *, rgb_order: bool = False, rgb555: bool = False) -> bytearray:
    """Decoded pixels as 8-bit red, green, blue and, where the colour type has alpha, alpha: the tool's PNG pixels.

    By default 4- and 3-byte pixels are blue, green, red (, alpha) and 16-bit
    colours RGB565; ``rgb_order`` and ``rgb555`` choose the other meanings.
    """
    return _kvz.to_rgb8(pixels, layout_of_colour_type(colour_type), rgb_order, rgb555)


def to_rgba8(pixels: _Pixels, colour_type: int, *, rgb_order: bool = False, rgb555: bool = False) -> bytearray:
    """As to_rgb8, always with alpha: 255 where the colour type has none."""
    return _kvz.to_rgba8(pixels, layout_of_colour_type(colour_type), rgb_order, rgb555)


def from_rgba8(rgba: _Pixels, colour_type: int, *, rgb_order: bool = False, rgb555: bool = False) -> bytearray:
    """8-bit red, green, blue, alpha as pixels of the colour type, ready for ``encode(..., order="stored")``."""
    return _kvz.from_rgba8(rgba, layout_of_colour_type(colour_type), rgb_order, rgb555)
