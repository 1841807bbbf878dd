"""qrx export FILE OUT.tif, checked by independent readers: OpenSlide, tifffile and libvips must
see the slide's levels; their pixels must equal the library's own QrxReadRegionPixels (exactly in
passed-through and white tiles, within the JPEG loss of one encode elsewhere); passed-through
tiles must be the stored streams byte for byte; the attached pictures follow the pyramid.

Environment: QRX_TOOL (the qrx program), QRX_MAKE_PICTURE (scripts/make_picture.py), and for the
`qrx` package that writes and reads the slides PYTHONPATH (python/) and QRX_SDK_LIBRARY
(libqrx_sdk.so.1)."""
import io
import os
import pty
import random
import re
import select
import shutil
import subprocess
import sys

import numpy as np
import openslide
import pytest
import tifffile
from PIL import Image

import qrx

sys.path.insert(0, os.path.join(os.path.dirname(__file__), os.pardir, "support"))
from qrx_test_slides import level_pixels, write_slide, zero_tile_record  # noqa: E402

QRX = os.environ["QRX_TOOL"]
# Encoded tiles go through one JPEG encode at the stored quality (>= 70 here): against the
# library's pixels, the mean difference stays within a few levels and no pixel strays far.
ENCODED_MEAN_LIMIT = 3.0
ENCODED_MAX_LIMIT = 64


def synthetic_picture(width, height, seed):
    """Smooth stained-looking structure with fine noise: JPEG-like content, never flat."""
    rng = np.random.default_rng(seed)
    yy, xx = np.mgrid[0:height, 0:width].astype(np.float32)
    base = np.stack([
        170 + 60 * np.sin(xx / 37.0) * np.cos(yy / 53.0),
        110 + 70 * np.sin((xx + yy) / 61.0),
        160 + 50 * np.cos(xx / 23.0 - yy / 41.0),
    ], axis=-1)
    base += rng.normal(0, 5, base.shape)
    return np.clip(base, 0, 255).astype(np.uint8)


def jpeg_of(pixels, quality, subsampling):
    out = io.BytesIO()
    Image.fromarray(pixels).save(out, "JPEG", quality=quality, subsampling=subsampling)
    return out.getvalue()


def pictures_of(picture):
    """Label, preview and thumbnail streams (PIL: libjpeg, standalone, YCbCr)."""
    result = {}
    for name, (w, h, sub) in {"label": (300, 200, 2), "preview": (600, 420, 1), "thumbnail": (240, 168, 2)}.items():
        small = np.asarray(Image.fromarray(picture).resize((w, h)))
        result[name] = jpeg_of(small, 90, sub)
    return result


# Slides written through the library's writer (qrx.Writer): ratio 2 and 4, several regions,
# regions off the tile grid, region edges inside the canvas (cut tiles), canvas edges off the tile grid.
RECIPES = {
    # canvas 2048 x 1536: every level an exact halving (OpenSlide's downsamples exact)
    "ratio2": dict(size=(2048, 1536), tile=256, ratio=2, quality=85, subsampling=1,
                   regions=[(0, 0, 1100, 700), (1300, 820, 748, 716)]),
    # canvas 2048 x 1024 in 4:4:4; the second region starts off the grid and is thin
    "ratio4": dict(size=(2048, 1024), tile=128, ratio=4, quality=92, subsampling=0,
                   regions=[(512, 256, 1536, 640), (40, 928, 700, 96)]),
    # canvas 2000 x 1400: the canvas' own edges cut the TIFF grid's last column and row
    "ragged": dict(size=(2000, 1400), tile=256, ratio=2, quality=75, subsampling=2,
                   regions=[(256, 0, 1744, 1400)]),
}


@pytest.fixture(scope="session")
def work(tmp_path_factory):
    return tmp_path_factory.mktemp("export")


@pytest.fixture(scope="session")
def slides(work):
    paths = {}
    for name, r in RECIPES.items():
        picture = synthetic_picture(*r["size"], seed=len(name))
        path = str(work / (name + ".qrx"))
        write_slide(path, picture, r["tile"], r["ratio"], r["regions"],
                    lambda px, r=r: jpeg_of(px, r["quality"], r["subsampling"]), pictures_of(picture))
        paths[name] = path
    # A slide as a lab makes it: qrx create from a picture of tissue islands on glass.
    ppm = str(work / "islands.ppm")
    subprocess.run([sys.executable, os.environ["QRX_MAKE_PICTURE"], "3000", "2000", ppm, "3"], check=True)
    paths["created"] = str(work / "created.qrx")
    subprocess.run([QRX, "create", ppm, paths["created"], "--mag", "20", "--mpp", "0.5", "--quiet"], check=True)
    return paths


