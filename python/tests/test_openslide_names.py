"""OpenSlide's names the package gives (ImageSlide, AbstractSlide, OpenSlideCache, set_cache, the
Deep Zoom bounds properties, OpenSlideUnsupportedFormatError) checked call for call against
openslide-python itself: the same call on both, the same result or the same exception class."""

import ctypes
import errno
import hashlib
import json
import pickle
import struct
from pathlib import Path

import numpy as np
import openslide
import pytest
from openslide.deepzoom import DeepZoomGenerator as OpenSlideDeepZoom
from PIL import Image, UnidentifiedImageError

import qrx
from qrx.deepzoom import DeepZoomGenerator
from conftest import oracle, write_slide


def _picture(mode):
    """A 97 x 61 picture with every pixel different, in `mode` (RGBA with some alpha 0 and some
    partial, so pasting rules show)."""
    y, x = np.mgrid[0:61, 0:97]
    rgba = np.stack([x * 2, y * 4, (x + y) % 256, np.where(x < 10, 0, np.where(y < 5, 128, 255))], -1)
    picture = Image.fromarray(rgba.astype(np.uint8), "RGBA")
    return picture if mode == "RGBA" else picture.convert(mode)


@pytest.fixture(scope="module", params=["RGB", "RGBA", "L", "P"])
def picture_file(request, tmp_path_factory):
    path = tmp_path_factory.mktemp("pictures") / f"picture_{request.param}.png"
    _picture(request.param).save(path)
    return path


def _outcome(call):
    """What a call gives: ("value", comparable value) or ("raises", a name for its class shared by
    both packages)."""
    try:
        value = call()
    except ctypes.ArgumentError:  # a closed handle, in both packages (ours also a QrxError)
        return ("raises", "ArgumentError")
    except (qrx.OpenSlideError, openslide.OpenSlideError) as e:
        unsupported = isinstance(e, (qrx.OpenSlideUnsupportedFormatError, openslide.OpenSlideUnsupportedFormatError))
        return ("raises", "OpenSlideUnsupportedFormatError" if unsupported else "OpenSlideError")
    except Exception as e:  # noqa: BLE001  (the class is the result compared)
        return ("raises", type(e).__name__)
    if isinstance(value, Image.Image):
        return ("image", value.mode, value.size, np.asarray(value).tobytes())
    return ("value", value)


READ_REGION_CASES = [
    ((0, 0), 0, (97, 61)),  # the whole picture
    ((10, 5), 0, (30, 20)),  # inside
    ((-7, -3), 0, (20, 10)),  # across the top-left corner
    ((90, 55), 0, (20, 10)),  # across the bottom-right corner
    ((200, 5), 0, (10, 10)),  # right of the picture
    ((-50, -50), 0, (10, 10)),  # left of and above it
    ((96, 60), 0, (1, 1)),  # the last pixel
    ((0, 0), 0, (0, 7)),  # empty
    ((0, 0), 0, (-1, 7)),  # negative size
    ((0, 0), 1, (10, 10)),  # no such level
    ((0, 0), -1, (10, 10)),
]


@pytest.mark.parametrize("location,level,size", READ_REGION_CASES)
def test_image_slide_reads_as_openslides(picture_file, location, level, size):
    with qrx.ImageSlide(picture_file) as ours, openslide.ImageSlide(picture_file) as theirs:
        assert _outcome(lambda: ours.read_region(location, level, size)) == \
            _outcome(lambda: theirs.read_region(location, level, size))


