"""Focal planes (a z-stack) through the package: a five-plane stack written with qrx.Writer, each
plane a different blur of one picture, the planes' tiles interleaved as a scanner takes them.
Oracles: the tile streams the test gave (level 0, byte for byte), Pillow's decode of each plane's
stored tiles read from the file at the offsets of its tile index (every level's pixels), and each
plane written alone as an ordinary slide by the same writer (every derived level, byte for byte)."""

import io
import os
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest
from PIL import Image, ImageFilter

import qrx
from qrx.focus import focus_measure, plane_focus, sharpest_planes
from qrx.writer import encode_jpeg
from conftest import make_picture

TILE = 256
WIDTH, HEIGHT = 1280, 768
# position -> (distance in micrometres or None, Gaussian blur radius). Positions with gaps, given
# out of order, so that a position taken for an index (or the reverse) reads the wrong plane; the
# unblurred plane is not plane 0.
PLANES = {4: (2.0, 1.5), 0: (0.0, 2.5), 1: (0.5, 1.0), 7: (None, 4.0), 2: (1.0, 0.0)}
SHARPEST = 2
POSITIONS = sorted(PLANES)


def decode(stream):
    with Image.open(io.BytesIO(stream)) as picture:
        return np.asarray(picture.convert("RGB"))


def plane_picture(picture, position):
    radius = PLANES[position][1]
    image = Image.fromarray(picture)
    return np.asarray(image.filter(ImageFilter.GaussianBlur(radius)) if radius else image)


def cells():
    return [(x, y) for y in range(0, HEIGHT, TILE) for x in range(0, WIDTH, TILE)]


@pytest.fixture(scope="module")
def stack_streams(tmp_path_factory):
    """The full-resolution tile streams of every plane: {position: {(x, y): JPEG bytes}}."""
    picture = make_picture(tmp_path_factory.mktemp("stack-picture") / "p.ppm", WIDTH, HEIGHT, seed=3, dense=True)
    streams = {}
    for position in POSITIONS:
        pixels = plane_picture(picture, position)
        streams[position] = {(x, y): encode_jpeg(pixels[y:y + TILE, x:x + TILE], 85) for x, y in cells()}
    return streams


@pytest.fixture(scope="module")
def stack(tmp_path_factory, stack_streams):
    path = tmp_path_factory.mktemp("stack") / "stack.qrx"
    planes = [(position, PLANES[position][0]) for position in PLANES]
    with qrx.Writer(path, tile_size=TILE, image_size=(WIDTH, HEIGHT), focal_planes=planes) as writer:
        for x, y in cells():
            for position in PLANES:  # every plane of one field, then the next field
                writer.write_tile(x, y, stack_streams[position][x, y], z=position)
    return path


def stored_canvas(path, slide, level, z):
    """The level of plane `z` as Pillow decodes the stored tiles, each read from the file at the
    offset its tile record gives (RGBA: alpha 255 under a tile, white and 0 elsewhere)."""
    data = path.read_bytes()
    width, height = slide.level_dimensions[level]
    canvas = np.zeros((height, width, 4), np.uint8)
    canvas[..., :3] = 255
    for t in slide.tiles(level, z=z):
        stream = data[t.offset:t.offset + t.bytes]
        assert slide.read_stored_tile(level, t.x, t.y, z=z) == stream
        w, h = min(t.width, width - t.x), min(t.height, height - t.y)
        canvas[t.y:t.y + h, t.x:t.x + w, :3] = decode(stream)[:h, :w]
        canvas[t.y:t.y + h, t.x:t.x + w, 3] = 255
    return canvas


def test_the_planes_are_listed_by_position_with_their_distances(stack, writer_slide):
    with qrx.open_slide(stack) as slide:
        assert slide.focal_planes == tuple(qrx.FocalPlane(p, PLANES[p][0]) for p in POSITIONS)
    with qrx.open_slide(writer_slide) as slide:  # a slide written without planes has plane 0
        assert slide.focal_planes == (qrx.FocalPlane(0, None),)


def test_level_0_of_every_plane_stores_the_streams_given(stack, stack_streams):
    with qrx.open_slide(stack) as slide:
        for position in POSITIONS:
            tiles = slide.tiles(0, z=position)
            assert {(t.x, t.y) for t in tiles} == set(cells())
            for t in tiles:
                assert slide.read_stored_tile(0, t.x, t.y, z=position) == stack_streams[position][t.x, t.y]


def test_every_plane_reads_as_libjpeg_decodes_its_stored_tiles(stack):
    with qrx.open_slide(stack) as slide:
        for level in range(slide.level_count):
            canvases = {}
            for position in POSITIONS:
                expected = stored_canvas(stack, slide, level, position)
                got = slide.read_region_array((0, 0), level, slide.level_dimensions[level], "RGBA", z=position)
                assert np.array_equal(got, expected), (level, position)
                canvases[position] = expected
            # The planes differ as their blurs do, at every level.
            for a, b in zip(POSITIONS, POSITIONS[1:]):
                assert not np.array_equal(canvases[a], canvases[b]), (level, a, b)


