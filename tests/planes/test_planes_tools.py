"""Focal planes through the qrx tool: a synthetic 5-plane z-stack (each plane a different blur of
one picture) made into a slide by `qrx create` from a folder of pictures and from the OME-TIFF and
ImageJ TIFF that tifffile writes of it, then `qrx info`, `qrx verify` and `qrx export` on it.

Oracles: the system libjpeg (through PIL) decoding each plane's stored tiles against the library's
plane pixels; the input pictures themselves (each plane must be nearest its own input); tifffile
reading the OME-TIFF export's structure (Z planes in order, each plane's pyramid); the stored
streams byte for byte where an export passes them through.

The plane functions of the C interface are bound here with ctypes (on a library instance of this
file's own), so that this suite does not lean on the Python package's plane support.

Environment: QRX_TOOL (the qrx program), QRX_SDK_LIBRARY (libqrx_sdk.so.1), PYTHONPATH (python/)."""
import ctypes
import io
import json
import math
import os
import re
import subprocess
import xml.etree.ElementTree as ET

import numpy as np
import pytest
import tifffile
from PIL import Image, ImageFilter

from qrx._lib import ImageInfo, LevelInfo, TileRecord

QRX = os.environ["QRX_TOOL"]
SIZE = (1024, 768)  # whole tiles of 256: every level-0 cell of a TIFF export is a stored tile
TILE = 256
BLURS = [3.0, 1.0, 0.0, 2.0, 5.0]  # per input plane, from the top down; the middle one is sharp
SPACING = 2.0
QUALITY = 92
# Input plane i becomes position 0 when it is the middle one (2), else keeps its order in 1, 2, ...
POSITION_OF_INPUT = [1, 2, 0, 3, 4]


class FocalPlane(ctypes.Structure):
    _fields_ = [("position", ctypes.c_uint32), ("distanceUm", ctypes.c_float)]


def _bind():
    lib = ctypes.CDLL(os.environ["QRX_SDK_LIBRARY"])
    u32, ptr, P = ctypes.c_uint32, ctypes.c_void_p, ctypes.POINTER
    prototypes = {
        "GetQrxReader": (ptr, [ctypes.c_char_p]),
        "DestroyQrxReader": (None, [ptr]),
        "QrxGetLayerNum": (u32, [ptr, P(u32)]),
        "QrxDestroyImage": (None, [P(ImageInfo)]),
        "QrxGetFocalPlanes": (u32, [ptr, P(FocalPlane), u32, P(u32)]),
        "QrxGetPlaneLevelInfo": (u32, [ptr, u32, u32, P(LevelInfo)]),
        "QrxGetPlaneTileRecords": (u32, [ptr, u32, u32, P(TileRecord), u32, P(u32)]),
        "QrxReadPlaneStoredTile": (u32, [ptr, u32, u32, u32, u32, P(ImageInfo)]),
        "QrxReadPlaneRegionPixels": (u32, [ptr, u32, u32, u32, u32, u32, u32, u32, P(ctypes.c_uint8), ctypes.c_size_t]),
    }
    for name, (restype, argtypes) in prototypes.items():
        getattr(lib, name).restype = restype
        getattr(lib, name).argtypes = argtypes
    return lib


LIB = _bind()


class PlaneSlide:
    """A reader handle and the plane functions, each checked for success."""

    def __init__(self, path):
        self.handle = LIB.GetQrxReader(str(path).encode())
        assert self.handle, path

    def close(self):
        LIB.DestroyQrxReader(self.handle)

    def planes(self):
        count = ctypes.c_uint32()
        assert LIB.QrxGetFocalPlanes(self.handle, None, 0, ctypes.byref(count)) == 0
        planes = (FocalPlane * count.value)()
        assert LIB.QrxGetFocalPlanes(self.handle, planes, count.value, ctypes.byref(count)) == 0
        return [(p.position, p.distanceUm) for p in planes]

    def levels(self):
        n = ctypes.c_uint32()
        assert LIB.QrxGetLayerNum(self.handle, ctypes.byref(n)) == 0
        return n.value

    def level_info(self, z, level):
        info = LevelInfo()
        assert LIB.QrxGetPlaneLevelInfo(self.handle, z, level, ctypes.byref(info)) == 0
        return info

    def tiles(self, z, level):
        count = ctypes.c_uint32()
        assert LIB.QrxGetPlaneTileRecords(self.handle, z, level, None, 0, ctypes.byref(count)) == 0
        records = (TileRecord * count.value)()
        assert LIB.QrxGetPlaneTileRecords(self.handle, z, level, records, count.value, ctypes.byref(count)) == 0
        return list(records)

    def stored_tile(self, z, level, x, y):
        info = ImageInfo()
        assert LIB.QrxReadPlaneStoredTile(self.handle, z, level, x, y, ctypes.byref(info)) == 0
        data = ctypes.string_at(info.data, info.dataLen)
        LIB.QrxDestroyImage(ctypes.byref(info))
        return data

    def pixels(self, z, level, x, y, w, h):
        out = np.zeros((h, w, 3), np.uint8)
        code = LIB.QrxReadPlaneRegionPixels(self.handle, z, level, x, y, w, h, 0,
                                            out.ctypes.data_as(ctypes.POINTER(ctypes.c_uint8)), w * 3)
        assert code == 0, hex(code)
        return out


