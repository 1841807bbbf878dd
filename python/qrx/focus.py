"""Which focal plane of a z-stack is in focus, tile by tile.

The focus measure is the variance of the Laplacian of luma: luma Y = 0.299 R + 0.587 G + 0.114 B
(the weights of JPEG's Y'CbCr), the Laplacian the 4-neighbour one,
    L(x, y) = Y(x - 1, y) + Y(x + 1, y) + Y(x, y - 1) + Y(x, y + 1) - 4 Y(x, y),
taken at every pixel that has all four neighbours inside the tile, and its variance (the mean of
the squares less the square of the mean) over those pixels. A sharp picture has strong, varied
second derivatives; blur flattens them, so among planes of the same field the one in focus has
the largest measure. A tile without texture (glass, a white filler) measures 0 on every plane."""

from __future__ import annotations

from typing import Dict, Tuple

import numpy as np

from qrx.slide import Slide, Tile

LUMA_WEIGHTS = (0.299, 0.587, 0.114)


def focus_measure(pixels: np.ndarray) -> float:
    """The variance of the Laplacian of luma of a uint8 picture: shape (H, W) grey, or (H, W, 3)
    RGB, or (H, W, 4) with alpha (ignored). 0.0 for a picture smaller than 3 x 3 (no pixel has
    four neighbours). Raises ValueError for another shape."""
    if pixels.ndim == 3 and pixels.shape[2] in (3, 4):
        luma = pixels[..., :3].astype(np.float64) @ np.array(LUMA_WEIGHTS)
    elif pixels.ndim == 2:
        luma = pixels.astype(np.float64)
    else:
        raise ValueError(f"a picture is (H, W), (H, W, 3) or (H, W, 4), not {pixels.shape}")
    if luma.shape[0] < 3 or luma.shape[1] < 3:
        return 0.0
    laplacian = (luma[:-2, 1:-1] + luma[2:, 1:-1] + luma[1:-1, :-2] + luma[1:-1, 2:] - 4.0 * luma[1:-1, 1:-1])
    return float(laplacian.var())


def plane_focus(slide: Slide, level: int, tile: Tile) -> Dict[int, float]:
    """The focus measure of one tile of `level` (a record of slide.tiles(level)) on every focal
    plane: {position: measure}, in the order of slide.focal_planes."""
    downsample = slide.level_downsamples[level]
    width, height = slide.level_dimensions[level]
    size = (min(tile.width, width - tile.x), min(tile.height, height - tile.y))
    location = (round(tile.x * downsample), round(tile.y * downsample))
    return {plane.position: focus_measure(slide.read_region_array(location, level, size, z=plane.position))
            for plane in slide.focal_planes}


def sharpest_planes(slide: Slide, level: int = 0) -> Dict[Tuple[int, int], int]:
    """For every stored tile of `level` (plane 0's tile grid, which every plane shares), the
    position of the plane with the largest focus measure: {(x, y) of the tile in pixels of the
    level: position}. Ties (a tile without texture) go to the first plane by position."""
    result = {}
    for tile in slide.tiles(level):
        measures = plane_focus(slide, level, tile)
        result[tile.x, tile.y] = max(measures, key=lambda position: (measures[position], -position))
    return result
