"""Deep Zoom: the grid and tiles against openslide.deepzoom's generator run on the same slide,
and a tile that needs no scaling against the decoded stored tiles."""

import numpy as np
import pytest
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
    # as `qrx serve` does, and OpenSlide's pixels wherever OpenSlide's size is right.
    from conftest import REPO, run_tool
    path = tmp_path / "cmu.qrx"
    run_tool("create", REPO / "tests" / "data" / "slides" / "cmu-1-small-region.svs", path, "--quiet")
    short = 0
    with qrx.open_slide(path) as slide:
        ours, theirs = DeepZoomGenerator(slide, 254, 1), OpenSlideDeepZoom(slide, 254, 1)
        for level in range(ours.level_count - 2):  # the two largest levels hold no such tile
            columns, rows = ours.level_tiles[level]
            for address in ((c, r) for c in range(columns) for r in range(rows)):
                size = ours.get_tile_dimensions(level, address)
                a, b = ours.get_tile(level, address), theirs.get_tile(level, address)
                assert a.size == size, (level, address)
                if b.size == size:
                    assert np.array_equal(np.asarray(a), np.asarray(b)), (level, address)
                else:
                    short += 1
    assert short, "the slide no longer shows OpenSlide's short tiles"
