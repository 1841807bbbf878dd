"""`qrx serve` through a real HTTP client: every route, DeepZoom and IIIF tiles against the library's
own stored tiles (byte for byte) and raw pixel reads (Pillow's libjpeg-turbo decodes the answers),
caching headers, hostile paths, a damaged slide and a folder of slides."""
from __future__ import annotations

import io
import json
import math
import os
import shutil
import subprocess
import xml.etree.ElementTree as ET
from pathlib import Path

import numpy as np
import pytest
from PIL import Image

from serve_fixture import QRX, ROOT, Reader, Server, qrx_slides, wait_until, write_label
import qrx_test_slides  # tests/support, put on the path by qrx_slides

Recipe = qrx_slides.Recipe

RATIO2 = Recipe(1700, 1200, 128, 2.0, [(0, 0, 700, 520), (900, 300, 700, 830)])  # second region off the grid
RATIO4 = Recipe(1800, 1300, 128, 4.0, [(0, 128, 650, 500), (770, 610, 900, 600)], seed=5)


def decode(data: bytes) -> np.ndarray:
    return np.asarray(Image.open(io.BytesIO(data)).convert("RGB"), dtype=np.float64)


def psnr(a: np.ndarray, b: np.ndarray) -> float:
    mse = np.mean((np.asarray(a, np.float64) - np.asarray(b, np.float64)) ** 2)
    return 99.0 if mse == 0 else 10 * math.log10(255 ** 2 / mse)


def box_reduce(pixels: np.ndarray, factor: int, out_w: int, out_h: int) -> np.ndarray:
    """Mean of each factor x factor block; blocks cut at the edge average only what they hold."""
    h, w = pixels.shape[:2]
    padded = np.zeros((out_h * factor, out_w * factor, 3), np.float64)
    weight = np.zeros((out_h * factor, out_w * factor), np.float64)
    padded[:h, :w] = pixels[: out_h * factor, : out_w * factor]
    weight[:h, :w] = 1
    sums = padded.reshape(out_h, factor, out_w, factor, 3).sum(axis=(1, 3))
    counts = weight.reshape(out_h, factor, out_w, factor).sum(axis=(1, 3))
    return sums / counts[..., None]


@pytest.fixture(scope="module")
def slides(tmp_path_factory):
    """A folder of slides: two written through the writer (one with a label), one made by
    `qrx create`, a damaged copy, a file that is no slide, and a second folder whose slide has a
    clashing name."""
    folder = tmp_path_factory.mktemp("slides")
    label = qrx_slides.jpeg_bytes(np.full((200, 300, 3), (40, 90, 200), np.uint8))
    write_label(str(folder / "alpha.qrx"), RATIO2, label)
    qrx_slides.write_slide(str(folder / "beta.qrx"), RATIO4)
    picture = folder / "picture.ppm"
    subprocess.run(["/usr/bin/python3", str(ROOT / "scripts" / "make_picture.py"), "1200", "900", str(picture)],
                   check=True)
    subprocess.run([QRX, "create", str(picture), str(folder / "gamma.qrx"), "--mag", "20", "--mpp", "0.5", "-q"],
                   check=True)
    picture.unlink()
    # Damage: the header of the first full-resolution tile of a copy of alpha is overwritten.
    shutil.copy(folder / "alpha.qrx", folder / "damaged.qrx")
    reader = Reader(str(folder / "damaged.qrx"))
    first = reader.records(0)[0]
    reader.close()
    with open(folder / "damaged.qrx", "r+b") as f:
        f.seek(first.offset + 2)
        f.write(b"\x00" * 64)
    (folder / "junk.qrx").write_bytes(os.urandom(5000))
    other = tmp_path_factory.mktemp("other")
    shutil.copy(folder / "beta.qrx", other / "alpha.qrx")
    return {"folder": folder, "other": other, "label": label, "damaged_tile": (first.x, first.y)}


@pytest.fixture(scope="module")
def server(slides):
    s = Server(str(slides["folder"]), str(slides["other"] / "alpha.qrx"), "--max-open", "3", "--threads", "8")
    yield s
    assert s.stop() == 0


