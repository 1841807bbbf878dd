"""qrx.torch.PatchDataset: its patches against the oracle (the stored tiles decoded by Pillow),
its positions against the slide's geometry, its tissue selection against masks with a known
answer, and PyTorch's DataLoader with worker processes that open their own handles."""

import os
import pickle
import subprocess
import sys

import numpy as np
import pytest

import qrx
from conftest import REPO, oracle
from qrx.torch import PatchDataset, tissue_mask


def _expected_patch(path, level, x0, y0, size, format="RGB"):
    ds = 2 ** level if "ratio4" not in str(path) else 4 ** level
    return oracle(path).region(level, x0 // ds, y0 // ds, size, size, format)


@pytest.mark.parametrize("level,size,stride", [(0, 256, None), (1, 128, 100), (2, 64, 64)])
def test_grid_covers_each_level_with_whole_patches(writer_slide, ratio4_slide, level, size, stride):
    ds_of = {writer_slide: 2 ** level, ratio4_slide: 4 ** level}
    dataset = PatchDataset([writer_slide, ratio4_slide], size, level, stride=stride)
    expected = []
    for index, path in enumerate((writer_slide, ratio4_slide)):
        height, width = oracle(path).levels[level][0].shape[:2]
        step = stride or size
        expected += [(index, x * ds_of[path], y * ds_of[path]) for y in range(0, height - size + 1, step)
                     for x in range(0, width - size + 1, step)]
    assert dataset.positions.tolist() == [list(p) for p in expected] and len(dataset) == len(expected)
    for item in (0, len(dataset) // 2, len(dataset) - 1, -1):
        patch, info = dataset[item]
        index, x, y = expected[item]
        path = (writer_slide, ratio4_slide)[index]
        assert info == {"slide": index, "x": x, "y": y, "level": level}
        assert np.array_equal(patch, _expected_patch(path, level, x, y, size))


def test_items_out_of_range_and_bad_arguments_are_refused(writer_slide):
    dataset = PatchDataset([writer_slide], 512)
    with pytest.raises(IndexError):
        dataset[len(dataset)]
    with pytest.raises(IndexError):
        dataset[-len(dataset) - 1]
    for kwargs in ({"patch_size": 0}, {"stride": -1}, {"samples": -1}, {"min_tissue": 1.5}, {"format": "BGRA"},
                   {"level": 99}):
        with pytest.raises(ValueError):
            PatchDataset([writer_slide], **{"patch_size": 256, **kwargs})


def test_random_positions_are_reproducible_and_read_the_right_pixels(writer_slide):
    first = PatchDataset([writer_slide, writer_slide], 200, 1, samples=25, seed=3, format="RGBA")
    again = PatchDataset([writer_slide, writer_slide], 200, 1, samples=25, seed=3, format="RGBA")
    other = PatchDataset([writer_slide, writer_slide], 200, 1, samples=25, seed=4, format="RGBA")
    assert len(first) == 50 and first.positions.tolist() == again.positions.tolist() != other.positions.tolist()
    width, height = oracle(writer_slide).levels[1][0].shape[1::-1]
    positions = first.positions
    assert (positions[:, 0] == np.repeat([0, 1], 25)).all()
    assert (positions[:, 1] % 2 == 0).all() and (positions[:, 1] // 2 <= width - 200).all()
    assert (positions[:, 2] % 2 == 0).all() and (positions[:, 2] // 2 <= height - 200).all()
    for item in range(0, 50, 7):
        patch, info = first[item]
        assert np.array_equal(patch, _expected_patch(writer_slide, 1, info["x"], info["y"], 200, "RGBA"))


@pytest.mark.parametrize("pixel,tissue", [
    ((255, 255, 255, 255), False),  # white glass
    ((240, 240, 238, 255), False),  # bright grey glass
    ((215, 120, 175, 255), True),  # pink stroma (stained)
    ((120, 30, 140, 255), True),  # purple nuclei
    ((90, 90, 90, 255), True),  # dark, unstained (pen, debris, dense tissue)
    ((215, 120, 175, 0), False),  # no tile stored there
    ((0, 0, 0, 0), False),
])
def test_default_tissue_mask(pixel, tissue):
    assert tissue_mask(np.array([[pixel]], np.uint8)).tolist() == [[tissue]]


@pytest.mark.parametrize("min_tissue", [1.0, 1e-9])
def test_tissue_selection_keeps_the_patches_over_enough_of_the_mask(writer_slide, min_tissue):
    # A mask with tissue in the smallest level's first `columns` columns only: a patch is kept
    # when wholly inside them (min_tissue 1) or touching them (almost 0), in level-0 pixels.
    with qrx.open_slide(writer_slide) as slide:
        smallest_ds = int(slide.levels[-1].downsample)
    columns = 10
    edge = columns * smallest_ds

    def left_columns(rgba):
        mask = np.zeros(rgba.shape[:2], bool)
        mask[:, :columns] = True
        return mask

    grid = PatchDataset([writer_slide], 128, 1)
    kept = PatchDataset([writer_slide], 128, 1, tissue=left_columns, min_tissue=min_tissue)
    if min_tissue == 1.0:
        want = [p for p in grid.positions.tolist() if p[1] + 128 * 2 <= edge]
    else:
        want = [p for p in grid.positions.tolist() if p[1] < edge]
    assert kept.positions.tolist() == want and 0 < len(want) < len(grid)
    sampled = PatchDataset([writer_slide], 128, 1, samples=40, tissue=left_columns, min_tissue=1.0)
    assert len(sampled) == 40 and (sampled.positions[:, 1] + 256 <= edge).all()


def test_default_tissue_selection_leaves_out_places_without_tiles(writer_slide):
    # Between the two regions nothing is stored: no kept patch lies wholly there.
    dataset = PatchDataset([writer_slide], 64, 2, tissue=True, min_tissue=0.5)
    grid = PatchDataset([writer_slide], 64, 2)
    assert 0 < len(dataset) < len(grid)
    _, alpha = oracle(writer_slide).levels[2]
    empty = [p for p in grid.positions.tolist() if not alpha[p[2] // 4:p[2] // 4 + 64, p[1] // 4:p[1] // 4 + 64].any()]
    assert empty, "the fixture has patches over nothing stored"
    kept = dataset.positions.tolist()
    assert not [p for p in empty if p in kept]
    for item in range(len(dataset)):
        patch, info = dataset[item]
        stored = alpha[info["y"] // 4:info["y"] // 4 + 64, info["x"] // 4:info["x"] // 4 + 64]
        assert stored.mean() > 0.25, info


class _RecordingDataset(PatchDataset):
    """Notes in a file which process opened a slide handle."""

    log = None

    def _open_slide(self, index):
        with open(self.log, "a") as f:
            f.write(f"{os.getpid()}\n")
        return super()._open_slide(index)


def test_dataloader_workers_open_their_own_handles(writer_slide, tmp_path):
    torch = pytest.importorskip("torch")
    from torch.utils.data import DataLoader

    dataset = _RecordingDataset([writer_slide], 128, 0, stride=256)
    dataset.log = str(tmp_path / "opened.txt")
    dataset[0]  # the parent holds an open handle when the workers are forked
    loader = DataLoader(dataset, batch_size=8, num_workers=2, multiprocessing_context="fork")
    seen = 0
    for patches, info in loader:
        assert isinstance(patches, torch.Tensor) and patches.dtype == torch.uint8
        for patch, x, y in zip(patches.numpy(), info["x"].tolist(), info["y"].tolist()):
            assert np.array_equal(patch, _expected_patch(writer_slide, 0, x, y, 128)), (x, y)
            seen += 1
    assert seen == len(dataset)
    openers = [int(line) for line in open(dataset.log).read().split()]
    assert openers[0] == os.getpid()
    workers = set(openers[1:])
    assert len(workers) == 2 and os.getpid() not in workers, "each worker opens its own handle"


def test_a_pickled_dataset_carries_no_handles(writer_slide):
    dataset = PatchDataset([writer_slide], 100, 1, samples=5, seed=1)
    before = [dataset[i][0] for i in range(5)]
    copy = pickle.loads(pickle.dumps(dataset))
    assert copy._open == {} and copy.positions.tolist() == dataset.positions.tolist()
    assert all(np.array_equal(copy[i][0], before[i]) for i in range(5))
    dataset.close()
    assert np.array_equal(dataset[2][0], before[2])  # opened again when read after close


def test_the_module_works_without_torch(writer_slide):
    # torch hidden from the import system: qrx.torch still imports and its dataset reads.
    script = f"""
import sys
class Hide:
    def find_spec(self, name, path=None, target=None):
        if name == "torch" or name.startswith("torch."):
            raise ModuleNotFoundError("No module named 'torch' (hidden)")
sys.meta_path.insert(0, Hide())
try:
    import torch
    raise SystemExit("torch was not hidden")
except ModuleNotFoundError:
    pass
from qrx.torch import PatchDataset
dataset = PatchDataset([{str(writer_slide)!r}], 128, 1)
patch, info = dataset[3]
print(len(dataset), patch.shape, info["x"], "torch" in sys.modules)
"""
    env = {**os.environ, "PYTHONPATH": str(REPO / "python")}
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=env)
    assert result.returncode == 0, result.stderr
    here = PatchDataset([writer_slide], 128, 1)
    assert result.stdout.split() == [str(len(here)), "(128,", "128,", "3)", str(here[3][1]["x"]), "False"]
