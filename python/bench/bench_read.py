#!/usr/bin/env python3
"""Speed of the Python package's pixel reads, against the C interface in the same run.

1. read_region_array of random 512x512 rectangles of level 0 of a 16384 x 16384 slide, through
   Python (a new array for each read, as analysis code does), against the same rectangles read
   by a small C program (python/bench/read_regions.c, compiled here with the system compiler)
   through QrxReadRegionPixels into one buffer. Rounds alternate between the two; each opens a
   fresh handle with the default tile cache. The ratio Python / C of the best rounds is printed
   (target: at most 1.1).
2. Patches per second of a 224x224 patch sampler (random positions, then row order) over the
   same slide with the tile cache on.

Usage: bench_read.py [--library build-release/libqrx_sdk.so.1] [--work build-release/bench_python]
                     [--reads 200] [--rounds 9] [--patches 3000]
The slide is written once into the work folder with qrx.Writer (tissue-like tiles, Pillow JPEG
quality 80) and reused by later runs."""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import time
from pathlib import Path

import numpy as np

REPO = Path(__file__).resolve().parents[2]
SIZE = 16384
TILE = 256


def parse():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--library", default=str(REPO / "build-release" / "libqrx_sdk.so.1"))
    parser.add_argument("--work", default=str(REPO / "build-release" / "bench_python"))
    parser.add_argument("--reads", type=int, default=200)
    parser.add_argument("--rounds", type=int, default=9)
    parser.add_argument("--patches", type=int, default=3000)
    return parser.parse_args()


def tissue_tile(rng):
    """A 256x256 tile of stained tissue: pink stroma with noise and darker purple nuclei."""
    y, x = np.mgrid[0:TILE, 0:TILE]
    tile = np.empty((TILE, TILE, 3), np.float32)
    tile[:] = (215, 120, 175)
    for _ in range(int(rng.integers(20, 60))):
        cy, cx, r = rng.integers(0, TILE), rng.integers(0, TILE), rng.integers(3, 9)
        tile[(y - cy) ** 2 + (x - cx) ** 2 < r * r] = (120, 30, 140)
    tile += rng.normal(0, 8, tile.shape)
    return np.clip(tile, 0, 255).astype(np.uint8)


def make_slide(qrx, path):
    """16384 x 16384 pixels: tissue islands (64 different tiles) on white glass."""
    from qrx.writer import encode_jpeg
    rng = np.random.default_rng(3)
    tissue = [encode_jpeg(tissue_tile(rng), 80) for _ in range(64)]
    glass = encode_jpeg(np.full((TILE, TILE, 3), 250, np.uint8), 80)
    cells = SIZE // TILE
    cy, cx = np.mgrid[0:cells, 0:cells] / cells
    islands = ((cx - 0.35) ** 2 / 0.08 + (cy - 0.4) ** 2 / 0.1 < 1) | ((cx - 0.7) ** 2 / 0.05 + (cy - 0.7) ** 2 / 0.06 < 1)
    started = time.perf_counter()
    tmp = path.with_suffix(".part")
    with qrx.Writer(tmp, tile_size=TILE, image_size=(SIZE, SIZE), threads=os.cpu_count() or 2) as writer:
        for row in range(cells):
            for column in range(cells):
                stream = tissue[(row * 7 + column * 13) % 64] if islands[row, column] else glass
                writer.write_tile(column * TILE, row * TILE, stream)
    tmp.rename(path)
    print(f"wrote {path} ({path.stat().st_size / 1e6:.0f} MB, {islands.mean():.0%} tissue tiles) in "
          f"{time.perf_counter() - started:.1f} s")


def build_driver(work, library):
    compiler = shutil.which("cc") or shutil.which("gcc")
    if compiler is None:
        sys.exit("bench_read.py: no C compiler (cc) for the reference program")
    driver = work / "read_regions"
    subprocess.run([compiler, "-O2", "-I", str(REPO / "include"), str(Path(__file__).parent / "read_regions.c"),
                    "-o", str(driver), str(library), f"-Wl,-rpath,{library.parent}"], check=True)
    return driver


def python_round(qrx, path, rects, out=None):
    with qrx.open_slide(path) as slide:
        started = time.perf_counter()
        if out is None:
            for x, y, w, h in rects:
                slide.read_region_array((x, y), 0, (w, h))
        else:
            for x, y, w, h in rects:
                slide.read_region_array((x, y), 0, (w, h), out=out)
        return time.perf_counter() - started