def run_export(source, out, *extra):
    return subprocess.run([QRX, "export", source, out, *extra], capture_output=True, text=True)


@pytest.fixture(scope="session")
def exported(slides, work):
    """name -> (tif path, summary counts {passed, encoded, white})"""
    result = {}
    for name, path in slides.items():
        out = str(work / (name + ".tif"))
        done = run_export(path, out)
        assert done.returncode == 0, done.stderr
        m = re.search(r"(\d+) tiles passed through, (\d+) encoded, (\d+) white", done.stdout)
        assert m, done.stdout
        result[name] = (out, dict(zip(("passed", "encoded", "white"), map(int, m.groups()))))
    return result


def cell_plan(reader, level, tiff_page):
    """Per cell of the page's grid: 'pass' when one stored tile is exactly the cell, 'white' when
    no stored tile touches it, 'encode' otherwise. Returns (kinds array, records of pass cells)."""
    info = reader.levels[level]
    tw, th = tiff_page.tilewidth, tiff_page.tilelength
    cols, rows = -(-info.width // tw), -(-info.height // th)
    touch = np.zeros((rows, cols), np.int32)
    exact = {}
    for t in reader.tiles(level):
        if t.x >= info.width or t.y >= info.height:
            continue
        c1 = min((t.x + t.width - 1) // tw, cols - 1)
        r1 = min((t.y + t.height - 1) // th, rows - 1)
        touch[t.y // th:r1 + 1, t.x // tw:c1 + 1] += 1
        if t.x % tw == 0 and t.y % th == 0 and t.width == tw and t.height == th:
            exact[(t.y // th, t.x // tw)] = t
    kinds = np.full((rows, cols), "encode", dtype=object)
    kinds[touch == 0] = "white"
    for (r, c) in exact:
        if touch[r, c] == 1:
            kinds[r, c] = "pass"
    return kinds, {k: v for k, v in exact.items() if kinds[k] == "pass"}


def pyramid_pages(path, levels):
    tif = tifffile.TiffFile(path)
    return tif, tif.pages[:levels]


@pytest.mark.parametrize("name", list(RECIPES) + ["created"])
def test_readers_agree_on_the_levels(name, slides, exported):
    reader = qrx.open_slide(slides[name])
    out, _ = exported[name]
    levels = reader.level_count
    infos = [reader.levels[n] for n in range(levels)]
    sizes = [(i.width, i.height) for i in infos]
    osr = openslide.OpenSlide(out)
    assert osr.properties["openslide.vendor"] == "generic-tiff"
    assert list(osr.level_dimensions) == sizes
    tif = tifffile.TiffFile(out)
    pages = tif.pages[:levels]
    assert [(p.imagewidth, p.imagelength) for p in pages] == sizes
    for n, (p, info) in enumerate(zip(pages, infos)):
        assert p.compression == 7 and p.photometric == 6 and p.is_tiled
        assert p.tilewidth == info.tile_width and p.tilelength == info.tile_height
        assert p.subfiletype == (0 if n == 0 else 1)
        assert p.tags["ResolutionUnit"].value == 3
        assert p.tags["XResolution"].value[0] / p.tags["XResolution"].value[1] == pytest.approx(
            1e4 / (0.5 if name == "created" else 0.25) / info.downsample, rel=1e-6)
    mag = "20x" if name == "created" else "40x"
    assert mag in pages[0].description and os.path.basename(slides[name]) in pages[0].description
    names = " ".join(f"{out}[page={n}]" for n in range(levels))
    lines = subprocess.run(f"vipsheader {names}", shell=True, capture_output=True, text=True, check=True)
    vips_sizes = [tuple(map(int, m)) for m in re.findall(r": (\d+)x(\d+) uchar, 3 bands", lines.stdout)]
    assert vips_sizes == sizes
    reader.close()


@pytest.mark.parametrize("name", list(RECIPES) + ["created"])
def test_pass_through_white_and_counts(name, slides, exported):
    """Passed-through tiles are the stored streams; every untouched cell points at one white tile."""
    reader = qrx.open_slide(slides[name])
    out, counts = exported[name]
    levels = reader.level_count
    tif = tifffile.TiffFile(out)
    raw = open(out, "rb").read()
    totals = {"pass": 0, "encode": 0, "white": 0}
    white_locations = set()  # (offset, bytes) of the white cells of all levels
    for n, page in enumerate(tif.pages[:levels]):
        kinds, exact = cell_plan(reader, n, page)
        cols = kinds.shape[1]
        for k in totals:
            totals[k] += int((kinds == k).sum())
        for (r, c), t in exact.items():
            i = r * cols + c
            stored = reader.read_stored_tile(n, t.x, t.y)
            assert raw[page.dataoffsets[i]:page.dataoffsets[i] + page.databytecounts[i]] == stored, (n, r, c)
        page_white = {(page.dataoffsets[i], page.databytecounts[i]) for i in np.flatnonzero(kinds.ravel() == "white")}
        assert len(page_white) <= 1, n  # all white cells of a page share one tile
        white_locations |= page_white
    assert counts == {"passed": totals["pass"], "encoded": totals["encode"], "white": totals["white"]}
    assert counts["passed"] > 0
    # Levels whose tiles are coded alike share one white tile; each white tile decodes to white.
    assert 0 < len(white_locations) <= levels if totals["white"] else not white_locations
    for offset, length in white_locations:
        assert (np.asarray(Image.open(io.BytesIO(raw[offset:offset + length]))) == 255).all()
    reader.close()


def compare(ours, theirs, kinds_mask):
    """Exact where the mask says pass or white, within one encode's loss where it says encode."""
    diff = np.abs(ours.astype(np.int16) - theirs.astype(np.int16))
    exact = kinds_mask != "encode"
    assert np.array_equal(ours[exact], theirs[exact]), int(diff[exact].max())
    enc = diff[kinds_mask == "encode"]
    if enc.size:
        assert enc.mean() <= ENCODED_MEAN_LIMIT and enc.max() <= ENCODED_MAX_LIMIT, (enc.mean(), enc.max())


@pytest.mark.parametrize("name", list(RECIPES) + ["created"])
def test_pixels_equal_the_library_on_every_level(name, slides, exported, work):
    """OpenSlide's read_region and vips' crop of random rectangles against QrxReadRegionPixels."""
    reader = qrx.open_slide(slides[name])
    out, _ = exported[name]
    levels = reader.level_count
    osr = openslide.OpenSlide(out)
    tif = tifffile.TiffFile(out)
    w0, h0 = osr.level_dimensions[0]
    rng = random.Random(7)
    for n, page in enumerate(tif.pages[:levels]):
        kinds, _ = cell_plan(reader, n, page)
        info = reader.levels[n]
        tw, th = page.tilewidth, page.tilelength
        # OpenSlide maps level-0 positions by its own downsample (the size ratio); where that is
        # not the stored one exactly, its reads land between pixels and only vips is compared.
        ds = osr.level_downsamples[n]
        openslide_exact = w0 == info.width * ds and h0 == info.height * ds and ds == int(ds)
        for k in range(5):
            w = rng.randint(1, min(info.width, 300))
            h = rng.randint(1, min(info.height, 300))
            x, y = rng.randint(0, info.width - w), rng.randint(0, info.height - h)
            ours = level_pixels(reader, n, x, y, w, h)
            ys, xs = np.mgrid[y:y + h, x:x + w]
            mask = kinds[ys // th, xs // tw]
            if openslide_exact:
                region = osr.read_region((int(x * ds), int(y * ds)), n, (w, h))
                compare(ours, np.asarray(region)[:, :, :3], mask)
            crop = str(work / f"{name}_{n}_{k}.ppm")
            subprocess.run(["vips", "crop", f"{out}[page={n}]", crop, str(x), str(y), str(w), str(h)], check=True)
            compare(ours, np.asarray(Image.open(crop).convert("RGB")), mask)
    reader.close()


# The TIFF's page descriptions of the attached pictures and the names qrx.Slide gives them.
ASSOCIATED = {"label": "label", "preview": "macro", "thumbnail": "thumbnail"}


def test_attached_pictures_follow_the_pyramid(slides, exported):
    reader = qrx.open_slide(slides["ratio2"])
    out, _ = exported["ratio2"]
    levels = reader.level_count
    tif = tifffile.TiffFile(out)
    raw = open(out, "rb").read()
    after = tif.pages[levels:]
    assert [p.description for p in after] == ["label", "preview", "thumbnail"]
    for page in after:
        stored = reader.read_stored_associated_image(ASSOCIATED[page.description])
        assert page.subfiletype == 1 and not page.is_tiled and page.compression == 7
        size = Image.open(io.BytesIO(stored)).size
        assert (page.imagewidth, page.imagelength) == size
        assert raw[page.dataoffsets[0]:page.dataoffsets[0] + page.databytecounts[0]] == stored
    # OpenSlide's pyramid stays the stored levels: the pictures are not taken for levels.
    assert openslide.OpenSlide(out).level_count == levels
    reader.close()


@pytest.mark.parametrize("choice,big", [("always", True), ("never", False), ("auto", False)])
def test_bigtiff_choice(choice, big, slides, work):
    out = str(work / f"big_{choice}.tif")
    done = run_export(slides["ratio4"], out, "--bigtiff", choice, "--quiet")
    assert done.returncode == 0, done.stderr
    assert tifffile.TiffFile(out).is_bigtiff == big
    assert ("BigTIFF" in done.stdout) == big
    osr = openslide.OpenSlide(out)
    reader = qrx.open_slide(slides["ratio4"])
    assert list(osr.level_dimensions) == [(reader.levels[n].width, reader.levels[n].height)
                                          for n in range(reader.level_count)]
    # A passed-through tile of the full resolution reads back exactly.
    t = next(t for t in reader.tiles(0) if t.width == 128 and t.height == 128 and t.x % 128 == 0 and t.y % 128 == 0)
    assert np.array_equal(np.asarray(osr.read_region((t.x, t.y), 0, (128, 128)))[:, :, :3],
                          level_pixels(reader, 0, t.x, t.y, 128, 128))
    reader.close()


def test_bigtiff_never_refuses_before_writing(work):
    """Encoded cells count at the largest stream the encoder may make: 49 cells of 4096 x 4096
    (a region 16 pixels off the grid) could pass 4 GiB, so a classic TIFF is refused up front."""
    tile = 4096
    data = jpeg_of(np.full((tile, tile, 3), (200, 120, 170), np.uint8), 80, 1)
    source = str(work / "large_tiles.qrx")
    # Every tile the same stream (the writer takes bytes, not a picture).
    with qrx.Writer(source, tile_size=tile, image_size=(16 + 6 * tile, 16 + 6 * tile), ratio=4) as writer:
        writer.add_region(16, 16, 6 * tile, 6 * tile)
        for y in range(6):
            for x in range(6):
                writer.write_tile(16 + x * tile, 16 + y * tile, data)
    folder = work / "never"
    folder.mkdir()
    refused = run_export(source, str(folder / "out.tif"), "--bigtiff", "never")
    assert refused.returncode == 1 and "past the 4 GiB of a classic TIFF" in refused.stderr
    assert os.listdir(folder) == []


def damage(path, record, at):
    """Overwrites 32 bytes of a stored tile's stream, from `at`, with bytes no JPEG stream may
    hold there (a marker 0xFF 0x01 in its header, or inside its entropy-coded data)."""
    with open(path, "r+b") as f:
        f.seek(record.offset + at)
        f.write(b"\xff\x01" * 16)


def test_a_tile_recorded_with_zero_bytes_is_damage_not_white(slides, work):
    source = str(work / "zero.qrx")
    shutil.copy(slides["ratio2"], source)
    zero_tile_record(source, 0, 256, 256)
    folder = work / "zero_out"
    folder.mkdir()
    out = str(folder / "slide.tif")
    failed = run_export(source, out)
    assert failed.returncode == 1 and "damaged source tile at level 0 (256, 256)" in failed.stderr, failed.stderr
    assert os.listdir(folder) == []
    skipped = run_export(source, out, "--skip-damaged")
    assert skipped.returncode == 0, skipped.stderr
    assert re.findall(r"damaged source tile exported as white: level 0 \((\d+), (\d+)\)", skipped.stderr) == \
        [("256", "256")]


def test_damaged_source_fails_cleanly_or_is_skipped(slides, work):
    source = str(work / "damaged.qrx")
    shutil.copy(slides["ratio2"], source)
    reader = qrx.open_slide(source)
    tiles = reader.tiles(0)
    whole = next(t for t in tiles if t.width == 256 and t.height == 256 and t.x == 256 and t.y == 256)
    cut = next(t for t in tiles if t.width < 256 and t.x == 1024)  # right edge of the first region: encoded
    ending = next(t for t in tiles if (t.x, t.y) == (512, 0))
    # A tile that must be decoded is found damaged while the TIFF is being written: the export
    # stops there and the half-written file goes.
    late = str(work / "damaged_late.qrx")
    shutil.copy(slides["ratio2"], late)
    damage(late, cut, cut.bytes // 2)
    late_folder = work / "damaged_late_out"
    late_folder.mkdir()
    stopped = run_export(late, str(late_folder / "slide.tif"))
    assert stopped.returncode == 1 and f"damaged source tile at level 0 ({cut.x}, {cut.y})" in stopped.stderr
    assert os.listdir(late_folder) == []
    # A copied tile's header and end are checked; a tile that is decoded must decode.
    damage(source, whole, 2)
    damage(source, cut, cut.bytes // 2)
    with open(source, "r+b") as f:  # a copied tile whose end-of-image marker is gone
        f.seek(ending.offset + ending.bytes - 2)
        f.write(b"\0\0")
    reader.close()
    folder = work / "damaged_out"
    folder.mkdir()
    out = str(folder / "slide.tif")
    with open(out, "wb") as f:  # a file already there is not ours to remove
        f.write(b"keep")
    failed = run_export(source, out)
    assert failed.returncode == 1
    assert "damaged source tile at level 0 (256, 256)" in failed.stderr and "--skip-damaged" in failed.stderr
    assert open(out, "rb").read() == b"keep" and os.listdir(folder) == ["slide.tif"]
    os.remove(out)
    skipped = run_export(source, out, "--skip-damaged")
    assert skipped.returncode == 0, skipped.stderr
    listed = re.findall(r"damaged source tile exported as white: level 0 \((\d+), (\d+)\)", skipped.stderr)
    assert sorted(listed) == sorted([("256", "256"), ("512", "0"), (str(cut.x), str(cut.y))])
    assert os.listdir(folder) == ["slide.tif"]
    osr = openslide.OpenSlide(out)
    assert (np.asarray(osr.read_region((256, 256), 0, (256, 256)))[:, :, :3] == 255).all()
    cut_region = np.asarray(osr.read_region((cut.x, cut.y), 0, (cut.width, cut.height)))[:, :, :3]
    assert cut_region.mean() > 250  # white, within one encode's loss
    # The rest of the slide is still the slide.
    reader = qrx.open_slide(source)
    assert np.array_equal(np.asarray(osr.read_region((0, 0), 0, (256, 256)))[:, :, :3],
                          level_pixels(reader, 0, 0, 0, 256, 256))
    reader.close()


def test_unreadable_source_and_unwritable_output(slides, work):
    missing = run_export(str(work / "no_such.qrx"), str(work / "x.tif"))
    assert missing.returncode == 1 and not os.path.exists(work / "x.tif")
    folder = str(work / "a_folder.tif")
    os.mkdir(folder)
    clash = run_export(slides["ratio4"], folder)
    assert clash.returncode == 1 and "cannot rename" in clash.stderr
    assert os.listdir(work / "a_folder.tif") == [] and not [f for f in os.listdir(work) if ".partial-" in f]


def run_on_terminal(args):
    """Runs with standard error on a pseudo-terminal; returns what appeared there."""
    master, slave = pty.openpty()
    proc = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=slave)
    os.close(slave)
    text = b""
    while True:
        ready, _, _ = select.select([master], [], [], 10)
        if not ready:
            break
        try:
            chunk = os.read(master, 4096)
        except OSError:
            break
        if not chunk:
            break
        text += chunk
    proc.wait()
    os.close(master)
    assert proc.returncode == 0
    return text.decode(errors="replace")


def test_progress_on_a_terminal_unless_quiet(slides, work):
    out = str(work / "progress.tif")
    assert re.search(r"exporting tiles \d+/\d+", run_on_terminal([QRX, "export", slides["ratio2"], out]))
    assert "tiles" not in run_on_terminal([QRX, "export", slides["ratio2"], out, "--quiet"])
