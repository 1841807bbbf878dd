"""`qrx serve` of a z-stack: each focal plane's DeepZoom and IIIF addresses against the library's
own reads of that plane (stored tiles byte for byte, pixels through Pillow's libjpeg decode), the
viewer's slide block listing the planes, and the addresses of planes a slide does not have."""
from __future__ import annotations

import io
import json
import math
import re
import xml.etree.ElementTree as ET

import numpy as np
import pytest
from PIL import Image

from serve_fixture import Server, qrx, qrx_slides, write_plane_stack

TILE = 256
STACK = qrx_slides.Recipe(1500, 1000, TILE, 2.0, [(0, 0, 1500, 1000)], seed=7)
# position -> (distance in micrometres or None, blur radius); plane 0 is not the sharp one.
PLANES = {0: (0.0, 3.0), 3: (1.5, 0.0), 5: (None, 7.0)}


def decode(data: bytes) -> np.ndarray:
    return np.asarray(Image.open(io.BytesIO(data)).convert("RGB"), np.float64)


def psnr(a, b) -> float:
    mse = np.mean((np.asarray(a, np.float64) - np.asarray(b, np.float64)) ** 2)
    return 99.0 if mse == 0 else 10 * math.log10(255 ** 2 / mse)


@pytest.fixture(scope="module")
def folder(tmp_path_factory):
    folder = tmp_path_factory.mktemp("planes")
    pictures = write_plane_stack(str(folder / "stack.qrx"), STACK, PLANES)
    for position, picture in pictures.items():
        qrx_slides.qrx_test_slides.write_slide(str(folder / f"alone-{position}.qrx"), picture, TILE, STACK.ratio,
                                               STACK.regions, qrx_slides.jpeg_bytes)
    qrx_slides.write_slide(str(folder / "flat.qrx"), qrx_slides.Recipe(600, 400, TILE, 2.0, [(0, 0, 600, 400)]))
    return folder


@pytest.fixture(scope="module")
def server(folder):
    s = Server(str(folder))
    yield s
    assert s.stop() == 0


@pytest.fixture(scope="module")
def stack(folder):
    with qrx.open_slide(folder / "stack.qrx") as slide:
        yield slide


def plane_base(position: int) -> str:
    return f"/slides/stack/z/{position}"


def test_each_planes_deepzoom_passes_its_own_stored_tiles_through(server, stack):
    top = math.ceil(math.log2(max(STACK.width, STACK.height)))
    bodies = {}
    for position in PLANES:
        dzi = server.ask(plane_base(position) + ".dzi")
        assert dzi.status == 200 and dzi.body == server.ask("/slides/stack.dzi").body
        for level in range(stack.level_count):
            dz_level = top - int(math.log2(stack.level_downsamples[level]))
            for t in stack.tiles(level, z=position):
                if (t.width, t.height) != (TILE, TILE) or t.x % TILE or t.y % TILE:
                    continue
                reply = server.ask(f"{plane_base(position)}_files/{dz_level}/{t.x // TILE}_{t.y // TILE}.jpeg")
                assert reply.status == 200, reply.body
                assert reply.body == stack.read_stored_tile(level, t.x, t.y, z=position), (position, level, t)
                bodies[position, dz_level, t.x, t.y] = reply.body
    # Plane 0's addresses are the slide's own; the planes' tiles differ as the planes do, and so
    # do their entity tags.
    plain = server.ask(f"/slides/stack_files/{top}/1_1.jpeg")
    assert plain.body == bodies[0, top, TILE, TILE]
    assert len({bodies[p, top, TILE, TILE] for p in PLANES}) == len(PLANES)
    for position in PLANES:
        reply = server.ask(f"{plane_base(position)}_files/{top}/1_1.jpeg",
                           headers={"If-None-Match": plain.header("ETag")})
        assert reply.status == (304 if position == 0 else 200), position


def test_every_deepzoom_tile_of_a_plane_is_that_of_the_plane_served_alone(server, stack):
    # Each plane was also written alone as an ordinary slide from the same tile streams (its
    # derived levels are then the same bytes): every DeepZoom tile of the plane, passed through or
    # computed below the smallest stored level, is the alone slide's tile byte for byte.
    top = math.ceil(math.log2(max(STACK.width, STACK.height)))
    finest_computed = top - int(math.log2(stack.level_downsamples[-1])) - 1
    computed = {}
    for position in PLANES:
        for dz_level in range(top + 1):
            size = (math.ceil(STACK.width / 2 ** (top - dz_level)), math.ceil(STACK.height / 2 ** (top - dz_level)))
            for row in range(math.ceil(size[1] / TILE)):
                for col in range(math.ceil(size[0] / TILE)):
                    tile = f"_files/{dz_level}/{col}_{row}.jpeg"
                    reply = server.ask(plane_base(position) + tile)
                    assert reply.status == 200
                    assert reply.body == server.ask(f"/slides/alone-{position}" + tile).body, (position, tile)
                    if (dz_level, col, row) == (finest_computed, 0, 0):
                        computed[position] = reply.body
    assert len(set(computed.values())) == len(PLANES)  # computed from each plane's own pixels


