"""Test slides written and read through the `qrx` package (python/qrx, over the library the build
made: PYTHONPATH=<source>/python, QRX_SDK_LIBRARY=<build>/libqrx_sdk.so.1), for the Python tests
of the qrx tool's exports."""
from __future__ import annotations

from typing import Callable, Optional

import numpy as np
import qrx


def write_slide(path, picture: np.ndarray, tile: int, ratio: float, regions, encode: Callable[[np.ndarray], bytes],
                pictures: Optional[dict] = None, mag: float = 40.0, mpp: float = 0.25) -> None:
    """Writes `picture` (H x W x 3 uint8) as a slide: every region (x, y, w, h in full-resolution
    pixels) cut into tiles from its corner, the edge tiles cut to the region, each encoded by
    `encode(pixels) -> bytes`; `pictures` maps "label"/"preview"/"thumbnail" to JPEG bytes."""
    h, w = picture.shape[:2]
    with qrx.Writer(path, tile_size=tile, image_size=(w, h), magnification=mag, mpp=mpp, ratio=ratio) as writer:
        for region in regions:
            writer.add_region(*region)
        setters = {"label": writer.set_label, "preview": writer.set_preview, "thumbnail": writer.set_thumbnail}
        for name, data in (pictures or {}).items():
            setters[name](data)
        for x, y, rw, rh in regions:
            for ty in range(y, y + rh, tile):
                for tx in range(x, x + rw, tile):
                    tw, th = min(tile, x + rw - tx), min(tile, y + rh - ty)
                    writer.write_tile(tx, ty, encode(np.ascontiguousarray(picture[ty:ty + th, tx:tx + tw])))


def level_pixels(slide: qrx.Slide, level: int, x: int, y: int, w: int, h: int, format: str = "RGB") -> np.ndarray:
    """The library's pixels (QrxReadRegionPixels) of the rectangle at (x, y) in pixels of `level`
    itself, which must lie on the level's canvas (read_region_array would lay white past it)."""
    lv = slide.levels[level]
    assert 0 <= x and 0 <= y and x + w <= lv.width and y + h <= lv.height, (level, x, y, w, h)
    # Downsamples are powers of the ratio 2 or 4: the level-0 corner maps back to (x, y) exactly.
    ds = lv.downsample
    assert ds == int(ds), ds
    return slide.read_region_array((x * int(ds), y * int(ds)), level, (w, h), format)


def zero_tile_record(path, level: int, x: int, y: int) -> None:
    """Rewrites the tile entry of the stored tile at (x, y) of `level` so that it records 0 bytes,
    as a scanner that lost a tile's bytes might leave it: the entry's 36-byte value is width,
    height (u32), offset from the pixel data, length (u64), x, y (u32), reserved; found by its
    rectangle and length, which must occur exactly once in the file."""
    import re
    import struct

    with qrx.open_slide(path) as slide:
        tile = next(t for t in slide.tiles(level) if (t.x, t.y) == (x, y))
    with open(path, "r+b") as f:
        data = f.read()
        pattern = (re.escape(struct.pack("<II", tile.width, tile.height)) + b"(?s:.{8})" +
                   re.escape(struct.pack("<QII", tile.bytes, tile.x, tile.y)))
        found = [m.start() for m in re.finditer(pattern, data)]
        assert len(found) == 1, found
        f.seek(found[0] + 16)
        f.write(struct.pack("<Q", 0))
