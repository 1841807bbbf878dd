"""Slides for the DeepZoom export tests, written and read through the `qrx` package over the
library the build made (PYTHONPATH=<source>/python, QRX_SDK_LIBRARY=<build>/libqrx_sdk.so.1); the
qrx program is QRX_TOOL. Frame-0 tiles are encoded by Pillow (libjpeg-turbo), the lower levels by
the writer.
"""
from __future__ import annotations

import io
import os
import sys
from dataclasses import dataclass, field

import numpy as np
from PIL import Image

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "support"))
import qrx_test_slides  # noqa: E402


def tissue_picture(width: int, height: int, seed: int) -> np.ndarray:
    """A slide-like RGB picture: pink and purple blobs with texture on white."""
    rng = np.random.default_rng(seed)
    yy, xx = np.mgrid[0:height, 0:width].astype(np.float32)
    stain = np.zeros((height, width), np.float32)
    for _ in range(7):
        cx, cy = rng.uniform(0, width), rng.uniform(0, height)
        rx, ry = rng.uniform(width / 10, width / 4), rng.uniform(height / 10, height / 4)
        stain = np.maximum(stain, np.clip(1.5 - ((xx - cx) / rx) ** 2 - ((yy - cy) / ry) ** 2, 0, 1))
    texture = 0.75 + 0.25 * np.sin(xx / 3.1 + np.sin(yy / 7.3) * 2) * np.cos(yy / 4.7)
    nuclei = (np.sin(xx / 9.0) * np.sin(yy / 11.0) > 0.8).astype(np.float32)
    pink = np.array([215, 110, 175], np.float32)
    purple = np.array([95, 55, 150], np.float32)
    colour = pink * (1 - nuclei[..., None]) + purple * nuclei[..., None]
    amount = (stain * texture)[..., None]
    rgb = 255 * (1 - amount) + colour * amount
    return np.clip(rgb + rng.normal(0, 3, rgb.shape), 0, 255).astype(np.uint8)


def jpeg_bytes(pixels: np.ndarray, quality: int = 90) -> bytes:
    out = io.BytesIO()
    Image.fromarray(pixels).save(out, "JPEG", quality=quality, subsampling=1)  # 4:2:2
    return out.getvalue()


@dataclass
class Recipe:
    width: int
    height: int
    tile: int
    ratio: float
    regions: list  # (x, y, w, h) in full-resolution pixels
    seed: int = 3
    picture: np.ndarray = field(default=None, repr=False)


def write_slide(path: str, recipe: Recipe) -> np.ndarray:
    """Writes the slide of `recipe` to `path` through the writer functions; returns its picture."""
    picture = tissue_picture(recipe.width, recipe.height, recipe.seed)
    qrx_test_slides.write_slide(path, picture, recipe.tile, recipe.ratio, recipe.regions, jpeg_bytes)
    return picture


# The luminance quantisation table of the JPEG standard (Annex K), in natural order.
_LUMA_TABLE = [16, 11, 10, 16, 24, 40, 51, 61, 12, 12, 14, 19, 26, 58, 60, 55, 14, 13, 16, 24, 40, 57, 69, 56,
               14, 17, 22, 29, 51, 87, 80, 62, 18, 22, 37, 56, 68, 109, 103, 77, 24, 35, 55, 64, 81, 104, 113, 92,
               49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99]


def ijg_quality(jpeg: bytes) -> int:
    """The IJG quality whose scaled luminance table is nearest to the stream's (Pillow reads it)."""
    table = sorted(Image.open(io.BytesIO(jpeg)).quantization[0])
    best, best_error = 90, None
    for q in range(1, 101):
        scale = 5000 // q if q < 50 else 200 - 2 * q
        scaled = sorted(min(255, max(1, (v * scale + 50) // 100)) for v in _LUMA_TABLE)
        error = sum(abs(a - b) for a, b in zip(table, scaled))
        if best_error is None or error < best_error:
            best, best_error = q, error
    return best