def sampler(qrx, path, positions):
    with qrx.open_slide(path) as slide:
        started = time.perf_counter()
        for x, y in positions:
            slide.read_region_array((x, y), 0, (224, 224))
        return len(positions) / (time.perf_counter() - started)


def main():
    args = parse()
    library = Path(args.library).resolve()
    if not library.exists():
        sys.exit(f"bench_read.py: {library} is missing (build Release first: scripts/bench.sh)")
    os.environ["QRX_SDK_LIBRARY"] = str(library)
    sys.path.insert(0, str(REPO / "python"))
    import qrx

    work = Path(args.work)
    work.mkdir(parents=True, exist_ok=True)
    slide_path = work / f"slide_{SIZE}.qrx"
    if not slide_path.exists():
        make_slide(qrx, slide_path)
    driver = build_driver(work, library)

    rng = np.random.default_rng(1)
    rects = [(int(x), int(y), 512, 512) for x, y in rng.integers(0, SIZE - 512, (args.reads, 2))]
    rect_file = work / "rects.txt"
    rect_file.write_text("".join(f"{x} {y} {w} {h}\n" for x, y, w, h in rects))

    c_times, py_times, py_out_times = [], [], []
    out = np.empty((512, 512, 3), np.uint8)
    for _ in range(args.rounds):
        result = subprocess.run([str(driver), str(slide_path), "0", str(rect_file), "1"], capture_output=True,
                                text=True, check=True)
        c_times.append(float(result.stdout.split()[0]))
        py_times.append(python_round(qrx, slide_path, rects))
        py_out_times.append(python_round(qrx, slide_path, rects, out))
    c_best, py_best, out_best = min(c_times), min(py_times), min(py_out_times)
    per_read = lambda seconds: seconds / len(rects) * 1e3  # noqa: E731
    print(f"random 512x512 RGB reads of level 0, {len(rects)} reads a round, best of {args.rounds} rounds:")
    print(f"  C interface (read_regions.c)            {per_read(c_best):7.3f} ms/read  (median "
          f"{per_read(statistics.median(c_times)):.3f})")
    print(f"  Python read_region_array (new array)    {per_read(py_best):7.3f} ms/read  (median "
          f"{per_read(statistics.median(py_times)):.3f})")
    print(f"  Python read_region_array (out=)         {per_read(out_best):7.3f} ms/read")
    print(f"  ratio Python / C: {py_best / c_best:.3f} (new array), {out_best / c_best:.3f} (out=), "
          f"{statistics.median(py_times) / statistics.median(c_times):.3f} (medians); target at most 1.1")

    # The binding's own cost per call: 16x16 reads inside one tile, decoded once and then cached.
    tiny = [(8192 + int(x), 8192 + int(y), 16, 16) for x, y in rng.integers(0, 240, (20000, 2))]
    tiny_file = work / "tiny.txt"
    tiny_file.write_text("".join(f"{x} {y} {w} {h}\n" for x, y, w, h in tiny))
    c_tiny, py_tiny = [], []
    for _ in range(3):
        result = subprocess.run([str(driver), str(slide_path), "0", str(tiny_file), "1"], capture_output=True,
                                text=True, check=True)
        c_tiny.append(float(result.stdout.split()[0]))
        py_tiny.append(python_round(qrx, slide_path, tiny))
    print(f"16x16 reads inside one cached tile (the cost of a call), {len(tiny)} reads a round:")
    print(f"  C {min(c_tiny) / len(tiny) * 1e6:.1f} us/read, Python {min(py_tiny) / len(tiny) * 1e6:.1f} us/read "
          f"(ratio {min(py_tiny) / min(c_tiny):.2f})")

    positions = [(int(x), int(y)) for x, y in rng.integers(0, SIZE - 224, (args.patches, 2))]
    random_rate = sampler(qrx, slide_path, positions)
    grid = [(x, y) for y in range(0, SIZE - 224, 224) for x in range(0, SIZE - 224, 224)][:args.patches]
    row_rate = sampler(qrx, slide_path, grid)
    print(f"224x224 patch sampler, level 0 of {SIZE}x{SIZE}, tile cache on (64 MiB):")
    print(f"  random positions  {random_rate:8.0f} patches/s")
    print(f"  row order         {row_rate:8.0f} patches/s")


if __name__ == "__main__":
    main()
