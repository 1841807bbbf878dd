"""openslide-python itself as the oracle: the same call with the same arguments on OpenSlide's own
objects and on ours, comparing what comes back (types, sizes, values where the data are the same)
and the exception classes raised.

The pairs: `openslide.OpenSlide` over our TIFF export of a slide (`qrx export --format tiff`,
which OpenSlide reads as a generic tiled TIFF) against `qrx.OpenSlide` over the slide itself; and
`openslide.ImageSlide` against `qrx.ImageSlide` over one PNG. The slide is the shared Aperio
slide converted by `qrx create`; its attached pictures are compared with the Aperio file, which
is where OpenSlide finds them (a generic TIFF has none)."""

import ctypes
import math
from pathlib import Path

import numpy as np
import openslide
import pytest
import tifffile
from PIL import Image, UnidentifiedImageError

import qrx
from conftest import REPO, run_tool

SVS = REPO / "tests" / "data" / "slides" / "cmu-1-small-region.svs"


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    """Our slide (the SVS through `qrx create`), its TIFF export, a PNG, and files that are no
    slide at all."""
    folder = tmp_path_factory.mktemp("differential")
    slide, tiff = folder / "svs.qrx", folder / "svs.tif"
    run_tool("create", SVS, slide, "--quiet")
    run_tool("export", slide, tiff, "--format", "tiff", "--quiet")
    y, x = np.mgrid[0:61, 0:97]
    png = folder / "picture.png"
    Image.fromarray(np.stack([x * 2, y * 4, (x + y) % 256], -1).astype(np.uint8)).save(png)
    garbage = folder / "garbage.bin"
    garbage.write_bytes(b"\x07" * 5000)
    return {"slide": slide, "tiff": tiff, "png": png, "garbage": garbage, "folder": folder}


def _pair(files, kind):
    if kind == "slide":
        return qrx.OpenSlide(files["slide"]), openslide.OpenSlide(files["tiff"])
    return qrx.ImageSlide(files["png"]), openslide.ImageSlide(files["png"])


def _outcome(call):
    """What a call gives, in terms both packages share: ("raises", class name) or the value; an
    image as its mode, size and alpha channel (pixels are compared apart, within JPEG tolerance)."""
    try:
        value = call()
    except ctypes.ArgumentError:  # a closed handle or an argument ctypes refuses; ours may also be a TypeError
        return ("raises", "ArgumentError")
    except (qrx.OpenSlideError, openslide.OpenSlideError) as e:
        unsupported = isinstance(e, (qrx.OpenSlideUnsupportedFormatError, openslide.OpenSlideUnsupportedFormatError))
        return ("raises", "OpenSlideUnsupportedFormatError" if unsupported else "OpenSlideError")
    except Exception as e:  # noqa: BLE001  (the class is the result compared)
        return ("raises", type(e).__name__)
    if isinstance(value, Image.Image):
        alpha = np.asarray(value.getchannel("A")).tobytes() if value.mode == "RGBA" else None
        return ("image", value.mode, value.size, alpha)
    return ("value", value)


def _same_pixels(ours, theirs):
    """Both images the same picture within JPEG tolerance: our export re-encodes the tiles at the
    canvas edge, the rest are the same streams decoded by libjpeg on both sides."""
    if not (isinstance(ours, Image.Image) and isinstance(theirs, Image.Image)) or ours.size[0] * ours.size[1] == 0:
        return True
    a, b = (np.asarray(im.convert("RGB"), dtype=np.int16) for im in (ours, theirs))
    return float(np.abs(a - b).mean()) < 1.0


