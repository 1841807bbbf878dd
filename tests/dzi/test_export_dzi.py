"""`qrx export FILE OUTDIR --format dzi` against independent readers.

Slides are written through the library's writer (ratio 2 and 4, several regions, some off the
tile grid). The exported folder is checked with openslide.deepzoom (level and tile grid, also over OpenSlide's
reading of the slide's TIFF export), the
library's own stored tiles (pass-through byte for byte), Pillow's libjpeg-turbo and numpy (the
computed tiles against an area reduction of QrxReadRegionPixels), and the hostile cases.
"""
from __future__ import annotations

import io
import math
import os
import re
import subprocess
import xml.etree.ElementTree as ET
from pathlib import Path

import numpy as np
import openslide
import pytest
from openslide.deepzoom import DeepZoomGenerator
from PIL import Image

import qrx
import qrx_slides
from qrx_slides import Recipe
import qrx_test_slides  # tests/support, put on the path by qrx_slides
from qrx_test_slides import level_pixels

HERE = Path(__file__).resolve().parent
QRX = os.environ.get("QRX_TOOL", str(HERE.parents[1] / "build" / "tools" / "qrx"))

SLIDES = [
    Recipe(1700, 1200, 128, 2.0, [(0, 0, 700, 520), (900, 300, 700, 830)]),  # second region off the grid
    Recipe(1800, 1300, 128, 4.0, [(0, 128, 650, 500), (770, 610, 900, 600), (1400, 40, 300, 260)]),
    Recipe(1500, 1000, 240, 2.0, [(240, 0, 1000, 990)], seed=7),  # a tile size that is no power of two
]


def run(*args: str) -> subprocess.CompletedProcess:
    return subprocess.run([QRX, *args], capture_output=True, text=True, timeout=120)


def summary_counts(stdout: str) -> dict:
    m = re.search(r"(\d+) tiles: (\d+) passed through byte for byte, (\d+) computed, (\d+) white", stdout)
    assert m, stdout
    return {"total": int(m[1]), "passed": int(m[2]), "computed": int(m[3]), "white": int(m[4])}


def jpeg_round_trip(pixels: np.ndarray, quality: int) -> np.ndarray:
    data = qrx_slides.jpeg_bytes(np.clip(np.rint(pixels), 0, 255).astype(np.uint8), quality)
    return np.asarray(Image.open(io.BytesIO(data)).convert("RGB"), dtype=np.float64)


def box_reduce(pixels: np.ndarray, factor: int, out_w: int, out_h: int) -> np.ndarray:
    """Mean of each factor x factor block; blocks cut at the edge average only what they hold."""
    h, w = pixels.shape[:2]
    padded = np.zeros((out_h * factor, out_w * factor, 3), np.float64)
    weight = np.zeros((out_h * factor, out_w * factor), np.float64)
    padded[:h, :w] = pixels
    weight[:h, :w] = 1
    sums = padded.reshape(out_h, factor, out_w, factor, 3).sum(axis=(1, 3))
    counts = weight.reshape(out_h, factor, out_w, factor).sum(axis=(1, 3))
    return sums / counts[..., None]


def made_by_qrx_create(tmp_path: Path) -> Path:
    """A slide of `qrx create` from the demo's generated picture: regions where it finds tissue."""
    picture = tmp_path / "picture.ppm"
    subprocess.run(["/usr/bin/python3", str(HERE.parents[1] / "scripts" / "make_picture.py"), "2048", "1536",
                    str(picture)], check=True, capture_output=True)
    slide = tmp_path / "case.qrx"
    r = run("create", str(picture), str(slide), "--mag", "40", "--mpp", "0.25", "--quiet")
    assert r.returncode == 0, r.stderr
    return slide


