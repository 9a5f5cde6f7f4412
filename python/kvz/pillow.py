"""Pillow support for KV files: ``import kvz.pillow`` and Pillow opens them.

    import kvz.pillow
    from PIL import Image
    Image.open("photo.kv").save("photo.png")

Pillow recognises a KV file by its magic "KV" and gives it the pixels of the
kvz tool's PNG output: mode "RGBA" where the colour type has alpha (3 to 7),
else "RGB". ``image.save("x.kv")`` encodes through kvz, by default as colour
type 5 at the default level; ``save(..., colour_type=1, level="best")``
chooses others.

Opening reads the header alone and checks the size it states, with the
file's size, against ``kvz.pillow.LIMITS`` (a ``kvz.Limits``: the file and
its decoded bytes together within ``max_memory_bytes``) and, as for Pillow's
own formats, against ``Image.MAX_IMAGE_PIXELS``: a file beyond them raises
``DecompressionBombError`` (above ``MAX_IMAGE_PIXELS`` but within twice it, a
``DecompressionBombWarning``) before any pixel data is read. A file whose
header kvz refuses is not identified (Pillow's UnidentifiedImageError). The
pixel data is read once, when the pixels load; data that is corrupt, or a
file that no longer matches what was opened, raises OSError then.
"""

from __future__ import annotations

import os
from typing import IO, Tuple

from PIL import Image, ImageFile

import kvz

FORMAT = "KVZ"

# What loading one file may take; the library's defaults unless changed.
LIMITS = kvz.Limits()

# Decoded bytes converted for Pillow at a time, so that the conversion holds
# little beside the decoded frame and Pillow's image.
_BAND_BYTES = 1 << 20

_OVER_LIMITS = (kvz.Error.limit_exceeded, kvz.Error.expansion_exceeded)


def _accept(prefix: bytes) -> bool:
    return prefix[:2] == b"KV"


def _copy(limits: kvz.Limits) -> kvz.Limits:
    return kvz.Limits(limits.max_memory_bytes, limits.max_expansion, limits.expansion_floor)


class KvzImageFile(ImageFile.ImageFile):
    """A KV file opened by Pillow; its pixels decode when they are first needed."""

    format = FORMAT
    format_description = "KV raster container"

    def _open(self) -> None:
        head = self.fp.read(kvz.MAX_HEADER_BYTES)
        self.fp.seek(0, os.SEEK_END)
        size = self.fp.tell()
        limits = _copy(LIMITS)
        try:
            header = kvz.probe_header(head, size, limits)
        except kvz.DecodeError as e:
            if e.code in _OVER_LIMITS:
                raise Image.DecompressionBombError(f"KV file beyond kvz.pillow.LIMITS: {e}") from e
            raise SyntaxError(f"not a KV file kvz can read: {e}") from e
        self._size = (header.width, header.height)
        self.mode = "RGBA" if header.has_alpha else "RGB"
        self.info["colour_type"] = header.colour_type
        self.tile = [(FORMAT, (0, 0) + self.size, 0, (head, size, limits))]


class _KvzDecoder(ImageFile.PyDecoder):
    _pulls_fd = True

    def decode(self, buffer: bytes) -> Tuple[int, int]:
        head, size, limits = self.args
        # One byte more than at opening tells a file that has grown.
        data = self.fd.read(size + 1)
        if len(data) != size:
            longer = "longer" if len(data) > size else "shorter"
            raise OSError(f"the KV file changed since it was opened: {longer} than its {size} bytes then")
        if not data.startswith(head):
            raise OSError("the KV file changed since it was opened: another header")
        # The file's bytes count against the memory limit beside the decode.
        limits = kvz.Limits(limits.max_memory_bytes - size, limits.max_expansion, limits.expansion_floor)
        try:
            image = kvz.decode(data, limits)
        except kvz.DecodeError as e:
            raise OSError(f"broken KV data: {e}") from e
        del data
        self._set_pixels(image)
        return -1, 0

    def _set_pixels(self, image: kvz.Image) -> None:
        # Pillow's raw decoder, as set_as_raw uses it, but fed a band at a time.
        raw = Image._getdecoder(self.mode, "raw", self.mode)
        raw.setimage(self.im, self.state.extents())
        pixels = memoryview(image.pixels)
        row = image.width * image.bytes_per_pixel
        rows = max(1, _BAND_BYTES // row)
        status = (0, 0)
        for top in range(0, image.height, rows):
            status = raw.decode(bytes(kvz.to_rgb8(pixels[top * row:(top + rows) * row], image.colour_type)))
        if status != (-1, 0):
            raise OSError(f"Pillow's raw decoder took the pixels with status {status}")


def _save(im: Image.Image, fp: IO[bytes], filename: str) -> None:
    colour_type = im.encoderinfo.get("colour_type", 5)
    level = im.encoderinfo.get("level", "default")
    rgba = im.convert("RGBA").tobytes()
    pixels = kvz.from_rgba8(rgba, colour_type)
    fp.write(kvz.encode(pixels, colour_type, level, width=im.width, height=im.height))


Image.register_open(FORMAT, KvzImageFile, _accept)
Image.register_save(FORMAT, _save)
Image.register_decoder(FORMAT, _KvzDecoder)
Image.register_extension(FORMAT, ".kv")