def test_image_slide_describes_itself_as_openslides(picture_file):
    picture = _picture("RGBA")
    for argument in (picture_file, str(picture_file), picture):
        ours, theirs = qrx.ImageSlide(argument), openslide.ImageSlide(argument)
        calls = [
            lambda s: s.level_count, lambda s: s.level_dimensions, lambda s: s.dimensions,
            lambda s: s.level_downsamples, lambda s: dict(s.properties), lambda s: dict(s.associated_images),
            lambda s: s.get_best_level_for_downsample(3.5), lambda s: s.get_thumbnail((40, 40)),
            lambda s: s.get_thumbnail((500, 10)), lambda s: s.set_cache(None), lambda s: repr(s).split("(", 1)[1],
            lambda s: type(s).detect_format(picture_file),
        ]
        for n, call in enumerate(calls):
            assert _outcome(lambda: call(ours)) == _outcome(lambda: call(theirs)), (argument, n)
        ours.close()
        theirs.close()
        # Closed: both fail the same way (the picture is gone).
        assert _outcome(lambda: ours.level_dimensions) == _outcome(lambda: theirs.level_dimensions)
        if argument is picture:
            picture.load()  # a picture handed in stays its owner's, open
    assert repr(qrx.ImageSlide(picture_file)) == repr(openslide.ImageSlide(picture_file)) != ""
    for name in ("not a picture", "absent"):
        assert qrx.ImageSlide.detect_format(name) is openslide.ImageSlide.detect_format(name) is None


def test_open_slide_falls_back_to_image_slide_as_openslides(picture_file, writer_slide, tmp_path):
    ours, theirs = qrx.open_slide(picture_file), openslide.open_slide(picture_file)
    assert type(ours) is qrx.ImageSlide and type(theirs) is openslide.ImageSlide
    assert _outcome(lambda: ours.read_region((-5, 3), 0, (120, 70))) == \
        _outcome(lambda: theirs.read_region((-5, 3), 0, (120, 70)))
    assert type(qrx.open_slide(writer_slide)) is qrx.Slide
    # Neither a container nor a picture: OpenSlide's open_slide raises Pillow's error; ours is
    # that too, and a QrxError with the library's reason.
    garbage = tmp_path / "garbage.bin"
    garbage.write_bytes(b"\x07" * 5000)
    with pytest.raises(UnidentifiedImageError):
        openslide.open_slide(garbage)
    with pytest.raises(UnidentifiedImageError) as caught:
        qrx.open_slide(garbage)
    assert isinstance(caught.value, qrx.OpenSlideUnsupportedFormatError)
    assert caught.value.kind_name.startswith("not a container file") and str(garbage) in str(caught.value)


def _damaged_tile(tmp_path, writer_slide):
    """The writer slide with its first tile's JPEG stream overwritten."""
    info = oracle(writer_slide).info
    tile = info["levels"][0]["tile_list"][0]
    start = info["pixel_data"]["offset"] + tile["offset"]
    data = bytearray(writer_slide.read_bytes())
    data[start + 2:start + tile["bytes"]] = bytes(tile["bytes"] - 2)
    path = tmp_path / "damaged_tile.qrx"
    path.write_bytes(bytes(data))
    return path


def test_unsupported_format_is_raised_only_for_files_that_are_not_containers(tmp_path, writer_slide):
    assert issubclass(qrx.OpenSlideUnsupportedFormatError, qrx.OpenSlideError)
    assert qrx.OpenSlideUnsupportedFormatError is not qrx.OpenSlideError
    garbage, cut = tmp_path / "garbage.qrx", tmp_path / "cut.qrx"
    garbage.write_bytes(b"\x07" * 5000)
    cut.write_bytes(writer_slide.read_bytes()[:-40])
    damaged = _damaged_tile(tmp_path, writer_slide)
    cases = [
        ("not a container", lambda: qrx.OpenSlide(garbage), True),
        ("a container cut short", lambda: qrx.OpenSlide(cut), False),
        ("missing", lambda: qrx.OpenSlide(tmp_path / "absent.qrx"), True),  # OpenSlide: "Unsupported or missing"
        ("a tile that does not decode", lambda: qrx.OpenSlide(damaged).read_region((0, 0), 0, (64, 64)), False),
    ]
    for name, call, unsupported in cases:
        with pytest.raises(qrx.OpenSlideError) as caught:
            call()
        assert isinstance(caught.value, qrx.OpenSlideUnsupportedFormatError) == unsupported, name
        copy = pickle.loads(pickle.dumps(caught.value))  # the class survives a process boundary
        assert (type(copy), copy.code, str(copy)) == (type(caught.value), caught.value.code, str(caught.value))


