"""`qrx create --json` and `qrx export --json`: stdout is one JSON document whose facts are those of
the text summary of the same command (run again without --json), of `qrx info --json` on the slide
written, and of the files on disk (sizes, tile files, DICOM instances). A failed command prints no
document.

Environment: QRX_TOOL (the qrx program)."""
import json
import os
import re
import subprocess
from pathlib import Path

import pytest

QRX = os.path.abspath(os.environ["QRX_TOOL"])
SVS = Path(__file__).resolve().parents[1] / "data" / "slides" / "cmu-1-small-region.svs"


def run(*args):
    return subprocess.run([QRX, *args], capture_output=True, text=True, timeout=300)


@pytest.fixture(scope="module")
def created(tmp_path_factory):
    work = tmp_path_factory.mktemp("json")
    as_json = run("create", str(SVS), str(work / "j.qrx"), "--json")
    assert as_json.returncode == 0, as_json.stderr
    as_text = run("create", str(SVS), str(work / "t.qrx"))
    assert as_text.returncode == 0, as_text.stderr
    return work, json.loads(as_json.stdout), as_text.stdout


def test_create_summary_names_the_facts_of_the_text_and_of_the_file(created):
    work, doc, text = created
    assert (doc["format"], doc["version"]) == ("qrx-create", 1)
    assert doc["output"] == str(work / "j.qrx") and doc["input"] == str(SVS)
    assert doc["bytes"] == (work / "j.qrx").stat().st_size
    m = re.search(r"\((.+), (\d+) x (\d+)\): (\d+) regions?, (\d+) full-resolution tiles of (\d+) x (\d+)", text)
    assert m, text
    assert (doc["input_format"], doc["width"], doc["height"]) == (m[1], int(m[2]), int(m[3]))
    assert (len(doc["regions"]), doc["tiles"]["total"]) == (int(m[4]), int(m[5]))
    assert (doc["tile_width"], doc["tile_height"]) == (int(m[6]), int(m[7]))
    m = re.search(r"tiles: (\d+) passed through, (\d+) encoded", text)
    assert (doc["tiles"]["passed_through"], doc["tiles"]["encoded"]) == (int(m[1]), int(m[2]))
    assert sum(doc["tiles"]["encoded_because"].values()) == doc["tiles"]["encoded"]
    assert doc["writer"] == {"tiles_received": doc["tiles"]["total"], "white_fillers": 0}
    info = json.loads(run("info", str(work / "j.qrx"), "--json").stdout)
    assert doc["regions"] == [{k: r[k] for k in ("x", "y", "width", "height")} for r in info["regions"]]
    assert (doc["tile_width"], doc["tile_height"]) == (info["config"]["tile_width"], info["config"]["tile_height"])
    assert info["levels"][0]["tiles"] == doc["tiles"]["total"]


# format, OUT name, the text summary's counts (passed, encoded, white)
EXPORTS = [
    ("tiff", "s.tif", r"(\d+) tiles passed through, (\d+) encoded, (\d+) white"),
    ("ome-tiff", "s.ome.tif", r"(\d+) tiles passed through, (\d+) encoded, (\d+) white"),
    ("dzi", "web", r"(\d+) passed through byte for byte, (\d+) computed, (\d+) white"),
    ("dicom", "dcm", r"(\d+) tiles passed through, (\d+) encoded, (\d+) holes white"),
]


@pytest.mark.parametrize("fmt,name,pattern", EXPORTS, ids=[e[0] for e in EXPORTS])
def test_export_summary_names_the_facts_of_the_text_and_of_the_output(created, tmp_path, fmt, name, pattern):
    work, _, _ = created
    slide = work / "j.qrx"
    text = run("export", str(slide), str(tmp_path / ("text-" + name)), "--format", fmt)
    assert text.returncode == 0, text.stderr
    r = run("export", str(slide), str(tmp_path / name), "--format", fmt, "--json")
    assert r.returncode == 0, r.stderr
    doc = json.loads(r.stdout)
    assert (doc["format"], doc["version"], doc["output_format"]) == ("qrx-export", 1, fmt)
    assert doc["source"] == str(slide)
    m = re.search(pattern, text.stdout)
    assert m, text.stdout
    tiles = doc["tiles"]
    assert (tiles["passed_through"], tiles["encoded"], tiles["white"]) == tuple(map(int, m.groups()))
    levels = json.loads(run("info", str(slide), "--json").stdout)["level_count"]
    if fmt in ("tiff", "ome-tiff"):
        assert doc["output"] == str(tmp_path / name)
        assert doc["bytes"] == (tmp_path / name).stat().st_size
        assert doc["levels"] == levels
        assert "label" in doc["pictures"]
    elif fmt == "dzi":
        assert doc["output"] == str(tmp_path / name / "j.dzi") and Path(doc["output"]).is_file()
        files = list((tmp_path / name / "j_files").rglob("*.jpeg"))
        assert tiles["total"] == len(files) == tiles["passed_through"] + tiles["encoded"] + tiles["white"]
        assert doc["levels"] == len(list((tmp_path / name / "j_files").iterdir()))
        assert Path(doc["viewer"]).is_file()
    else:
        assert doc["output"] == str(tmp_path / name)
        assert doc["instances"] == len(list((tmp_path / name).glob("*.dcm")))
        assert doc["levels"] == levels
        assert re.fullmatch(r"[0-9.]+", doc["series_uid"]), doc["series_uid"]


@pytest.mark.parametrize("command", [["create", "/nonexistent.svs", "x.qrx"], ["export", "/nonexistent.qrx", "x.tif"]])
def test_a_failed_command_prints_no_document(tmp_path, command):
    r = subprocess.run([QRX, *command, "--json"], capture_output=True, text=True, cwd=tmp_path, timeout=60)
    assert r.returncode == 1 and r.stdout == "" and r.stderr.startswith("qrx " + command[0] + ":"), r
    assert list(tmp_path.iterdir()) == []
