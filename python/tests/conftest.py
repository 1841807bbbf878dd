"""Fixtures: small slides written by qrx.Writer and by `qrx create`, and an oracle of their pixels
that does not go through the package or the library's pixel reader: the tile list of `qrx info
--json --tiles`, the tiles' bytes read from the file, decoded by Pillow (libjpeg-turbo)."""

import io
import json
import os
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest
from PIL import Image

import qrx

REPO = Path(__file__).resolve().parents[2]
TOOL = os.environ.get("QRX_TOOL", str(REPO / "build" / "tools" / "qrx"))
PRIVATE_UID = 0xFF00ABCD


def run_tool(*args, check=True):
    return subprocess.run([TOOL, *map(str, args)], capture_output=True, text=True, check=check)


def tool_info(path):
    return json.loads(run_tool("info", path, "--json", "--tiles").stdout)


def make_picture(path, width, height, seed=1, dense=False):
    """A slide-like picture from scripts/make_picture.py, as a PPM and as an array."""
    args = [sys.executable, str(REPO / "scripts" / "make_picture.py"), str(width), str(height), str(path), str(seed)]
    subprocess.run(args + (["--dense"] if dense else []), check=True)
    with Image.open(path) as picture:
        return np.asarray(picture.convert("RGB"))


class Oracle:
    """Every level of a slide as Pillow decodes its stored tiles, placed where the tool's tile list
    puts them, on white; `alpha` is 255 under a stored tile."""

    def __init__(self, path):
        self.info = tool_info(path)
        data = Path(path).read_bytes()
        start = self.info["pixel_data"]["offset"]
        self.levels = []
        for level in self.info["levels"]:
            rgb = np.full((level["height"], level["width"], 3), 255, np.uint8)
            alpha = np.zeros((level["height"], level["width"]), np.uint8)
            for t in level["tile_list"]:
                stream = data[start + t["offset"]:start + t["offset"] + t["bytes"]]
                with Image.open(io.BytesIO(stream)) as tile:
                    pixels = np.asarray(tile.convert("RGB"))
                x, y, w, h = t["x"], t["y"], t["width"], t["height"]
                w, h = min(w, rgb.shape[1] - x), min(h, rgb.shape[0] - y)
                rgb[y:y + h, x:x + w] = pixels[:h, :w]
                alpha[y:y + h, x:x + w] = 255
            self.levels.append((rgb, alpha))

    def region(self, level, x, y, width, height, format="RGB"):
        """The rectangle of a level (may leave the canvas: white, alpha 0 there)."""
        rgb, alpha = self.levels[level]
        out = np.full((height, width, 4), (255, 255, 255, 0), np.uint8)
        left, top = max(x, 0), max(y, 0)
        right, bottom = min(x + width, rgb.shape[1]), min(y + height, rgb.shape[0])
        if right > left and bottom > top:
            out[top - y:bottom - y, left - x:right - x, :3] = rgb[top:bottom, left:right]
            out[top - y:bottom - y, left - x:right - x, 3] = alpha[top:bottom, left:right]
        if format == "RGB":
            return out[..., :3]
        if format == "BGRA":
            return out[..., [2, 1, 0, 3]]
        return out


def write_slide(path, picture, *, tile=256, ratio=2, regions=None, skip=(), pictures=True):
    """Writes `picture` with qrx.Writer: its tiles (Pillow JPEG, quality 80) inside `regions`
    (default: the whole picture), except the tile corners in `skip`."""
    height, width = picture.shape[:2]
    regions = regions or [(0, 0, width, height)]
    with qrx.Writer(path, tile_size=(tile, tile), image_size=(width, height), magnification=20, mpp=0.5,
                    ratio=ratio) as writer:
        writer.set_scanner("Acme Optics", "Scan-One", "SN 42", "firmware 3.1")
        for region in regions:
            writer.add_region(*region)
        if pictures:
            writer.set_label(Image.fromarray(picture[:200, :300]))
            writer.set_preview(picture[::4, ::4].copy())
            writer.set_thumbnail(qrx.writer.encode_jpeg(picture[::8, ::8], 85))
            writer.write_private(PRIVATE_UID, b"specimen 17\x00\xff")
        for rx, ry, rw, rh in regions:
            for y in range(ry, ry + rh, tile):
                for x in range(rx, rx + rw, tile):
                    if (x, y) not in skip:
                        writer.write_tile_array(x, y, picture[y:y + tile, x:x + tile], quality=80)
    return path


@pytest.fixture(scope="session")
def picture_path(tmp_path_factory):
    path = tmp_path_factory.mktemp("picture") / "picture.ppm"
    make_picture(path, 2400, 1800, seed=5)
    return path


@pytest.fixture(scope="session")
def picture(picture_path):
    with Image.open(picture_path) as p:
        return np.asarray(p.convert("RGB"))


# Two regions with a gap of background between them, one full-resolution tile never written.
WRITER_REGIONS = [(0, 0, 1280, 1024), (1536, 512, 864, 1288)]
WRITER_SKIPPED = {(256, 512)}


@pytest.fixture(scope="session")
def writer_slide(tmp_path_factory, picture):
    return write_slide(tmp_path_factory.mktemp("writer") / "writer.qrx", picture, regions=WRITER_REGIONS,
                       skip=WRITER_SKIPPED)


@pytest.fixture(scope="session")
def ratio4_slide(tmp_path_factory, picture):
    return write_slide(tmp_path_factory.mktemp("ratio4") / "ratio4.qrx", picture, tile=128, ratio=4,
                       pictures=False)


@pytest.fixture(scope="session")
def tool_slide(tmp_path_factory, picture_path):
    path = tmp_path_factory.mktemp("tool") / "tool.qrx"
    run_tool("create", picture_path, path, "--quiet", "--mag", 40, "--mpp", 0.25)
    return path


@pytest.fixture(scope="session", params=["writer", "ratio4", "tool"])
def any_slide(request):
    return request.getfixturevalue(f"{request.param}_slide")


_oracles = {}


def oracle(path):
    if path not in _oracles:
        _oracles[path] = Oracle(path)
    return _oracles[path]