@pytest.mark.parametrize("recipe", SLIDES + [None], ids=["ratio2", "ratio4", "tile240", "qrx_create"])
def test_export_matches_openslide_grid_stored_tiles_and_pixel_reads(tmp_path, recipe):
    slide = tmp_path / "case.qrx"
    if recipe is None:
        made_by_qrx_create(tmp_path)
    else:
        qrx_slides.write_slide(str(slide), recipe)
    out = tmp_path / "web"
    r = run("export", str(slide), str(out), "--format", "dzi")
    assert r.returncode == 0, r.stderr
    counts = summary_counts(r.stdout)

    reader = qrx.open_slide(slide)
    try:
        base = reader.levels[0]
        dzi = ET.parse(out / "case.dzi").getroot()
        tile = int(dzi.get("TileSize"))
        assert (tile, dzi.get("Overlap"), dzi.get("Format")) == (base.tile_width, "0", "jpeg")
        size = dzi.find("{http://schemas.microsoft.com/deepzoom/2008}Size")
        width, height = int(size.get("Width")), int(size.get("Height"))
        assert (width, height) == (base.width, base.height)

        # The grid openslide.deepzoom makes of a picture of the same size, and the files written.
        gen = DeepZoomGenerator(openslide.ImageSlide(Image.new("RGB", (width, height))), tile_size=tile,
                                overlap=0, limit_bounds=False)
        files = {p.relative_to(out / "case_files").as_posix() for p in (out / "case_files").rglob("*.jpeg")}
        expected = {f"{lv}/{c}_{r}.jpeg" for lv in range(gen.level_count)
                    for c in range(gen.level_tiles[lv][0]) for r in range(gen.level_tiles[lv][1])}
        assert files == expected
        assert counts["total"] == len(expected) == gen.tile_count
        # The same grid as openslide.deepzoom over OpenSlide's reading of the slide's TIFF export.
        tif = tmp_path / "case.tif"
        r = run("export", str(slide), str(tif), "--quiet")
        assert r.returncode == 0, r.stderr
        with openslide.OpenSlide(str(tif)) as exported:
            via_tiff = DeepZoomGenerator(exported, tile_size=tile, overlap=0, limit_bounds=False)
            assert (via_tiff.level_count, via_tiff.level_tiles) == (gen.level_count, gen.level_tiles)

        stored, qualities = [], []
        for i in range(reader.level_count):
            info = reader.levels[i]
            records = reader.tiles(i)
            stored.append((int(info.downsample), {(t.x, t.y, t.width, t.height) for t in records}))
            qualities.append(qrx_slides.ijg_quality(reader.read_stored_tile(i, records[0].x, records[0].y)))
        top = gen.level_count - 1
        passed = white = 0
        for lv in range(gen.level_count):
            scale = 2 ** (top - lv)
            # The nearest finer stored level: the largest stored downsample dividing this one.
            source = max((i for i, (ds, _) in enumerate(stored) if scale % ds == 0), key=lambda i: stored[i][0])
            ds, records = stored[source]
            factor = scale // ds
            src_w, src_h = math.ceil(width / ds), math.ceil(height / ds)
            lw, lh = gen.level_dimensions[lv]
            for c in range(gen.level_tiles[lv][0]):
                for r in range(gen.level_tiles[lv][1]):
                    x, y = c * tile, r * tile
                    w, h = min(tile, lw - x), min(tile, lh - y)
                    data = (out / "case_files" / str(lv) / f"{c}_{r}.jpeg").read_bytes()
                    if factor == 1 and (w, h) == (tile, tile) and (x, y, tile, tile) in records:
                        assert data == reader.read_stored_tile(source, x, y), (lv, c, r)
                        passed += 1
                        continue
                    got = np.asarray(Image.open(Path(out / "case_files" / str(lv) / f"{c}_{r}.jpeg")).convert("RGB"),
                                     dtype=np.float64)
                    assert got.shape == (h, w, 3)
                    sx, sy = x * factor, y * factor
                    sw, sh = min(w * factor, src_w - sx), min(h * factor, src_h - sy)
                    source_pixels = level_pixels(reader, source, sx, sy, sw, sh, "RGBA")
                    if not source_pixels[..., 3].any():  # nothing stored under it
                        assert got.min() >= 250, (lv, c, r)
                        white += 1
                        continue
                    want = box_reduce(source_pixels[..., :3], factor, w, h)
                    diff = np.abs(got - want)
                    # Against what JPEG itself loses on the same pixels (libjpeg-turbo at the stored
                    # tiles' quality and sampling): a misplaced or wrongly weighted box shows far beyond it.
                    loss = np.abs(jpeg_round_trip(want, qualities[source]) - want)
                    assert diff.mean() <= 1.25 * loss.mean() + 0.5, (lv, c, r, diff.mean(), loss.mean())
                    assert np.percentile(diff, 99) <= 1.25 * np.percentile(loss, 99) + 2, (lv, c, r)
        assert passed > 0
        assert (counts["passed"], counts["white"]) == (passed, white)
        assert counts["computed"] == counts["total"] - passed - white
    finally:
        reader.close()

    # The viewer beside the tiles, its slide block naming this slide.
    page = (out / "index.html").read_text()
    assert '"name": "case"' in page and '"Url": "case_files/"' in page and '"mpp": 0.25' in page
    for name in ("viewer.js", "viewer.css", "openseadragon/openseadragon.min.js",
                 "openseadragon/images/zoomin_rest.png"):
        assert (out / name).stat().st_size > 0, name


