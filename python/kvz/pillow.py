# SPDX-License-Identifier: MIT
"""Pillow support for KV files: ``import kvz.pillow`` and Pillow opens them.

    import kvz.pillow
    from PIL import Image
    Image.open("photo.kv").save("photo.png")

Pillow recognises a KV file by its magic "KV" and gives it the pixels of the
kvz tool's PNG output: mode "RGBA" where the colour type has alpha (3 to 7),
else "RGB"; its format is "KV", its MIME type "image/x-kv" and its extension
".kv". ``image.save("x.kv")`` encodes through kvz, by default as colour type
5 at the default level; ``save(..., colour_type=1, level="best")`` chooses
others. The plugin sets the image's mode the way Pillow 10.1 and later
take it (``Image.mode`` read-only, ``_mode`` beneath it) as well as the way
earlier releases, Debian 12's 9.4 among them, do.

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

import typing as _typing

from PIL import Image, ImageFile

import kvz

FORMAT = "KV"
MIME_TYPE = "image/x-kv"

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


def _set_mode(image: Image.Image, mode: str) -> None:
    # Pillow 10.1 made Image.mode a read-only property over _mode; earlier
    # releases, Debian 12's 9.4 among them, have a plain attribute.
    if isinstance(getattr(type(image), "mode", None), property):
        image._mode = mode
    else:
        image.mode = mode


class KvzImageFile(ImageFile.ImageFile):
    """A KV file opened by Pillow; its pixels decode when they are first needed."""

    format = FORMAT
    format_description = "KV raster container"

    def _open(self) -> None:
        limits = _copy(LIMITS)
        try:
            header, head, size = kvz._probe_file(self.fp, limits)
        except kvz.DecodeError as e:
            if e.code in _OVER_LIMITS:
                raise Image.DecompressionBombError(f"KV file beyond kvz.pillow.LIMITS: {e}") from e
            raise SyntaxError(f"not a KV file kvz can read: {e}") from e
        self._size = (header.width, header.height)
        _set_mode(self, "RGBA" if header.has_alpha else "RGB")
        self.info["colour_type"] = header.colour_type
        self.tile = [(FORMAT, (0, 0) + self.size, 0, (head, size, limits))]


class _KvzDecoder(ImageFile.PyDecoder):
    _pulls_fd = True

    def decode(self, buffer: bytes) -> "tuple[int, int]":
        head, size, limits = self.args
        data = kvz._read_probed(self.fd, head, size)
        try:
            image = kvz.decode(data, kvz._limits_beside(limits, size))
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


def _save(im: Image.Image, fp: _typing.IO[bytes], filename: str) -> None:
    colour_type = im.encoderinfo.get("colour_type", 5)
    level = im.encoderinfo.get("level", "default")
    alpha = kvz._kvz.has_alpha(kvz.layout_of_colour_type(colour_type))
    rgb = im.convert("RGBA" if alpha else "RGB").tobytes()
    fp.write(kvz.encode(rgb, colour_type, level, width=im.width, height=im.height))


Image.register_open(FORMAT, KvzImageFile, _accept)
Image.register_save(FORMAT, _save)
Image.register_decoder(FORMAT, _KvzDecoder)
Image.register_extension(FORMAT, ".kv")
Image.register_mime(FORMAT, MIME_TYPE)
