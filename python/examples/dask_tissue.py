#!/usr/bin/env python3
"""The tissue fraction of many slides, computed by Dask on a local cluster of worker processes
(or on any cluster: pass its scheduler's address with --scheduler).
Usage: dask_tissue.py SLIDE... [--scheduler tcp://host:8786]"""

import argparse

import distributed

import qrx
import qrx.dask


def tissue_pixels(pixels, tile):
    """Pixels darker than the glass in any channel, in one tile."""
    return int((pixels.min(axis=2) < 200).sum())


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("slides", nargs="+")
    parser.add_argument("--scheduler")
    parser.add_argument("--level", type=int, default=1)
    args = parser.parse_args()
    cluster = None if args.scheduler else distributed.LocalCluster(n_workers=2, threads_per_worker=1,
                                                                  dashboard_address=None)
    with distributed.Client(args.scheduler or cluster):
        # One graph: every stored tile of every slide, read by the workers themselves.
        counts = qrx.dask.map_tiles(args.slides, tissue_pixels, level=args.level)
    for path, per_tile in counts.items():
        with qrx.open_slide(path) as slide:
            width, height = slide.level_dimensions[args.level]
        print(f"{path}: {sum(per_tile) / (width * height):.1%} tissue ({len(per_tile)} tiles of level {args.level})")
    if cluster is not None:
        cluster.close()


if __name__ == "__main__":
    main()
