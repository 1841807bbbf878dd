"""`qrx serve` as an IIIF Image API 3.0 service, checked from the API's own text: every parameter
form of levels 1 and 2 (and the mirroring and upscaling offered beyond them), the error codes,
the info.json fields and the claim they make, CORS and OPTIONS, and every tile and size request a
client derives from info.json. Answers are decoded by Pillow (libjpeg-turbo for JPEG, its own
inflate for PNG) and compared with the library's own pixels (the qrx package's
read_region_array), turned, mirrored and made grey by numpy and Pillow: exactly for PNG where no
scaling is asked, within JPEG or resampling tolerance otherwise."""
from __future__ import annotations

import io
import json
import math
from fractions import Fraction

import numpy as np
import pytest
from PIL import Image

from serve_fixture import Server, qrx, qrx_slides

ORIGIN = "https://viewer.example"
RECIPE = qrx_slides.Recipe(1700, 1200, 128, 2.0, [(0, 0, 700, 520), (900, 300, 700, 830)], seed=11)
MAX_AREA, MAX_SIDE = 4194304, 8192
LEVEL2_FEATURES = {"regionByPx", "regionByPct", "regionSquare", "sizeByW", "sizeByH", "sizeByPct", "sizeByConfinedWh",
                   "sizeByWh", "rotationBy90s", "baseUriRedirect", "cors", "jsonldMediaType"}


@pytest.fixture(scope="module")
def slide_path(tmp_path_factory):
    path = tmp_path_factory.mktemp("iiif") / "s.qrx"
    qrx_slides.write_slide(str(path), RECIPE)
    return str(path)


@pytest.fixture(scope="module")
def server(slide_path):
    s = Server(slide_path)
    yield s
    assert s.stop() == 0


@pytest.fixture(scope="module")
def cors_server(slide_path):
    s = Server(slide_path, "--allow-origin", ORIGIN)
    yield s
    assert s.stop() == 0


@pytest.fixture(scope="module")
def slide(slide_path):
    s = qrx.open_slide(slide_path)
    yield s
    s.close()


@pytest.fixture(scope="module")
def info(server):
    return json.loads(server.ask("/iiif/s/info.json").body)


def pixels(slide, x: int, y: int, w: int, h: int) -> np.ndarray:
    """The library's own full-resolution pixels of a rectangle."""
    return slide.read_region_array((x, y), 0, (w, h), "RGB")


def picture(reply) -> Image.Image:
    assert reply.status == 200, reply.body
    return Image.open(io.BytesIO(reply.body))


def as_array(image: Image.Image) -> np.ndarray:
    return np.asarray(image.convert("RGB") if image.mode not in ("L", "1") else image.convert("L"), np.float64)


def psnr(a, b) -> float:
    mse = np.mean((np.asarray(a, np.float64) - np.asarray(b, np.float64)) ** 2)
    return 99.0 if mse == 0 else 10 * math.log10(255 ** 2 / mse)


