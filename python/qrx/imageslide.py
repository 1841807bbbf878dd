"""An ordinary picture (PNG, JPEG, TIFF, ... anything Pillow opens) seen as a slide of one level,
as OpenSlide's ImageSlide: what `open_slide` gives for a file that is not a container."""

from __future__ import annotations

import errno
from typing import Optional, Sequence

from PIL import Image

from qrx._abstract import AbstractSlide
from qrx._errors import QrxError


class ImageSlide(AbstractSlide):
    """A PIL picture with the slide interface: one level, no properties, no associated images.

    `file` is a path (opened here and closed by close()) or a PIL.Image (left to its owner)."""

    def __init__(self, file):
        self._file_arg = file
        if isinstance(file, Image.Image):
            self._owned = False
            self._image = file
        else:
            self._owned = True
            self._image = Image.open(file)

    def __repr__(self) -> str:
        return f"{self.__class__.__name__}({self._file_arg!r})"

    @classmethod
    def detect_format(cls, filename) -> Optional[str]:
        """Pillow's name of the picture's format ("PNG", "JPEG", ...), None when Pillow cannot open it."""
        try:
            with Image.open(filename) as picture:
                return picture.format
        except OSError:
            return None

    def close(self) -> None:
        """Closes the picture when this slide opened it; the slide cannot be read afterwards."""
        if self._owned:
            self._image.close()
            self._owned = False
        self._image = None

    @property
    def level_count(self) -> int:
        return 1

    @property
    def level_dimensions(self):
        return (self._image.size,)

    @property
    def level_downsamples(self):
        return (1.0,)

    @property
    def properties(self) -> dict:
        return {}

    @property
    def associated_images(self) -> dict:
        return {}

    def get_best_level_for_downsample(self, downsample: float) -> int:
        return 0

    def read_region(self, location: Sequence[int], level: int, size: Sequence[int]) -> Image.Image:
        """An RGBA PIL.Image of `size` whose top-left corner is `location`: the picture's pixels
        where it covers the rectangle, (0, 0, 0, 0) elsewhere. Raises QrxError for a level other
        than 0 or a negative size."""
        if level != 0:
            raise QrxError("Invalid level", errno=errno.EINVAL)
        if any(side < 0 for side in size):
            raise QrxError(f"Size {size} must be non-negative", errno=errno.EINVAL)
        width, height = size
        x, y = location[0], location[1]
        region = Image.new("RGBA", (width, height), (0, 0, 0, 0))
        picture_width, picture_height = self._image.size
        left, top = max(x, 0), max(y, 0)
        right, bottom = min(x + width, picture_width), min(y + height, picture_height)
        if right > left and bottom > top:
            region.paste(self._image.crop((left, top, right, bottom)), (left - x, top - y))
        return region

    def set_cache(self, cache) -> None:
        """Nothing to cache: the picture is decoded whole by Pillow."""