# Calls on an open slide: (name, call). Every one runs on both pairs.
CALLS = [
    ("dimensions", lambda s: s.dimensions),
    ("level_count", lambda s: s.level_count),
    ("level_dimensions", lambda s: s.level_dimensions),
    ("level_downsamples", lambda s: s.level_downsamples),
    ("best levels", lambda s: [s.get_best_level_for_downsample(d) for d in
                               (-1, 0, 0.5, 1, 1.5, 1.9996, 1.99966307, 2, 3.99, 3.9993261455525606, 4, 7.99, 8,
                                16, 31.9, 63.278115501519757, 64, 1e9)]),
    ("region inside", lambda s: s.read_region((10, 5), 0, (40, 30))),
    ("region across the corner", lambda s: s.read_region((-7, -3), 0, (20, 10))),
    ("region across the far edges", lambda s: s.read_region((s.dimensions[0] - 5, s.dimensions[1] - 4), 0, (20, 10))),
    ("region far outside", lambda s: s.read_region((10 ** 6, 10 ** 6), 0, (4, 4))),
    ("region left of and above", lambda s: s.read_region((-50, -50), 0, (10, 10))),
    ("region of the last level", lambda s: s.read_region((0, 0), s.level_count - 1, (40, 50))),
    ("region of level 1", lambda s: s.read_region((64, 32), min(1, s.level_count - 1), (30, 20))),
    ("region of a level past the last", lambda s: s.read_region((0, 0), s.level_count, (5, 3))),
    ("region of level 99", lambda s: s.read_region((0, 0), 99, (5, 3))),
    ("region of level -1", lambda s: s.read_region((0, 0), -1, (5, 3))),
    ("empty region", lambda s: s.read_region((0, 0), 0, (0, 7))),
    ("empty region elsewhere", lambda s: s.read_region((3, 4), 0, (6, 0))),
    ("negative width", lambda s: s.read_region((0, 0), 0, (-1, 7))),
    ("negative height", lambda s: s.read_region((0, 0), 0, (7, -2))),
    ("fractional location", lambda s: s.read_region((0.5, 0), 0, (5, 5))),
    ("text location", lambda s: s.read_region(("a", 0), 0, (5, 5))),
    ("no location", lambda s: s.read_region(None, 0, (5, 5))),
    ("short location", lambda s: s.read_region((0,), 0, (5, 5))),
    ("numpy location", lambda s: s.read_region((np.int64(3), np.int32(2)), 0, (5, 5))),
    ("float level", lambda s: s.read_region((0, 0), 0.0, (5, 5))),
    ("text level", lambda s: s.read_region((0, 0), "0", (5, 5))),
    ("float size", lambda s: s.read_region((0, 0), 0, (5.0, 5))),
    ("text size", lambda s: s.read_region((0, 0), 0, ("5", 5))),
    ("thumbnail", lambda s: s.get_thumbnail((100, 100))),
    ("flat thumbnail", lambda s: s.get_thumbnail((500, 10))),
    ("repr", lambda s: repr(s).split("(", 1)[0]),
]


@pytest.mark.parametrize("kind", ["slide", "image"])
@pytest.mark.parametrize("name,call", CALLS, ids=[c[0] for c in CALLS])
def test_the_same_call_answers_as_openslides(files, kind, name, call):
    ours, theirs = _pair(files, kind)
    with ours, theirs:
        got, want = _outcome(lambda: call(ours)), _outcome(lambda: call(theirs))
        assert got == want, name
        if got[0] == "image":
            assert _same_pixels(call(ours), call(theirs)), name


# Properties OpenSlide sets for every slide it opens: the same names, and the same values where
# they describe the same picture (the vendor and the fingerprint describe the file itself).
def test_the_properties_openslide_always_sets(files):
    with qrx.OpenSlide(files["slide"]) as ours, openslide.OpenSlide(files["tiff"]) as theirs:
        always = {k for k in theirs.properties if k.startswith("openslide.")} - {"openslide.comment"}
        assert always >= {"openslide.vendor", "openslide.quickhash-1", "openslide.level-count",
                          "openslide.level[0].downsample"}
        assert always <= set(ours.properties)
        for key in always - {"openslide.vendor", "openslide.quickhash-1"}:
            assert ours.properties[key] == theirs.properties[key], key
        assert ours.properties["openslide.vendor"] == "qrx"
        assert len(ours.properties["openslide.quickhash-1"]) == 64
    with qrx.ImageSlide(files["png"]) as ours, openslide.ImageSlide(files["png"]) as theirs:
        assert dict(ours.properties) == dict(theirs.properties) == {}


def test_attached_pictures_are_the_ones_openslide_finds(files):
    with qrx.OpenSlide(files["slide"]) as ours, openslide.OpenSlide(SVS) as theirs:
        assert sorted(ours.associated_images) == sorted(theirs.associated_images) == ["label", "macro", "thumbnail"]
        for name in ours.associated_images:
            assert ours.associated_images[name].mode == theirs.associated_images[name].mode == "RGBA"
        for missing in ("no-such", "preview"):
            assert _outcome(lambda: ours.associated_images[missing]) == \
                _outcome(lambda: theirs.associated_images[missing]) == ("raises", "KeyError")