def test_region_reads_of_a_plane_agree_with_its_whole_level(stack):
    # A corner in level-0 pixels off the tile grid, read at level 1 as an image and as arrays.
    with qrx.open_slide(stack) as slide:
        whole = slide.read_region_array((0, 0), 1, slide.level_dimensions[1], "RGBA", z=7)
        image = slide.read_region((300, 170), 1, (200, 150), z=7)
        assert np.array_equal(np.asarray(image), whole[85:235, 150:350])
        assert np.array_equal(slide.read_region_array((300, 170), 1, (200, 150), z=7), whole[85:235, 150:350, :3])
        assert np.array_equal(slide.read_region_array((300, 170), 1, (200, 150)),
                              slide.read_region_array((300, 170), 1, (200, 150), z=0))


def test_derived_levels_equal_each_plane_written_alone(stack, stack_streams, tmp_path):
    with qrx.open_slide(stack) as slide:
        for position in POSITIONS:
            alone_path = tmp_path / f"alone-{position}.qrx"
            with qrx.Writer(alone_path, tile_size=TILE, image_size=(WIDTH, HEIGHT)) as writer:
                for (x, y), stream in stack_streams[position].items():
                    writer.write_tile(x, y, stream)
            with qrx.open_slide(alone_path) as alone:
                assert alone.level_count == slide.level_count
                for level in range(1, slide.level_count):
                    tiles = alone.tiles(level)
                    assert [(t.x, t.y, t.width, t.height) for t in tiles] == \
                        [(t.x, t.y, t.width, t.height) for t in slide.tiles(level, z=position)]
                    for t in tiles:
                        assert slide.read_stored_tile(level, t.x, t.y, z=position) == \
                            alone.read_stored_tile(level, t.x, t.y), (position, level, t)


@pytest.mark.parametrize("z", ["all", [7, 0, 2]])
def test_dask_gives_a_z_axis_in_the_order_asked(stack, z):
    with qrx.open_slide(stack) as slide:
        array = slide.to_dask(1, z=z)
        positions = POSITIONS if z == "all" else z
        width, height = slide.level_dimensions[1]
        assert array.shape == (len(positions), height, width, 3)
        assert array.chunks[0] == (1,) * len(positions)
        computed = array.compute()
        for k, position in enumerate(positions):
            assert np.array_equal(computed[k], slide.read_region_array((0, 0), 1, (width, height), z=position))
        # One plane asked by its position alone: no z axis.
        assert np.array_equal(slide.to_dask(1, z=positions[-1]).compute(), computed[-1])


REFUSING_CALLS = {
    "read_region_array": lambda s, z: s.read_region_array((0, 0), 0, (8, 8), z=z),
    "read_region": lambda s, z: s.read_region((0, 0), 0, (8, 8), z=z),
    "tiles": lambda s, z: s.tiles(0, z=z),
    "read_stored_tile": lambda s, z: s.read_stored_tile(0, 0, 0, z=z),
    "to_dask": lambda s, z: s.to_dask(0, z=z),
    "to_dask list": lambda s, z: s.to_dask(0, z=[0, z]),
}


@pytest.mark.parametrize("call", REFUSING_CALLS)
@pytest.mark.parametrize("z", [3, 8, -1, 2**32])
def test_a_plane_the_slide_does_not_have_is_refused_by_name(stack, call, z):
    with qrx.open_slide(stack) as slide:
        with pytest.raises(qrx.QrxError, match=rf"z={z} is not a focal plane of the slide "
                                               r"\(its planes are at 0, 1, 2, 4, 7\)") as caught:
            REFUSING_CALLS[call](slide, z)
        assert caught.value.errno == 22


def test_a_slide_without_planes_refuses_any_other_plane(writer_slide):
    with qrx.open_slide(writer_slide) as slide:
        with pytest.raises(qrx.QrxError, match=r"z=1 is not a focal plane of the slide \(its planes are at 0\)"):
            slide.read_region_array((0, 0), 0, (8, 8), z=1)
        assert np.array_equal(slide.read_region_array((0, 0), 0, (64, 64), z=0),
                              slide.read_region_array((0, 0), 0, (64, 64)))


@pytest.mark.parametrize("planes, refused_at", [
    ([1, 2], "planes"),  # no plane 0
    ([0, 3, 3], "planes"),  # a position twice
    (list(range(65)), "planes"),  # more than 64
    ([0, 2], "tile"),  # a tile for plane 1, which is none of them
])
def test_the_writer_refuses_bad_planes_with_the_library_code(tmp_path, planes, refused_at):
    path = tmp_path / "refused.qrx"
    tile = encode_jpeg(np.full((TILE, TILE, 3), 128, np.uint8), 80)
    with pytest.raises(qrx.QrxError) as caught:
        with qrx.Writer(path, tile_size=TILE, image_size=(512, 512), focal_planes=planes) as writer:
            assert refused_at == "tile", "the planes were accepted"
            writer.write_tile(0, 0, tile, z=0)
            writer.write_tile(0, 0, tile, z=1)
    assert caught.value.kind == 0xFC
    assert not path.exists()


