"""OpenSlide's low-level functions (`openslide.lowlevel`) over the package's slides, for scripts
that call them directly: a handle from open() (a qrx.OpenSlide), then functions taking it.
Answers follow OpenSlide's C library where a script can notice: a level out of range gives
dimensions (-1, -1), downsample -1.0 and a transparent read_region; an unknown property gives
None; a closed handle raises ctypes.ArgumentError (QrxClosedError), a second close() included.
Errors latch as OpenSlide's do: after a failed read every call raises that error again, and
get_error() gives its words (None while nothing failed)."""

from __future__ import annotations

from typing import List, Optional, Tuple

from PIL import Image

from qrx import _lib
from qrx._errors import QrxError, QrxUnsupportedFormatError
from qrx.slide import OpenSlide, OpenSlideCache, Slide

OpenSlideError = QrxError
OpenSlideUnsupportedFormatError = QrxUnsupportedFormatError


def detect_vendor(filename) -> Optional[str]:
    """"qrx" for a container file, None otherwise."""
    return Slide.detect_format(filename)


def open(filename) -> OpenSlide:  # noqa: A001  (OpenSlide's name)
    """A handle of the slide file `filename`. Raises OpenSlideUnsupportedFormatError for a file
    that is not a container, QrxError for one that is missing or damaged."""
    return OpenSlide(filename)


def close(slide: Slide) -> None:
    """Closes the handle; raises QrxClosedError (a ctypes.ArgumentError) when it was closed."""
    if slide._handle.closed:
        slide._check_open()
    slide.close()


def get_level_count(slide: Slide) -> int:
    return slide.level_count


def _valid_level(slide: Slide, level: int) -> bool:
    return 0 <= level < slide.level_count


def get_level_dimensions(slide: Slide, level: int) -> Tuple[int, int]:
    """(width, height) of `level`; (-1, -1) for a level the slide does not have."""
    return slide.level_dimensions[level] if _valid_level(slide, level) else (-1, -1)


def get_level_downsample(slide: Slide, level: int) -> float:
    """The downsample of `level`; -1.0 for a level the slide does not have."""
    return slide.level_downsamples[level] if _valid_level(slide, level) else -1.0


def get_best_level_for_downsample(slide: Slide, downsample: float) -> int:
    return slide.get_best_level_for_downsample(downsample)


def read_region(slide: Slide, x: int, y: int, level: int, w: int, h: int) -> Image.Image:
    """The RGBA image of `w` x `h` pixels of `level` at level-0 corner (x, y); fully transparent
    for a level the slide does not have. Raises QrxError for a negative size."""
    return slide.read_region((x, y), level, (w, h))


def get_property_names(slide: Slide) -> List[str]:
    return list(slide.properties)


def get_property_value(slide: Slide, name: str) -> Optional[str]:
    """The property's text; None when the slide has no such property."""
    return slide.properties.get(name)


def get_associated_image_names(slide: Slide) -> List[str]:
    return list(slide.associated_images)


def get_associated_image_dimensions(slide: Slide, name: str) -> Tuple[int, int]:
    """(width, height) of the attached picture `name`; (-1, -1) when the slide has none so named."""
    images = slide.associated_images
    return images[name].size if name in images else (-1, -1)


def read_associated_image(slide: Slide, name: str) -> Image.Image:
    """The attached picture `name` as an RGBA image. Raises KeyError when the slide has none."""
    return slide.associated_images[name]


def get_error(slide: Slide) -> Optional[str]:
    """The words of the error the handle latched (a read that failed), None while nothing failed.
    Raises QrxClosedError for a closed handle."""
    if slide._handle.closed:
        slide._check_open()
    error = slide._handle.error
    return None if error is None else str(error)


def get_version() -> str:
    """The library's version."""
    return _lib.lib().QrxGetVersion().decode("ascii", errors="replace")


def cache_create(capacity: int) -> OpenSlideCache:
    return OpenSlideCache(capacity)


def set_cache(slide: Slide, cache: OpenSlideCache) -> None:
    slide.set_cache(cache)


def cache_release(cache: OpenSlideCache) -> None:
    """Nothing to release: a cache is only a bound each slide applies to its own."""