def test_a_preview_qrx_create_drew_is_no_macro(files):
    """`qrx create` always stores a preview, drawing one from the picture when its input has no
    photograph of the glass, and says which in its note; only a photograph is a macro."""
    drawn = files["folder"] / "from_png.qrx"
    run_tool("create", files["png"], drawn, "--quiet", "--mag", 20, "--mpp", 0.5)
    for path, photographed in ((files["slide"], True), (drawn, False)):
        with qrx.OpenSlide(path) as slide:
            note = slide.private_entry(0xFF000001).decode()
            assert note.endswith("; preview=source" if photographed else "; preview=drawn"), note
            assert ("macro" in slide.associated_images) == photographed
            assert len(slide.read_stored_associated_image("macro")) > 0  # stored either way
    # OpenSlide shows no picture for the PNG (an ImageSlide has none): ours keeps the thumbnail
    # it made, which every slide of ours has.
    with qrx.OpenSlide(drawn) as ours, openslide.ImageSlide(files["png"]) as theirs:
        assert list(ours.associated_images) == ["thumbnail"] and dict(theirs.associated_images) == {}


@pytest.mark.parametrize("level,offsets", [(1, (0, 1, 3, 2 * 401 + 1)), (2, (1, 3, 5, 6, 7, 399, 1001, 1003)),
                                           (3, (3, 5, 12, 900))])
def test_a_location_between_pixels_starts_where_openslides_answer_does(files, level, offsets):
    """OpenSlide reads from the fractional position x / downsample and interpolates; ours starts at
    a whole pixel. It must be the one OpenSlide's answer looks most like: of every start near it,
    our level's pixels from there differ least from OpenSlide's region."""
    with qrx.OpenSlide(files["slide"]) as ours, openslide.OpenSlide(files["tiff"]) as theirs:
        width, height = ours.level_dimensions[level]
        whole = np.asarray(ours.read_region((0, 0), level, (width, height)), dtype=np.int16)
        for x0 in offsets:
            size = (24, 24)
            want = np.asarray(theirs.read_region((x0, x0), level, size), dtype=np.int16)
            start = x0 / ours.level_downsamples[level]
            candidates = range(max(0, math.floor(start) - 1), math.floor(start) + 3)
            errors = {k: np.abs(whole[k:k + 24, k:k + 24] - want).mean() for k in candidates}
            best = min(errors, key=errors.get)
            got = np.asarray(ours.read_region((x0, x0), level, size), dtype=np.int16)
            assert np.array_equal(got, whole[best:best + 24, best:best + 24]), (x0, start, errors)


def test_a_closed_slide_fails_as_openslides(files):
    """After close(): every call raises ctypes.ArgumentError, properties and attached pictures
    taken before included; an empty or negative-sized read answers as before (OpenSlide checks
    the size first); a second close() raises too."""
    ours, theirs = _pair(files, "slide")
    kept = [(s.properties, s.associated_images) for s in (ours, theirs)]
    ours.close()
    theirs.close()
    calls = [c for name, c in CALLS if name != "repr"] + [
        lambda s: s.properties["openslide.vendor"], lambda s: list(s.associated_images),
        lambda s: s.associated_images["label"], lambda s: s.close(),
    ]
    for n, call in enumerate(calls):
        assert _outcome(lambda: call(ours)) == _outcome(lambda: call(theirs)), n
    for taken in range(2):
        for use in (lambda m: len(m), lambda m: list(m), lambda m: dict(m), lambda m: "label" in m):
            assert _outcome(lambda: use(kept[0][taken])) == _outcome(lambda: use(kept[1][taken])) == \
                ("raises", "ArgumentError")
    assert _outcome(lambda: repr(ours)) == ("value", f"OpenSlide({files['slide']!r})")
    # The package's own Slide (what open_slide gives) closes again quietly, as Python's files do.
    slide = qrx.open_slide(files["slide"])
    slide.close()
    slide.close()


