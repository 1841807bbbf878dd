"""Pixels of read_region_array and read_region against the oracle: the stored tiles decoded by
Pillow from the file's bytes, placed by the tool's tile list (exact, every level)."""

import math
import threading

import numpy as np
import openslide
import pytest

import qrx
from conftest import oracle


@pytest.mark.parametrize("format", ["RGB", "RGBA", "BGRA"])
def test_whole_levels_equal_the_decoded_tiles(any_slide, format):
    expected = oracle(any_slide)
    with qrx.open_slide(any_slide) as slide:
        for level, (width, height) in enumerate(slide.level_dimensions):
            got = slide.read_region_array((0, 0), level, (width, height), format)
            assert got.dtype == np.uint8 and got.shape == (height, width, len(format))
            assert np.array_equal(got, expected.region(level, 0, 0, width, height, format)), level


def test_rectangles_anywhere_equal_the_decoded_tiles(any_slide):
    expected = oracle(any_slide)
    rng = np.random.default_rng(7)
    with qrx.open_slide(any_slide) as slide:
        for level, (width, height) in enumerate(slide.level_dimensions[:3]):
            ds = int(slide.levels[level].downsample)
            # Inside, across tile edges, leaving the canvas right and bottom, and at negative
            # positions (OpenSlide allows them: nothing is stored there).
            rects = [(int(rng.integers(-40, width)), int(rng.integers(-40, height)), int(rng.integers(1, 400)),
                      int(rng.integers(1, 300))) for _ in range(12)]
            rects += [(width - 10, height - 5, 50, 40), (-300, -300, 100, 100), (0, 0, 1, 1)]
            for x, y, w, h in rects:
                for format in ("RGB", "RGBA"):
                    got = slide.read_region_array((x * ds, y * ds), level, (w, h), format)
                    assert np.array_equal(got, expected.region(level, x, y, w, h, format)), (level, x, y, w, h)


def test_read_region_is_openslides_rgba(any_slide):
    expected = oracle(any_slide)
    with qrx.open_slide(any_slide) as slide:
        width, height = slide.level_dimensions[1]
        image = slide.read_region((0, 0), 1, (width + 20, height + 10))
        assert image.mode == "RGBA" and image.size == (width + 20, height + 10)
        want = expected.region(1, 0, 0, width + 20, height + 10, "RGBA").copy()
        want[want[..., 3] == 0] = 0  # transparent pixels are (0, 0, 0, 0), as OpenSlide gives them
        assert np.array_equal(np.asarray(image), want)
        assert (np.asarray(image)[..., 3] == 0).any(), "the fixture leaves some place without tiles"
        assert slide.read_region((0, 0), 0, (0, 5)).size == (0, 5)