def run(*args, ok=True):
    done = subprocess.run([QRX, *map(str, args)], capture_output=True, text=True)
    if ok:
        assert done.returncode == 0, done.stderr
    return done


def psnr(a, b):
    mse = np.mean((a.astype(np.float64) - b.astype(np.float64)) ** 2)
    return 99.0 if mse == 0 else 10 * math.log10(255.0 ** 2 / mse)


def decode(jpeg):
    return np.asarray(Image.open(io.BytesIO(jpeg)).convert("RGB"))


def libjpeg_round_trip(picture):
    """The picture as libjpeg encodes (quality QUALITY, 4:4:4) and decodes it: what a plane made
    from it holds, since the tiles are whole 8 x 8 blocks and our encoder codes as libjpeg does."""
    out = io.BytesIO()
    Image.fromarray(picture).save(out, "JPEG", quality=QUALITY, subsampling=0)
    return decode(out.getvalue())


@pytest.fixture(scope="module")
def work(tmp_path_factory):
    return tmp_path_factory.mktemp("planes")


@pytest.fixture(scope="module")
def stack():
    """The five input pictures, from the top plane down: blurs of one stained-looking picture."""
    rng = np.random.default_rng(5)
    w, h = SIZE
    yy, xx = np.mgrid[0:h, 0:w].astype(np.float32)
    base = np.stack([170 + 60 * np.sin(xx / 11.0) * np.cos(yy / 17.0), 110 + 70 * np.sin((xx + yy) / 23.0),
                     160 + 50 * np.cos(xx / 9.0 - yy / 19.0)], axis=-1)
    base += rng.normal(0, 4, base.shape)
    picture = Image.fromarray(np.clip(base, 0, 255).astype(np.uint8))
    return [np.asarray(picture.filter(ImageFilter.GaussianBlur(r)) if r else picture) for r in BLURS]


@pytest.fixture(scope="module")
def slide_path(work, stack):
    folder = work / "stack"
    folder.mkdir()
    for i, plane in enumerate(stack):
        Image.fromarray(plane).save(folder / f"z{i:02d}.png")
    path = work / "stack.qrx"
    done = run("create", folder, path, "--mag", "20", "--mpp", "0.5", "--plane-spacing", SPACING, "--regions", "whole",
               "--quality", QUALITY, "--quiet")
    assert done.stdout == ""
    return path


@pytest.fixture(scope="module")
def slide(slide_path):
    s = PlaneSlide(slide_path)
    yield s
    s.close()


def expected_planes():
    """(position, distance) by position: input plane i at (i - 2) * SPACING from the middle one."""
    return sorted((POSITION_OF_INPUT[i], (i - 2) * SPACING) for i in range(len(BLURS)))


def test_create_places_each_input_plane_at_its_position_and_distance(slide, stack):
    assert slide.planes() == expected_planes()
    # Each plane holds its own input picture, as libjpeg codes it, and no other.
    for i, position in enumerate(POSITION_OF_INPUT):
        got = slide.pixels(position, 0, 0, 0, *SIZE)
        assert [np.array_equal(got, libjpeg_round_trip(p)) for p in stack] == [j == i for j in range(len(stack))], \
            (position, [psnr(got, p) for p in stack])


def test_every_plane_is_libjpegs_decode_of_its_stored_tiles(slide):
    levels = slide.levels()
    assert levels >= 3
    for position, _ in expected_planes():
        for level in range(levels):
            tiles = slide.tiles(position, level)
            assert tiles and slide.level_info(position, level).tileCount == len(tiles)
            for t in tiles:
                stream = slide.stored_tile(position, level, t.x, t.y)
                assert np.array_equal(slide.pixels(position, level, t.x, t.y, t.width, t.height), decode(stream)), \
                    (position, level, t.x, t.y)