# Debian's OpenSlide (3.4) lacks caches (openslide-python raises OpenSlideVersionError before
# looking at the capacity), so the classes are those openslide-python's size argument check raises.
@pytest.mark.parametrize("capacity,raises", [(0, None), (1 << 20, None), ((1 << 64) - 1, None), (-1, ValueError),
                                             (1 << 64, ValueError), (1.5, TypeError), ("64", TypeError),
                                             (None, TypeError)])
def test_cache_capacity_is_checked_as_openslides(capacity, raises):
    if raises is None:
        cache = qrx.OpenSlideCache(capacity)
        assert (cache.capacity, repr(cache)) == (capacity, f"OpenSlideCache({capacity!r})")
    else:
        with pytest.raises(raises):
            qrx.OpenSlideCache(capacity)


def test_set_cache_bounds_the_slides_cache_and_refuses_other_objects(writer_slide, monkeypatch):
    expected = oracle(writer_slide)
    limits = []
    with qrx.open_slide(writer_slide) as slide, openslide.ImageSlide(_picture("RGB")) as picture_slide:
        real = slide.set_tile_cache_limit
        monkeypatch.setattr(slide, "set_tile_cache_limit", lambda n: (limits.append(n), real(n)))
        for capacity in (0, 12345):
            slide.set_cache(qrx.OpenSlideCache(capacity))
            got = slide.read_region_array((300, 200), 0, (400, 300), "RGBA")
            assert np.array_equal(got, expected.region(0, 300, 200, 400, 300, "RGBA"))
        assert limits == [0, 12345]
        for not_a_cache in (None, 1 << 20, "cache"):
            with pytest.raises(TypeError):
                slide.set_cache(not_a_cache)
        # OpenSlide's own slide refuses ours the same way (it only takes its own caches).
        with openslide.OpenSlide(openslide_svs()) as theirs:
            with pytest.raises(TypeError):
                theirs.set_cache(None)
        picture_slide.set_cache(None)  # an ImageSlide takes anything and caches nothing
    slide.close()
    with pytest.raises(qrx.QrxError, match="closed"):
        slide.set_cache(qrx.OpenSlideCache(0))


def openslide_svs():
    from conftest import REPO
    return str(REPO / "tests" / "data" / "slides" / "cmu-1-small-region.svs")


def test_every_slide_class_is_an_abstract_slide(writer_slide, picture_file):
    with qrx.open_slide(writer_slide) as slide, qrx.open_slide(picture_file) as picture:
        assert isinstance(slide, qrx.AbstractSlide) and isinstance(picture, qrx.AbstractSlide)