@pytest.fixture()
def small_slide(tmp_path):
    path = tmp_path / "small.qrx"
    qrx_slides.write_slide(str(path), Recipe(600, 500, 128, 2.0, [(0, 0, 520, 400)]))
    return path


def listing(folder: Path) -> dict:
    return {p.relative_to(folder).as_posix(): p.read_bytes() if p.is_file() else None for p in folder.rglob("*")}


def test_an_earlier_export_is_replaced_whole_and_foreign_files_are_never_overwritten(tmp_path, small_slide):
    # An earlier export of a slide of the same name (other tiles, another .dzi, its page): the
    # new export replaces all three when it is whole, and leaves them as they were when it fails.
    out = tmp_path / "a"
    (out / "small_files" / "9").mkdir(parents=True)
    (out / "small_files" / "9" / "0_0.jpeg").write_bytes(b"old")
    (out / "small.dzi").write_text("<Image/>")
    (out / "index.html").write_text('<script>{"Url": "small_files/", "old": 1}</script>')
    damaged = tmp_path / "damaged" / "small.qrx"
    damaged.parent.mkdir()
    damaged.write_bytes(small_slide.read_bytes())
    break_stored_tile(damaged, 0, 128, 128)
    before = listing(out)
    r = run("export", str(damaged), str(out), "--format", "dzi", "--quiet")
    assert r.returncode == 1 and "does not read or decode" in r.stderr, r.stderr
    assert listing(out) == before
    assert [p.name for p in tmp_path.rglob("*") if ".tmp-" in p.name] == []

    r = run("export", str(small_slide), str(out), "--format", "dzi", "--quiet")
    assert r.returncode == 0, r.stderr
    fresh = tmp_path / "fresh"
    assert run("export", str(small_slide), str(fresh), "--format", "dzi", "--quiet").returncode == 0
    assert listing(out) == listing(fresh)  # nothing of the earlier export is left
    assert [p.name for p in tmp_path.rglob("*") if ".tmp-" in p.name] == []

    # Under those names, what is not an earlier export is refused with nothing written.
    for what, make in {"small.dzi is a folder": lambda d: (d / "small.dzi").mkdir(),
                       "small_files is a file": lambda d: (d / "small_files").write_text("mine")}.items():
        out = tmp_path / what.replace(" ", "-")
        out.mkdir()
        make(out)
        before = listing(out)
        r = run("export", str(small_slide), str(out), "--format", "dzi", "--quiet")
        assert r.returncode == 1 and "choose another folder" in r.stderr, (what, r.stderr)
        assert listing(out) == before, what

    # Someone else's viewer.js: refused before anything is written.
    out = tmp_path / "c"
    out.mkdir()
    (out / "viewer.js").write_text("mine")
    r = run("export", str(small_slide), str(out), "--format", "dzi", "--quiet")
    assert r.returncode == 1 and "viewer.js exists and is not this viewer's file" in r.stderr, r.stderr
    assert listing(out) == {"viewer.js": b"mine"}

    # A site's own index.html stays; the page goes to NAME.html. An empty tile folder is used.
    out = tmp_path / "d"
    (out / "small_files").mkdir(parents=True)
    (out / "index.html").write_text("<p>my site</p>")
    r = run("export", str(small_slide), str(out), "--format", "dzi", "--quiet")
    assert r.returncode == 0, r.stderr
    assert r.stderr == ""  # --quiet: no progress line
    assert (out / "index.html").read_text() == "<p>my site</p>"
    assert "small.html" in r.stdout and '"Url": "small_files/"' in (out / "small.html").read_text()

    # A second slide into the same folder shares the viewer's scripts and keeps the first page.
    other = tmp_path / "other.qrx"
    other.write_bytes(small_slide.read_bytes())
    r = run("export", str(other), str(out), "--format", "dzi", "--quiet")
    assert r.returncode == 0, r.stderr
    assert (out / "other.dzi").exists() and (out / "other.html").exists() and (out / "small.dzi").exists()

    # An output path that is a file.
    (tmp_path / "a-file").write_text("mine")
    r = run("export", str(small_slide), str(tmp_path / "a-file"), "--format", "dzi", "--quiet")
    assert r.returncode == 1 and "not a folder" in r.stderr, r.stderr
    assert (tmp_path / "a-file").read_text() == "mine"