def turned(array: np.ndarray, rotation: str) -> np.ndarray:
    """Mirrored on the vertical axis (a leading !), then turned clockwise, as the API orders them."""
    if rotation.startswith("!"):
        array = array[:, ::-1]
        rotation = rotation[1:]
    return np.rot90(array, k=-(int(float(rotation)) // 90))


def luma(rgb: np.ndarray) -> np.ndarray:
    """Pillow's own grey (ITU-R 601-2 luma) of RGB pixels: the oracle of the gray quality."""
    return np.asarray(Image.fromarray(np.ascontiguousarray(rgb, np.uint8)).convert("L"), np.float64)


def pct_edge(percent: str, extent: int) -> int:
    """A percentage of an extent in pixels, the nearest pixel (halves up), computed exactly."""
    value = Fraction(percent) * extent / 100
    return math.floor(value + Fraction(1, 2))


# ---- region ----

@pytest.mark.parametrize("region", ["full", "square", "100,200,300,150", "1500,1100,500,500", "pct:10,20,15,10",
                                    "pct:41.6,7.5,13.3,20.25", "pct:90,90,20,20", "pct:0.05,0.05,0.1,0.1"])
def test_region_forms_give_the_pixels_under_them(server, slide, info, region):
    width, height = info["width"], info["height"]
    if region == "full":
        x, y, w, h = 0, 0, width, height
    elif region == "square":
        side = min(width, height)
        w = h = side  # the server's choice of where: centred, as the API suggests
        x, y = (width - side) // 2, (height - side) // 2
    elif region.startswith("pct:"):
        px, py, pw, ph = region[4:].split(",")
        x, y = pct_edge(px, width), pct_edge(py, height)
        right = min(width, max(x + 1, pct_edge(str(Fraction(px) + Fraction(pw)), width)))
        bottom = min(height, max(y + 1, pct_edge(str(Fraction(py) + Fraction(ph)), height)))
        w, h = right - x, bottom - y
    else:
        x, y, w, h = (int(v) for v in region.split(","))
        w, h = min(w, width - x), min(h, height - y)  # cut at the image's edge
    got = picture(server.ask(f"/iiif/s/{region}/max/0/default.png"))
    assert got.size == (w, h)
    assert np.array_equal(np.asarray(got.convert("RGB")), pixels(slide, x, y, w, h))


# ---- size ----

# (size, region w, region h): the region 200,100,W,H of the image.
SIZE_CASES = [("max", 300, 200), ("^max", 300, 200), ("150,", 300, 200), ("^450,", 300, 200), (",50", 300, 200),
              ("^,500", 300, 200), ("pct:50", 300, 200), ("pct:33.3", 301, 199), ("^pct:150", 300, 200),
              ("120,70", 300, 200), ("^600,90", 300, 200), ("!100,100", 300, 200), ("!1000,1000", 300, 200),
              ("^!1000,1000", 300, 200), ("^!2,1000", 300, 200)]


def expected_size(size: str, rw: int, rh: int) -> tuple[int, int] | None:
    """The answer's size where the API fixes it exactly; None where it leaves rounding or the
    server's limits to the server (checked by properties instead)."""
    upscale = size.startswith("^")
    form = size.lstrip("^")
    if form == "max" and not upscale:
        return rw, rh
    if form.startswith("pct:"):
        n = Fraction(form[4:])
        return math.floor(rw * n / 100 + Fraction(1, 2)), math.floor(rh * n / 100 + Fraction(1, 2))
    if form.startswith("!") or form == "max":
        return None
    w, h = form.split(",")
    if w and h:
        return int(w), int(h)
    if w:
        return int(w), math.floor(Fraction(rh * int(w), rw) + Fraction(1, 2))
    return math.floor(Fraction(rw * int(h), rh) + Fraction(1, 2)), int(h)


@pytest.mark.parametrize("size,rw,rh", SIZE_CASES)
def test_size_forms_scale_the_region_as_asked(server, slide, size, rw, rh):
    got = picture(server.ask(f"/iiif/s/200,100,{rw},{rh}/{size}/0/default.png"))
    w, h = got.size
    exact = expected_size(size, rw, rh)
    if exact is not None:
        assert (w, h) == exact
    form = size.lstrip("^")
    if form.startswith("!"):
        bw, bh = (int(v) for v in form[1:].split(","))
        limit_w, limit_h = (bw, bh) if size.startswith("^") else (min(bw, rw), min(bh, rh))
        assert w <= limit_w and h <= limit_h
        assert w == limit_w or h == limit_h  # as large as possible
        assert abs(w / h - rw / rh) <= 1.0 / min(w, h)  # the region's aspect, to the pixel
    if form == "max" and size.startswith("^"):  # up to the server's limits
        assert w * h <= MAX_AREA and max(w, h) <= MAX_SIDE
        assert w * h > MAX_AREA * 0.99 or max(w, h) > MAX_SIDE * 0.99
        assert abs(w / h - rw / rh) <= 1.0 / min(w, h)
    region = pixels(slide, 200, 100, rw, rh)
    expected = np.asarray(Image.fromarray(region).resize((w, h), Image.BOX), np.float64)
    assert psnr(as_array(got), expected) > 28, size


# ---- rotation and mirroring ----

@pytest.mark.parametrize("rotation", ["0", "90", "180", "270", "360", "!0", "!90", "!180", "!270", "90.0"])
def test_rotations_by_quarter_turns_and_mirroring_move_every_pixel(server, slide, rotation):
    got = picture(server.ask(f"/iiif/s/700,600,210,90/max/{rotation}/default.png"))
    expected = turned(pixels(slide, 700, 600, 210, 90), rotation)
    assert np.array_equal(np.asarray(got.convert("RGB")), expected)


def test_the_order_is_region_size_mirror_turn_quality(server, slide, info):
    got = picture(server.ask("/iiif/s/pct:10,20,30,15/135,/!90/gray.png"))
    x, y = pct_edge("10", info["width"]), pct_edge("20", info["height"])
    w, h = pct_edge("40", info["width"]) - x, pct_edge("35", info["height"]) - y
    scaled_h = math.floor(Fraction(h * 135, w) + Fraction(1, 2))
    scaled = np.asarray(Image.fromarray(pixels(slide, x, y, w, h)).resize((135, scaled_h), Image.BOX))
    expected = luma(turned(scaled, "!90"))
    assert got.mode == "L" and got.size == (scaled_h, 135)  # turned: the sides swap
    assert psnr(as_array(got), expected) > 30


# ---- quality and format ----

@pytest.mark.parametrize("quality", ["default", "color", "gray", "bitonal"])
def test_qualities_in_png_are_exact(server, slide, quality):
    got = picture(server.ask(f"/iiif/s/300,300,256,200/max/0/{quality}.png"))
    assert got.format == "PNG"
    rgb = pixels(slide, 300, 300, 256, 200)
    if quality in ("default", "color"):
        assert got.mode == "RGB" and np.array_equal(np.asarray(got), rgb)
    elif quality == "gray":
        assert got.mode == "L" and np.array_equal(as_array(got), luma(rgb))
    else:
        assert got.mode == "1"  # one bit a pixel: black or white and nothing between
        assert np.array_equal(np.asarray(got.convert("L")) == 255, luma(rgb) >= 128)


@pytest.mark.parametrize("quality", ["default", "color", "gray", "bitonal"])
def test_qualities_in_jpeg_decode_as_asked(server, slide, quality):
    reply = server.ask(f"/iiif/s/300,300,256,200/max/0/{quality}.jpg")
    got = picture(reply)
    assert got.format == "JPEG" and reply.header("Content-Type") == "image/jpeg"
    rgb = pixels(slide, 300, 300, 256, 200)
    if quality in ("default", "color"):
        assert got.mode == "RGB" and psnr(as_array(got), rgb) > 32
    elif quality == "gray":
        assert got.mode == "L" and psnr(as_array(got), luma(rgb)) > 32  # one component
    else:
        assert got.mode == "L"
        agree = np.mean((as_array(got) >= 128) == (luma(rgb) >= 128))
        assert agree > 0.98, agree  # black and white, but for JPEG's ringing at a few edges


@pytest.mark.parametrize("form", ["jpg", "png"])
def test_formats_carry_their_media_types(server, form):
    reply = server.ask(f"/iiif/s/0,0,64,64/max/0/default.{form}")
    assert reply.header("Content-Type") == {"jpg": "image/jpeg", "png": "image/png"}[form]
    assert picture(reply).format == {"jpg": "JPEG", "png": "PNG"}[form]


def test_a_stored_tile_passes_through_only_when_nothing_changes_it(server, slide):
    record = [r for r in slide.tiles(0) if r.width == r.height == 128][0]
    stored = slide.read_stored_tile(0, record.x, record.y)
    base = f"/iiif/s/{record.x},{record.y},128,128/max"
    assert server.ask(base + "/0/default.jpg").body == stored
    assert server.ask(base + "/0/color.jpg").body == stored
    for other in ["/90/default.jpg", "/!0/default.jpg", "/0/gray.jpg", "/0/default.png"]:
        reply = server.ask(base + other)
        assert reply.status == 200 and reply.body != stored, other
    tags = {server.ask(base + p).header("ETag") for p in ["/0/default.jpg", "/90/default.jpg", "/!0/default.jpg",
                                                         "/0/gray.jpg", "/0/bitonal.jpg", "/0/default.png"]}
    assert len(tags) == 6  # every different picture has its own tag


# ---- error codes ----

@pytest.mark.parametrize("path,status", [
    # region
    ("0,0,0,10/max/0/default.jpg", 400), ("0,0,10/max/0/default.jpg", 400), ("-1,0,10,10/max/0/default.jpg", 400),
    ("5000,0,10,10/max/0/default.jpg", 400), ("0,1300,10,10/max/0/default.jpg", 400),
    ("pct:100,0,10,10/max/0/default.jpg", 400), ("pct:0,0,0,10/max/0/default.jpg", 400),
    ("pct:a,0,10,10/max/0/default.jpg", 400), ("pct:0,0,10,10,10/max/0/default.jpg", 400),
    ("Full/max/0/default.jpg", 400), ("squares/max/0/default.jpg", 400),
    # size
    ("full/full/0/default.jpg", 400), ("0,0,100,100/0,/0/default.jpg", 400), ("0,0,100,100/,0/default.jpg", 400),
    ("0,0,100,100/200,/0/default.jpg", 400), ("0,0,100,100/,101/0/default.jpg", 400),
    ("0,0,100,100/101,100/0/default.jpg", 400), ("0,0,100,100/pct:101/0/default.jpg", 400),
    ("0,0,100,100/pct:0/0/default.jpg", 400), ("0,0,100,100/pct:-5/0/default.jpg", 400),
    ("0,0,100,100/!10,/0/default.jpg", 400), ("0,0,100,100/^^max/0/default.jpg", 400),
    ("full/^9000,/0/default.jpg", 400), ("full/^2049,2049/0/default.jpg", 400), ("full/max,/0/default.jpg", 400),
    # rotation
    ("full/max/-90/default.jpg", 400), ("full/max/361/default.jpg", 400), ("full/max/45/default.jpg", 400),
    ("full/max/22.5/default.png", 400), ("full/max/!/default.jpg", 400), ("full/max/+90/default.jpg", 400),
    ("full/max/9e1/default.jpg", 400), ("full/max/90deg/default.jpg", 400),
    # quality and format
    ("full/max/0/grey.jpg", 400), ("full/max/0/Gray.jpg", 400), ("full/max/0/native.jpg", 400),
    ("full/max/0/colour.jpg", 400), ("full/max/0/.jpg", 400), ("full/max/0/default.xyz", 400),
    ("full/max/0/default.jpeg", 400), ("full/max/0/default.tif", 400), ("full/max/0/default.gif", 400),
    ("full/max/0/default.webp", 400), ("full/max/0/default.JPG", 400), ("full/max/0/default.", 400),
    ("full/max/0/default", 400),
])
def test_what_is_malformed_or_not_offered_is_400(server, path, status):
    reply = server.ask("/iiif/s/" + path)
    assert reply.status == status, (path, reply.body)
    assert reply.body.strip(), path  # a sentence saying why


def test_an_unknown_identifier_is_404(server):
    for path in ["/iiif/nothing/info.json", "/iiif/nothing/full/max/0/default.jpg", "/iiif/nothing"]:
        assert server.ask(path).status == 404, path


# ---- info.json ----

def test_info_json_without_cors_claims_level0_and_names_what_is_served(server, info):
    reply = server.ask("/iiif/s/info.json")
    assert reply.header("Content-Type") == 'application/ld+json;profile="http://iiif.io/api/image/3/context.json"'
    assert info["@context"] == "http://iiif.io/api/image/3/context.json"
    assert (info["id"], info["type"], info["protocol"]) == (server.base + "/iiif/s", "ImageService3",
                                                            "http://iiif.io/api/image")
    # Levels 1 and 2 require CORS, which a server without --allow-origin does not send.
    assert info["profile"] == "level0"
    assert set(info["extraFeatures"]) == LEVEL2_FEATURES - {"cors"} | {"mirroring", "sizeUpscaling"}
    assert info["extraFormats"] == ["png"]
    assert info["extraQualities"] == ["color", "gray", "bitonal"]
    assert info["preferredFormats"] == ["jpg"]
    assert (info["maxWidth"], info["maxHeight"], info["maxArea"]) == (MAX_SIDE, MAX_SIDE, MAX_AREA)
    assert reply.header("Access-Control-Allow-Origin") is None


def test_info_json_with_cors_claims_level2(cors_server):
    reply = cors_server.ask("/iiif/s/info.json")
    info = json.loads(reply.body)
    assert info["profile"] == "level2"
    assert set(info["extraFeatures"]) == {"mirroring", "sizeUpscaling"}  # beyond level 2
    assert "extraFormats" not in info  # png is a level 2 format
    assert info["extraQualities"] == ["color", "gray", "bitonal"]
    assert reply.header("Access-Control-Allow-Origin") == ORIGIN


def test_info_json_follows_the_accept_header(server):
    for accept, media in [("application/json", "application/json"),
                          ("application/ld+json", "application/ld+json"), ("*/*", "application/ld+json"),
                          ("application/json, application/ld+json;q=0.9", "application/ld+json"),
                          ("text/html", "application/ld+json")]:
        reply = server.ask("/iiif/s/info.json", headers={"Accept": accept})
        assert reply.header("Content-Type").split(";")[0] == media, accept
        assert json.loads(reply.body)["id"].endswith("/iiif/s")


def test_the_base_uri_redirects_to_info_json(server):
    reply = server.ask("/iiif/s")
    assert reply.status == 303 and reply.header("Location") == "/iiif/s/info.json"


def test_every_tile_and_size_a_client_derives_from_info_json_answers(server, slide, info):
    """The requests of a tiling client (OpenSeadragon's IIIF source): each scale factor's grid of
    tiles in the canonical x,y,w,h/w,h form, and each listed size of the full image."""
    width, height = info["width"], info["height"]
    asked = 0
    for tiles in info["tiles"]:
        tw, th = tiles["width"], tiles.get("height", tiles["width"])
        for factor in tiles["scaleFactors"]:
            for y in range(0, height, th * factor):
                for x in range(0, width, tw * factor):
                    w, h = min(tw * factor, width - x), min(th * factor, height - y)
                    size = (-(-w // factor), -(-h // factor))
                    got = picture(server.ask(f"/iiif/s/{x},{y},{w},{h}/{size[0]},{size[1]}/0/default.jpg"))
                    assert got.size == size, (factor, x, y)
                    asked += 1
                    if factor == 1 and (x // tw + y // th) % 7 == 0:  # a sample, against the pixels
                        assert psnr(as_array(got), pixels(slide, x, y, w, h)) > 32, (x, y)
    for size in info["sizes"]:
        got = picture(server.ask(f"/iiif/s/full/{size['width']},{size['height']}/0/default.jpg"))
        assert got.size == (size["width"], size["height"])
        asked += 1
    assert asked > 150


# ---- CORS and OPTIONS ----

def test_options_is_answered_and_a_preflight_allowed_only_with_allow_origin(server, cors_server):
    preflight = {"Origin": ORIGIN, "Access-Control-Request-Method": "GET",
                 "Access-Control-Request-Headers": "range, if-none-match"}
    for path in ["/iiif/s/info.json", "/iiif/s/0,0,128,128/max/0/default.jpg", "/slides/s_files/0/0_0.jpeg"]:
        plain = server.ask(path, method="OPTIONS", headers=preflight)
        assert plain.status == 204 and "OPTIONS" in plain.header("Allow"), path
        assert plain.header("Access-Control-Allow-Origin") is None, path  # no other site reads slides
        allowed = cors_server.ask(path, method="OPTIONS", headers=preflight)
        assert allowed.status == 204 and allowed.body == b"", path
        assert allowed.header("Access-Control-Allow-Origin") == ORIGIN, path
        assert "GET" in allowed.header("Access-Control-Allow-Methods"), path
        assert allowed.header("Access-Control-Allow-Headers") == "range, if-none-match", path
    # Other methods stay refused and say what is answered; a preflight naming another host too.
    refused = cors_server.ask("/iiif/s/info.json", method="DELETE")
    assert refused.status == 405 and refused.header("Allow") == "GET, HEAD, OPTIONS"
    rebound = cors_server.ask("/iiif/s/info.json", method="OPTIONS", headers={**preflight, "Host": "evil.example"})
    assert rebound.status == 403


def test_cors_headers_are_on_every_iiif_answer_with_allow_origin(cors_server):
    for path in ["/iiif/s/info.json", "/iiif/s/full/100,/0/default.jpg", "/iiif/s/full/100,/90/gray.png",
                 "/iiif/s/full/max/0/default.xyz", "/iiif/nothing/info.json", "/iiif/s"]:
        reply = cors_server.ask(path, headers={"Origin": ORIGIN})
        assert reply.header("Access-Control-Allow-Origin") == ORIGIN, (path, reply.status)
