"""Dask, for work that outgrows one process or one machine: a slide level as a lazy dask.array,
and one function run over every tile of many slides as one graph.

Tasks name slides by their absolute path or their http(s) URL, never by an open handle: whichever
process computes a task (a thread of this one, or a worker of a distributed cluster sharing the
file system or reaching the web server) opens the slide itself and keeps it open for its later
tasks."""

from __future__ import annotations

import errno
import os
import threading
from collections import OrderedDict
from typing import Callable, Dict, Iterable, List, Sequence

import dask
import dask.array as da
import numpy as np
from dask.base import tokenize
from dask.highlevelgraph import HighLevelGraph

from qrx import _lib
from qrx._errors import QrxError
from qrx.slide import PathLike, Slide, Tile

# Slides kept open per process, least recently used closed first (by the garbage collector,
# once no task still holds them).
_OPEN_LIMIT = 32
_open_slides: "OrderedDict[tuple, Slide]" = OrderedDict()
_open_lock = threading.Lock()


def _slide(path: str) -> Slide:
    """This process's open slide for `path`, reopened when the file changed since it was opened
    (a slide at a URL is checked against the object it opened on every read instead)."""
    if _lib.is_url(path):
        key = (path,)
    else:
        status = os.stat(path)
        key = (path, status.st_ino, status.st_size, status.st_mtime_ns)
    with _open_lock:
        slide = _open_slides.get(key)
        if slide is not None:
            _open_slides.move_to_end(key)
            return slide
    slide = Slide(path)
    with _open_lock:
        slide = _open_slides.setdefault(key, slide)
        _open_slides.move_to_end(key)
        while len(_open_slides) > _OPEN_LIMIT:
            _open_slides.popitem(last=False)
    return slide


def _task_name(given: PathLike) -> str:
    """How tasks name a slide: its absolute path, or its URL as given (each worker opens it)."""
    name = os.fsdecode(os.fspath(given))
    return name if _lib.is_url(name) else os.path.abspath(name)


def _chunk_sizes(extent: int, step: int) -> tuple:
    return tuple(min(step, extent - start) for start in range(0, extent, step)) or (0,)


def _read_chunk(path: str, level: int, x: int, y: int, width: int, height: int, format: str, z: int = 0,
                stacked: bool = False) -> np.ndarray:
    slide = _slide(path)
    pixels = slide._read_level_pixels(slide._level(level), x, y, width, height, format, None, z)
    return pixels[np.newaxis] if stacked else pixels


def _planes_asked(slide: Slide, z) -> tuple:
    """(positions, stacked) for slide_array's `z`: one position gives an array without a z axis;
    "all" or a sequence of positions gives one with it. Each position is checked against the slide."""
    if isinstance(z, str):
        if z != "all":
            raise ValueError(f'z must be a plane position, "all" or a sequence of positions, not {z!r}')
        return tuple(p.position for p in slide.focal_planes), True
    if isinstance(z, (list, tuple, range, np.ndarray)):
        positions = tuple(slide._plane(p) for p in z)
        if not positions:
            raise ValueError("z must name at least one plane")
        return positions, True
    return (slide._plane(z),), False


def slide_array(path: PathLike, level: int = 0, chunks=None, format: str = "RGB", *, z=0) -> da.Array:
    """The canvas of `level` as a lazy dask.array of uint8, shape (height, width, 3) for "RGB" or
    (height, width, 4) for "RGBA" and "BGRA". `chunks` is (rows, columns) of a chunk, or one int
    for both; by default the level's tile size, so that each chunk decodes the tiles under it
    once. Each chunk is read by read_region_array when computed, in the process that computes it.

    `z` chooses the focal planes: one position (default 0, the reference plane) gives that plane's
    canvas as above; "all" (every plane, by position, as Slide.focal_planes lists them) or a
    sequence of positions (in the order given) adds a z axis in front, shape (planes, height,
    width, 3 or 4), with one plane per chunk along it: index i of that axis is the i-th position.
    Raises QrxError when the file cannot be opened, the level is out of range, the format unknown
    or a position is not a plane of the slide."""
    path = _task_name(path)
    slide = _slide(path)
    lv = slide._level(level)
    positions, stacked = _planes_asked(slide, z)
    if format not in _lib.PIXEL_FORMATS:
        raise QrxError(f"unknown pixel format {format!r} (RGB, RGBA or BGRA)", errno=errno.EINVAL, filename=path)
    _, bpp = _lib.PIXEL_FORMATS[format]
    if chunks is None:
        rows, columns = lv.tile_height, lv.tile_width
    elif isinstance(chunks, int):
        rows = columns = chunks
    else:
        rows, columns = (int(c) for c in chunks)
    if rows < 1 or columns < 1:
        raise ValueError(f"chunks must be positive, not {chunks!r}")
    heights, widths = _chunk_sizes(lv.height, rows), _chunk_sizes(lv.width, columns)
    if _lib.is_url(path):
        name = "qrx-read-" + tokenize(path, lv.level, rows, columns, format, positions, stacked)
    else:
        status = os.stat(path)
        name = "qrx-read-" + tokenize(path, status.st_mtime_ns, status.st_size, lv.level, rows, columns, format,
                                      positions, stacked)
    graph = {}
    for k, position in enumerate(positions):
        for i, height in enumerate(heights):
            for j, width in enumerate(widths):
                key = (name, k, i, j, 0) if stacked else (name, i, j, 0)
                graph[key] = (_read_chunk, path, lv.level, j * columns, i * rows, width, height, format, position,
                              stacked)
    shape = ((1,) * len(positions),) if stacked else ()
    return da.Array(HighLevelGraph.from_collections(name, graph, dependencies=()), name,
                    chunks=shape + (heights, widths, (bpp,)), dtype=np.uint8)


def _run_batch(path: str, level: int, tiles: Sequence[Tile], func: Callable, format: str) -> list:
    slide = _slide(path)
    lv = slide._level(level)
    return [func(slide._read_level_pixels(lv, t.x, t.y, t.width, t.height, format, None), t) for t in tiles]


def _concatenate(parts: List[list]) -> list:
    return [result for part in parts for result in part]


def map_tiles(paths: Iterable[PathLike], func: Callable, level: int = 0, *, format: str = "RGB", batch: int = 32,
              compute: bool = True) -> Dict:
    """Runs `func(pixels, tile)` on every stored tile of `level` of every slide in `paths`, as one
    Dask graph on the current scheduler (a distributed Client when one is active). `pixels` is
    the tile's uint8 array (height, width, 3 or 4) as read_region_array gives it, `tile` its
    qrx.slide.Tile record (rectangle in pixels of the level). Tiles are read `batch` to a task.

    Returns {path: [results]} with the results in the order of Slide(path).tiles(level); with
    compute=False, {path: dask.delayed list} to compute later. `func` must pickle for a
    distributed scheduler. Raises QrxError for a file that cannot be opened."""
    if batch < 1:
        raise ValueError("batch must be at least 1")
    results = {}
    for given in paths:
        path = _task_name(given)
        tiles = _slide(path).tiles(level)
        parts = [dask.delayed(_run_batch)(path, level, tiles[i:i + batch], func, format)
                 for i in range(0, len(tiles), batch)]
        results[given] = dask.delayed(_concatenate)(parts)
    if not compute:
        return results
    return dask.compute(results)[0]
