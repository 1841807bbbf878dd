"""Deep Zoom: the grid and tiles against openslide.deepzoom's generator run on the same slide,
a tile that needs no scaling against the decoded stored tiles, and every tile against the one
`qrx serve` answers for the same address."""

import http.client
import io
import re
import signal
import subprocess
import xml.etree.ElementTree as ET

import numpy as np
import openslide
import pytest
from PIL import Image
from openslide.deepzoom import DeepZoomGenerator as OpenSlideDeepZoom

import qrx
from qrx.deepzoom import DeepZoomGenerator
from conftest import oracle


@pytest.mark.parametrize("tile_size,overlap,limit_bounds", [(254, 1, False), (256, 0, False), (200, 3, True)])
def test_grid_equals_openslides(any_slide, tile_size, overlap, limit_bounds):
    with qrx.open_slide(any_slide) as slide:
        ours = DeepZoomGenerator(slide, tile_size, overlap, limit_bounds)
        theirs = OpenSlideDeepZoom(slide, tile_size, overlap, limit_bounds)
        assert ours.level_count == theirs.level_count
        assert ours.level_tiles == theirs.level_tiles
        assert ours.level_dimensions == theirs.level_dimensions
        assert ours.tile_count == theirs.tile_count
        assert ours.get_dzi("jpeg") == theirs.get_dzi("jpeg")
        for level in range(ours.level_count):
            columns, rows = ours.level_tiles[level]
            for address in {(0, 0), (columns - 1, rows - 1), (columns // 2, rows // 2), (columns - 1, 0)}:
                assert ours.get_tile_coordinates(level, address) == theirs.get_tile_coordinates(level, address)
                assert ours.get_tile_dimensions(level, address) == theirs.get_tile_dimensions(level, address)


def test_tiles_equal_openslides(writer_slide):
    with qrx.open_slide(writer_slide) as slide:
        ours, theirs = DeepZoomGenerator(slide, limit_bounds=True), OpenSlideDeepZoom(slide, limit_bounds=True)
        for level in (ours.level_count - 1, ours.level_count - 3, ours.level_count - 5):
            columns, rows = ours.level_tiles[level]
            for address in {(0, 0), (columns - 1, rows - 1), (columns // 2, 0)}:
                a, b = ours.get_tile(level, address), theirs.get_tile(level, address)
                assert a.mode == b.mode == "RGB" and a.size == b.size
                assert np.array_equal(np.asarray(a), np.asarray(b)), (level, address)


def test_full_resolution_tile_is_the_stored_pixels(tool_slide):
    expected = oracle(tool_slide)
    with qrx.open_slide(tool_slide) as slide:
        dz = DeepZoomGenerator(slide, tile_size=254, overlap=1)
        top = dz.level_count - 1  # level-0 pixels, no scaling
        tile = np.asarray(dz.get_tile(top, (2, 1)))
        # Column 2, row 1: corner (2 * 254 - 1, 254 - 1), 254 + 2 pixels each way.
        want = expected.region(0, 507, 253, 256, 256, "RGBA")
        assert tile.shape == (256, 256, 3)
        assert np.array_equal(tile, np.where(want[..., 3:] == 255, want[..., :3], 255))


@pytest.mark.parametrize("level,address", [(-1, (0, 0)), (99, (0, 0)), (0, (1, 0)), (5, (0, -1))])
def test_outside_the_grid_is_refused(writer_slide, level, address):
    with qrx.open_slide(writer_slide) as slide:
        with pytest.raises(ValueError):
            DeepZoomGenerator(slide).get_tile(level, address)


def test_every_tile_has_the_dzi_size_and_openslides_pixels_where_it_has_that_size(tmp_path):
    # The shared Aperio slide converted: OpenSlide's generator answers a few tiny tiles a pixel
    # short (thumbnail keeps the aspect ratio); ours gives every tile the size of the .dzi grid,
    # as `qrx serve` does. Over OpenSlide's own slide object (our TIFF export of the slide) ours
    # runs OpenSlide's algorithm: OpenSlide's pixels wherever OpenSlide's size is right. (Over
    # our slide ours gives qrx serve's pixels: see the test after this one.)
    from conftest import REPO, run_tool
    path, tiff = tmp_path / "cmu.qrx", tmp_path / "cmu.tif"
    run_tool("create", REPO / "tests" / "data" / "slides" / "cmu-1-small-region.svs", path, "--quiet")
    run_tool("export", path, tiff, "--format", "tiff", "--quiet")
    short = 0
    with qrx.open_slide(path) as slide, openslide.OpenSlide(tiff) as exported:
        for source, same_pixels in ((slide, False), (exported, True)):
            ours, theirs = DeepZoomGenerator(source, 254, 1), OpenSlideDeepZoom(source, 254, 1)
            for level in range(ours.level_count - 2):  # the two largest levels hold no such tile
                columns, rows = ours.level_tiles[level]
                for address in ((c, r) for c in range(columns) for r in range(rows)):
                    size = ours.get_tile_dimensions(level, address)
                    a, b = ours.get_tile(level, address), theirs.get_tile(level, address)
                    assert a.size == size, (level, address)
                    if b.size != size:
                        short += 1
                    elif same_pixels:
                        assert np.array_equal(np.asarray(a), np.asarray(b)), (level, address)
    assert short, "the slide no longer shows OpenSlide's short tiles"


@pytest.mark.parametrize("fixture,tile_size,overlap", [("writer_slide", 32, 2), ("ratio4_slide", 40, 1),
                                                         ("tool_slide", 254, 1)])
def test_a_tile_below_the_stored_levels_is_the_area_mean_of_the_coarsest(request, fixture, tile_size, overlap):
    # Deep Zoom levels coarser than the last stored level: each pixel the mean of its box of the
    # last stored level's decoded pixels (white where nothing is stored; at the level's edge only
    # what lies inside it), rounded to nearest, computed here pixel by pixel from the oracle.
    path = request.getfixturevalue(fixture)
    with qrx.open_slide(path) as slide:
        width, height = slide.level_dimensions[-1]
        rgb = oracle(path).levels[-1][0][:height, :width].astype(np.int64)  # the level's canvas
        ours = DeepZoomGenerator(slide, tile_size, overlap)
        last = int(slide.levels[-1].downsample)
        for level in range(ours.level_count):
            factor = 2 ** (ours.level_count - 1 - level) // last
            if factor < 2 or 2 ** (ours.level_count - 1 - level) % last:
                continue
            columns, rows = ours.level_tiles[level]
            for address in {(0, 0), (columns - 1, rows - 1), (columns // 2, rows // 2)}:
                tile = np.asarray(ours.get_tile(level, address))
                left, top = (tile_size * t - overlap * int(t != 0) for t in address)
                want = np.empty_like(tile)
                for j in range(tile.shape[0]):
                    for i in range(tile.shape[1]):
                        box = rgb[(top + j) * factor:(top + j + 1) * factor, (left + i) * factor:(left + i + 1) * factor]
                        n = box.shape[0] * box.shape[1]
                        want[j, i] = (box.reshape(n, 3).sum(axis=0) + n // 2) // n
                assert np.array_equal(tile, want), (fixture, level, address)


class _Server:
    """`qrx serve SLIDE` on a free port (the server binds port 0 and prints the address it got)."""

    def __init__(self, slide):
        from conftest import TOOL
        self.process = subprocess.Popen([TOOL, "serve", str(slide), "--port", "0"], stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True)
        match = re.search(r"http://127\.0\.0\.1:(\d+)/", self.process.stdout.readline())
        if not match:
            self.process.kill()
            raise RuntimeError("qrx serve did not start: " + self.process.stderr.read())
        self.port = int(match[1])

    def get(self, path):
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        try:
            connection.request("GET", path)
            response = connection.getresponse()
            return response.status, response.read()
        finally:
            connection.close()

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        try:
            self.process.wait(timeout=20)
        finally:
            if self.process.poll() is None:
                self.process.kill()


def test_the_generator_and_qrx_serve_give_one_deepzoom_answer(tmp_path):
    # The shared Aperio slide converted, cut as `qrx serve` cuts it (its stored tile size, no
    # overlap): the .dzi, and every tile of every level, the same size from both and the same
    # picture: the server's answer is a stored tile passed through (the same stream our pixels
    # were decoded from) or our pixels encoded at the coding of the level they come from, so it
    # equals ours either decoded as it is or after Pillow (libjpeg) encodes ours that way.
    from conftest import REPO, run_tool
    path = tmp_path / "cmu.qrx"
    run_tool("create", REPO / "tests" / "data" / "slides" / "cmu-1-small-region.svs", path, "--quiet")
    server = _Server(path)
    try:
        with qrx.open_slide(path) as slide:
            tile = slide.levels[0].tile_width
            ours = DeepZoomGenerator(slide, tile, 0)
            status, dzi = server.get("/slides/cmu.dzi")
            assert status == 200
            served, generated = ET.fromstring(dzi), ET.fromstring(ours.get_dzi("jpeg"))
            assert served.attrib == generated.attrib
            assert [e.attrib for e in served] == [e.attrib for e in generated]
            kinds = set()
            for level in range(ours.level_count):
                scale = 2 ** (ours.level_count - 1 - level)
                source = max(n for n, lv in enumerate(slide.levels) if lv.downsample <= scale)
                coding = slide.level_coding(source)
                subsampling = {"4:4:4": 0, "4:2:2": 1, "4:2:0": 2}[coding.sampling]
                columns, rows = ours.level_tiles[level]
                for column, row in ((c, r) for c in range(columns) for r in range(rows)):
                    status, body = server.get(f"/slides/cmu_files/{level}/{column}_{row}.jpeg")
                    assert status == 200, (level, column, row)
                    with Image.open(io.BytesIO(body)) as answer:
                        theirs = np.asarray(answer.convert("RGB"), dtype=np.int16)
                    picture = ours.get_tile(level, (column, row))
                    assert picture.size == ours.get_tile_dimensions(level, (column, row)), (level, column, row)
                    assert theirs.shape == (picture.height, picture.width, 3), (level, column, row)
                    if np.array_equal(theirs, np.asarray(picture)):
                        kinds.add("as decoded")
                        continue
                    encoded = io.BytesIO()
                    picture.save(encoded, "JPEG", quality=coding.quality, subsampling=subsampling)
                    with Image.open(encoded) as again:
                        mine = np.asarray(again.convert("RGB"), dtype=np.int16)
                    difference = np.abs(mine - theirs)
                    assert difference.max() <= 2 and difference.mean() < 0.1, (level, column, row)
                    kinds.add("encoded")
            assert kinds == {"as decoded", "encoded"}
    finally:
        server.stop()
