"""The port check: an analysis script written against OpenSlide's Python interface runs on our
files with nothing changed but its imports, and gives what OpenSlide gives on the same picture."""

import json
import os
import shutil
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest
from PIL import Image

import qrx
from conftest import run_tool

SCRIPT = Path(__file__).parent / "port" / "tissue_report.py"


def run(script, slide, out):
    out.mkdir()
    result = subprocess.run([sys.executable, str(script), str(slide), str(out)], capture_output=True, text=True,
                            env=os.environ.copy())
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout)


@pytest.fixture(scope="module")
def ported(tmp_path_factory):
    original = SCRIPT.read_text()
    text = original.replace("import openslide\n", "import qrx as openslide\n").replace(
        "from openslide.deepzoom import", "from qrx.deepzoom import")
    changed = [(a, b) for a, b in zip(original.splitlines(), text.splitlines()) if a != b]
    assert changed == [("import openslide", "import qrx as openslide"),
                       ("from openslide.deepzoom import DeepZoomGenerator", "from qrx.deepzoom import DeepZoomGenerator")]
    path = tmp_path_factory.mktemp("port") / "tissue_report_qrx.py"
    path.write_text(text)
    return path


@pytest.fixture(scope="module")
def whole_slide(tmp_path_factory, picture_path):
    path = tmp_path_factory.mktemp("port_slide") / "whole.qrx"
    run_tool("create", picture_path, path, "--quiet", "--regions", "whole", "--mag", 40, "--mpp", 0.5)
    return path


def test_ported_script_runs_and_its_figures_are_ours(ported, whole_slide, tmp_path):
    report = run(ported, whole_slide, tmp_path / "out")
    with qrx.open_slide(whole_slide) as slide:
        level = slide.get_best_level_for_downsample(4)
        pixels = slide.read_region_array((0, 0), level, slide.level_dimensions[level])
        assert report["dimensions"] == list(slide.dimensions)
        assert (report["level"], report["downsample"], report["mpp"]) == (level, 4.0, 0.5)
        assert report["tissue_fraction"] == (pixels.min(axis=2) < 200).mean()
        # The preview `qrx create` drew from the picture is no macro (the picture had no photograph).
        assert report["associated"] == ["thumbnail"] and report["vendor"] == "qrx"
        with Image.open(tmp_path / "out" / "thumbnail.png") as saved:
            assert np.array_equal(np.asarray(saved), np.asarray(slide.get_thumbnail((400, 400))))


def test_unchanged_script_gives_the_same_on_openslide(ported, whole_slide, picture_path, tmp_path):
    # The original script, with OpenSlide itself, on a pyramidal TIFF of the same picture.
    if shutil.which("vips") is None:
        pytest.skip("vips (libvips-tools, installed by scripts/deps.sh) is missing")
    tiff = tmp_path / "picture.tif"
    subprocess.run(["vips", "tiffsave", str(picture_path), str(tiff), "--tile", "--pyramid", "--compression",
                    "jpeg", "--Q", "90", "--tile-width", "256", "--tile-height", "256"], check=True)
    theirs = run(SCRIPT, tiff, tmp_path / "openslide")
    ours = run(ported, whole_slide, tmp_path / "qrx")
    assert theirs["dimensions"] == ours["dimensions"]
    assert (theirs["level"], theirs["downsample"]) == (ours["level"], ours["downsample"])
    # Two JPEG codings and two shrinkers of one picture: the same tissue within a percent.
    assert abs(theirs["tissue_fraction"] - ours["tissue_fraction"]) < 0.01
    assert 0.05 < ours["tissue_fraction"] < 0.95
