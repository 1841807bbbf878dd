#!/usr/bin/env python3
"""Speed of Slide.read_region (OpenSlide's call, an RGBA PIL image) against read_region_array and
against openslide-python, in the same run, on the shared Aperio slide.

tests/data/slides/cmu-1-small-region.svs is converted once by `qrx create`; 256x256 patches at
random level-0 positions are read by
  - read_region_array(..., "RGBA")                  the library filling a numpy array
  - read_region_array(..., "RGBA") + frombuffer     the same plus wrapping it as a PIL image, the
                                                    least an RGBA PIL image can cost
  - Slide.read_region                               what a ported OpenSlide script calls
  - openslide.OpenSlide.read_region                 openslide-python on the SVS itself
Rounds alternate between the four; each opens fresh handles (default tile caches) and reads the
same positions. The best round of each is printed with the ratios; the target is read_region at
most 1.3 x (read_region_array + frombuffer).

Usage: bench_read_region.py [--library build-release/libqrx_sdk.so.1] [--tool build-release/tools/qrx]
                            [--work build-release/bench_python] [--patches 300] [--rounds 7]"""

import argparse
import os
import subprocess
import sys
import time
from pathlib import Path

import numpy as np

REPO = Path(__file__).resolve().parents[2]
SVS = REPO / "tests" / "data" / "slides" / "cmu-1-small-region.svs"
PATCH = 256


def parse():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--library", default=str(REPO / "build-release" / "libqrx_sdk.so.1"))
    parser.add_argument("--tool", default=str(REPO / "build-release" / "tools" / "qrx"))
    parser.add_argument("--work", default=str(REPO / "build-release" / "bench_python"))
    parser.add_argument("--patches", type=int, default=300)
    parser.add_argument("--rounds", type=int, default=7)
    return parser.parse_args()


def convert(tool, work):
    """The SVS as a container file, made once by `qrx create`."""
    path = work / "cmu-1-small-region.qrx"
    if not path.exists() or path.stat().st_mtime < SVS.stat().st_mtime:
        subprocess.run([tool, "create", str(SVS), str(path), "--quiet"], check=True)
    return path


def timed(open_slide, read, positions):
    with open_slide() as slide:
        started = time.perf_counter()
        for x, y in positions:
            read(slide, (x, y))
        return time.perf_counter() - started


def main():
    args = parse()
    library = Path(args.library).resolve()
    if not library.exists():
        sys.exit(f"bench_read_region.py: {library} is missing (build Release first: scripts/bench.sh)")
    os.environ["QRX_SDK_LIBRARY"] = str(library)
    sys.path.insert(0, str(REPO / "python"))
    import openslide
    from PIL import Image

    import qrx

    work = Path(args.work)
    work.mkdir(parents=True, exist_ok=True)
    path = convert(args.tool, work)
    size = (PATCH, PATCH)

    def array_and_image(slide, location):
        pixels = slide.read_region_array(location, 0, size, "RGBA")
        return Image.frombuffer("RGBA", size, pixels, "raw", "RGBA", 0, 1)

    runs = {
        "read_region_array RGBA": (lambda: qrx.open_slide(path),
                                   lambda slide, location: slide.read_region_array(location, 0, size, "RGBA")),
        "read_region_array + frombuffer": (lambda: qrx.open_slide(path), array_and_image),
        "Slide.read_region": (lambda: qrx.open_slide(path),
                              lambda slide, location: slide.read_region(location, 0, size)),
        "openslide-python read_region": (lambda: openslide.OpenSlide(str(SVS)),
                                         lambda slide, location: slide.read_region(location, 0, size)),
    }
    with qrx.open_slide(path) as slide:
        width, height = slide.dimensions
    rng = np.random.default_rng(1)
    positions = [(int(x), int(y)) for x, y in zip(rng.integers(0, width - PATCH, args.patches),
                                                  rng.integers(0, height - PATCH, args.patches))]
    times = {name: [] for name in runs}
    for _ in range(args.rounds):
        for name, (opener, read) in runs.items():
            times[name].append(timed(opener, read, positions))
    best = {name: min(values) / len(positions) * 1e3 for name, values in times.items()}
    print(f"{len(positions)} random {PATCH}x{PATCH} patches of level 0 ({width}x{height}), best of {args.rounds} "
          "rounds, fresh handles each round:")
    for name, ms in best.items():
        print(f"  {name:32s} {ms:7.3f} ms/patch  {1e3 / ms:7.0f} patches/s")
    ours, floor = best["Slide.read_region"], best["read_region_array + frombuffer"]
    print(f"  ratio read_region / (read_region_array + frombuffer): {ours / floor:.2f} (target at most 1.3)")
    print(f"  ratio read_region / read_region_array: {ours / best['read_region_array RGBA']:.2f}")
    print(f"  ratio openslide-python / read_region: {best['openslide-python read_region'] / ours:.2f} "
          "(above 1: qrx is faster)")


if __name__ == "__main__":
    main()
