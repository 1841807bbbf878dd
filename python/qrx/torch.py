"""Patches of slides for machine learning: `PatchDataset`, a map-style dataset for PyTorch's
DataLoader (with worker processes) or any loop that indexes it.

The dataset is a fixed list of patches (slide, level-0 corner) chosen when it is made: a grid over
each slide's level, or random positions drawn with a seed; with `tissue=True` only patches over
enough tissue, judged on each slide's smallest level. Items are numpy arrays filled by the
library (the DataLoader's collation turns them into tensors), so this module needs no PyTorch
itself and imports without it.

Slides are opened in the process that reads them: a DataLoader worker (forked or spawned) opens
its own handles on its first item and never uses its parent's, which must not cross a fork."""

from __future__ import annotations

import os
from typing import Callable, List, Optional, Sequence, Tuple, Union

import numpy as np

from qrx.slide import PathLike, Slide

Tissue = Union[bool, Callable[[np.ndarray], np.ndarray]]

# Handles a forked process received from its parent inside datasets: never used, never destroyed.
_inherited: List[Slide] = []


def tissue_mask(rgba: np.ndarray, saturation: float = 0.07, darkness: int = 220) -> np.ndarray:
    """The default tissue test of a picture of a slide (an RGBA array of its smallest level): a
    pixel is tissue when it is stored (alpha 255) and either stained (HSV saturation at least
    `saturation`) or dark (mean of its colours below `darkness`); glass, white fillers and the
    places with no tile are not."""
    rgb = rgba[..., :3].astype(np.int16)
    high, low = rgb.max(axis=-1), rgb.min(axis=-1)
    stained = (high - low) >= saturation * np.maximum(high, 1)
    dark = rgb.mean(axis=-1) < darkness
    return (rgba[..., 3] == 255) & (stained | dark)