def _with_a_broken_tile(source, target, offset_of_first_tile):
    data = bytearray(Path(source).read_bytes())
    start = offset_of_first_tile(source)
    data[start:start + 64] = bytes(64)  # no JPEG start marker: every decoder refuses it
    Path(target).write_bytes(bytes(data))
    return target


def _first_tiff_tile(path):
    with tifffile.TiffFile(path) as tiff:
        return tiff.pages[0].tags["TileOffsets"].value[0]


def _first_stored_tile(path):
    with qrx.open_slide(path) as slide:
        return slide.tiles(0)[0].offset


def test_after_a_failed_read_every_call_fails_as_openslides(files):
    """OpenSlide's errors latch: after a read fails, every call but close() raises that error."""
    folder = files["folder"]
    ours = qrx.OpenSlide(_with_a_broken_tile(files["slide"], folder / "broken.qrx", _first_stored_tile))
    theirs = openslide.OpenSlide(_with_a_broken_tile(files["tiff"], folder / "broken.tif", _first_tiff_tile))
    assert ours.level_count == theirs.level_count == 7
    kept = (ours.properties, theirs.properties)
    failing = lambda s: s.read_region((0, 0), 0, (16, 16))  # noqa: E731
    assert _outcome(lambda: failing(ours)) == _outcome(lambda: failing(theirs)) == ("raises", "OpenSlideError")
    for name, call in CALLS:
        assert _outcome(lambda: call(ours)) == _outcome(lambda: call(theirs)), name
    assert _outcome(lambda: len(kept[0])) == _outcome(lambda: len(kept[1])) == ("raises", "OpenSlideError")
    message = None
    try:
        ours.read_region((1024, 1024), 0, (16, 16))  # a sound tile: the latched error again
    except qrx.OpenSlideError as e:
        message = str(e)
    assert message is not None and "cannot read the pixels of level 0 at (0, 0)" in message
    assert qrx.lowlevel.get_error(ours) == message
    assert isinstance(openslide.lowlevel.get_error(theirs._osr), str)  # OpenSlide's words for its own failure
    ours.close()
    theirs.close()
    # The package's own Slide keeps reading after a failed read.
    with qrx.open_slide(folder / "broken.qrx") as slide:
        with pytest.raises(qrx.OpenSlideError):
            slide.read_region((0, 0), 0, (16, 16))
        assert slide.read_region((1024, 1024), 0, (16, 16)).size == (16, 16)


# Names that are no slide: the class raised when opening, and open_slide's answer.
OPENING = [
    ("None", lambda f: None),
    ("a number", lambda f: 42),
    ("a missing file", lambda f: f["folder"] / "absent.svs"),
    ("a folder", lambda f: f["folder"]),
    ("garbage", lambda f: f["garbage"]),
    ("a picture", lambda f: f["png"]),
    ("a picture's name as bytes", lambda f: bytes(f["png"])),
]


@pytest.mark.parametrize("name,given", OPENING, ids=[c[0] for c in OPENING])
def test_opening_what_is_no_slide_fails_as_openslides(files, name, given):
    argument = given(files)
    assert _outcome(lambda: qrx.OpenSlide(argument)) == _outcome(lambda: openslide.OpenSlide(argument)), name
    assert _outcome(lambda: qrx.OpenSlide.detect_format(argument)) == \
        _outcome(lambda: openslide.OpenSlide.detect_format(argument)), name
    # open_slide: a picture opens as an ImageSlide in both; otherwise ours raises an instance of
    # the class OpenSlide's raises (Pillow's, for a file that is neither), with the library's words.
    try:
        theirs = openslide.open_slide(argument)
    except Exception as e:  # noqa: BLE001  (the class is the result compared)
        with pytest.raises(type(e)):
            qrx.open_slide(argument)
    else:
        assert type(theirs).__name__ == type(qrx.open_slide(argument)).__name__ == "ImageSlide"


def test_unsupported_format_is_its_own_class(files):
    """Catching OpenSlideUnsupportedFormatError (as open_slide does) must not catch read errors."""
    assert issubclass(qrx.OpenSlideUnsupportedFormatError, qrx.OpenSlideError)
    assert not issubclass(qrx.OpenSlideError, qrx.OpenSlideUnsupportedFormatError)
    with pytest.raises(UnidentifiedImageError):
        qrx.open_slide(files["garbage"])
