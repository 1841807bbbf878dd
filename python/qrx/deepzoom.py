"""Deep Zoom tiles of a slide, with the interface of `openslide.deepzoom`.

A Deep Zoom pyramid halves the (optionally bounds-limited) level-0 image until it is one pixel;
each of its levels is cut into square tiles of `tile_size` pixels plus `overlap` pixels on every
inner edge. The grid, the tile sizes and get_tile_coordinates are OpenSlide's generator's.

The pixels: for a slide of this package (a qrx.Slide) whose levels divide the Deep Zoom levels
(ratios 2 or 4) and without limit_bounds, a tile is what `qrx serve` answers for it: cut from the
coarsest stored level whose ratio divides the Deep Zoom level's, in that level's own pixels, and
reduced by an area mean (the same rounding), so that a tile that coincides with a stored one is
its decoded pixels. OpenSlide's algorithm instead reads through read_region with level_downsamples,
which (derived from rounded level sizes) are a hair below the file's ratios, and so resamples
every tile by a fraction of a pixel. Any other slide gets OpenSlide's algorithm: read from the
slide level whose downsample is the largest not above the Deep Zoom level's, shrunk with
Lanczos."""

from __future__ import annotations

import math
from io import BytesIO
from typing import Tuple
from xml.etree.ElementTree import Element, ElementTree, SubElement

import numpy as np
from PIL import Image

from qrx.slide import (PROPERTY_NAME_BACKGROUND_COLOR, PROPERTY_NAME_BOUNDS_HEIGHT, PROPERTY_NAME_BOUNDS_WIDTH,
                       PROPERTY_NAME_BOUNDS_X, PROPERTY_NAME_BOUNDS_Y, Slide)