def test_routes_answer_with_their_content_types(server, slides):
    cases = [
        ("/", 200, "text/html"),
        ("/slides.json", 200, "application/json"),
        ("/web/serve/slides.js", 200, "text/javascript"),
        ("/view/alpha", 200, "text/html"),
        ("/view/viewer.js", 200, "text/javascript"),
        ("/view/openseadragon/openseadragon.min.js", 200, "text/javascript"),
        ("/slides/alpha.dzi", 200, "application/xml"),
        ("/slides/alpha_files/0/0_0.jpeg", 200, "image/jpeg"),
        ("/slides/alpha/properties.json", 200, "application/json"),
        ("/slides/alpha/label.jpg", 200, "image/jpeg"),
        ("/slides/gamma/thumbnail.jpg", 200, "image/jpeg"),
        ("/slides/gamma/preview.jpg", 200, "image/jpeg"),
        ("/slides/alpha/thumbnail.jpg", 404, "text/plain"),  # written without one
        ("/iiif/alpha/info.json", 200, "application/ld+json"),
        ("/iiif/alpha/full/max/0/default.jpg", 200, "image/jpeg"),
        ("/iiif/alpha", 303, None),
        ("/slides/nobody.dzi", 404, "text/plain"),
        ("/nothing/here", 404, "text/plain"),
        ("/slides/alpha_files/99/0_0.jpeg", 404, "text/plain"),
        ("/slides/alpha_files/0/9_9.jpeg", 404, "text/plain"),
        ("/slides/alpha_files/x/0_0.jpeg", 400, "text/plain"),
        ("/slides/alpha_files/0/0-0.jpeg", 400, "text/plain"),
        ("/slides/alpha_files/0/0_0.png", 400, "text/plain"),
    ]
    for path, status, content_type in cases:
        reply = server.ask(path)
        assert reply.status == status, (path, reply.status, reply.body[:200])
        if content_type:
            assert reply.header("Content-Type").startswith(content_type), (path, reply.header("Content-Type"))
    assert server.ask("/iiif/alpha").header("Location") == "/iiif/alpha/info.json"
    page = server.ask("/view/alpha").body.decode()
    assert '"Url": "/slides/alpha_files/"' in page and '"mpp": 0.25' in page and '"regions": [[0, 0, 700, 520]' in page
    props = json.loads(server.ask("/slides/alpha/properties.json").body)
    assert props["format"] == "qrx-info" and props["file"]["path"] == "alpha.qrx"  # no server path shown
    assert [r["x"] for r in props["regions"]] == [0, 900]
    assert server.ask("/slides/alpha/label.jpg").body == slides["label"]


def test_slide_list_names_every_slide_once_with_clashes_renamed(server):
    names = [s["name"] for s in json.loads(server.ask("/slides.json").body)["slides"]]
    assert names == ["alpha", "beta", "damaged", "gamma", "junk", "alpha-2"]
    # alpha-2 is the other folder's alpha.qrx, a copy of beta.
    assert server.ask("/slides/alpha-2/properties.json").body.replace(b"alpha.qrx", b"beta.qrx") == \
        server.ask("/slides/beta/properties.json").body