@pytest.mark.parametrize("level", [1, 2])
def test_location_is_in_level0_pixels(any_slide, level):
    # The corner is given in level-0 pixels, whatever level is read. read_region_array divides it
    # by the file's ratio (rounded down); read_region, OpenSlide's call, by OpenSlide's downsample
    # (level_downsamples), rounded to the nearest pixel, a half down: OpenSlide starts at the
    # fractional position and interpolates, and the nearest pixel is the one its answer looks most
    # like (test_openslide_differential holds that against OpenSlide itself).
    expected = oracle(any_slide)
    with qrx.open_slide(any_slide) as slide:
        ds = int(slide.levels[level].downsample)
        openslide_ds = slide.level_downsamples[level]
        for x0, y0 in [(1001, 333), (2 * ds + ds - 1, 5 * ds), (ds - 1, 0), (ds // 2, ds // 2 + 1)]:
            got = slide.read_region_array((x0, y0), level, (130, 90))
            assert np.array_equal(got, expected.region(level, x0 // ds, y0 // ds, 130, 90)), (x0, y0)
            x, y = math.ceil(x0 / openslide_ds - 0.5), math.ceil(y0 / openslide_ds - 0.5)
            want = expected.region(level, x, y, 130, 90, "RGBA").copy()
            want[want[..., 3] == 0] = 0  # transparent pixels are (0, 0, 0, 0), as OpenSlide gives them
            assert np.array_equal(np.asarray(slide.read_region((x0, y0), level, (130, 90))), want), (x0, y0)


def test_out_array_with_a_row_stride_is_filled_in_place(writer_slide):
    with qrx.open_slide(writer_slide) as slide:
        big = np.full((100, 500, 4), 7, np.uint8)
        view = big[10:60, 20:220]  # rows 2000 bytes apart, 800 bytes of pixels each
        got = slide.read_region_array((64, 64), 0, (200, 50), "RGBA", out=view)
        assert got is view
        assert np.array_equal(view, slide.read_region_array((64, 64), 0, (200, 50), "RGBA"))
        outside = np.ones(big.shape[:2], bool)
        outside[10:60, 20:220] = False
        assert (big[outside] == 7).all(), "bytes outside the rectangle were touched"
        with pytest.raises(qrx.QrxError):
            slide.read_region_array((0, 0), 0, (200, 50), "RGB", out=view)  # 4 bytes a pixel, not 3


def test_threads_read_one_slide_at_once(tool_slide):
    expected = oracle(tool_slide)
    with qrx.open_slide(tool_slide) as slide:
        rects = [(x, y, 300, 200) for x in range(0, 2000, 230) for y in range(0, 1300, 170)]
        failures = []

        def work(part):
            for x, y, w, h in part:
                if not np.array_equal(slide.read_region_array((x, y), 0, (w, h)), expected.region(0, x, y, w, h)):
                    failures.append((x, y))

        threads = [threading.Thread(target=work, args=(rects[i::4],)) for i in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        assert not failures


def test_openslide_reads_our_pixels_through_its_own_slide_class_interface(writer_slide):
    # The same slide read through OpenSlide's ImageSlide (a PIL picture of our level 0) and
    # through qrx: OpenSlide's read_region rules (corner, transparency) give the same pixels.
    with qrx.open_slide(writer_slide) as slide:
        level0 = slide.read_region((0, 0), 0, slide.dimensions)
        reference = openslide.ImageSlide(level0)
        for location, size in [((100, 50), (300, 200)), ((-20, -10), (60, 40)), ((2380, 1790), (50, 30))]:
            assert np.array_equal(np.asarray(slide.read_region(location, 0, size)),
                                  np.asarray(reference.read_region(location, 0, size))), location


def test_reads_larger_than_one_call_go_in_bands(writer_slide, monkeypatch):
    # One library call writes at most 2^31 bytes; a larger read is split into bands of rows. A
    # small limit here splits an ordinary read the same way.
    expected = oracle(writer_slide)
    monkeypatch.setattr(qrx.slide, "_MAX_CALL_BYTES", 3 * 1000 * 7 + 5)
    with qrx.open_slide(writer_slide) as slide:
        got = slide.read_region_array((-40, 30), 0, (1000, 333))
        assert np.array_equal(got, expected.region(0, -40, 30, 1000, 333))


def test_read_region_images_are_independent_of_each_other_and_of_later_reads(writer_slide):
    # read_region hands out the array the library filled, wrapped without a copy: changing one
    # image must not reach another image or the slide's later reads.
    with qrx.open_slide(writer_slide) as slide:
        first = slide.read_region((100, 100), 0, (64, 48))
        second = slide.read_region((100, 100), 0, (64, 48))
        before = np.asarray(second).copy()
        first.paste((1, 2, 3, 4), (0, 0, 64, 48))
        first.putpixel((5, 5), (9, 9, 9, 9))
        assert np.asarray(first)[5, 5].tolist() == [9, 9, 9, 9] and np.asarray(first)[0, 0].tolist() == [1, 2, 3, 4]
        assert np.array_equal(np.asarray(second), before)
        assert np.array_equal(np.asarray(slide.read_region((100, 100), 0, (64, 48))), before)
