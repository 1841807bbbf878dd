"""The slide interface every slide class of the package shares (OpenSlide's AbstractSlide): what a
program written for OpenSlide may call on any slide, whatever reads it."""

from __future__ import annotations

from collections.abc import Mapping
from typing import Optional, Sequence, Tuple

from PIL import Image


class AbstractSlide:
    """A slide: levels of one picture, read by read_region. Subclasses give the levels, the
    properties, the associated images and read_region; get_thumbnail and the context manager come
    from here. Used with `with`, the slide is closed when the block ends."""

    def __enter__(self):
        return self

    def __exit__(self, exc_type, exc, tb) -> bool:
        self.close()
        return False

    @classmethod
    def detect_format(cls, filename) -> Optional[str]:
        """A word naming the file's format when this class reads it, else None."""
        raise NotImplementedError

    def close(self) -> None:
        raise NotImplementedError

    @property
    def level_count(self) -> int:
        raise NotImplementedError

    @property
    def level_dimensions(self) -> Tuple[Tuple[int, int], ...]:
        raise NotImplementedError

    @property
    def dimensions(self) -> Tuple[int, int]:
        """(width, height) of level 0."""
        return self.level_dimensions[0]

    @property
    def level_downsamples(self) -> Tuple[float, ...]:
        raise NotImplementedError

    @property
    def properties(self) -> Mapping:
        raise NotImplementedError

    @property
    def associated_images(self) -> Mapping:
        raise NotImplementedError

    def get_best_level_for_downsample(self, downsample: float) -> int:
        raise NotImplementedError

    def read_region(self, location: Sequence[int], level: int, size: Sequence[int]) -> Image.Image:
        raise NotImplementedError

    def set_cache(self, cache) -> None:
        raise NotImplementedError

    def get_thumbnail(self, size: Sequence[int]) -> Image.Image:
        """An RGB PIL.Image of the whole slide that fits in `size`: the smallest level at least as
        large, laid on the slide's background colour, shrunk with Lanczos."""
        downsample = max(dim / thumb for dim, thumb in zip(self.dimensions, size))
        level = self.get_best_level_for_downsample(downsample)
        region = self.read_region((0, 0), level, self.level_dimensions[level])
        background = "#" + self.properties.get("openslide.background-color", "ffffff")
        thumb = Image.new("RGB", region.size, background)
        thumb.paste(region, None, region)
        thumb.thumbnail(tuple(size), Image.Resampling.LANCZOS)
        return thumb