@pytest.mark.parametrize("name,recipe", [("alpha", RATIO2), ("beta", RATIO4)])
def test_deepzoom_tiles_pass_stored_tiles_through_and_compute_the_rest(server, slides, name, recipe):
    dzi = ET.fromstring(server.ask(f"/slides/{name}.dzi").body)
    size = dzi.find("{http://schemas.microsoft.com/deepzoom/2008}Size")
    width, height, tile = int(size.get("Width")), int(size.get("Height")), int(dzi.get("TileSize"))
    assert (tile, dzi.get("Overlap"), dzi.get("Format")) == (recipe.tile, "0", "jpeg")
    reader = Reader(str(slides["folder"] / f"{name}.qrx"))
    try:
        assert (width, height) == (reader.level(0).width, reader.level(0).height)
        top = math.ceil(math.log2(max(width, height)))
        passed = 0
        for level in range(reader.level_count()):
            ds = int(reader.level(level).downsample)
            dz_level = top - int(math.log2(ds))
            for t in reader.records(level):
                if (t.width, t.height) != (tile, tile) or t.x % tile or t.y % tile:
                    continue
                reply = server.ask(f"/slides/{name}_files/{dz_level}/{t.x // tile}_{t.y // tile}.jpeg")
                assert reply.status == 200
                assert reply.body == reader.stored_tile(level, t.x, t.y), (level, t.x, t.y)
                passed += 1
        assert passed >= 10
        # Computed: the DeepZoom levels below the smallest stored level, and (ratio 4) between them.
        smallest = reader.level_count() - 1
        finest_missing = top - int(math.log2(reader.level(smallest).downsample)) - 1
        checks = [(finest_missing, smallest, 2)]
        if recipe.ratio == 4:
            checks.append((top - 1, 0, 2))  # downsample 2 is made from level 0
        for dz_level, source, factor in checks:
            ds = int(reader.level(source).downsample) * factor
            lw, lh = math.ceil(width / ds), math.ceil(height / ds)
            for col, row in {(0, 0), ((lw - 1) // tile, (lh - 1) // tile)}:
                x, y = col * tile, row * tile
                w, h = min(tile, lw - x), min(tile, lh - y)
                reply = server.ask(f"/slides/{name}_files/{dz_level}/{col}_{row}.jpeg")
                assert reply.status == 200
                got = decode(reply.body)
                assert got.shape == (h, w, 3)
                src = reader.pixels(source, x * factor, y * factor, w * factor, h * factor)
                assert psnr(got, box_reduce(src, factor, w, h)) > 30, (dz_level, col, row)
    finally:
        reader.close()


def test_iiif_info_json_describes_the_stored_levels(server, slides):
    info = json.loads(server.ask("/iiif/beta/info.json", headers={"Host": "localhost:8080"}).body)
    reader = Reader(str(slides["folder"] / "beta.qrx"))
    try:
        factors = [int(reader.level(i).downsample) for i in range(reader.level_count())]
        assert info["@context"] == "http://iiif.io/api/image/3/context.json"
        assert info["id"] == "http://localhost:8080/iiif/beta"
        assert (info["type"], info["protocol"], info["profile"]) == ("ImageService3", "http://iiif.io/api/image",
                                                                       "level0")  # no CORS without --allow-origin
        assert (info["width"], info["height"]) == (reader.level(0).width, reader.level(0).height)
        assert info["tiles"] == [{"width": 128, "height": 128, "scaleFactors": factors}]
        assert factors[:3] == [1, 4, 16]
        assert info["maxArea"] == 4194304
        # The whole slide at each stored level: offered sizes, drawn from that level's pixels.
        w0, h0 = info["width"], info["height"]
        assert info["sizes"] == [{"width": -(-w0 // f), "height": -(-h0 // f)} for f in reversed(factors)]
        for level in range(3):
            w, h = -(-w0 // factors[level]), -(-h0 // factors[level])
            reply = server.ask(f"/iiif/beta/full/{w},{h}/0/default.jpg")
            assert psnr(decode(reply.body), reader.pixels(level, 0, 0, w, h)) > 32
    finally:
        reader.close()
    # On loopback, requests naming another host (DNS rebinding) are refused.
    for host in ["viewer.example", "viewer.example:8080", 'x"/><script>', "127.0.0.2", "[::2]:80", ""]:
        assert server.ask("/iiif/beta/info.json", headers={"Host": host}).status == 403, host
    for host in ["127.0.0.1", "LOCALHOST:1", "[::1]:8080"]:
        assert server.ask("/iiif/beta/info.json", headers={"Host": host}).status == 200, host


def test_iiif_images_are_stored_tiles_or_drawn_from_the_pixel_reads(server, slides):
    reader = Reader(str(slides["folder"] / "beta.qrx"))
    try:
        # A stored tile of level 1 (downsample 4), asked the way IIIF tile clients ask: byte for byte.
        t = [r for r in reader.records(1) if r.width == r.height == 128][0]
        reply = server.ask(f"/iiif/beta/{t.x * 4},{t.y * 4},512,512/128,/0/default.jpg")
        assert reply.status == 200 and reply.body == reader.stored_tile(1, t.x, t.y)
        assert server.ask(f"/iiif/beta/{t.x * 4},{t.y * 4},512,512/128,128/0/color.jpg").body == reply.body
        # 512 x 512 of level 0 at full size, across a region edge.
        x, y = 700, 500
        got = decode(server.ask(f"/iiif/beta/{x},{y},512,512/max/0/default.jpg").body)
        assert got.shape == (512, 512, 3)
        assert psnr(got, reader.pixels(0, x, y, 512, 512)) > 32
        # Reduced by 2 (drawn from level 0 by the box) and by 4 (level 1 read as is).
        got = decode(server.ask(f"/iiif/beta/{x},{y},512,512/256,/0/default.jpg").body)
        assert psnr(got, box_reduce(reader.pixels(0, x, y, 512, 512), 2, 256, 256)) > 32
        got = decode(server.ask(f"/iiif/beta/{x},{y},512,512/128,128/0/default.jpg").body)
        assert psnr(got, reader.pixels(1, x // 4, y // 4, 128, 128)) > 32
        # A region cut at the image's edge, and a size that is no whole reduction.
        w0, h0 = reader.level(0).width, reader.level(0).height
        got = decode(server.ask(f"/iiif/beta/{w0 - 300},{h0 - 200},1000,1000/150,/0/default.jpg").body)
        assert got.shape == (100, 150, 3)
        assert psnr(got, box_reduce(reader.pixels(0, w0 - 300, h0 - 200, 300, 200), 2, 150, 100)) > 30
        got = decode(server.ask("/iiif/beta/full/!300,300/0/default.jpg").body)
        assert max(got.shape[:2]) == 300
        ref = np.asarray(Image.fromarray(reader.pixels(0, 0, 0, w0, h0)).resize(
            (got.shape[1], got.shape[0]), Image.BOX), np.float64)
        assert psnr(got, ref) > 28
    finally:
        reader.close()


@pytest.mark.parametrize("params,status", [
    ("full/9000,/0/default.jpg", 400),        # past the side limit (and upscaled)
    ("full/^3000,3000/0/default.jpg", 400),   # past the pixel limit
    ("0,0,100,100/200,/0/default.jpg", 400),  # upscaling without ^
    ("0,0,100,100/^200,/0/default.jpg", 200),
    ("0,0,0,10/max/0/default.jpg", 400),
    ("5000,0,10,10/max/0/default.jpg", 400),  # outside the image
    ("0,0,10/max/0/default.jpg", 400),
    ("-1,0,10,10/max/0/default.jpg", 400),
    ("0,0,10,10/0,/0/default.jpg", 400),
    ("0,0,10,10/max/45/default.jpg", 400),    # turns by other than 90 degrees are not offered
    ("0,0,10,10/max/x/default.jpg", 400),
    ("0,0,10,10/max/0/grey.jpg", 400),
    ("0,0,10,10/max/0/default.gif", 400),
    ("0,0,10,10/max/0/default", 400),
    ("square/pct:10/0/default.jpg", 200),
    ("full/max/0/default.jpg", 200),
])
def test_iiif_requests_outside_what_is_offered_are_refused(server, params, status):
    reply = server.ask("/iiif/beta/" + params)
    assert reply.status == status, (params, reply.body)
    if status == 200:
        got = Image.open(io.BytesIO(reply.body))
        assert got.width * got.height <= 4194304


def test_full_max_of_a_slide_is_fitted_to_the_pixel_limit(server):
    info = json.loads(server.ask("/iiif/alpha/info.json").body)
    got = Image.open(io.BytesIO(server.ask("/iiif/alpha/full/max/0/default.jpg").body))
    assert got.size == (info["width"], info["height"])  # small enough to come whole


def test_entity_tags_not_modified_head_and_cache_control(server, slides):
    for path in ["/slides/alpha_files/0/0_0.jpeg", "/slides/alpha_files/11/0_0.jpeg",
                 "/iiif/alpha/0,0,300,300/max/0/default.jpg", "/slides/alpha/label.jpg", "/slides/alpha.dzi",
                 "/slides/alpha/properties.json", "/iiif/alpha/info.json", "/view/alpha", "/view/viewer.js", "/"]:
        first = server.ask(path)
        etag = first.header("ETag")
        assert first.status == 200 and etag and first.header("Cache-Control"), path
        again = server.ask(path, headers={"If-None-Match": etag})
        assert (again.status, again.body, again.header("ETag")) == (304, b"", etag), path
        listed = server.ask(path, headers={"If-None-Match": f'"other", {etag}'})
        assert listed.status == 304, path
        assert server.ask(path, headers={"If-None-Match": '"other"'}).status == 200, path
        head = server.ask(path, method="HEAD")
        assert (head.status, head.body, head.header("ETag")) == (200, b"", etag), path
        assert int(head.header("Content-Length")) == len(first.body), path
    assert "max-age" in server.ask("/slides/alpha_files/0/0_0.jpeg").header("Cache-Control")
    # No other web site may read slides through a browser unless --allow-origin says so.
    assert server.ask("/iiif/alpha/info.json").header("Access-Control-Allow-Origin") is None
    # Tags differ between tiles and between slides holding different pixels.
    tags = {server.ask(p).header("ETag") for p in ["/slides/alpha_files/0/0_0.jpeg",
                                                   "/slides/alpha_files/0/1_0.jpeg",
                                                   "/slides/beta_files/0/0_0.jpeg"]}
    assert len(tags) == 3


def test_a_slide_file_that_changes_gets_new_tags_and_content(tmp_path):
    qrx_slides.write_slide(str(tmp_path / "s.qrx"), RATIO2)
    s = Server(str(tmp_path / "s.qrx"))
    try:
        before = s.ask("/slides/s_files/0/0_0.jpeg")
        info_before = s.ask("/iiif/s/info.json").body
        qrx_slides.write_slide(str(tmp_path / "new.qrx"), RATIO4)
        os.replace(tmp_path / "new.qrx", tmp_path / "s.qrx")
        after = s.ask("/slides/s_files/0/0_0.jpeg")
        assert after.status == 200 and after.header("ETag") != before.header("ETag")
        assert after.body != before.body
        assert s.ask("/slides/s_files/0/0_0.jpeg", headers={"If-None-Match": before.header("ETag")}).status == 200
        assert s.ask("/iiif/s/info.json").body != info_before
    finally:
        assert s.stop() == 0


def test_a_tile_recorded_with_zero_bytes_answers_500_not_an_empty_or_white_tile(tmp_path):
    path = tmp_path / "zero.qrx"
    qrx_slides.write_slide(str(path), RATIO2)
    qrx_test_slides.zero_tile_record(str(path), 0, 128, 128)
    s = Server(str(path))
    try:
        # The stored tile itself, through DeepZoom and IIIF: an error naming it.
        for route in ["/slides/zero_files/11/1_1.jpeg", "/iiif/zero/128,128,128,128/max/0/default.jpg"]:
            reply = s.ask(route)
            assert reply.status == 500 and b"the stored tile at (128, 128) of level 0 does not read" in reply.body, \
                (route, reply.status, reply.body)
        # A picture drawn over it.
        assert s.ask("/iiif/zero/100,100,200,200/max/0/default.jpg").status == 500
        assert s.ask("/slides/zero_files/11/0_0.jpeg").status == 200  # a sound tile beside it
        assert s.ask("/slides/zero_files/11/3_3.jpeg").status == 200
    finally:
        assert s.stop() == 0


def test_paths_from_urls_never_reach_the_file_system(server, slides):
    secret = slides["folder"].parent / "secret.qrx"
    shutil.copy(slides["folder"] / "alpha.qrx", secret)
    hostile = [
        "/slides/../secret.dzi", "/slides/..%2Fsecret.dzi", "/slides/..%2F..%2F..%2Fetc%2Fpasswd.dzi",
        "/slides/%2Fetc%2Fpasswd/properties.json", "/slides/" + str(secret).replace("/", "%2F")[:-4] + ".dzi",
        "/slides/" + str(secret)[:-4] + ".dzi", "/slides/%2e%2e/secret/properties.json",
        "/slides/alpha%00.dzi", "/slides/alpha%00/label.jpg", "/slides/alpha.dzi%00.png",
        "/iiif/..%2Fsecret/info.json", "/iiif/%2Fetc%2Fpasswd/info.json", "/view/..%2Fsecret",
        "/view/../../../../etc/passwd", "/web/../../../../etc/passwd", "/web/%2e%2e/%2e%2e/etc/passwd",
        "/view/%2Fetc%2Fpasswd", "//etc/passwd", "/slides//etc/passwd.dzi", "/slides/.dzi",
        "/slides/..", "/slides/_files/0/0_0.jpeg", "/%00", "/slides/%ZZ.dzi", "/slides/%.dzi",
    ]
    for path in hostile:
        reply = server.ask(path)
        assert reply.status in (400, 404), (path, reply.status)
        assert b"root:" not in reply.body and b"qrx-info" not in reply.body, path
    assert server.ask("http://127.0.0.1/../../etc/passwd").status in (400, 404)
    assert server.ask("/slides/alpha.dzi").status == 200 and server.alive()


def test_hostile_requests_do_not_stop_the_server(server):
    assert server.ask("/slides/" + "a" * 20000 + ".dzi").status in (400, 404, 414)
    assert server.ask("/slides/alpha_files/0/" + "9" * 40 + "_0.jpeg").status == 400
    assert server.ask("/slides/alpha_files/4294967296/0_0.jpeg").status == 400
    assert server.ask("/iiif/alpha/0,0,99999999999,1/max/0/default.jpg").status == 400
    assert server.ask("/iiif/alpha/0,0,4294967295,4294967295/1,1/0/default.jpg").status == 200
    assert server.ask("/slides/alpha.dzi", method="POST", body=b"x" * 1000).status == 405
    assert server.ask("/slides/alpha.dzi", method="DELETE").status == 405
    assert server.ask("/slides/alpha.dzi", headers={"If-None-Match": ",,,\"" * 1000}).status == 200
    assert server.alive() and server.ask("/").status == 200


def test_a_damaged_slide_answers_500_for_what_cannot_be_read(server, slides):
    x, y = slides["damaged_tile"]
    # The damaged stored tile, and the computed tiles over it, fail.
    assert server.ask(f"/slides/damaged_files/11/{x // 128}_{y // 128}.jpeg").status == 500
    assert server.ask(f"/iiif/damaged/{x},{y},128,128/max/0/default.jpg").status == 500  # as stored
    assert server.ask(f"/iiif/damaged/{x},{y},200,200/max/0/default.jpg").status == 500
    assert server.ask("/slides/damaged_files/10/2_2.jpeg").status == 200  # tiles elsewhere are sound
    for path in ["/slides/junk.dzi", "/slides/junk_files/0/0_0.jpeg", "/iiif/junk/info.json", "/view/junk",
                 "/slides/junk/properties.json"]:
        reply = server.ask(path)
        assert reply.status == 500 and b"not a readable slide" in reply.body, path
    assert server.alive() and server.ask("/slides/alpha_files/11/1_1.jpeg").status == 200


def test_slides_open_lazily_and_at_most_max_open_stay_open(server):
    names = ["alpha", "beta", "gamma", "damaged", "alpha-2"]
    for _ in range(2):
        for name in names:
            assert server.ask(f"/slides/{name}_files/0/0_0.jpeg").status == 200, name
            assert server.open_slide_files() <= 2 * 3
    assert wait_until(lambda: server.open_slide_files() <= 2 * 3)


def test_start_and_stop(tmp_path, slides):
    empty = tmp_path / "empty"
    empty.mkdir()
    r = subprocess.run([QRX, "serve", str(empty)], capture_output=True, text=True, timeout=30)
    assert r.returncode == 1 and "no slide files" in r.stderr
    r = subprocess.run([QRX, "serve", str(tmp_path / "missing.qrx")], capture_output=True, text=True, timeout=30)
    assert r.returncode == 1
    r = subprocess.run([QRX, "serve", str(slides["folder"]), "--port", "70000"], capture_output=True, text=True,
                       timeout=30)
    assert r.returncode == 2
    r = subprocess.run([QRX, "serve", str(slides["folder"]), "--allow-origin", "x\r\nSet-Cookie: a"],
                       capture_output=True, text=True, timeout=30)
    assert r.returncode == 2
    s = Server(str(slides["folder"] / "alpha.qrx"), "--allow-origin", "https://viewer.example")
    try:
        for path in ["/iiif/alpha/info.json", "/slides/alpha_files/0/0_0.jpeg"]:
            assert s.ask(path).header("Access-Control-Allow-Origin") == "https://viewer.example"
        assert s.ask("/view/alpha").header("Access-Control-Allow-Origin") is None
        busy = subprocess.run([QRX, "serve", str(slides["folder"]), "--port", str(s.port)], capture_output=True,
                              text=True, timeout=30)
        assert busy.returncode == 1 and "cannot listen" in busy.stderr
    finally:
        assert s.stop() == 0


def test_names_with_spaces_and_url_characters_are_percent_encoded(tmp_path, slides):
    odd = tmp_path / "odd name #1%ü.qrx"
    shutil.copy(slides["folder"] / "alpha.qrx", odd)
    s = Server(str(odd))
    try:
        encoded = "odd%20name%20%231%25%C3%BC"
        assert json.loads(s.ask("/slides.json").body)["slides"][0]["name"] == "odd name #1%ü"
        assert s.ask(f"/slides/{encoded}.dzi").status == 200
        assert s.ask(f"/slides/{encoded}_files/0/0_0.jpeg").status == 200
        page = s.ask(f"/view/{encoded}").body.decode()
        assert f'"Url": "/slides/{encoded}_files/"' in page
        assert s.ask("/slides/odd%20name%20.dzi").status == 404
    finally:
        assert s.stop() == 0


def test_the_static_deepzoom_export_carries_no_server_pages(tmp_path, slides):
    r = subprocess.run([QRX, "export", str(slides["folder"] / "alpha.qrx"), str(tmp_path / "out"), "--format", "dzi",
                        "-q"], capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr
    assert (tmp_path / "out" / "viewer.js").exists() and not (tmp_path / "out" / "serve").exists()
