"""Geometry, properties, attached pictures, stored tiles and private entries against the qrx
tool's report of the same file (`qrx info --json`, `qrx attached`), and the OpenSlide rules
(best level, thumbnail) against openslide-python's own code run on our slide."""

import math

import numpy as np
import openslide
import pytest
from PIL import Image

import qrx
from conftest import PRIVATE_UID, WRITER_REGIONS, run_tool, tool_info


def test_levels_match_the_tool(any_slide):
    info = tool_info(any_slide)
    ratio = info["config"]["downsampling_ratio"]
    with qrx.open_slide(any_slide) as slide:
        assert slide.level_count == info["level_count"]
        # Each level's ratio as the file gives it, and OpenSlide's downsamples: the mean of the width
        # and height ratios of the level sizes (checked against the regions' extent below).
        ratios = tuple(float(ratio ** n) for n in range(info["level_count"]))
        assert tuple(lv.downsample for lv in slide.levels) == ratios
        (w0, h0), sizes = slide.level_dimensions[0], slide.level_dimensions
        assert slide.level_downsamples == tuple(1.0 if n == 0 else (w0 / w + h0 / h) / 2
                                                for n, (w, h) in enumerate(sizes))
        # The canvas reaches the right and bottom edges of the farthest regions (the tool's level
        # sizes are the frame records', which may reach further); a level is it divided by its
        # downsample, rounded up.
        extent = (max(r["x"] + r["width"] for r in info["regions"]),
                  max(r["y"] + r["height"] for r in info["regions"]))
        assert slide.dimensions == extent == slide.level_dimensions[0]
        for lv, expected in zip(slide.levels, info["levels"]):
            assert (lv.magnification, lv.tile_count, lv.bytes) == (expected["magnification"], expected["tiles"],
                                                                   expected["bytes"])
            assert (lv.width, lv.height) == tuple(math.ceil(d / lv.downsample) for d in extent)
            assert (lv.tile_width, lv.tile_height) == (info["config"]["tile_width"], info["config"]["tile_height"])


def test_properties_match_the_tool(any_slide):
    info = tool_info(any_slide)
    config = info["config"]
    with qrx.open_slide(any_slide) as slide:
        p = slide.properties
        scanner = info["scanner"]
        assert [p["qrx.manufacturer"], p["qrx.model"], p["qrx.serial"], p["qrx.software"]] == [
            scanner["manufacturer"], scanner["model"], scanner["serial"], scanner["software"]]
        for key, field in [("qrx.tile-width", "tile_width"), ("qrx.tile-height", "tile_height"),
                           ("qrx.image-width", "image_width"), ("qrx.image-height", "image_height"),
                           ("qrx.magnification", "magnification"), ("qrx.mpp", "mpp"),
                           ("qrx.ratio", "downsampling_ratio"), ("qrx.downsampling-mode", "downsampling_mode")]:
            assert float(p[key]) == config[field], key
        # The words OpenSlide's users look up.
        assert p[qrx.PROPERTY_NAME_VENDOR] == "qrx"
        assert float(p[qrx.PROPERTY_NAME_MPP_X]) == float(p[qrx.PROPERTY_NAME_MPP_Y]) == config["mpp"]
        assert float(p[qrx.PROPERTY_NAME_OBJECTIVE_POWER]) == config["magnification"]
        assert int(p["openslide.level-count"]) == info["level_count"]
        for n, lv in enumerate(info["levels"]):
            assert (int(p[f"openslide.level[{n}].width"]), int(p[f"openslide.level[{n}].height"])) == \
                slide.level_dimensions[n]
            assert float(p[f"openslide.level[{n}].downsample"]) == slide.level_downsamples[n]
            assert int(p[f"openslide.level[{n}].tile-width"]) == config["tile_width"]
            assert float(p[f"qrx.level[{n}].magnification"]) == lv["magnification"]
        regions = info["regions"]
        assert int(p["qrx.region-count"]) == len(regions) == len(slide.regions)
        for i, r in enumerate(regions):
            assert [int(p[f"qrx.region[{i}].{k}"]) for k in ("x", "y", "width", "height")] == [
                r["x"], r["y"], r["width"], r["height"]]
        left, top = min(r["x"] for r in regions), min(r["y"] for r in regions)
        assert int(p[qrx.PROPERTY_NAME_BOUNDS_X]) == left
        assert int(p[qrx.PROPERTY_NAME_BOUNDS_Y]) == top
        assert int(p[qrx.PROPERTY_NAME_BOUNDS_WIDTH]) == max(r["x"] + r["width"] for r in regions) - left
        assert int(p[qrx.PROPERTY_NAME_BOUNDS_HEIGHT]) == max(r["y"] + r["height"] for r in regions) - top
        assert all(isinstance(v, str) for v in p.values())
        with pytest.raises(TypeError):
            p["qrx.mpp"] = "1"