def test_info_lists_the_planes(slide_path, slide):
    doc = json.loads(run("info", slide_path, "--json").stdout)
    planes = [(p["position"], p["distance_um"]) for p in doc["focal_planes"]]
    assert planes == expected_planes()
    for p in doc["focal_planes"]:
        tiles = [slide.tiles(p["position"], level) for level in range(slide.levels())]
        assert p["tiles"] == sum(map(len, tiles))
        assert p["bytes"] == sum(t.bytes for level in tiles for t in level)
    text = run("info", slide_path).stdout
    assert "focal planes    5 " in text
    assert re.search(r"^  1: -4 um, \d+ tiles, \d+ bytes$", text, re.M), text


def test_info_of_a_slide_without_planes_lists_one_plane_without_distance(work, stack):
    picture = work / "one.png"
    Image.fromarray(stack[2]).save(picture)
    path = work / "one.qrx"
    run("create", picture, path, "--mag", "20", "--mpp", "0.5", "--quiet")
    doc = json.loads(run("info", path, "--json").stdout)
    assert [(p["position"], p["distance_um"]) for p in doc["focal_planes"]] == [(0, None)]
    assert "focal planes" not in run("info", path).stdout


def test_verify_checks_every_plane_and_names_the_damaged_one(work, slide_path, slide):
    done = run("verify", slide_path)
    assert "sound (full check)" in done.stdout and "of 5 focal planes" in done.stdout
    # One derived tile of plane 3, its entropy-coded bytes changed in place.
    damaged = work / "damaged.qrx"
    damaged.write_bytes(slide_path.read_bytes())
    t = slide.tiles(3, 1)[1]
    with open(damaged, "r+b") as f:
        f.seek(t.offset + t.bytes // 2)
        middle = f.read(8)
        f.seek(t.offset + t.bytes // 2)
        f.write(bytes(b ^ 0x5A for b in middle))
    done = run("verify", damaged, "--json", ok=False)
    assert done.returncode == 1, done.stderr
    doc = json.loads(done.stdout)
    assert doc["focal_planes"] == 5 and not doc["sound"]
    assert doc["problems"], doc
    assert {p["plane"] for p in doc["problems"]} == {3}, doc["problems"]
    assert any((p["level"], p["x"], p["y"]) == (1, t.x, t.y) for p in doc["problems"]), doc["problems"]
    text = run("verify", damaged, ok=False).stdout
    assert f"BAD plane 3 level 1 tile at ({t.x}, {t.y})" in text, text


def ome_planes(path):
    """The OME-TIFF's Z planes (PositionZ per TheZ) and PhysicalSizeZ of its first image."""
    with tifffile.TiffFile(path) as tif:
        root = ET.fromstring(tif.ome_metadata)
    ns = {"ome": root.tag.split("}")[0][1:]}
    pixels = root.find("ome:Image/ome:Pixels", ns)
    positions = {int(p.get("TheZ")): float(p.get("PositionZ")) for p in pixels.findall("ome:Plane", ns)}
    return pixels, [positions[z] for z in sorted(positions)]


def page_tiles(path, page):
    """Every tile of a TIFF page: (row, col) -> its JPEG bytes."""
    raw = open(path, "rb").read()
    page = page.aspage()  # a page tifffile read as a frame gets its tags
    cols = math.ceil(page.imagewidth / page.tilewidth)
    return {divmod(i, cols): raw[o:o + n] for i, (o, n) in enumerate(zip(page.dataoffsets, page.databytecounts))}


def test_ome_tiff_export_carries_the_planes_as_z_in_order(work, slide_path, slide):
    out = work / "stack.ome.tif"
    run("export", slide_path, out, "--format", "ome-tiff", "--quiet")
    order = sorted(expected_planes(), key=lambda p: p[1])  # from the top down
    pixels, positions = ome_planes(out)
    assert (pixels.get("SizeZ"), float(pixels.get("PhysicalSizeZ"))) == ("5", SPACING)
    assert positions == [d for _, d in order]
    with tifffile.TiffFile(out) as tif:
        series = tif.series[0]
        assert series.axes == "ZYXS" and series.shape == (5, SIZE[1], SIZE[0], 3)
        assert len(series.levels) == slide.levels()
        for level in range(slide.levels()):
            info = slide.level_info(0, level)
            assert series.levels[level].shape == (5, info.height, info.width, 3)
        # Page z is the plane z from the top: each whole tile is that plane's stored stream, whose
        # libjpeg decode is that plane's pixels, and no other plane's.
        for z, (position, _) in enumerate(order):
            page = series.levels[0].pages[z]
            for (row, col), jpeg in page_tiles(out, page).items():
                x, y = col * TILE, row * TILE
                assert jpeg == slide.stored_tile(position, 0, x, y), (z, row, col)
                assert np.array_equal(decode(jpeg), slide.pixels(position, 0, x, y, TILE, TILE))
            others = [p for p, _ in order if p != position]
            assert all(page_tiles(out, page)[(0, 0)] != slide.stored_tile(p, 0, 0, 0) for p in others)


def test_tiff_and_deepzoom_export_the_chosen_plane(work, slide_path, slide):
    for plane, extra in ((3, ["--plane", "3"]), (0, [])):  # the default: the middle plane from the top down
        out = work / f"plane{plane}-{len(extra)}.tif"
        done = run("export", slide_path, out, *extra)
        assert f"focal plane {plane}" in done.stdout
        with tifffile.TiffFile(out) as tif:
            page = tif.pages[0]
            assert f"focal plane at position {plane} of 5" in page.description
            for (row, col), jpeg in page_tiles(out, page).items():
                assert jpeg == slide.stored_tile(plane, 0, col * TILE, row * TILE), (plane, row, col)
    folder = work / "dz"
    run("export", slide_path, folder, "--format", "dzi", "--plane", "4", "--quiet")
    files = folder / "stack_files"
    top = max(int(d.name) for d in files.iterdir())
    for t in slide.tiles(4, 0):
        tile = (files / str(top) / f"{t.x // TILE}_{t.y // TILE}.jpeg").read_bytes()
        assert tile == slide.stored_tile(4, 0, t.x, t.y)
        assert tile != slide.stored_tile(0, 0, t.x, t.y)


# Z-stack TIFFs as tifffile writes them: OME-TIFF and ImageJ, each stating 1.5 um between planes.
TIFF_STACKS = {
    "ome": dict(ome=True, metadata={"axes": "ZYXS", "PhysicalSizeX": 0.5, "PhysicalSizeY": 0.5, "PhysicalSizeZ": 1.5}),
    "imagej": dict(imagej=True, metadata={"axes": "ZYXS", "spacing": 1.5, "unit": "micron"}),
}


@pytest.mark.parametrize("kind", sorted(TIFF_STACKS))
def test_create_from_a_z_stack_tiff_written_by_tifffile(work, stack, kind):
    path = work / f"tifffile-{kind}.tif"
    tifffile.imwrite(path, np.stack(stack), photometric="rgb", **TIFF_STACKS[kind])
    out = work / f"from-{kind}.qrx"
    run("create", path, out, "--mag", "20", "--mpp", "0.5", "--regions", "whole", "--quality", QUALITY, "--quiet")
    made = PlaneSlide(out)
    try:
        assert made.planes() == sorted((POSITION_OF_INPUT[i], (i - 2) * 1.5) for i in range(len(BLURS)))
        for i, position in enumerate(POSITION_OF_INPUT):
            assert np.array_equal(made.pixels(position, 0, 0, 0, *SIZE), libjpeg_round_trip(stack[i])), position
    finally:
        made.close()


# Refused inputs and options: (arguments, exit status, words of the message).
REFUSALS = [
    (["export", "{slide}", "{work}/x.tif", "--plane", "7"], 1,
     "has no focal plane at position 7 (its planes: 0, 1, 2, 3 and 4)"),
    (["export", "{slide}", "{work}/x.ome.tif", "--format", "ome-tiff", "--plane", "1"], 2, "carries every focal plane"),
    (["create", "{work}/stack", "{work}/x.qrx", "--mag", "20", "--mpp", "0.5", "--reference-plane", "5"], 1,
     "--reference-plane 5 is not one of the 5 planes"),
    (["create", "--planes", "{work}/stack/z00.png,{work}/small.png", "{work}/x.qrx", "--mag", "20", "--mpp", "0.5"], 1,
     "every plane must have the same size"),
    (["create", "{work}/small.png", "{work}/x.qrx", "--mag", "20", "--mpp", "0.5", "--plane-spacing", "1"], 1,
     "are for z-stacks"),
    (["create", "--planes", "{work}/stack/z00.png,,{work}/stack/z01.png", "{work}/x.qrx"], 2,
     "--planes must list pictures separated by commas"),
]


@pytest.mark.parametrize("args,status,words", REFUSALS, ids=[" ".join(r[0][:1] + r[0][-2:]) for r in REFUSALS])
def test_refusals(work, slide_path, stack, args, status, words):
    Image.fromarray(stack[0][:300, :400]).save(work / "small.png")
    done = run(*[a.format(work=work, slide=slide_path) for a in args], ok=False)
    assert done.returncode == status, (done.stdout, done.stderr)
    assert words in done.stderr, done.stderr
    assert not (work / "x.qrx").exists() and not (work / "x.tif").exists()