def break_stored_tile(path: Path, level: int, x: int, y: int) -> None:
    with qrx.open_slide(path) as reader:
        offset = next(t.offset for t in reader.tiles(level) if (t.x, t.y) == (x, y))
    data = bytearray(path.read_bytes())
    data[offset:offset + 16] = bytes(16)
    path.write_bytes(bytes(data))


def test_damaged_stored_tile_fails_the_export_unless_skipped(tmp_path, small_slide):
    break_stored_tile(small_slide, 0, 128, 128)
    out = tmp_path / "site"
    out.mkdir()
    (out / "notes.txt").write_text("keep me")
    r = run("export", str(small_slide), str(out / "new" / "deeper"), "--format", "dzi", "--quiet")
    assert r.returncode == 1
    assert "stored tile (128, 128) of level 0 does not read or decode" in r.stderr, r.stderr
    assert "--skip-damaged" in r.stderr and re.search(r"error 0x[0-9A-F]{8} \(module", r.stderr), r.stderr
    assert listing(out) == {"notes.txt": b"keep me"}  # the folders it made are gone too

    r = run("export", str(small_slide), str(out), "--format", "dzi", "--quiet", "--skip-damaged")
    assert r.returncode == 0, r.stderr
    assert "damaged: stored tile (128, 128) of level 0 does not read or decode; exported white" in r.stdout
    assert "1 damaged stored tiles were exported white" in r.stdout
    top = max(int(p.name) for p in (out / "small_files").iterdir())
    tile = np.asarray(Image.open(out / "small_files" / str(top) / "1_1.jpeg").convert("RGB"))
    assert tile.min() >= 250  # white in its place
    assert (out / "notes.txt").read_text() == "keep me"


def test_a_tile_recorded_with_zero_bytes_is_damage_not_white(tmp_path, small_slide):
    qrx_test_slides.zero_tile_record(str(small_slide), 0, 128, 128)
    out = tmp_path / "site"
    r = run("export", str(small_slide), str(out), "--format", "dzi", "--quiet")
    assert r.returncode == 1
    assert "stored tile (128, 128) of level 0 does not read or decode" in r.stderr, r.stderr
    assert not out.exists() or listing(out) == {}
    r = run("export", str(small_slide), str(out), "--format", "dzi", "--quiet", "--skip-damaged")
    assert r.returncode == 0, r.stderr
    assert "damaged: stored tile (128, 128) of level 0 does not read or decode; exported white" in r.stdout
    assert "1 damaged stored tiles were exported white" in r.stdout


