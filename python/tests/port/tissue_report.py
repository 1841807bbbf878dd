"""A tissue report, written the way common OpenSlide-based analysis code is: open the slide, walk
a low-resolution level in tiles, threshold tissue, save a thumbnail and a Deep Zoom tile, print
the figures as JSON. Usage: tissue_report.py SLIDE OUT_FOLDER"""

import json
import os
import sys

import numpy as np
import openslide
from openslide.deepzoom import DeepZoomGenerator
from PIL import Image

TILE = 512


def tissue_mask(region):
    # Lay the RGBA region on white first: transparent pixels hold no tissue.
    background = Image.new("RGB", region.size, (255, 255, 255))
    background.paste(region, mask=region.split()[3])
    rgb = np.asarray(background)
    return rgb.min(axis=2) < 200


def main():
    path, out = sys.argv[1], sys.argv[2]
    with openslide.OpenSlide(path) as slide:
        mpp = float(slide.properties.get(openslide.PROPERTY_NAME_MPP_X, 0))
        level = slide.get_best_level_for_downsample(4)
        width, height = slide.level_dimensions[level]
        downsample = slide.level_downsamples[level]
        tissue = tiles = 0
        for y in range(0, height, TILE):
            for x in range(0, width, TILE):
                size = (min(TILE, width - x), min(TILE, height - y))
                region = slide.read_region((int(x * downsample), int(y * downsample)), level, size)
                tissue += int(tissue_mask(region).sum())
                tiles += 1
        slide.get_thumbnail((400, 400)).save(os.path.join(out, "thumbnail.png"))
        dz = DeepZoomGenerator(slide, tile_size=254, overlap=1, limit_bounds=True)
        dz.get_tile(dz.level_count - 2, (0, 0)).save(os.path.join(out, "deepzoom.png"))
        print(json.dumps({"dimensions": slide.dimensions, "level": level, "downsample": downsample,
                          "mpp": mpp, "tiles": tiles, "tissue_fraction": tissue / (width * height),
                          "associated": sorted(slide.associated_images), "vendor":
                          slide.properties.get(openslide.PROPERTY_NAME_VENDOR)}))


if __name__ == "__main__":
    main()
