#!/usr/bin/env python3
"""Opens a slide, prints its levels, reads a region of level 1 into numpy and saves it with a
thumbnail. Usage: read_region.py SLIDE OUT_FOLDER"""

import sys
from pathlib import Path

from PIL import Image

import qrx


def main():
    path, out = sys.argv[1], Path(sys.argv[2])
    with qrx.open_slide(path) as slide:
        print(f"{path}: {slide.dimensions[0]} x {slide.dimensions[1]} pixels at "
              f"{slide.properties[qrx.PROPERTY_NAME_OBJECTIVE_POWER]}x, "
              f"{slide.properties[qrx.PROPERTY_NAME_MPP_X]} um/pixel, {slide.level_count} levels")
        # 1024 x 768 pixels of level 1, whose corner is given in level-0 pixels (OpenSlide's rule).
        pixels = slide.read_region_array((2048, 1024), 1, (1024, 768))
        tissue = (pixels.min(axis=2) < 200).mean()
        print(f"region of level 1: array {pixels.shape} {pixels.dtype}, {tissue:.1%} tissue")
        Image.fromarray(pixels).save(out / "region_level1.png")
        slide.get_thumbnail((512, 512)).save(out / "thumbnail_python.png")
        print(f"saved {out / 'region_level1.png'} and {out / 'thumbnail_python.png'}")


if __name__ == "__main__":
    main()