def _subclass(base, picture, background):
    """A two-level slide over `picture`, written against `base`'s interface only: what a program
    subclassing AbstractSlide provides; the rest (get_thumbnail, with) comes from the base."""

    class Pyramid(base):
        closed = False

        def close(self):
            self.closed = True

        level_count = 2
        level_dimensions = (picture.size, (picture.width // 2, picture.height // 2))
        level_downsamples = (1.0, 2.0)
        properties = {"openslide.background-color": background}

        def get_best_level_for_downsample(self, downsample):
            return 0 if downsample < 2 else 1

        def read_region(self, location, level, size):
            source = picture if level == 0 else picture.resize(self.level_dimensions[1])
            region = Image.new("RGBA", size)
            region.paste(source.crop((location[0] // (level + 1), location[1] // (level + 1),
                                      location[0] // (level + 1) + size[0], location[1] // (level + 1) + size[1])))
            return region

    return Pyramid()


@pytest.mark.parametrize("size,background", [((40, 40), "102030"), ((97, 61), "ffffff"), ((30, 200), "FF0000")])
def test_abstract_slide_gives_what_openslides_gives(size, background):
    picture = _picture("RGBA")
    ours, theirs = _subclass(qrx.AbstractSlide, picture, background), _subclass(openslide.AbstractSlide, picture,
                                                                                background)
    assert ours.dimensions == theirs.dimensions
    assert _outcome(lambda: ours.get_thumbnail(size)) == _outcome(lambda: theirs.get_thumbnail(size))
    with ours as entered:
        assert entered is ours and not ours.closed
    assert ours.closed
    for call in (lambda s: s.set_cache(None), lambda s: type(s).detect_format("x")):
        assert _outcome(lambda: call(qrx.AbstractSlide())) == _outcome(lambda: call(openslide.AbstractSlide()))


def test_deep_zoom_bounds_properties_are_openslides_and_can_be_renamed(writer_slide):
    for name in ("BOUNDS_OFFSET_PROPS", "BOUNDS_SIZE_PROPS"):
        assert getattr(DeepZoomGenerator, name) == getattr(OpenSlideDeepZoom, name)

    # A subclass that limits the bounds to the second region instead of the union of both: both
    # generators read the renamed properties and agree on every tile.
    def second_region(base):
        class SecondRegion(base):
            BOUNDS_OFFSET_PROPS = ("qrx.region[1].x", "qrx.region[1].y")
            BOUNDS_SIZE_PROPS = ("qrx.region[1].width", "qrx.region[1].height")
        return SecondRegion

    with qrx.open_slide(writer_slide) as slide:
        ours = second_region(DeepZoomGenerator)(slide, 254, 1, limit_bounds=True)
        theirs = second_region(OpenSlideDeepZoom)(slide, 254, 1, limit_bounds=True)
        plain = DeepZoomGenerator(slide, 254, 1, limit_bounds=True)
        assert ours.level_dimensions == theirs.level_dimensions != plain.level_dimensions
        region = slide.regions[1]
        assert ours.get_tile_coordinates(ours.level_count - 1, (0, 0))[0] == (region.x, region.y)
        for level in range(ours.level_count):
            columns, rows = ours.level_tiles[level]
            for address in {(0, 0), (columns - 1, rows - 1), (columns // 2, rows // 2)}:
                assert ours.get_tile_coordinates(level, address) == theirs.get_tile_coordinates(level, address)


SOURCE_UID = 0xFF000004  # the entry `qrx create` fills with the input's own properties


def _slide_with_entry(path, picture, entry):
    """A small slide written by qrx.Writer, with `entry` (bytes) as the source properties entry
    when it is not None."""
    with qrx.Writer(path, tile_size=(256, 256), image_size=(512, 384), magnification=20, mpp=0.5) as writer:
        writer.add_region(0, 0, 512, 384)
        if entry is not None:
            writer.write_private(SOURCE_UID, entry)
        for y in (0, 256):
            for x in (0, 256):
                writer.write_tile_array(x, y, picture[y:y + 256, x:x + 256], quality=80)
    return path


SOURCE = {"aperio.AppMag": "20", "aperio.Date": "12/29/09", "hamamatsu.SourceLens": "20",
          "ome.channel[0].name": "DAPI", "ome.channel[0].excitation-wavelength": "387",
          "openslide.comment": "Aperio Image Library v11.2.1\n46000x32914 [0,100 46000x32814]",
          "tiff.ImageDescription": "caf\u00e9 \u00b5m",
          # Names our own properties also give: ours describe this file and win.
          "openslide.vendor": "aperio", "openslide.level-count": "9", "openslide.mpp-x": "0.4990"}


def test_source_properties_join_the_slides_under_their_own_names(tmp_path, picture):
    path = _slide_with_entry(tmp_path / "source.qrx", picture, json.dumps(SOURCE).encode())
    plain = _slide_with_entry(tmp_path / "plain.qrx", picture, None)
    with qrx.open_slide(path) as slide, qrx.open_slide(plain) as without:
        assert SOURCE_UID in slide.private_tags() and SOURCE_UID not in without.private_tags()
        ours = dict(without.properties)
        got = dict(slide.properties)
        for name, value in SOURCE.items():
            assert got[name] == ours.get(name, value), name
        assert (got["openslide.vendor"], got["openslide.level-count"], got["openslide.mpp-x"]) == \
            ("qrx", str(slide.level_count), "0.5")
        assert set(got) == set(ours) | set(SOURCE)
        assert not any(name.startswith(("aperio.", "ome.", "tiff.", "hamamatsu.")) for name in ours)


@pytest.mark.parametrize("entry", [b"{not json", b"[\"a list\"]", b'{"aperio.AppMag": 20}', b"\xff\xfe{}"])
def test_a_damaged_source_properties_entry_is_left_out_with_a_warning(tmp_path, picture, entry):
    path = _slide_with_entry(tmp_path / "damaged_entry.qrx", picture, entry)
    plain = _slide_with_entry(tmp_path / "plain.qrx", picture, None)
    with pytest.warns(RuntimeWarning, match="0xFF000004") as caught:
        slide = qrx.open_slide(path)
    assert [w.filename for w in caught] == [__file__]  # names the line that opened the slide
    with slide, qrx.open_slide(plain) as without:
        assert dict(slide.properties) == dict(without.properties)
        assert slide.read_region_array((0, 0), 0, (512, 384)).shape == (384, 512, 3)


def _quickhash(slide):
    """openslide.quickhash-1 as the library documents it, computed here with hashlib: SHA-256 of
    every level's tile records (x, y, width, height, offset, bytes, 4 zero bytes; little-endian),
    then the stored streams of the smallest level's tiles."""
    digest = hashlib.sha256()
    for level in range(slide.level_count):
        for t in slide.tiles(level):
            digest.update(struct.pack("<IIIIQII", t.x, t.y, t.width, t.height, t.offset, t.bytes, 0))
    smallest = slide.level_count - 1
    for t in slide.tiles(smallest):
        digest.update(slide.read_stored_tile(smallest, t.x, t.y))
    return digest.hexdigest()


def test_quickhash_is_given_when_the_library_computes_it(tmp_path, picture, writer_slide, monkeypatch):
    path = _slide_with_entry(tmp_path / "a.qrx", picture, None)
    other = _slide_with_entry(tmp_path / "b.qrx", 255 - picture, None)
    library_has_it = qrx._lib.optional("QrxGetQuickHash") is not None
    hashes = []
    for p in (path, path, other):
        with qrx.open_slide(p) as slide:
            assert (qrx.PROPERTY_NAME_QUICKHASH1 in slide.properties) == library_has_it
            hashes.append(slide.properties.get(qrx.PROPERTY_NAME_QUICKHASH1))
    if library_has_it:
        assert hashes[0] == hashes[1] != hashes[2]
        for p, h in ((path, hashes[0]), (other, hashes[2]), (writer_slide, None)):
            with qrx.open_slide(p) as slide:
                assert slide.properties[qrx.PROPERTY_NAME_QUICKHASH1] == _quickhash(slide) == (h or _quickhash(slide))
    # Against a library built before the function existed, the key is simply absent.
    monkeypatch.setattr(qrx._lib, "optional", lambda name: None)
    with qrx.open_slide(path) as slide:
        assert qrx.PROPERTY_NAME_QUICKHASH1 not in slide.properties


@pytest.fixture(scope="module")
def svs_pair(tmp_path_factory):
    """The shared Aperio slide as OpenSlide reads it, and its conversion by `qrx create`."""
    from conftest import run_tool
    converted = tmp_path_factory.mktemp("svs") / "cmu-1-small-region.qrx"
    run_tool("create", openslide_svs(), converted, "--quiet")
    return Path(openslide_svs()), converted


CLOSED_CALLS = [
    lambda s: s.dimensions, lambda s: s.level_count, lambda s: s.level_dimensions, lambda s: s.level_downsamples,
    lambda s: s.get_best_level_for_downsample(2.0), lambda s: s.read_region((0, 0), 0, (8, 8)),
    lambda s: s.get_thumbnail((32, 32)), lambda s: dict(s.properties), lambda s: list(s.associated_images),
]


@pytest.mark.parametrize("call", CLOSED_CALLS)
def test_a_closed_slide_raises_openslides_argument_error(svs_pair, call):
    theirs, ours = openslide.OpenSlide(svs_pair[0]), qrx.OpenSlide(svs_pair[1])
    theirs.close()
    ours.close()
    with pytest.raises(ctypes.ArgumentError):
        call(theirs)
    with pytest.raises(ctypes.ArgumentError) as caught:
        call(ours)
    assert isinstance(caught.value, qrx.QrxError) and caught.value.errno == errno.EBADF


@pytest.mark.parametrize("given", [lambda p: p, str])
def test_repr_and_bad_names_as_openslides(svs_pair, given):
    svs, converted = svs_pair
    with openslide.OpenSlide(given(svs)) as theirs, qrx.OpenSlide(given(converted)) as ours:
        assert repr(ours).replace(repr(given(converted)), "NAME") == repr(theirs).replace(repr(given(svs)), "NAME")
        assert repr(ours) == f"OpenSlide({given(converted)!r})"
    # Debian's openslide-python (1.2) opens str(None), a file called "None", and fails with
    # OpenSlideUnsupportedFormatError; a name that is no path at all is refused here instead.
    for name in (None, 42):
        with pytest.raises(TypeError):
            qrx.OpenSlide(name)
    with qrx.open_slide(converted) as slide:
        assert repr(slide) == f"Slide({converted!r})"
        assert isinstance(qrx.OpenSlide(converted), qrx.Slide)


# The shared slides and, for each, values OpenSlide reads from it that the conversion must keep
# (the Hamamatsu one's fluorescence channel: DAPI, excitation 387 nm, emission 455 nm).
SHARED_SLIDES = [
    ("cmu-1-small-region.svs", {"aperio.AppMag": "20", "aperio.MPP": "0.4990"}, []),
    ("test3-DAPI-2-387.ndpi", {"hamamatsu.SourceLens": "40"},
     ["Name=DAPI 2 (387)", "ExcitationWaveLength=387", "EmissionWaveLength=455"]),
]


@pytest.mark.parametrize("name,values,channel", SHARED_SLIDES, ids=[s[0] for s in SHARED_SLIDES])
def test_a_converted_slide_gives_the_sources_properties_as_openslide_reads_them(tmp_path, name, values, channel):
    from conftest import REPO, run_tool
    source_path = REPO / "tests" / "data" / "slides" / name
    converted = tmp_path / "converted.qrx"
    run_tool("create", source_path, converted, "--quiet")
    with qrx.open_slide(converted) as slide, openslide.OpenSlide(source_path) as source:
        if SOURCE_UID not in slide.private_tags():
            pytest.skip("this qrx tool does not keep the source's properties")
        ours, theirs = slide.properties, source.properties
        # Every property OpenSlide reads from the source, under its own name and value, except
        # those that describe our file rather than the source (vendor, levels, quickhash) and the
        # pixel size, which ours gives as the float the file stores.
        differ = {n for n, value in theirs.items() if ours.get(n) != value}
        assert differ - {n for n in differ if n.startswith("openslide.level[")} <= {
            "openslide.vendor", "openslide.level-count", "openslide.quickhash-1", "openslide.mpp-x",
            "openslide.mpp-y"}
        for n in ("openslide.mpp-x", "openslide.mpp-y"):
            assert float(ours[n]) == pytest.approx(float(theirs[n]), rel=1e-6)
        for n, value in values.items():
            assert ours[n] == theirs[n] == value
        if channel:
            shading = [value for n, value in ours.items() if "NDP Shading Data" in n]
            assert shading and all(words in shading[0] for words in channel)


# openslide.lowlevel on the SVS against qrx.lowlevel on its conversion: calls whose answers do not
# depend on which of the two files is read (the same picture, the same attached pictures).
LOWLEVEL_CALLS = [
    ("level 0", lambda ll, s: ll.get_level_dimensions(s, 0)),
    ("level out of range", lambda ll, s: ll.get_level_dimensions(s, 99)),
    ("negative level", lambda ll, s: ll.get_level_dimensions(s, -1)),
    ("downsample of level 0", lambda ll, s: ll.get_level_downsample(s, 0)),
    ("downsample out of range", lambda ll, s: ll.get_level_downsample(s, 99)),
    ("best level below 1", lambda ll, s: ll.get_best_level_for_downsample(s, 0.5)),
    ("objective power", lambda ll, s: ll.get_property_value(s, "openslide.objective-power")),
    ("unknown property", lambda ll, s: ll.get_property_value(s, "no.such.property")),
    ("attached pictures", lambda ll, s: ll.get_associated_image_names(s)),
    ("unknown picture", lambda ll, s: ll.get_associated_image_dimensions(s, "no-such")),
    ("region at an absent level", lambda ll, s: ll.read_region(s, 0, 0, 99, 5, 3)),
    ("region far outside", lambda ll, s: ll.read_region(s, 10 ** 6, 10 ** 6, 0, 4, 4)),
    ("empty region", lambda ll, s: ll.read_region(s, 0, 0, 0, 0, 9)),
    ("negative size", lambda ll, s: ll.read_region(s, 0, 0, 0, -1, 9)),
    ("error state", lambda ll, s: ll.get_error(s)),
    ("closed, then closed again", lambda ll, s: (ll.close(s), ll.close(s))),
    ("count after close", lambda ll, s: (ll.close(s), ll.get_level_count(s))),
]


@pytest.mark.parametrize("name,call", LOWLEVEL_CALLS, ids=[c[0] for c in LOWLEVEL_CALLS])
def test_lowlevel_answers_as_openslides(svs_pair, name, call):
    import openslide.lowlevel as theirs

    def outcome(ll, path):
        handle = ll.open(str(path))
        return _outcome(lambda: call(ll, handle))

    assert outcome(qrx.lowlevel, svs_pair[1]) == outcome(theirs, svs_pair[0]), name


def test_lowlevel_opens_and_names_as_openslides(svs_pair, picture_file, tmp_path):
    import openslide.lowlevel as theirs
    garbage = tmp_path / "garbage.bin"
    garbage.write_bytes(b"\x07" * 5000)
    for path in (picture_file, garbage):
        assert qrx.lowlevel.detect_vendor(str(path)) is theirs.detect_vendor(str(path)) is None
        with pytest.raises(qrx.lowlevel.OpenSlideUnsupportedFormatError):
            qrx.lowlevel.open(str(path))
        with pytest.raises(theirs.OpenSlideUnsupportedFormatError):
            theirs.open(str(path))
    assert (theirs.detect_vendor(str(svs_pair[0])), qrx.lowlevel.detect_vendor(str(svs_pair[1]))) == ("aperio", "qrx")
    handle = qrx.lowlevel.open(str(svs_pair[1]))
    with qrx.open_slide(svs_pair[1]) as slide:
        assert qrx.lowlevel.get_property_names(handle) == list(slide.properties)
        assert qrx.lowlevel.get_level_count(handle) == slide.level_count
        for name in slide.associated_images:
            picture = qrx.lowlevel.read_associated_image(handle, name)
            assert qrx.lowlevel.get_associated_image_dimensions(handle, name) == picture.size
            assert np.array_equal(np.asarray(picture), np.asarray(slide.associated_images[name]))
        region = qrx.lowlevel.read_region(handle, 300, 200, 1, 64, 32)
        assert np.array_equal(np.asarray(region), np.asarray(slide.read_region((300, 200), 1, (64, 32))))
    assert qrx.lowlevel.get_version() == qrx._lib.lib().QrxGetVersion().decode() != ""