def test_each_planes_iiif_service_describes_and_draws_that_plane(server, stack):
    for position in PLANES:
        base = f"/iiif/stack/z/{position}"
        info = json.loads(server.ask(base + "/info.json", headers={"Host": "localhost:8080"}).body)
        assert info["id"] == "http://localhost:8080" + base
        assert (info["width"], info["height"]) == stack.dimensions
        assert server.ask(base).header("Location") == base + "/info.json"
        # A stored tile of level 1 asked as IIIF tile clients ask: that plane's stream as stored.
        t = [r for r in stack.tiles(1, z=position) if r.width == r.height == TILE][0]
        reply = server.ask(f"{base}/{t.x * 2},{t.y * 2},{TILE * 2},{TILE * 2}/{TILE},/0/default.jpg")
        assert reply.status == 200 and reply.body == stack.read_stored_tile(1, t.x, t.y, z=position)
        # Regions drawn from level 0 at full size and reduced: of this plane, as the plane alone gives them.
        reply = server.ask(f"{base}/300,200,400,300/max/0/default.jpg")
        scores = {p: psnr(decode(reply.body), stack.read_region_array((300, 200), 0, (400, 300), z=p)) for p in PLANES}
        assert scores[position] > 32 and max(scores, key=scores.get) == position, (position, scores)
        for region in ("300,200,400,300/max", "full/!200,200", "100,50,900,700/300,"):
            assert server.ask(f"{base}/{region}/0/default.jpg").body == \
                server.ask(f"/iiif/alone-{position}/{region}/0/default.jpg").body, (position, region)
        # Tagged apart from the same picture of plane 0 (z/0 is plane 0 itself): a client holding
        # plane 0's picture is not told that another plane's is the same.
        plane0 = server.ask("/iiif/stack/0,0,256,256/max/0/default.jpg").header("ETag")
        reply = server.ask(f"{base}/0,0,256,256/max/0/default.jpg", headers={"If-None-Match": plane0})
        assert reply.status == (304 if position == 0 else 200)


def slide_block(server, name: str) -> dict:
    page = server.ask(f"/view/{name}").body.decode()
    return json.loads(re.search(r'<script type="application/json" id="qrx-slide">(.*?)</script>', page, re.S)[1])


def test_the_viewers_slide_block_lists_the_planes_with_their_addresses(server):
    planes = slide_block(server, "stack")["planes"]
    assert [(p["position"], p["distance_um"]) for p in planes] == [(0, 0.0), (3, 1.5), (5, None)]
    assert planes[0]["dzi"] == "/slides/stack.dzi" and planes[0]["tilesUrl"] == "/slides/stack_files/"
    assert planes[1]["dzi"] == "/slides/stack/z/3.dzi" and planes[1]["tilesUrl"] == "/slides/stack/z/3_files/"
    for p in planes:
        assert server.ask(p["dzi"]).status == 200
        assert server.ask(p["tilesUrl"] + "0/0_0.jpeg").status == 200
    flat = slide_block(server, "flat")["planes"]
    assert flat == [{"position": 0, "distance_um": None, "dzi": "/slides/flat.dzi", "tilesUrl": "/slides/flat_files/"}]


@pytest.mark.parametrize("path,status,words", [
    ("/slides/stack/z/4.dzi", 404, "no focal plane at position 4 (its planes: 0, 3, 5)"),
    ("/slides/stack/z/4_files/0/0_0.jpeg", 404, "no focal plane at position 4"),
    ("/slides/flat/z/1.dzi", 404, "no focal plane at position 1 (its planes: 0)"),
    ("/iiif/stack/z/1/info.json", 404, "no focal plane at position 1"),
    ("/iiif/stack/z/1/full/max/0/default.jpg", 404, "no focal plane at position 1"),
    ("/slides/stack/z/x.dzi", 404, "/slides/NAME/z/POSITION.dzi"),
    ("/slides/stack/z/-1.dzi", 404, "/slides/NAME/z/POSITION.dzi"),
    ("/slides/stack/z/3.xml", 404, "/slides/NAME/z/POSITION.dzi"),
    ("/iiif/stack/z/x/info.json", 400, "a number"),
    ("/slides/stack/z/3_files/99/0_0.jpeg", 404, "outside the DeepZoom grid"),
    ("/slides/nobody/z/3.dzi", 404, "no slide is called"),
])
def test_planes_a_slide_does_not_have_are_refused_in_words(server, path, status, words):
    reply = server.ask(path)
    assert reply.status == status, (path, reply.body)
    assert words in reply.body.decode(), (path, reply.body)
