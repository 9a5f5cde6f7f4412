# SPDX-License-Identifier: MIT
"""Pillow support for KV files: ``import kvz.pillow`` and Pillow opens them.

    import kvz.pillow
    from PIL import Image
    Image.open("photo.kv").save("photo.png")

Pillow recognises a KV file by its magic "KV" and gives it the pixels of the
kvz tool's PNG output: mode "RGBA" where the colour type has alpha (3 to 7),
else "RGB". ``image.save("x.kv")`` encodes through kvz, by default as colour
type 5 at the default level; ``save(..., colour_type=1, level="best")``
chooses others. A file whose header kvz refuses is not identified (Pillow's
UnidentifiedImageError); one whose pixel data is corrupt raises OSError when
its pixels load.
"""

from __future__ import annotations

from typing import IO, Tuple

from PIL import Image, ImageFile

import kvz

FORMAT = "KVZ"


def _accept(prefix: bytes) -> bool:
    return prefix[:2] == b"KV"


class KvzImageFile(ImageFile.ImageFile):
    """A KV file opened by Pillow; its pixels decode when they are first needed."""

    format = FORMAT
    format_description = "KV raster container"

    def _open(self) -> None:
        try:
            header = kvz.probe(self.fp.read())
        except kvz.DecodeError as e:
            raise SyntaxError(f"not a KV file kvz can read: {e}") from e
        self._size = (header.width, header.height)
        self.mode = "RGBA" if header.has_alpha else "RGB"
        self.info["colour_type"] = header.colour_type
        self.tile = [(FORMAT, (0, 0) + self.size, 0, None)]


class _KvzDecoder(ImageFile.PyDecoder):
    _pulls_fd = True

    def decode(self, buffer: bytes) -> Tuple[int, int]:
        try:
            image = kvz.decode(self.fd.read())
        except kvz.DecodeError as e:
            raise OSError(f"broken KV data: {e}") from e
        self.set_as_raw(bytes(kvz.to_rgb8(image.pixels, image.colour_type)))
        return -1, 0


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
