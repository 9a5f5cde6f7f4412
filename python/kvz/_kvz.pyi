"""Type hints of the compiled module; the package kvz documents each call."""

from typing import Any, Optional, Tuple

__version__: str

class Error:
    name: str
    value: int
    def __int__(self) -> int: ...
    # One member per code of the library, e.g.:
    ok: "Error"
    empty_input: "Error"
    bad_magic: "Error"
    zero_dimension: "Error"
    truncated_data: "Error"
    output_too_small: "Error"
    limit_exceeded: "Error"
    pixel_count_mismatch: "Error"
    def __getattr__(self, name: str) -> "Error": ...

class DecodeError(ValueError):
    code: Error
    offset: int
    message: str

class Level:
    fast: "Level"
    standard: "Level"
    best: "Level"
    __members__: dict

class PlaneMode:
    automatic: "PlaneMode"
    first_stage: "PlaneMode"
    second_stage: "PlaneMode"
    __members__: dict

class LegacyLayout:
    header16: "LegacyLayout"
    header12: "LegacyLayout"
    __members__: dict

class PixelLayout:
    colour16: "PixelLayout"
    colour16_alpha: "PixelLayout"
    alpha_colour16: "PixelLayout"
    bytes3: "PixelLayout"
    bytes4: "PixelLayout"

class Limits:
    max_memory_bytes: int
    def __init__(self) -> None: ...

class ImageInfo:
    Width: int
    Height: int
    BitsPerPixel: int
    HasAlpha: int
    ColorType: int

class VersionInfo:
    VersionHeaderSize: int
    Version: int
    IsMultiFrame: int
    Reserved4: int
    Reserved5: int
    Byte5Bit7: int
    Byte4Bits0to4: int
    Reserved8: int
    Reserved9: int

class DecoderInfo:
    Image: ImageInfo
    HeaderSize: int
    AlphaPlaneOffset: int
    IsAnimated: int
    IsRaw: int
    Byte4Bit6: int
    AnimationBit: int
    Byte4Bits0to4: int
    FrameCount: int
    AnimWord18: int
    AnimWord20: int
    AnimByte22: int
    Byte5Bits0to2: int
    Version: VersionInfo
    ColorPlaneMode: int
    AlphaPlaneMode: int

class Header:
    info: DecoderInfo
    decoded_size: int
    width: int
    height: int
    colour_type: int
    bytes_per_pixel: int
    has_alpha: bool
    header_size: int

def probe(data: Any, limits: Optional[Limits] = None) -> Header:
    """Reads the header and checks, without decoding, that the container could decode to its size."""
def decode(data: Any, limits: Optional[Limits] = None) -> Tuple[Header, bytearray]: ...
def decode_legacy(data: Any, layout: LegacyLayout, limits: Optional[Limits] = None) -> Tuple[int, int, int, bytearray]: ...
def encode(pixels: Any, width: int, height: int, colour_type: int, level: Level, colour_plane: PlaneMode,
           alpha_plane: PlaneMode) -> bytes: ...
def layout_of_colour_type(colour_type: int) -> PixelLayout: ...
def bytes_per_pixel(layout: PixelLayout) -> int: ...
def has_alpha(layout: PixelLayout) -> bool: ...
def to_rgb8(pixels: Any, layout: PixelLayout, rgb_order: bool = False, rgb555: bool = False) -> bytearray: ...
def to_rgba8(pixels: Any, layout: PixelLayout, rgb_order: bool = False, rgb555: bool = False) -> bytearray: ...
def from_rgba8(rgba: Any, layout: PixelLayout, rgb_order: bool = False, rgb555: bool = False) -> bytearray: ...
