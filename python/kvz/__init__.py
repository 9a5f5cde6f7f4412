"""Read and write KV raster containers.

    import kvz
    image = kvz.decode(open("photo.kv", "rb").read())
    image.width, image.height, image.colour_type   # from the header
    image.pixels                                    # the decoded bytes (a bytearray)
    image.array                                     # the same memory as an H x W x bytes-per-pixel NumPy array
    kvz.encode(image.array, colour_type=image.colour_type, level="best")

Decoded bytes are the frame's pixels as the container stores them (2, 3 or 4
bytes a pixel, by colour type); ``to_rgb8`` gives their colours as the kvz
tool's PNG output shows them. ``import kvz.pillow`` lets Pillow open and save
KV files. A refused input raises ``DecodeError`` (a ``ValueError``). Every call
releases the GIL while the library works, so threads decode in parallel.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import TYPE_CHECKING, Optional, Union

from . import _kvz
from ._kvz import (
    DecodeError,
    DecoderInfo,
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
    probe,
    probe_header,
)

if TYPE_CHECKING:
    import numpy

Buffer = Union[bytes, bytearray, memoryview, "numpy.ndarray"]

__all__ = [
    "DecodeError", "DecoderInfo", "Error", "Header", "Image", "ImageInfo", "LegacyImage", "LegacyLayout",
    "Level", "Limits", "MAX_HEADER_BYTES", "PixelLayout", "PlaneMode", "VersionInfo", "__version__", "decode",
    "decode_legacy", "encode", "from_rgba8", "layout_of_colour_type", "probe", "probe_header", "to_rgb8",
    "to_rgba8",
]


def _as_array(pixels: bytearray, height: int, width: int, bytes_per_pixel: int) -> "numpy.ndarray":
    import numpy

    return numpy.frombuffer(pixels, dtype=numpy.uint8).reshape(height, width, bytes_per_pixel)


@dataclass(frozen=True)
class Image:
    """A decoded frame: its header and its decoded bytes."""

    header: Header
    pixels: bytearray

    @property
    def width(self) -> int:
        return self.header.width

    @property
    def height(self) -> int:
        return self.header.height

    @property
    def colour_type(self) -> int:
        return self.header.colour_type

    @property
    def bytes_per_pixel(self) -> int:
        return self.header.bytes_per_pixel

    @property
    def array(self) -> "numpy.ndarray":
        """The pixels as a writable H x W x bytes-per-pixel uint8 array over the same memory (needs NumPy)."""
        return _as_array(self.pixels, self.height, self.width, self.bytes_per_pixel)


@dataclass(frozen=True)
class LegacyImage:
    """A decoded legacy buffer: W x H pixels of 4 (header16) or 2 (header12) bytes."""

    width: int
    height: int
    bytes_per_pixel: int
    pixels: bytearray

    @property
    def array(self) -> "numpy.ndarray":
        """The pixels as a writable H x W x bytes-per-pixel uint8 array over the same memory (needs NumPy)."""
        return _as_array(self.pixels, self.height, self.width, self.bytes_per_pixel)


def decode(data: Buffer, limits: Optional[Limits] = None) -> Image:
    """Decodes one container (any contiguous buffer) into its header and decoded bytes.

    Raises DecodeError when the container is refused: not a KV container,
    truncated, corrupt, or larger than ``limits`` allow.
    """
    header, pixels = _kvz.decode(data, limits)
    return Image(header, pixels)


def decode_legacy(data: Buffer, layout: Union[LegacyLayout, str] = LegacyLayout.header16,
                  limits: Optional[Limits] = None) -> LegacyImage:
    """Decodes a buffer of the older layout: a 16-byte (4 bytes a pixel) or 12-byte (2 bytes a pixel) legacy header, then one plane stream."""
    if isinstance(layout, str):
        layout = _member(LegacyLayout, layout, "layout")
    return LegacyImage(*_kvz.decode_legacy(data, layout, limits))


def _member(enum, value, what: str):
    if isinstance(value, enum):
        return value
    names = {"auto": "automatic", 1: "first_stage", 2: "second_stage"}
    try:
        return enum.__members__[names.get(value, value)]
    except (KeyError, TypeError):
        raise ValueError(f"{what} {value!r} is not one of {', '.join(enum.__members__)}") from None


def encode(pixels: Buffer, colour_type: int = 5, level: Union[Level, str] = "default", *,
           width: Optional[int] = None, height: Optional[int] = None,
           colour_plane: Union[PlaneMode, str, int] = "auto", alpha_plane: Union[PlaneMode, str, int] = "auto") -> bytes:
    """Encodes one frame into a container.

    ``pixels`` holds the frame as decoding gives it back: an H x W x
    bytes-per-pixel array (its shape gives the size), or any buffer with
    ``width`` and ``height``. ``level`` is "fast", "default" or "best"; the
    plane modes are "auto", 1 (first stage) or 2 (second stage). Raises
    DecodeError for arguments the encoder refuses (sizes, colour type, a pixel
    count that does not fit).
    """
    view = memoryview(pixels)
    if width is None or height is None:
        if view.ndim < 2:
            raise ValueError("width and height are needed unless the pixels are an H x W (x bytes) array")
        height, width = view.shape[0], view.shape[1]
    if not view.c_contiguous:
        pixels = view.tobytes()
    return _kvz.encode(pixels, width, height, colour_type, _member(Level, level, "level"),
                       _member(PlaneMode, colour_plane, "plane mode"), _member(PlaneMode, alpha_plane, "plane mode"))


def layout_of_colour_type(colour_type: int) -> PixelLayout:
    """The layout of one pixel's bytes for colour type 0 to 7."""
    return _kvz.layout_of_colour_type(colour_type)


def to_rgb8(pixels: Buffer, colour_type: int, *, rgb_order: bool = False, rgb555: bool = False) -> bytearray:
    """Decoded pixels as 8-bit red, green, blue and, where the colour type has alpha, alpha: the tool's PNG pixels.

    By default 4- and 3-byte pixels are blue, green, red (, alpha) and 16-bit
    colours RGB565; ``rgb_order`` and ``rgb555`` choose the other meanings.
    """
    return _kvz.to_rgb8(pixels, layout_of_colour_type(colour_type), rgb_order, rgb555)


def to_rgba8(pixels: Buffer, colour_type: int, *, rgb_order: bool = False, rgb555: bool = False) -> bytearray:
    """As to_rgb8, always with alpha: 255 where the colour type has none."""
    return _kvz.to_rgba8(pixels, layout_of_colour_type(colour_type), rgb_order, rgb555)


def from_rgba8(rgba: Buffer, colour_type: int, *, rgb_order: bool = False, rgb555: bool = False) -> bytearray:
    """8-bit red, green, blue, alpha as pixels of the colour type, ready for encode."""
    return _kvz.from_rgba8(rgba, layout_of_colour_type(colour_type), rgb_order, rgb555)