class DeepZoomGenerator:
    """Generates Deep Zoom tiles and their .dzi description from a slide (a qrx.Slide, or any
    object with OpenSlide's slide interface)."""

    # The slide properties limit_bounds reads, as OpenSlide's generator names them (a subclass may
    # name others).
    BOUNDS_OFFSET_PROPS = (PROPERTY_NAME_BOUNDS_X, PROPERTY_NAME_BOUNDS_Y)
    BOUNDS_SIZE_PROPS = (PROPERTY_NAME_BOUNDS_WIDTH, PROPERTY_NAME_BOUNDS_HEIGHT)

    def __init__(self, osr, tile_size: int = 254, overlap: int = 1, limit_bounds: bool = False):
        self._osr = osr
        self._tile_size = tile_size
        self._overlap = overlap
        self._limit_bounds = limit_bounds
        props = osr.properties
        if limit_bounds:
            # The slide seen through the bounds of its regions: offset in level-0 pixels, and every
            # level's size scaled by the fraction of the slide the bounds cover.
            self._l0_offset = tuple(int(props.get(name, 0)) for name in self.BOUNDS_OFFSET_PROPS)
            scale = tuple(int(props.get(name, limit)) / limit
                          for name, limit in zip(self.BOUNDS_SIZE_PROPS, osr.dimensions))
            self._l_dimensions = tuple((int(math.ceil(w * scale[0])), int(math.ceil(h * scale[1])))
                                       for w, h in osr.level_dimensions)
        else:
            self._l0_offset = (0, 0)
            self._l_dimensions = tuple(tuple(d) for d in osr.level_dimensions)
        size = self._l_dimensions[0]
        sizes = [size]
        while size[0] > 1 or size[1] > 1:
            size = (max(1, int(math.ceil(size[0] / 2))), max(1, int(math.ceil(size[1] / 2))))
            sizes.append(size)
        self._z_dimensions = tuple(reversed(sizes))
        self._t_dimensions = tuple((int(math.ceil(w / tile_size)), int(math.ceil(h / tile_size)))
                                   for w, h in self._z_dimensions)
        count = len(self._z_dimensions)
        # Level-0 pixels per Deep Zoom pixel, the slide level read for each Deep Zoom level, and
        # slide-level pixels per Deep Zoom pixel.
        z_downsamples = tuple(2 ** (count - n - 1) for n in range(count))
        self._slide_level = tuple(osr.get_best_level_for_downsample(d) for d in z_downsamples)
        self._l0_downsamples = tuple(osr.level_downsamples)
        self._l_z_downsamples = tuple(z_downsamples[n] / self._l0_downsamples[self._slide_level[n]]
                                      for n in range(count))
        self._background = "#" + props.get(PROPERTY_NAME_BACKGROUND_COLOR, "ffffff")
        # For a slide of ours: per Deep Zoom level, the stored level its tiles are cut from and the
        # whole factor from that level's pixels to the Deep Zoom level's (as qrx serve plans them).
        self._stored_plan = None
        if isinstance(osr, Slide) and not limit_bounds:
            ratios = [lv.downsample for lv in osr.levels]
            if all(r.is_integer() for r in ratios):
                plan = []
                for z in z_downsamples:
                    fits = [n for n, r in enumerate(ratios) if r <= z and z % r == 0]
                    plan.append((fits[-1], z // int(ratios[fits[-1]])) if fits else None)
                if None not in plan:
                    self._stored_plan = tuple(plan)

    def __repr__(self) -> str:
        return (f"{self.__class__.__name__}({self._osr!r}, tile_size={self._tile_size!r}, "
                f"overlap={self._overlap!r}, limit_bounds={self._limit_bounds!r})")

    @property
    def level_count(self) -> int:
        """The number of Deep Zoom levels."""
        return len(self._z_dimensions)

    @property
    def level_tiles(self) -> Tuple[Tuple[int, int], ...]:
        """(columns, rows) of tiles of each Deep Zoom level."""
        return self._t_dimensions

    @property
    def level_dimensions(self) -> Tuple[Tuple[int, int], ...]:
        """(width, height) in pixels of each Deep Zoom level."""
        return self._z_dimensions

    @property
    def tile_count(self) -> int:
        """The number of tiles of all Deep Zoom levels."""
        return sum(columns * rows for columns, rows in self._t_dimensions)

    def get_tile(self, level: int, address: Tuple[int, int]) -> Image.Image:
        """The RGB PIL.Image of the tile at `address` = (column, row) of Deep Zoom `level`, laid on
        the slide's background colour, of get_tile_dimensions' size. Raises ValueError for a level
        or address outside the grid."""
        (location, slide_level, size), z_size = self._tile_info(level, address)
        if self._stored_plan is not None:
            return self._stored_tile(level, address, z_size)
        tile = self._osr.read_region(location, slide_level, size)
        background = Image.new("RGB", tile.size, self._background)
        tile = Image.composite(tile, background, tile)
        if tile.size != z_size:
            # OpenSlide's generator shrinks with thumbnail(), which keeps the aspect ratio and so
            # answers a pixel short of the DZI's size for a few tiny tiles; resizing to the size
            # exactly gives the same pixels everywhere else (thumbnail resizes the same way) and
            # the size the .dzi and `qrx serve` give.
            tile = tile.resize(z_size, Image.Resampling.LANCZOS, reducing_gap=2.0)
        return tile

    def _stored_tile(self, level: int, address: Tuple[int, int], z_size: Tuple[int, int]) -> Image.Image:
        """The tile as `qrx serve` makes it: the rectangle of the stored level under it (white
        where nothing is stored), each pixel the mean of its f x f box (only what lies inside the
        level at its edges), rounded to nearest."""
        stored, factor = self._stored_plan[level]
        slide = self._osr
        lv = slide.levels[stored]
        left, top = (self._tile_size * t - self._overlap * int(t != 0) for t in address)
        sx, sy = left * factor, top * factor
        sw, sh = min(z_size[0] * factor, lv.width - sx), min(z_size[1] * factor, lv.height - sy)
        pixels = slide._read_level_pixels(lv, sx, sy, sw, sh, "RGB", None)
        if factor == 1:
            return Image.fromarray(pixels, "RGB")
        # Sums over boxes of factor x factor (the partial boxes at the level's edge hold fewer).
        width, height = z_size
        padded = np.zeros((height * factor, width * factor, 3), np.uint64)
        padded[:sh, :sw] = pixels
        sums = padded.reshape(height, factor, width, factor, 3).sum(axis=(1, 3))
        counts = (np.minimum(factor, sh - np.arange(height) * factor)[:, None]
                  * np.minimum(factor, sw - np.arange(width) * factor)[None, :]).astype(np.uint64)[..., None]
        return Image.fromarray(((sums + counts // 2) // counts).astype(np.uint8), "RGB")

    def get_tile_coordinates(self, level: int, address: Tuple[int, int]):
        """The read_region arguments (level-0 location, slide level, size) of a tile."""
        return self._tile_info(level, address)[0]

    def get_tile_dimensions(self, level: int, address: Tuple[int, int]) -> Tuple[int, int]:
        """(width, height) of a tile in pixels of its Deep Zoom level."""
        return self._tile_info(level, address)[1]

    def _tile_info(self, level: int, address: Tuple[int, int]):
        if not 0 <= level < self.level_count:
            raise ValueError("Invalid level")
        columns_rows = self._t_dimensions[level]
        if len(address) != 2 or any(not 0 <= t < limit for t, limit in zip(address, columns_rows)):
            raise ValueError("Invalid address")
        slide_level = self._slide_level[level]
        ratio = self._l_z_downsamples[level]
        before = tuple(self._overlap * int(t != 0) for t in address)
        after = tuple(self._overlap * int(t != limit - 1) for t, limit in zip(address, columns_rows))
        z_size = tuple(min(self._tile_size, z_limit - self._tile_size * t) + b + a
                       for t, z_limit, b, a in zip(address, self._z_dimensions[level], before, after))
        # The tile's corner in pixels of the slide level (fractional), then in level-0 pixels
        # rounded down; the size in the slide level rounded up, but not past the level's edge.
        l_location = tuple(ratio * (self._tile_size * t - b) for t, b in zip(address, before))
        l0_location = tuple(int(self._l0_downsamples[slide_level] * l + offset)
                            for l, offset in zip(l_location, self._l0_offset))
        l_size = tuple(int(min(math.ceil(ratio * z), limit - math.ceil(l)))
                       for l, z, limit in zip(l_location, z_size, self._l_dimensions[slide_level]))
        return (l0_location, slide_level, l_size), z_size

    def get_dzi(self, format: str) -> str:
        """The XML of the .dzi file, for tiles in `format` ("jpeg" or "png")."""
        image = Element("Image", TileSize=str(self._tile_size), Overlap=str(self._overlap), Format=format,
                        xmlns="http://schemas.microsoft.com/deepzoom/2008")
        width, height = self._l_dimensions[0]
        SubElement(image, "Size", Width=str(width), Height=str(height))
        buffer = BytesIO()
        ElementTree(element=image).write(buffer, encoding="UTF-8")
        return buffer.getvalue().decode("UTF-8")
