"""Nothing lost in conversion: what `qrx create` keeps of its input and what `qrx export` writes
for other readers, checked by independent readers (OpenSlide's property list, tifffile, libvips,
hashlib).

- Our TIFF, our OME-TIFF and a libvips pyramid TIFF with resolution tags come back in through
  `qrx create` without --mag/--mpp, with the calibration they carry.
- The shared Aperio and Hamamatsu slides keep every OpenSlide property (the fluorescence channel
  of the NDPI included) in `qrx info --json`'s "source_properties".
- "quickhash-1" is SHA-256 over the tile index and the smallest level's tiles, as documented.
- The OME-TIFF is one OME series with every level and the physical size for tifffile, its level-0
  tiles are our stored tiles byte for byte, and libvips opens each SubIFD level.

Environment as test_export_tiff.py: QRX_TOOL, QRX_MAKE_PICTURE, PYTHONPATH, QRX_SDK_LIBRARY."""
import hashlib
import json
import os
import re
import struct
import subprocess
import sys
import time
import xml.etree.ElementTree as ET

import openslide
import pytest
import tifffile

import qrx

QRX = os.environ["QRX_TOOL"]
SLIDES = os.path.join(os.path.dirname(__file__), os.pardir, "data", "slides")
SHARED = {"svs": os.path.join(SLIDES, "cmu-1-small-region.svs"),
          "ndpi": os.path.join(SLIDES, "test3-DAPI-2-387.ndpi")}
# OpenSlide properties that describe the input's own levels and fingerprint, not the slide made
# from it: left out of the kept properties.
SOURCE_GEOMETRY = re.compile(r"openslide\.(level-count|level\[|bounds-|quickhash-1)")


