#!/usr/bin/env python3
"""Picks, for every tile of one level of a z-stack, the focal plane in focus (qrx.focus: the
variance of the Laplacian of luma), prints how many tiles each plane wins, and saves the level
made of each tile's sharpest plane (an extended-focus picture).
Usage: sharpest_plane.py SLIDE OUT.png [--level N]"""

import argparse

import numpy as np
from PIL import Image

import qrx
from qrx.focus import sharpest_planes


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("slide")
    parser.add_argument("out")
    parser.add_argument("--level", type=int, default=0)
    args = parser.parse_args()
    with qrx.open_slide(args.slide) as slide:
        level = args.level
        choice = sharpest_planes(slide, level)
        width, height = slide.level_dimensions[level]
        downsample = slide.level_downsamples[level]
        picture = np.full((height, width, 3), 255, np.uint8)
        for tile in slide.tiles(level):
            w, h = min(tile.width, width - tile.x), min(tile.height, height - tile.y)
            location = (round(tile.x * downsample), round(tile.y * downsample))
            picture[tile.y:tile.y + h, tile.x:tile.x + w] = slide.read_region_array(
                location, level, (w, h), z=choice[tile.x, tile.y])
        for plane in slide.focal_planes:
            wins = sum(1 for position in choice.values() if position == plane.position)
            distance = "" if plane.distance_um is None else f" ({plane.distance_um:g} um)"
            print(f"plane {plane.position}{distance}: sharpest in {wins} of {len(choice)} tiles")
        Image.fromarray(picture).save(args.out)
        print(f"saved {args.out}")


if __name__ == "__main__":
    main()
