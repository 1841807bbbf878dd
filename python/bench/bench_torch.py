#!/usr/bin/env python3
"""Patches per second through PyTorch's DataLoader with 2 worker processes: qrx.torch.PatchDataset
against the same dataset written with openslide-python, in the same run, on the shared Aperio
slide (tests/data/slides/cmu-1-small-region.svs; ours reads its conversion by `qrx create`).

Both datasets serve the same random 256x256 level-0 patches as RGB uint8 arrays (OpenSlide's
through read_region and a conversion to RGB, as ported training code does it); batches of 32 are
collated into tensors. Each round builds a fresh DataLoader (workers started and handles opened
inside the timing); the best round of each is printed with the ratio.

Usage: bench_torch.py [--library build-release/libqrx_sdk.so.1] [--tool build-release/tools/qrx]
                      [--work build-release/bench_python] [--patches 2000] [--rounds 3]"""

import argparse
import os
import sys
import time
from pathlib import Path

import numpy as np

REPO = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(Path(__file__).resolve().parent))
from bench_read_region import SVS, convert  # noqa: E402

PATCH = 256


def parse():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--library", default=str(REPO / "build-release" / "libqrx_sdk.so.1"))
    parser.add_argument("--tool", default=str(REPO / "build-release" / "tools" / "qrx"))
    parser.add_argument("--work", default=str(REPO / "build-release" / "bench_python"))
    parser.add_argument("--patches", type=int, default=2000)
    parser.add_argument("--rounds", type=int, default=3)
    return parser.parse_args()


class OpenSlidePatches:
    """The same patches through openslide-python: one handle per worker process, opened on its
    first item (as PatchDataset does)."""

    def __init__(self, path, positions):
        self.path, self.positions = str(path), positions
        self._slide, self._pid = None, None

    def __len__(self):
        return len(self.positions)

    def __getitem__(self, item):
        import openslide
        if self._pid != os.getpid():
            self._slide, self._pid = openslide.OpenSlide(self.path), os.getpid()
        x, y = self.positions[item]
        patch = np.array(self._slide.read_region((x, y), 0, (PATCH, PATCH)).convert("RGB"))
        return patch, {"slide": 0, "x": x, "y": y, "level": 0}


def rate(dataset, torch_loader):
    started = time.perf_counter()
    count = 0
    for patches, _ in torch_loader(dataset, batch_size=32, num_workers=2, multiprocessing_context="fork"):
        count += patches.shape[0]
    return count / (time.perf_counter() - started)


def main():
    args = parse()
    library = Path(args.library).resolve()
    if not library.exists():
        sys.exit(f"bench_torch.py: {library} is missing (build Release first: scripts/bench.sh)")
    os.environ["QRX_SDK_LIBRARY"] = str(library)
    sys.path.insert(0, str(REPO / "python"))
    try:
        from torch.utils.data import DataLoader
    except ImportError:
        sys.exit("bench_torch.py: PyTorch is missing (Debian's python3-torch; scripts/deps.sh installs it)")

    from qrx.torch import PatchDataset

    work = Path(args.work)
    work.mkdir(parents=True, exist_ok=True)
    path = convert(args.tool, work)
    ours = PatchDataset([path], PATCH, 0, samples=args.patches, seed=1)
    theirs = OpenSlidePatches(SVS, [(int(x), int(y)) for _, x, y in ours.positions])
    best = {"qrx.torch.PatchDataset": 0.0, "openslide-python dataset": 0.0}
    for _ in range(args.rounds):
        best["qrx.torch.PatchDataset"] = max(best["qrx.torch.PatchDataset"], rate(ours, DataLoader))
        best["openslide-python dataset"] = max(best["openslide-python dataset"], rate(theirs, DataLoader))
    print(f"DataLoader, 2 workers (fork), batches of 32, {len(ours)} random {PATCH}x{PATCH} RGB patches of level 0, "
          f"best of {args.rounds} rounds:")
    for name, value in best.items():
        print(f"  {name:28s} {value:8.0f} patches/s")
    print(f"  ratio qrx / openslide-python: {best['qrx.torch.PatchDataset'] / best['openslide-python dataset']:.2f}")


if __name__ == "__main__":
    main()