def test_white_tiles_of_a_sparse_slide_are_one_file_per_level_and_size(tmp_path):
    """Two small regions far apart on a large canvas: most DeepZoom tiles are white. Each level's
    white tiles of one size are one file on disk (hard links), every one still a whole JPEG that
    decodes white; the tiles with tissue are files of their own."""
    slide = tmp_path / "sparse.qrx"
    regions = [(512, 512, 600, 400), (5000, 3600, 500, 420)]
    texture = qrx_slides.tissue_picture(256, 256, 5)
    with qrx.Writer(str(slide), tile_size=256, image_size=(12000, 9000), magnification=40, mpp=0.25,
                    ratio=2) as writer:
        for region in regions:
            writer.add_region(*region)
        for x, y, w, h in regions:
            for ty in range(y, y + h, 256):
                for tx in range(x, x + w, 256):
                    cut = texture[:min(256, y + h - ty), :min(256, x + w - tx)]
                    writer.write_tile(tx, ty, qrx_slides.jpeg_bytes(np.ascontiguousarray(cut)))
    out = tmp_path / "web"
    r = run("export", str(slide), str(out), "--format", "dzi")
    assert r.returncode == 0, r.stderr
    counts = summary_counts(r.stdout)
    m = re.search(r"(\d+) white \((\d+) files, the others hard links to them\)", r.stdout)
    assert m, r.stdout

    # A tile is white when no region lies under it (in full-resolution pixels).
    top = max(int(p.name) for p in (out / "sparse_files").iterdir())
    white_groups = {}  # (level, size) -> inodes of its white tiles
    white = 0
    for path in (out / "sparse_files").rglob("*.jpeg"):
        level = int(path.parent.name)
        col, row = map(int, path.stem.split("_"))
        span = 256 << (top - level)
        under = any(x < (col + 1) * span and col * span < x + w and y < (row + 1) * span and row * span < y + h
                    for x, y, w, h in regions)
        picture = np.asarray(Image.open(path).convert("RGB"))
        if under:
            assert path.stat().st_nlink == 1, path  # a tile with tissue shares nothing
            continue
        assert picture.min() >= 250, path
        white += 1
        white_groups.setdefault((level, picture.shape), set()).add(path.stat().st_ino)
    assert white == counts["white"] == int(m[1])
    assert white > 10 * len(white_groups)  # mostly white, or the sharing would prove little
    assert all(len(inodes) == 1 for inodes in white_groups.values()), white_groups
    assert int(m[2]) == len(white_groups)


def test_unreadable_source_is_refused_with_nothing_written(tmp_path):
    bad = tmp_path / "bad.qrx"
    bad.write_bytes(b"\0" * 4096)
    r = run("export", str(bad), str(tmp_path / "out"), "--format", "dzi")
    assert r.returncode == 1 and "not a readable container file" in r.stderr, r.stderr
    assert not (tmp_path / "out").exists()


def test_geometry_table_of_the_cpp_test_is_openslide_deepzooms():
    """The table qrx_tool_deepzoom_test checks DeepZoomGeometry against, checked against openslide."""
    cases = [line for line in (HERE / "deepzoom_geometry_cases.txt").read_text().splitlines()
             if line and not line.startswith("#")]
    assert len(cases) >= 10
    for line in cases:
        head, levels = line.split("|")
        w, h, t = map(int, head.split())
        gen = DeepZoomGenerator(openslide.ImageSlide(Image.new("RGB", (w, h))), tile_size=t, overlap=0,
                                limit_bounds=False)
        want = [tuple(map(int, level.split())) for level in levels.split(",")]
        got = [(*d, *c) for d, c in zip(gen.level_dimensions, gen.level_tiles)]
        assert got == want, line