def test_distances_keep_their_float_value_and_nan_reads_as_none(tmp_path):
    path = tmp_path / "distances.qrx"
    with qrx.Writer(path, tile_size=TILE, image_size=(TILE, TILE),
                    focal_planes=[0, (3, -0.3), qrx.FocalPlane(9, 1e-3)]) as writer:
        assert [p.position for p in writer.focal_planes] == [0, 3, 9]
        writer.write_tile_array(0, 0, np.zeros((TILE, TILE, 3), np.uint8))
    with qrx.open_slide(path) as slide:
        distances = [p.distance_um for p in slide.focal_planes]
        assert distances[0] is None
        assert distances[1:] == [float(np.float32(-0.3)), float(np.float32(1e-3))]
        # A plane given no tile is white fillers, as plane 0's missing tiles are; plane 0 has its tile.
        assert (slide.read_region_array((0, 0), 0, (TILE, TILE), z=9) == 255).all()
        assert slide.read_region_array((0, 0), 0, (TILE, TILE), z=0).max() <= 2


# ---- the sharpest plane (qrx.focus) ----

def laplacian_variance_by_hand(pixels):
    """The focus measure's formula pixel by pixel, in plain Python: the oracle of focus_measure."""
    rows, cols = pixels.shape[:2]
    luma = [[sum(w * float(c) for w, c in zip((0.299, 0.587, 0.114), pixels[y, x][:3])) if pixels.ndim == 3
             else float(pixels[y, x]) for x in range(cols)] for y in range(rows)]
    values = [luma[y - 1][x] + luma[y + 1][x] + luma[y][x - 1] + luma[y][x + 1] - 4 * luma[y][x]
              for y in range(1, rows - 1) for x in range(1, cols - 1)]
    mean = sum(values) / len(values)
    return sum((v - mean) ** 2 for v in values) / len(values)


@pytest.mark.parametrize("shape", [(9, 12, 3), (9, 12, 4), (7, 5), (3, 3, 3)])
def test_the_focus_measure_is_the_variance_of_the_laplacian_of_luma(shape):
    pixels = np.random.default_rng(sum(shape)).integers(0, 256, shape, dtype=np.uint8)
    assert focus_measure(pixels) == pytest.approx(laplacian_variance_by_hand(pixels), rel=1e-9)
    if len(shape) == 3 and shape[2] == 4:  # alpha plays no part
        other = pixels.copy()
        other[..., 3] = 255 - other[..., 3]
        assert focus_measure(other) == focus_measure(pixels)


def test_the_focus_measure_of_flat_and_tiny_pictures_is_zero():
    assert focus_measure(np.full((16, 16, 3), 200, np.uint8)) == 0.0
    assert focus_measure(np.zeros((2, 50, 3), np.uint8)) == 0.0
    with pytest.raises(ValueError):
        focus_measure(np.zeros((4, 4, 2), np.uint8))


@pytest.mark.parametrize("level", [0, 1])
def test_the_sharpest_plane_of_every_tile_is_the_unblurred_one(stack, level):
    with qrx.open_slide(stack) as slide:
        choice = sharpest_planes(slide, level)
        assert set(choice) == {(t.x, t.y) for t in slide.tiles(level)}
        assert set(choice.values()) == {SHARPEST}
        if level == 0:
            # Every tile ranks the planes as their blurs do: less blur, larger measure.
            by_blur = sorted(POSITIONS, key=lambda p: PLANES[p][1])
            for tile in slide.tiles(0):
                measures = plane_focus(slide, 0, tile)
                assert sorted(measures, key=measures.get, reverse=True) == by_blur, tile


def test_the_example_composes_the_level_from_each_tiles_sharpest_plane(stack, tmp_path):
    script = Path(__file__).resolve().parents[1] / "examples" / "sharpest_plane.py"
    out = tmp_path / "focused.png"
    result = subprocess.run([sys.executable, str(script), str(stack), str(out), "--level", "1"], capture_output=True,
                            text=True, env=dict(os.environ, PYTHONPATH=str(Path(qrx.__file__).parents[1])), check=True)
    with qrx.open_slide(stack) as slide:
        tiles = len(slide.tiles(1))
    assert f"plane {SHARPEST} (1 um): sharpest in {tiles} of {tiles} tiles" in result.stdout
    assert "plane 0 (0 um): sharpest in 0 of" in result.stdout
    with qrx.open_slide(stack) as slide, Image.open(out) as picture:
        expected = slide.read_region_array((0, 0), 1, slide.level_dimensions[1], z=SHARPEST)
        assert np.array_equal(np.asarray(picture), expected)