def test_writer_values_come_back(writer_slide):
    with qrx.open_slide(writer_slide) as slide:
        p = slide.properties
        assert (p["qrx.manufacturer"], p["qrx.model"], p["qrx.serial"], p["qrx.software"]) == (
            "Acme Optics", "Scan-One", "SN 42", "firmware 3.1")
        assert (p[qrx.PROPERTY_NAME_OBJECTIVE_POWER], p[qrx.PROPERTY_NAME_MPP_X]) == ("20", "0.5")
        assert slide.regions == tuple(qrx.Region(*r) for r in WRITER_REGIONS)
        assert slide.private_entry(PRIVATE_UID) == b"specimen 17\x00\xff"


def test_associated_images_are_the_stored_pictures(any_slide, tmp_path):
    info = tool_info(any_slide)
    present = [name for name, key in (("label", "label"), ("macro", "preview"), ("thumbnail", "thumbnail"))
               if info["attached"][key]["present"]]
    # The tool slide's preview was drawn by `qrx create` from a picture without a photograph of
    # the glass: stored, but no macro among the associated images (OpenSlide would show none).
    drawn = any_slide.name == "tool.qrx"
    with qrx.open_slide(any_slide) as slide:
        images = slide.associated_images
        assert sorted(images) == sorted(n for n in present if not (drawn and n == "macro"))
        if drawn:
            assert "macro" in present and "macro" not in images
            with pytest.raises(KeyError):
                images["macro"]
        for name in images:
            key = "preview" if name == "macro" else name
            out = tmp_path / f"{key}.jpg"
            run_tool("attached", any_slide, key, "-o", out)
            with Image.open(out) as stored:
                expected = np.asarray(stored.convert("RGBA"))
            image = images[name]
            assert image.mode == "RGBA"
            assert image.size == (info["attached"][key]["width"], info["attached"][key]["height"])
            assert np.array_equal(np.asarray(image), expected)
        for name in present:
            key = "preview" if name == "macro" else name
            out = tmp_path / f"{key}.jpg"
            run_tool("attached", any_slide, key, "-o", out)
            assert slide.read_stored_associated_image(name) == out.read_bytes()  # the stream as stored
        with pytest.raises(KeyError):
            images["nothing"]
        for name in {"label", "macro", "thumbnail", "preview"} - set(present):
            with pytest.raises(KeyError):
                slide.read_stored_associated_image(name)


def test_tile_records_and_stored_tiles_match_the_file(any_slide):
    info = tool_info(any_slide)
    data = any_slide.read_bytes()
    start = info["pixel_data"]["offset"]
    with qrx.open_slide(any_slide) as slide:
        for n, level in enumerate(info["levels"]):
            expected = [qrx.Tile(t["x"], t["y"], t["width"], t["height"], start + t["offset"], t["bytes"])
                        for t in level["tile_list"]]
            assert list(slide.tiles(n)) == expected
            for t in expected[:: max(1, len(expected) // 5)]:
                assert slide.read_stored_tile(n, t.x, t.y) == data[t.offset:t.offset + t.bytes]


def test_best_level_follows_openslide(any_slide):
    with qrx.open_slide(any_slide) as slide:
        downsamples = slide.level_downsamples
        for d in [0.5, 1, 1.5, 2, 3.99, 4, 5, 16, 17, 1e6]:
            # OpenSlide: the last level whose downsample is not above d, level 0 when all are.
            expected = max([n for n, ds in enumerate(downsamples) if ds <= d], default=0)
            assert slide.get_best_level_for_downsample(d) == expected


def test_thumbnail_is_openslides(any_slide):
    with qrx.open_slide(any_slide) as slide:
        for size in [(300, 300), (128, 64)]:
            ours = slide.get_thumbnail(size)
            theirs = openslide.AbstractSlide.get_thumbnail(slide, size)  # OpenSlide's code on our slide
            assert ours.mode == "RGB" and ours.size == theirs.size
            assert np.array_equal(np.asarray(ours), np.asarray(theirs))
        assert max(slide.get_thumbnail((300, 300)).size) == 300


def test_pickles_as_its_path(writer_slide):
    import pickle
    with qrx.open_slide(writer_slide) as slide:
        copy = pickle.loads(pickle.dumps(slide))
        with copy:
            assert copy.filename == slide.filename and copy.dimensions == slide.dimensions
            assert np.array_equal(copy.read_region_array((0, 0), 1, (300, 200)),
                                  slide.read_region_array((0, 0), 1, (300, 200)))