class PatchDataset:
    """Square patches of `patch_size` pixels of `level` of each of `slides` (paths or URLs).

    Positions: with `samples` None, a grid of patches `stride` pixels of the level apart (default
    `patch_size`: touching, not overlapping) over each slide's level canvas, whole patches only;
    with `samples` = n, n random positions per slide (uniform over the canvas, or over the tissue
    when `tissue` is set), drawn with `seed`.

    `tissue`: False keeps every position; True keeps patches whose share of tissue (tissue_mask
    on the slide's smallest level) is at least `min_tissue`; a callable takes the smallest
    level's RGBA array and returns a boolean mask of its shape instead of tissue_mask.

    Item i is (patch, info): patch a uint8 array (patch_size, patch_size, 3) for "RGB" or 4 for
    "RGBA" (`transform` applied to it when given); info a dict with "slide" (index into
    `slides`), "x" and "y" (level-0 corner) and "level". Raises IndexError for an index out of
    range and QrxError when a slide cannot be opened or read."""

    def __init__(self, slides: Sequence[PathLike], patch_size: int = 256, level: int = 0, *,
                 stride: Optional[int] = None, samples: Optional[int] = None, seed: int = 0,
                 tissue: Tissue = False, min_tissue: float = 0.5, format: str = "RGB",
                 transform: Optional[Callable] = None, url_options: Optional[dict] = None):
        if patch_size <= 0 or (stride is not None and stride <= 0):
            raise ValueError(f"patch_size ({patch_size}) and stride ({stride}) must be positive")
        if samples is not None and samples < 0:
            raise ValueError(f"samples ({samples}) must not be negative")
        if not 0 <= min_tissue <= 1:
            raise ValueError(f"min_tissue ({min_tissue}) is a share, from 0 to 1")
        if format not in ("RGB", "RGBA"):
            raise ValueError(f"format must be RGB or RGBA, not {format!r}")
        self.slides = [os.fsdecode(os.fspath(s)) for s in slides]
        self.patch_size = patch_size
        self.level = level
        self.format = format
        self.transform = transform
        self._url_options = url_options
        self._stride = stride or patch_size
        rng = np.random.default_rng(seed)
        positions: List[Tuple[int, int, int]] = []
        for index, path in enumerate(self.slides):
            with Slide(path, url_options=url_options) as slide:
                positions += [(index, x, y) for x, y in self._positions(slide, samples, rng, tissue, min_tissue)]
        self._positions_array = np.array(positions, np.int64).reshape(-1, 3)
        self._open: dict = {}
        self._pid = os.getpid()

    # -- choosing the patches (in the process that makes the dataset)
    def _positions(self, slide: Slide, samples: Optional[int], rng: np.random.Generator, tissue: Tissue,
                   min_tissue: float) -> List[Tuple[int, int]]:
        """Level-0 corners of this slide's patches."""
        if not 0 <= self.level < slide.level_count:
            raise ValueError(f"{slide.filename}: level {self.level} is out of range (0 to {slide.level_count - 1})")
        width, height = slide.level_dimensions[self.level]
        downsample = slide.levels[self.level].downsample  # the file's ratio, as read_region_array takes it
        size = self.patch_size
        mask, mask_downsample = (None, None) if tissue is False else self._mask(slide, tissue)
        if samples is None:
            xs = np.arange(0, width - size + 1, self._stride)
            ys = np.arange(0, height - size + 1, self._stride)
            grid = [(int(x), int(y)) for y in ys for x in xs]
            if mask is not None:
                grid = [p for p in grid if self._tissue_share(mask, mask_downsample, downsample, *p) >= min_tissue]
            return [(round(x * downsample), round(y * downsample)) for x, y in grid]
        if width < size or height < size:
            return []
        found: List[Tuple[int, int]] = []
        if mask is None:
            xs = rng.integers(0, width - size + 1, samples)
            ys = rng.integers(0, height - size + 1, samples)
            return [(round(int(x) * downsample), round(int(y) * downsample)) for x, y in zip(xs, ys)]
        # Random corners near random tissue pixels, kept when the patch holds enough tissue; a
        # slide with (almost) no tissue gives fewer than `samples` after a bounded number of draws.
        rows, columns = np.nonzero(mask)
        attempts = 0
        while len(found) < samples and rows.size and attempts < 50 * samples + 100:
            attempts += 1
            pick = int(rng.integers(0, rows.size))
            centre_x = (columns[pick] + rng.random()) * mask_downsample / downsample
            centre_y = (rows[pick] + rng.random()) * mask_downsample / downsample
            x = int(min(max(centre_x - size / 2, 0), width - size))
            y = int(min(max(centre_y - size / 2, 0), height - size))
            if self._tissue_share(mask, mask_downsample, downsample, x, y) >= min_tissue:
                found.append((round(x * downsample), round(y * downsample)))
        return found

    def _mask(self, slide: Slide, tissue: Tissue) -> Tuple[np.ndarray, float]:
        """The tissue mask of the smallest level and that level's downsample."""
        smallest = slide.level_count - 1
        rgba = slide.read_region_array((0, 0), smallest, slide.level_dimensions[smallest], "RGBA")
        mask = tissue_mask(rgba) if tissue is True else np.asarray(tissue(rgba), bool)
        if mask.shape != rgba.shape[:2]:
            raise ValueError(f"the tissue mask has shape {mask.shape}, not the smallest level's {rgba.shape[:2]}")
        return mask, slide.levels[smallest].downsample

    def _tissue_share(self, mask: np.ndarray, mask_downsample: float, downsample: float, x: int, y: int) -> float:
        """The share of tissue in the mask pixels a patch (corner in pixels of the level) covers."""
        scale = downsample / mask_downsample
        left, top = int(x * scale), int(y * scale)
        right = max(left + 1, int(np.ceil((x + self.patch_size) * scale)))
        bottom = max(top + 1, int(np.ceil((y + self.patch_size) * scale)))
        cells = mask[top:bottom, left:right]
        return float(cells.mean()) if cells.size else 0.0

    # -- reading (in whichever process indexes the dataset)
    def __len__(self) -> int:
        return len(self._positions_array)

    @property
    def positions(self) -> np.ndarray:
        """The patches as rows (slide index, level-0 x, level-0 y), in item order."""
        return self._positions_array.copy()

    def _slide(self, index: int) -> Slide:
        """This process's handle of slide `index`: a process that was forked from the one that
        opened the handles drops them unused (their threads and locks did not cross the fork) and
        opens its own."""
        if self._pid != os.getpid():
            # Kept referenced and never closed here: destroying them would reach into locks
            # and threads of the parent's library state.
            _inherited.extend(self._open.values())
            self._open = {}
            self._pid = os.getpid()
        slide = self._open.get(index)
        if slide is None:
            slide = self._open[index] = self._open_slide(index)
        return slide

    def _open_slide(self, index: int) -> Slide:
        return Slide(self.slides[index], url_options=self._url_options)

    def __getitem__(self, item: int):
        count = len(self._positions_array)
        item = int(item)
        if not -count <= item < count:
            raise IndexError(f"patch {item} is out of range (the dataset has {count})")
        index, x, y = (int(v) for v in self._positions_array[item])
        patch = self._slide(index).read_region_array((x, y), self.level, (self.patch_size, self.patch_size),
                                                     self.format)
        if self.transform is not None:
            patch = self.transform(patch)
        return patch, {"slide": index, "x": x, "y": y, "level": self.level}

    def __getstate__(self):
        # Spawned workers receive the dataset pickled: paths and positions, never open handles.
        state = self.__dict__.copy()
        state["_open"] = {}
        return state

    def close(self) -> None:
        """Closes this process's handles (they are opened again by the next item read)."""
        if self._pid == os.getpid():
            for slide in self._open.values():
                slide.close()
        else:
            _inherited.extend(self._open.values())
        self._open = {}

    def __repr__(self) -> str:
        return (f"{self.__class__.__name__}({len(self.slides)} slides, {len(self)} patches of {self.patch_size} "
                f"pixels at level {self.level})")