def run(*args):
    done = subprocess.run([QRX, *args], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    return done


def info(path):
    return json.loads(run("info", path, "--json").stdout)


@pytest.fixture(scope="session")
def work(tmp_path_factory):
    return tmp_path_factory.mktemp("convert")


@pytest.fixture(scope="session")
def created(work):
    """A slide made by qrx create from a picture, at 20x and 0.5 um per pixel."""
    ppm = str(work / "islands.ppm")
    subprocess.run([sys.executable, os.environ["QRX_MAKE_PICTURE"], "2600", "1800", ppm, "3"], check=True)
    path = str(work / "created.qrx")
    run("create", ppm, path, "--mag", "20", "--mpp", "0.5", "--quiet")
    return path


@pytest.fixture(scope="session")
def exports(work, created):
    out = {"tiff": str(work / "created.tif"), "ome-tiff": str(work / "created.ome.tif")}
    for fmt, path in out.items():
        run("export", created, path, "--format", fmt, "--quiet")
    return out


@pytest.fixture(scope="session")
def vips_tiff(work):
    """libvips' own pyramid: JPEG tiles, resolution tags in pixels per millimetre (2000: 0.5 um)."""
    ppm = str(work / "vips.ppm")
    subprocess.run([sys.executable, os.environ["QRX_MAKE_PICTURE"], "1800", "1300", ppm, "5"], check=True)
    path = str(work / "vips.tif")
    subprocess.run(["vips", "tiffsave", ppm, path, "--tile", "--pyramid", "--compression", "jpeg",
                    "--xres", "2000", "--yres", "2000"], check=True)
    return path


@pytest.mark.parametrize("case", ["tiff", "ome-tiff", "vips"])
def test_round_trip_without_options_keeps_the_calibration(case, work, created, exports, vips_tiff):
    source = vips_tiff if case == "vips" else exports[case]
    back = str(work / f"back-{case}.qrx")
    done = run("create", source, back, "--quiet")
    config = info(back)["config"]
    if case == "vips":
        # What libvips itself reads from its file (pixels per millimetre), and the conventional
        # magnification of that pixel size, which the tool says it took.
        xres = float(subprocess.run(["vipsheader", "-f", "xres", source], capture_output=True, text=True,
                                    check=True).stdout)
        assert config["mpp"] == pytest.approx(1000.0 / xres, rel=1e-5)
        assert config["magnification"] == pytest.approx(10.0 / config["mpp"], rel=1e-5)
        assert "10 / mpp" in done.stderr
    else:
        original = info(created)["config"]
        assert config["mpp"] == pytest.approx(original["mpp"], rel=1e-6)
        assert config["magnification"] == original["magnification"]
        assert done.stderr == ""


def test_only_a_pixel_size_given_by_hand_is_still_refused(work, vips_tiff):
    """A picture without calibration, given --mpp alone, is refused: the derived magnification
    is for pixel sizes the file itself states."""
    ppm = str(work / "plain.ppm")
    subprocess.run([sys.executable, os.environ["QRX_MAKE_PICTURE"], "600", "400", ppm, "1"], check=True)
    done = subprocess.run([QRX, "create", ppm, str(work / "plain.qrx"), "--mpp", "0.25"],
                          capture_output=True, text=True)
    assert done.returncode == 1 and "no magnification" in done.stderr


@pytest.fixture(scope="session")
def shared_slides(work):
    out = {}
    for name, path in SHARED.items():
        out[name] = str(work / f"{name}.qrx")
        run("create", path, out[name], "--quiet")
    return out


@pytest.mark.parametrize("name", list(SHARED))
def test_shared_slides_keep_every_openslide_property(name, shared_slides):
    expected = {k: v for k, v in openslide.OpenSlide(SHARED[name]).properties.items()
                if not SOURCE_GEOMETRY.match(k)}
    kept = info(shared_slides[name])["source_properties"]
    assert kept == expected
    slide = qrx.open_slide(shared_slides[name])
    assert json.loads(slide.private_entry(0xFF000004)) == expected
    slide.close()


def test_the_ndpi_keeps_its_fluorescence_channel(shared_slides):
    kept = info(shared_slides["ndpi"])["source_properties"]
    assert kept["hamamatsu.SourceLens"] == "40"
    shading = next(v for k, v in kept.items() if "NDP Shading Data" in k)
    facts = dict(part.split("=", 1) for part in shading.split("\r;") if "=" in part)
    assert facts["Name"].strip() == "DAPI 2 (387)"
    assert facts["ExcitationWaveLength"] == "387" and facts["EmissionWaveLength"] == "455"


def quick_hash(path):
    """The documented definition, from the tile index and stored tiles the qrx package gives."""
    slide = qrx.open_slide(path)
    sha = hashlib.sha256()
    for level in range(slide.level_count):
        tiles = slide.tiles(level)
        for t in tiles:
            sha.update(struct.pack("<IIIIQII", t.x, t.y, t.width, t.height, t.offset, t.bytes, 0))
    for t in tiles:
        sha.update(slide.read_stored_tile(slide.level_count - 1, t.x, t.y))
    slide.close()
    return sha.hexdigest()


@pytest.mark.parametrize("name", ["created", "svs"])
def test_quickhash_is_the_documented_sha256(name, created, shared_slides):
    path = created if name == "created" else shared_slides[name]
    assert info(path)["quickhash-1"] == quick_hash(path)


def ome_pixels(tif):
    root = ET.fromstring(tif.ome_metadata)
    ns = {"ome": root.tag[1:root.tag.index("}")]}
    return root, ns


def test_ome_tiff_is_one_series_with_every_level_and_the_physical_size(created, exports):
    slide = qrx.open_slide(created)
    tif = tifffile.TiffFile(exports["ome-tiff"])
    assert tif.is_ome
    series = tif.series[0]
    sizes = [(lv.width, lv.height) for lv in slide.levels]
    assert [(s.shape[1], s.shape[0]) for s in series.levels] == sizes
    root, ns = ome_pixels(tif)
    pixels = root.find("ome:Image/ome:Pixels", ns)
    assert float(pixels.get("PhysicalSizeX")) == pytest.approx(0.5) and pixels.get("PhysicalSizeXUnit") == "\u00b5m"
    assert float(pixels.get("PhysicalSizeY")) == pytest.approx(0.5)
    objective = root.find("ome:Instrument/ome:Objective", ns)
    assert float(objective.get("NominalMagnification")) == 20
    assert root.find("ome:Instrument/ome:Microscope", ns).get("Manufacturer") == info(created)["scanner"][
        "manufacturer"]
    # The pictures the file stores as OME images of their own, after the pyramid (the preview as
    # "macro", also one qrx create drew, which the Python package's associated_images leave out).
    attached = info(created)["attached"]
    assert [s.name for s in tif.series[1:]] == [n for n, key in (("label", "label"), ("macro", "preview"))
                                                 if attached[key]["present"]]
    # Level-0 tiles: the stored streams, byte for byte, wherever a stored tile is exactly a cell.
    page = tif.pages[0]
    raw = open(exports["ome-tiff"], "rb").read()
    cols = -(-page.imagewidth // page.tilewidth)
    exact = [t for t in slide.tiles(0) if t.x % page.tilewidth == 0 and t.y % page.tilelength == 0
             and (t.width, t.height) == (page.tilewidth, page.tilelength)]
    assert exact
    for t in exact:
        i = (t.y // page.tilelength) * cols + t.x // page.tilewidth
        at, n = page.dataoffsets[i], page.databytecounts[i]
        assert raw[at:at + n] == slide.read_stored_tile(0, t.x, t.y)
    # libvips opens every SubIFD level at its size.
    for n, (w, h) in enumerate(sizes[1:]):
        header = subprocess.run(["vipsheader", f"{exports['ome-tiff']}[subifd={n}]"], capture_output=True, text=True,
                                check=True).stdout
        assert f"{w}x{h} uchar, 3 bands" in header
    slide.close()


def test_tiff_export_names_the_scanner_and_calibration(created, exports):
    scanner = info(created)["scanner"]
    page = tifffile.TiffFile(exports["tiff"]).pages[0]
    assert page.tags["Make"].value == scanner["manufacturer"]
    assert page.tags["Model"].value == scanner["model"]
    assert "DateTime" not in page.tags  # a picture says nothing of when it was scanned
    # libvips reads the pixel size from the resolution tags (pixels per millimetre).
    xres = float(subprocess.run(["vipsheader", "-f", "xres", exports["tiff"]], capture_output=True, text=True,
                                check=True).stdout)
    assert 1000.0 / xres == pytest.approx(0.5, rel=1e-6)


@pytest.mark.parametrize("name", list(SHARED))
def test_exports_carry_the_scan_time_and_are_the_same_file_each_time(name, work, shared_slides):
    """DateTime is the scan's, as the scanner's file says it (OpenSlide's properties as the
    oracle), and OME's AcquisitionDate the same; exporting twice, seconds apart, gives the same bytes."""
    p = openslide.OpenSlide(SHARED[name]).properties
    if "tiff.DateTime" in p:
        expected = p["tiff.DateTime"]
    else:
        month, day, year = p["aperio.Date"].split("/")
        expected = f"20{year}:{month}:{day} {p['aperio.Time']}"
    first, second, ome = (str(work / f"{name}-{n}") for n in ("1.tif", "2.tif", "t.ome.tif"))
    run("export", shared_slides[name], first, "--quiet")
    time.sleep(1.1)
    run("export", shared_slides[name], second, "--quiet")
    assert open(first, "rb").read() == open(second, "rb").read()
    assert tifffile.TiffFile(first).pages[0].tags["DateTime"].value == expected
    run("export", shared_slides[name], ome, "--format", "ome-tiff", "--quiet")
    root, ns = ome_pixels(tifffile.TiffFile(ome))
    date, clock = expected.split(" ")
    assert root.find("ome:Image/ome:AcquisitionDate", ns).text == date.replace(":", "-") + "T" + clock


def test_ome_properties_come_back_under_ome_names(work, exports):
    back = str(work / "back-ome-props.qrx")
    run("create", exports["ome-tiff"], back, "--quiet")
    kept = info(back)["source_properties"]
    assert kept["ome.Pixels.PhysicalSizeX"] == "0.5" and kept["ome.Pixels.PhysicalSizeXUnit"] == "\u00b5m"
    assert kept["ome.Objective.NominalMagnification"] == "20"


@pytest.mark.parametrize("name", list(SHARED))
def test_source_properties_survive_a_trip_through_ome_tiff(name, work, shared_slides):
    """slide -> OME-TIFF -> slide keeps every property of the scanner's file, byte for byte
    (carriage returns of the Aperio description and the Hamamatsu records included)."""
    original = info(shared_slides[name])["source_properties"]
    ome = str(work / f"{name}.ome.tif")
    run("export", shared_slides[name], ome, "--format", "ome-tiff", "--quiet")
    back = str(work / f"{name}-back.qrx")
    run("create", ome, back, "--quiet")
    kept = info(back)["source_properties"]
    assert {k: kept.get(k) for k in original} == original
    # The pixel size and objective come back with them.
    assert info(back)["config"]["mpp"] == pytest.approx(info(shared_slides[name])["config"]["mpp"], rel=1e-6)


def test_ome_tiff_of_the_ndpi_names_its_fluorescence_channel(work, shared_slides):
    ome = str(work / "ndpi-channel.ome.tif")
    run("export", shared_slides["ndpi"], ome, "--format", "ome-tiff", "--quiet")
    root, ns = ome_pixels(tifffile.TiffFile(ome))
    channel = root.find("ome:Image/ome:Pixels/ome:Channel", ns)
    assert channel.get("Name") == "DAPI 2 (387)"
    assert (channel.get("ExcitationWavelength"), channel.get("ExcitationWavelengthUnit")) == ("387", "nm")
    assert (channel.get("EmissionWavelength"), channel.get("EmissionWavelengthUnit")) == ("455", "nm")
