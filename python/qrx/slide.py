"""Reading a slide: the interface of OpenSlide's Python binding over the C reader functions, plus
numpy arrays filled by the library itself."""

from __future__ import annotations

import ctypes
import errno
import io
import json
import math
import operator
import os
import sys
import warnings
from collections.abc import Mapping
from typing import Iterator, NamedTuple, Optional, Sequence, Tuple, Union

import numpy as np
from PIL import Image, UnidentifiedImageError

from qrx import _lib
from qrx._abstract import AbstractSlide
from qrx._errors import QrxError, QrxUnsupportedFormatError, check
from qrx._handle import Handle
from qrx.imageslide import ImageSlide

PathLike = Union[str, bytes, os.PathLike]

PROPERTY_NAME_COMMENT = "openslide.comment"
PROPERTY_NAME_VENDOR = "openslide.vendor"
PROPERTY_NAME_QUICKHASH1 = "openslide.quickhash-1"
PROPERTY_NAME_BACKGROUND_COLOR = "openslide.background-color"
PROPERTY_NAME_OBJECTIVE_POWER = "openslide.objective-power"
PROPERTY_NAME_MPP_X = "openslide.mpp-x"
PROPERTY_NAME_MPP_Y = "openslide.mpp-y"
PROPERTY_NAME_BOUNDS_X = "openslide.bounds-x"
PROPERTY_NAME_BOUNDS_Y = "openslide.bounds-y"
PROPERTY_NAME_BOUNDS_WIDTH = "openslide.bounds-width"
PROPERTY_NAME_BOUNDS_HEIGHT = "openslide.bounds-height"

VENDOR = "qrx"

# The largest byte count one QrxReadRegionPixels call writes; taller reads go in bands of rows.
_MAX_CALL_BYTES = (1 << 31) - 1


class Level(NamedTuple):
    """One pyramid level, as QrxGetLevelInfo gives it."""

    level: int
    magnification: float  # the value QrxReadImg takes for this level
    downsample: float  # full-resolution pixels per pixel of this level
    width: int  # extent of the level's canvas, in its own pixels
    height: int
    tile_width: int  # size of a whole tile
    tile_height: int
    tile_count: int  # stored tiles
    bytes: int  # bytes of the stored tiles


class Tile(NamedTuple):
    """One stored tile: its rectangle in pixels of its level and where its JPEG stream lies."""

    x: int
    y: int
    width: int
    height: int
    offset: int  # absolute position of the stream in the file
    bytes: int  # length of the stream


class LevelCoding(NamedTuple):
    """How a level's stored tiles are coded, as QrxGetLevelCoding tells it."""

    quality: int  # IJG quality 1..100 (0 when an estimate found no tables)
    sampling: str  # "4:4:4", "4:2:2", "4:2:0", or "other"
    source: str  # "stated" (by the writer's caller, recorded), "built" (by the writer, recorded), "estimated"


class FocalPlane(NamedTuple):
    """One focal plane of a z-stack, as QrxGetFocalPlanes gives it. `position` is the plane's
    position (the z every plane-aware call takes); plane 0 is the reference plane, the one every
    call reads when no z is given. `distance_um` is the plane's distance from plane 0 in
    micrometres (positive is deeper), None when the writer did not state it."""

    position: int
    distance_um: Optional[float]


class Region(NamedTuple):
    """A region of interest, in full-resolution pixels."""

    x: int
    y: int
    width: int
    height: int


def _number(value: float, single: bool) -> str:
    """The shortest text that reads back as the stored value (a float of the file or a double)."""
    return np.format_float_positional(np.float32(value) if single else float(value), trim="-")


def _coordinate(value) -> int:
    if isinstance(value, float) and value.is_integer():
        return int(value)
    return operator.index(value)


def _to_level(coordinate: int, downsample: float) -> int:
    """A level-0 coordinate in pixels of a level: divided by its downsample, rounded down."""
    if downsample.is_integer():
        return coordinate // int(downsample)
    return math.floor(coordinate / downsample)


def _to_level_as_openslide(coordinate: int, downsample: float) -> int:
    """A level-0 coordinate of OpenSlide's read_region in pixels of a level: divided by the level's
    downsample as OpenSlide derives it (level_downsamples) and rounded to the nearest pixel, a
    half rounded down.

    OpenSlide starts a read at the fractional position itself and interpolates between pixels; the
    nearest whole pixel is the one its answer looks most like. It is also what a corner computed
    the OpenSlide way, int(x * downsample), comes back to: rounding down would land one pixel
    short whenever the downsample is not a whole number."""
    if downsample.is_integer():
        whole, rest = divmod(coordinate, int(downsample))
        return whole + (2 * rest > int(downsample))
    value = coordinate / downsample
    whole = math.floor(value)
    return whole + (value - whole > 0.5)


def _openslide_downsamples(dimensions: Sequence[Tuple[int, int]]) -> Tuple[float, ...]:
    """Each level's downsample as OpenSlide derives it from the level sizes: the mean of the
    width and height ratios to level 0 (1.0 for level 0). A level rounded up at the canvas edge
    gives a little less than the file's ratio (3.9993 for 4 on a 2967-pixel-high slide)."""
    width0, height0 = dimensions[0]
    return (1.0,) + tuple((height0 / height + width0 / width) / 2.0 for width, height in dimensions[1:])


def _openslide_number(value: float) -> str:
    """A double as OpenSlide writes it into a property (17 significant digits, "1" for 1.0)."""
    return "%.17g" % value


class _ArgumentTypeError(ctypes.ArgumentError, TypeError):
    """A location or level of a type read_region cannot take (a float, a string): what
    openslide-python raises (ctypes' ArgumentError), and a TypeError as Python's own calls raise."""


class _NotAPathError(QrxUnsupportedFormatError, TypeError):
    """OpenSlide(None) and other names that are no path: openslide-python opens str(name), a file
    that is not there, and raises OpenSlideUnsupportedFormatError; newer versions refuse the type.
    Both are caught."""


def _whole(value, what: str) -> int:
    """`value` as an int when it is one (numpy integers too); _ArgumentTypeError otherwise."""
    try:
        return operator.index(value)
    except TypeError:
        raise _ArgumentTypeError(f"{what}: wrong type ({type(value).__name__})") from None


def _clear_transparent(pixels: np.ndarray) -> None:
    """Sets the transparent pixels of a contiguous RGBA array to (0, 0, 0, 0), as OpenSlide gives
    them. The library writes white with alpha 0 there and alpha 255 elsewhere; read as
    little-endian 32-bit words, a pixel is transparent exactly when its word is below 2^24, so one
    comparison finds them and most reads (all opaque) end there."""
    words = pixels.view("<u4").reshape(pixels.shape[:2])
    if words.min() < 0x01000000:
        words[words < 0x01000000] = 0


def _outside_stacklevel() -> int:
    """The stacklevel that makes a warning of the calling function name the first caller outside
    this package (opened through open_slide, OpenSlide or Slide alike)."""
    frame, level = sys._getframe(1), 1
    while frame is not None and (frame.f_globals.get("__name__") == "qrx"
                                 or frame.f_globals.get("__name__", "").startswith("qrx.")):
        frame, level = frame.f_back, level + 1
    return level


# The URL options: their QrxUrlOptions field and the values allowed. The library reads 0 as "its
# default", so 0 is refused rather than silently meaning something else (no retries, no cache).
# Time-outs stay below 2^31 ms, which libcurl's long and the library's rounding to whole seconds
# take without wrapping; retries stop at 16, where the library's doubling wait between retries is
# already 27 minutes and a few more would wrap its 32-bit count of milliseconds.
_URL_OPTIONS = {"connect_timeout_ms": ("connectTimeoutMs", 1, (1 << 31) - 1),
                "stall_timeout_ms": ("stallTimeoutMs", 1, (1 << 31) - 1),
                "cache_bytes": ("cacheBytes", 1, (1 << 64) - 1),
                "retries": ("retries", 1, 16),
                "connections": ("connections", 1, 1024)}


def _check_url_options(options: dict) -> dict:
    """The options as integers, each checked: ValueError naming the option for an unknown name or
    a value out of its range, TypeError for a value that is not a whole number."""
    checked = {}
    for key, value in dict(options).items():
        if key not in _URL_OPTIONS:
            raise ValueError(f"unknown URL option {key!r} (one of {', '.join(_URL_OPTIONS)})")
        _, low, high = _URL_OPTIONS[key]
        if isinstance(value, float) and value.is_integer():
            value = int(value)
        if isinstance(value, bool) or not isinstance(value, int):
            raise TypeError(f"URL option {key} must be a whole number, not {value!r}")
        if not low <= value <= high:
            raise ValueError(f"URL option {key}={value} is out of range ({low} to {high}; leave it out for the "
                             "library's default)")
        checked[key] = value
    return checked


class _MissingFileError(QrxUnsupportedFormatError, FileNotFoundError):
    """A slide file that is not there: OpenSlide's "Unsupported or missing image file"
    (OpenSlideUnsupportedFormatError), and the FileNotFoundError its open_slide then raises."""


class _UnreadableFolderError(QrxUnsupportedFormatError, IsADirectoryError):
    """A folder given as a slide (OpenSlideUnsupportedFormatError; open_slide: IsADirectoryError)."""


class _ForbiddenFileError(QrxUnsupportedFormatError, PermissionError):
    """A slide file that may not be read (OpenSlideUnsupportedFormatError; open_slide:
    PermissionError)."""


# The kinds that mean the file itself could not be opened: the system's number and the class.
_OPEN_ERRNO = {_lib.KIND_NOT_FOUND: (errno.ENOENT, _MissingFileError),
               _lib.KIND_PERMISSION: (errno.EACCES, _ForbiddenFileError),
               _lib.KIND_DIRECTORY: (errno.EISDIR, _UnreadableFolderError)}


def _open_error(filename: str, code: int) -> QrxError:
    """Why GetQrxReaderEx gave no handle: the library's code, with the system's error number
    where the file itself could not be opened. Like OpenSlide, a file that is not there or cannot
    be read is an unsupported file (OpenSlideUnsupportedFormatError), and also the OSError the
    system gives for it."""
    kind = _lib.error_kind(code)
    if kind in _OPEN_ERRNO:
        number, cls = _OPEN_ERRNO[kind]
        return cls("cannot open the file", code, errno=number, filename=filename)
    if kind == _lib.KIND_NOT_CONTAINER:
        return QrxUnsupportedFormatError("not a readable container file", code, filename=filename)
    return QrxError("not a readable container file", code, filename=filename)


class OpenSlideCache:
    """A bound of decoded tiles kept in memory, given to slides with Slide.set_cache (OpenSlide's
    OpenSlideCache). The library keeps one cache per slide: each slide given this object bounds
    its own cache to `capacity` bytes (0 turns caching off), rather than sharing one."""

    def __init__(self, capacity: int):
        """Raises TypeError for a capacity that is not an integer, ValueError for a negative one or
        one above 2^64 - 1."""
        if not isinstance(capacity, int):
            raise TypeError(f"cache capacity must be an integer number of bytes, not {type(capacity).__name__}")
        if not 0 <= capacity < 1 << 64:
            raise ValueError(f"cache capacity {capacity} is out of range (0 to 2^64 - 1 bytes)")
        self._capacity = capacity

    @property
    def capacity(self) -> int:
        return self._capacity

    def __repr__(self) -> str:
        return f"{self.__class__.__name__}({self._capacity!r})"


class Slide(AbstractSlide):
    """An open slide file, with the interface of `openslide.OpenSlide`.

    Positions given to `read_region` and `read_region_array` are pixels of level 0 (OpenSlide's
    rule). read_region_array divides them by the file's ratio (`levels[n].downsample`, rounded
    down), the level's true geometry; read_region, OpenSlide's call, by OpenSlide's downsample
    (level_downsamples, which differs where a level was rounded up at the canvas edge), rounded
    to the nearest pixel, so that corners computed from level_downsamples come back where they
    were meant. Sizes are pixels of the chosen level. Every method raises QrxError on failure,
    including on a slide that was closed (then QrxClosedError, also a ctypes.ArgumentError as
    openslide-python raises). A failed read does not stop the next one; OpenSlide below latches
    errors as OpenSlide does. The slide may be read from several threads at once (the library
    reads without a lock; the GIL is released during every read). A slide pickles as its path or
    URL: a copy unpickled in another process opens it itself."""

    def __init__(self, filename: PathLike, *, url_options: Optional[dict] = None):
        """Opens a slide file, or a slide at an http:// or https:// URL (read with range requests,
        never downloaded whole). `url_options` (URLs only) may set connect_timeout_ms,
        stall_timeout_ms, cache_bytes, retries and connections; a missing key takes the library's
        default."""
        try:
            self._source = os.fsdecode(os.fspath(filename))
        except TypeError:
            raise _NotAPathError(f"{filename!r} is not a path or URL", errno=errno.ENOENT) from None
        self._given = filename
        self._url_options = _check_url_options(url_options) if url_options else None
        if _lib.is_url(self._source):
            # Messages never show the URL's credentials or query (presigned signatures).
            self._filename = _lib.redact_url(self._source)
            pointer = self._open_url()
        else:
            self._filename = self._source
            reader = ctypes.c_void_p()
            code = _lib.lib().GetQrxReaderEx(os.fsencode(self._filename), ctypes.byref(reader))
            if code != 0:
                raise _open_error(self._filename, code)
            pointer = reader.value
        self._handle = Handle(pointer, self._filename, "slide")
        try:
            self._load()
        except BaseException:
            self.close()
            raise

    def _open_url(self) -> int:
        options = _lib.UrlOptions()
        for key, value in (self._url_options or {}).items():
            setattr(options, _URL_OPTIONS[key][0], value)
        error = ctypes.create_string_buffer(1024)
        pointer = _lib.lib().GetQrxReaderFromUrlEx(self._source.encode(), ctypes.byref(options), error,
                                                   len(error))
        if not pointer:
            raise QrxError(error.value.decode("utf-8", errors="replace") or "cannot open the URL",
                           errno=errno.EIO, filename=None)
        return pointer

    # -- opening: everything that is read once
    def _load(self) -> None:
        lib = _lib.lib()
        pointer = self._handle.pointer
        count = ctypes.c_uint32()
        check(lib.QrxGetLayerNum(pointer, ctypes.byref(count)), "cannot read the level count", self._filename)
        if count.value == 0:
            raise QrxError("the file holds no image", filename=self._filename)
        levels = []
        for n in range(count.value):
            info = _lib.LevelInfo()
            check(lib.QrxGetLevelInfo(pointer, n, ctypes.byref(info)), f"cannot read level {n}", self._filename)
            levels.append(Level(info.level, float(np.float32(info.magnification)), info.downsample, info.width,
                                info.height, info.tileWidth, info.tileHeight, info.tileCount, info.bytes))
        self._levels = tuple(levels)
        self._config = _lib.ConfigInfo()
        check(lib.QrxReadConfig(pointer, ctypes.byref(self._config)), "cannot read the scan configuration",
              self._filename)
        scanner = _lib.ScannerInfo()
        check(lib.QrxReadScannerInfo(pointer, ctypes.byref(scanner)), "cannot read the scanner strings",
              self._filename)
        self._scanner = {"manufacturer": _lib.text_field(scanner.manufacturer),
                         "model": _lib.text_field(scanner.modelName),
                         "serial": _lib.text_field(scanner.serialNumber),
                         "software": _lib.text_field(scanner.softwareVersion)}
        roi_count = ctypes.c_uint32()
        check(lib.QrxGetRoiNum(pointer, ctypes.byref(roi_count)), "cannot read the region count", self._filename)
        rois = (_lib.RoiInfo * max(1, roi_count.value))()
        check(lib.QrxGetRoiInfos(pointer, rois, roi_count.value), "cannot read the regions", self._filename)
        self._regions = tuple(Region(r.startX, r.startY, r.width, r.height) for r in rois[:roi_count.value])
        self._downsamples = _openslide_downsamples([(lv.width, lv.height) for lv in self._levels])
        self._planes = self._read_planes()
        self._properties = self._build_properties()
        # The fingerprint joins on first use: it reads the smallest level's tiles, which opening a
        # slide at a URL should not pay for.
        self._fingerprinted = False
        self._preview_drawn = self._note_says_preview_drawn()

    def _build_properties(self) -> dict:
        config = self._config
        p = {PROPERTY_NAME_VENDOR: VENDOR, PROPERTY_NAME_BACKGROUND_COLOR: "FFFFFF",
             PROPERTY_NAME_OBJECTIVE_POWER: _number(config.scanRatio, True),
             "openslide.level-count": str(len(self._levels))}
        if config.mpp > 0:
            p[PROPERTY_NAME_MPP_X] = p[PROPERTY_NAME_MPP_Y] = _number(config.mpp, True)
        for lv in self._levels:
            key = f"openslide.level[{lv.level}]."
            p[key + "width"], p[key + "height"] = str(lv.width), str(lv.height)
            p[key + "downsample"] = _openslide_number(self._downsamples[lv.level])
            p[key + "tile-width"], p[key + "tile-height"] = str(lv.tile_width), str(lv.tile_height)
        if self._regions:
            left = min(r.x for r in self._regions)
            top = min(r.y for r in self._regions)
            right = max(r.x + r.width for r in self._regions)
            bottom = max(r.y + r.height for r in self._regions)
            p.update({PROPERTY_NAME_BOUNDS_X: str(left), PROPERTY_NAME_BOUNDS_Y: str(top),
                      PROPERTY_NAME_BOUNDS_WIDTH: str(right - left), PROPERTY_NAME_BOUNDS_HEIGHT: str(bottom - top)})
        for name, text in self._scanner.items():
            p["qrx." + name] = text
        p.update({"qrx.tile-width": str(config.tileWidth), "qrx.tile-height": str(config.tileHeight),
                  "qrx.image-width": str(config.imageWidth), "qrx.image-height": str(config.imageHeight),
                  "qrx.magnification": _number(config.scanRatio, True), "qrx.mpp": _number(config.mpp, True),
                  "qrx.ratio": _number(config.downsamplingRatio, True),
                  "qrx.downsampling-mode": str(config.downsamplingMode),
                  "qrx.region-count": str(len(self._regions))})
        for i, r in enumerate(self._regions):
            key = f"qrx.region[{i}]."
            p.update({key + "x": str(r.x), key + "y": str(r.y), key + "width": str(r.width),
                      key + "height": str(r.height)})
        for lv in self._levels:
            key = f"qrx.level[{lv.level}]."
            p.update({key + "magnification": _number(lv.magnification, True), key + "tile-count": str(lv.tile_count),
                      key + "bytes": str(lv.bytes)})
        # The properties of the file the slide was made from, under their own names; where one
        # names the same thing as ours (a vendor, a level's size), ours describes this file and stays.
        for name, value in self._source_properties().items():
            p.setdefault(name, value)
        return p

    def _read_planes(self) -> Tuple[FocalPlane, ...]:
        """The slide's focal planes by position; the one plane 0 when the loaded library predates
        focal planes (it then reads plane 0 only)."""
        function = _lib.optional("QrxGetFocalPlanes")
        if function is None:
            return (FocalPlane(0, None),)
        count = ctypes.c_uint32()
        check(function(self._handle.pointer, None, 0, ctypes.byref(count)), "cannot count the focal planes",
              self._filename)
        planes = (_lib.FocalPlane * max(1, count.value))()
        check(function(self._handle.pointer, planes, count.value, ctypes.byref(count)),
              "cannot read the focal planes", self._filename)
        return tuple(FocalPlane(p.position, None if math.isnan(p.distanceUm) else float(np.float32(p.distanceUm)))
                     for p in planes[:count.value])

    def _quickhash(self) -> Optional[str]:
        """The library's fingerprint of the slide (64 hexadecimal digits), None when the loaded
        library predates QrxGetQuickHash."""
        function = _lib.optional("QrxGetQuickHash")
        if function is None:
            return None
        text = ctypes.create_string_buffer(65)
        check(function(self._handle.pointer, text), "cannot compute the slide's quickhash", self._filename)
        return text.value.decode("ascii")

    def _note_says_preview_drawn(self) -> bool:
        """True when `qrx create` noted that it drew the preview from the picture (its input had no
        photograph of the glass); a file without that note keeps its preview as "macro"."""
        if _lib.UID_SOURCE_NOTE not in self.private_tags():
            return False
        note = self.private_entry(_lib.UID_SOURCE_NOTE).decode("utf-8", errors="replace")
        return "preview=drawn" in (field.strip() for field in note.split(";"))

    def _source_properties(self) -> dict:
        """The private entry of the source's properties as a dict of strings; empty when the file
        has none. A damaged entry is left out with a warning: the slide itself still reads."""
        if _lib.UID_SOURCE_PROPERTIES not in self.private_tags():
            return {}
        data = self.private_entry(_lib.UID_SOURCE_PROPERTIES)
        try:
            values = json.loads(data.decode("utf-8"))
            if not isinstance(values, dict) or not all(isinstance(v, str) for v in values.values()):
                raise ValueError("not one object of strings")
        except ValueError as e:  # UnicodeDecodeError and JSONDecodeError included
            warnings.warn(f"{self._filename}: the source properties entry 0x{_lib.UID_SOURCE_PROPERTIES:08X} is "
                          f"left out: {e}", RuntimeWarning, stacklevel=_outside_stacklevel())
            return {}
        return values

    # -- the handle
    # OpenSlide's handle semantics, which its own class (OpenSlide below) takes: after a failed
    # read every call fails with that error (errors latch), and closing a closed slide raises.
    _latching = False
    _strict_close = False

    def close(self) -> None:
        """Closes the slide (waiting for reads in other threads to finish). A Slide may be closed
        again (nothing happens); an OpenSlide raises QrxClosedError (a ctypes.ArgumentError), as
        openslide-python does."""
        handle = getattr(self, "_handle", None)
        if self._strict_close and handle is not None and handle.closed:
            self._check_open()
        pointer = handle.detach() if handle is not None else None
        if pointer is not None:
            _lib.lib().DestroyQrxReader(pointer)

    def __enter__(self) -> "Slide":
        return self

    def __exit__(self, exc_type, exc, tb) -> bool:
        self.close()
        return False

    def __del__(self):
        try:
            if not self._handle.closed:
                self.close()
        except Exception:  # at interpreter exit the library may already be gone
            pass

    def __reduce__(self):
        # The path or the whole URL (a presigned one included): the copy opens it itself.
        if self._url_options:
            return (_reopen, (self.__class__, self._source, self._url_options))
        return (self.__class__, (self._source,))

    def __repr__(self) -> str:
        # As OpenSlide shows a slide: its class and the name it was opened with, as given (a URL
        # without its credentials and query).
        shown = self._filename if _lib.is_url(self._source) else self._given
        return f"{self.__class__.__name__}({shown!r})"

    def _check_open(self) -> None:
        """Raises QrxError when the slide was closed (for values read when it was opened), and an
        OpenSlide's latched error after a failed read."""
        self._handle.enter()
        self._handle.leave()

    def _failed(self, error: QrxError) -> QrxError:
        """`error` (a read of the file failed), latched first when this slide latches errors."""
        if self._latching:
            self._handle.fail(error)
        return error

    @classmethod
    def detect_format(cls, filename: PathLike) -> Optional[str]:
        """"qrx" when the file opens as a container, else None."""
        try:
            with cls(filename):
                return VENDOR
        except QrxError:
            return None

    # -- geometry and metadata
    @property
    def filename(self) -> str:
        """The path or URL the slide was opened with."""
        return self._source

    @property
    def levels(self) -> Tuple[Level, ...]:
        """Every level's geometry, level 0 first."""
        self._check_open()
        return self._levels

    @property
    def level_count(self) -> int:
        return len(self.levels)

    @property
    def level_dimensions(self) -> Tuple[Tuple[int, int], ...]:
        """(width, height) of each level's canvas."""
        return tuple((lv.width, lv.height) for lv in self.levels)

    @property
    def dimensions(self) -> Tuple[int, int]:
        return self.level_dimensions[0]

    @property
    def level_downsamples(self) -> Tuple[float, ...]:
        """Full-resolution pixels per pixel of each level as OpenSlide derives them from the level
        sizes: the mean of the width and height ratios to level 0. Where the canvas is not a
        multiple of the ratio this is a little less than the file's ratio (Level.downsample);
        read_region's locations and get_best_level_for_downsample use these values."""
        self._check_open()
        return self._downsamples

    @property
    def focal_planes(self) -> Tuple[FocalPlane, ...]:
        """The focal planes, ordered by position from 0 up: a z-stack has several, any other slide
        the one FocalPlane(0, None). A plane's `position` is the `z` that read_region,
        read_region_array, tiles, read_stored_tile and to_dask take."""
        self._check_open()
        return self._planes

    def _plane(self, z) -> int:
        """`z` as a plane position of this slide; QrxError (EINVAL) naming the slide's planes when
        it is none of them."""
        try:
            position = operator.index(z)
        except TypeError:
            raise QrxError(f"z must be a focal plane position (an int), not {z!r}", errno=errno.EINVAL,
                           filename=self._filename) from None
        if position != 0 and all(p.position != position for p in self.focal_planes):
            positions = ", ".join(str(p.position) for p in self._planes)
            raise QrxError(f"z={position} is not a focal plane of the slide (its planes are at {positions})",
                           errno=errno.EINVAL, filename=self._filename)
        return position

    @property
    def regions(self) -> Tuple[Region, ...]:
        """The regions of interest, in full-resolution pixels."""
        self._check_open()
        return self._regions

    @property
    def properties(self) -> Mapping:
        """A read-only mapping of text values: the scanner strings, the scan configuration, the
        regions and levels under `qrx.*` keys, and OpenSlide's well-known `openslide.*` keys."""
        self._check_open()
        if not self._fingerprinted:
            quickhash = self._quickhash()
            if quickhash is not None:
                self._properties[PROPERTY_NAME_QUICKHASH1] = quickhash
            self._fingerprinted = True
        return _PropertyMap(self, self._properties)

    @property
    def associated_images(self) -> Mapping:
        """A mapping "label", "macro" (the preview) and "thumbnail" -> RGBA PIL.Image, holding only
        the pictures the file has: a preview `qrx create` drew from the picture itself (its input
        had no photograph of the glass) is no macro and is left out, as OpenSlide would show none
        for that input (read_stored_associated_image("macro") still gives it). Each picture is
        decoded when it is looked up."""
        self._check_open()
        return _AssociatedImageMap(self)

    def get_best_level_for_downsample(self, downsample: float) -> int:
        """The level with the largest downsample not above `downsample` (0 when all are above)."""
        downsamples = self.level_downsamples
        for n in range(1, len(downsamples)):
            if downsample < downsamples[n]:
                return n - 1
        return len(downsamples) - 1

    def _level(self, level) -> Level:
        levels = self.levels
        n = operator.index(level)
        if not 0 <= n < len(levels):
            raise QrxError(f"level {n} is out of range: the slide has {len(levels)} levels (0 to {len(levels) - 1})",
                           errno=errno.EINVAL, filename=self._filename)
        return levels[n]

    # -- pixels
    def read_region_array(self, location: Sequence[int], level: int, size: Sequence[int], format: str = "RGB",
                          out: Optional[np.ndarray] = None, *, z: int = 0) -> np.ndarray:
        """The pixels of `size` = (width, height) pixels of `level` whose top-left corner is
        `location` = (x, y) in level-0 pixels, as a uint8 array of shape (height, width, 3) for
        format "RGB" or (height, width, 4) for "RGBA" and "BGRA".

        The library writes the pixels straight into the array (no copy, no JPEG): every pixel
        under a stored tile is that tile's pixel as libjpeg decodes it; every other pixel (outside
        the regions, outside the canvas, also at negative positions) is white, with alpha 0 in
        RGBA and BGRA (255 under a stored tile). `out`, when given, is filled instead of a new
        array: uint8, that shape, pixels contiguous within a row (any row stride). Raises QrxError
        for a closed slide, a bad level, format or size, or a tile that cannot be read or decoded.

        `z` is the focal plane read (a position of focal_planes; default 0, the reference plane):
        a z that is not a plane of the slide raises QrxError (EINVAL) naming the slide's planes."""
        lv = self._level(level)
        width, height = (_coordinate(v) for v in size)
        if width < 0 or height < 0:
            raise QrxError(f"size ({width}, {height}) is negative", errno=errno.EINVAL, filename=self._filename)
        x, y = (_to_level(_coordinate(v), lv.downsample) for v in location)
        return self._read_level_pixels(lv, x, y, width, height, format, out, self._plane(z))

    def _check_size(self, width: int, height: int, bpp: int) -> None:
        """Refuses, before anything is allocated, a size the library's pixel reads cannot take: a
        side above 2^32 - 1 or one row above the 2^31 - 1 bytes one call writes."""
        if width > 0xFFFFFFFF or height > 0xFFFFFFFF or width * bpp > _MAX_CALL_BYTES:
            raise QrxError(f"size ({width}, {height}) is too large: a side may have at most 2^32 - 1 pixels and a "
                           f"row at most {_MAX_CALL_BYTES} bytes ({width * bpp} at {bpp} bytes a pixel)",
                           errno=errno.EINVAL, filename=self._filename)

    def _read_level_pixels(self, lv: Level, x: int, y: int, width: int, height: int, format: str,
                           out: Optional[np.ndarray], z: int = 0) -> np.ndarray:
        """read_region_array with the corner in pixels of the level itself, of the plane at
        position `z` (checked by the caller)."""
        try:
            pixel_format, bpp = _lib.PIXEL_FORMATS[format]
        except (KeyError, TypeError):
            raise QrxError(f"unknown pixel format {format!r} (RGB, RGBA or BGRA)", errno=errno.EINVAL,
                           filename=self._filename) from None
        self._check_size(width, height, bpp)
        if out is None:
            out = np.empty((height, width, bpp), np.uint8)
        elif not (isinstance(out, np.ndarray) and out.dtype == np.uint8 and out.shape == (height, width, bpp)
                  and out.strides[1:] == (bpp, 1) and out.strides[0] >= width * bpp and out.flags.writeable):
            raise QrxError(f"out must be a writeable uint8 array of shape {(height, width, bpp)} with contiguous "
                           "pixels in each row", errno=errno.EINVAL, filename=self._filename)
        self._fill(lv, x, y, width, height, pixel_format, bpp, out, z)
        return out

    def _fill(self, lv: Level, x: int, y: int, width: int, height: int, pixel_format: int, bpp: int,
              out: np.ndarray, z: int) -> None:
        # The part on the canvas is read by the library; the rest (only where the rectangle leaves
        # the canvas) is background, written here.
        left, top = max(x, 0), max(y, 0)
        right, bottom = min(x + width, lv.width), min(y + height, lv.height)
        if right <= left or bottom <= top:
            out[...] = (255, 255, 255) if bpp == 3 else (255, 255, 255, 0)
            return
        if (left, top, right, bottom) != (x, y, x + width, y + height):
            out[...] = (255, 255, 255) if bpp == 3 else (255, 255, 255, 0)
        stride = out.strides[0]
        address = out.ctypes.data + (top - y) * stride + (left - x) * bpp
        rows = max(1, min(bottom - top, (_MAX_CALL_BYTES - (right - left) * bpp) // stride + 1))
        # Every plane has plane 0's canvas (the planes share the regions); plane 0 is read by the
        # function that knows no planes, as before planes existed.
        lib = _lib.lib()
        pointer = self._handle.enter()
        try:
            for band in range(top, bottom, rows):
                n = min(rows, bottom - band)
                args = (lv.level, left, band, right - left, n, pixel_format, address + (band - top) * stride, stride)
                if z == 0:
                    code = lib.QrxReadRegionPixels(pointer, *args)
                else:
                    code = lib.QrxReadPlaneRegionPixels(pointer, z, *args)
                if code:
                    plane = f" of plane {z}" if z else ""
                    raise self._failed(QrxError(f"cannot read the pixels of level {lv.level}{plane} at ({left}, "
                                                f"{band}) size ({right - left}, {n})", code, filename=self._filename))
        finally:
            self._handle.leave()

    def read_region(self, location: Sequence[int], level: int, size: Sequence[int], *, z: int = 0) -> Image.Image:
        """An RGBA PIL.Image of `size` pixels of `level` whose top-left corner is `location` in
        level-0 pixels, as OpenSlide gives it: transparent (0, 0, 0, 0) where nothing is stored,
        opaque elsewhere, and wholly transparent for a level the slide does not have. Checked in
        OpenSlide's order: QrxError for a negative size; an empty image for a size of 0 (even on
        a closed slide); then QrxClosedError for a closed slide; a location or level that is not
        an integer raises ctypes.ArgumentError (also a TypeError), a size that is not one
        TypeError; QrxError for a tile that cannot be read (which an OpenSlide then repeats for
        every later call). `z` is the focal plane, as for read_region_array (default 0): a z that
        is not a plane of the slide raises QrxError.

        The image shares the array the library filled (Pillow copies it before any change, as it
        does for OpenSlide's own images), so a read costs read_region_array plus one pass over the
        alpha bytes."""
        x, y, width, height = location[0], location[1], size[0], size[1]
        if width < 0 or height < 0:
            raise QrxError(f"negative width ({width}) or negative height ({height}) not allowed", errno=errno.EINVAL,
                           filename=self._filename)
        if width == 0 or height == 0:
            return Image.new("RGBA", (width, height))
        width, height = operator.index(width), operator.index(height)
        if self._handle.closed:
            self._check_open()
        x, y = _whole(x, "location x"), _whole(y, "location y")
        level = _whole(level, "level")
        self._check_open()
        plane = self._plane(z)
        if not 0 <= level < len(self._levels):
            return Image.new("RGBA", (width, height))
        lv = self._levels[level]
        downsample = self._downsamples[level]
        pixels = self._read_level_pixels(lv, _to_level_as_openslide(x, downsample),
                                         _to_level_as_openslide(y, downsample), width, height, "RGBA", None, plane)
        height, width = pixels.shape[:2]
        if pixels.size == 0:
            return Image.new("RGBA", (width, height))
        _clear_transparent(pixels)
        return Image.frombuffer("RGBA", (width, height), pixels, "raw", "RGBA", 0, 1)

    def get_thumbnail(self, size: Sequence[int]) -> Image.Image:
        """An RGB PIL.Image of the whole slide that fits in `size`, made as OpenSlide makes it:
        the smallest level at least as large, on white, shrunk with Lanczos."""
        downsample = max(dim / thumb for dim, thumb in zip(self.dimensions, size))
        level = self.get_best_level_for_downsample(downsample)
        thumb = Image.fromarray(self.read_region_array((0, 0), level, self.level_dimensions[level]), "RGB")
        thumb.thumbnail(tuple(size), Image.Resampling.LANCZOS)
        return thumb

    def set_tile_cache_limit(self, nbytes: int) -> None:
        """Bounds this slide's cache of decoded tiles to `nbytes` (default 64 MiB; 0 turns it off)."""
        pointer = self._handle.enter()
        try:
            check(_lib.lib().QrxSetTileCacheLimit(pointer, nbytes), "cannot set the tile cache limit", self._filename)
        finally:
            self._handle.leave()

    def set_cache(self, cache: OpenSlideCache) -> None:
        """OpenSlide's call: bounds this slide's tile cache to `cache.capacity` bytes (see
        OpenSlideCache). Raises TypeError when `cache` is not an OpenSlideCache."""
        if not isinstance(cache, OpenSlideCache):
            raise TypeError("Not a cache object")
        self.set_tile_cache_limit(cache.capacity)

    # -- stored tiles and entries
    def tiles(self, level: int, *, z: int = 0) -> Tuple[Tile, ...]:
        """The stored tiles of `level` of the focal plane `z` (default 0), row by row from the top
        (by y, then x). Raises QrxError for a level or z the slide does not have."""
        lv = self._level(level)
        z = self._plane(z)
        lib = _lib.lib()

        def records_of(pointer, *args):
            if z == 0:
                return lib.QrxGetTileRecords(pointer, *args)
            return lib.QrxGetPlaneTileRecords(pointer, z, *args)
        plane = f" of plane {z}" if z else ""
        count = ctypes.c_uint32()
        pointer = self._handle.enter()
        try:
            check(records_of(pointer, lv.level, None, 0, ctypes.byref(count)),
                  f"cannot count the tiles of level {lv.level}{plane}", self._filename)
            records = (_lib.TileRecord * max(1, count.value))()
            check(records_of(pointer, lv.level, records, count.value, ctypes.byref(count)),
                  f"cannot read the tiles of level {lv.level}{plane}", self._filename)
        finally:
            self._handle.leave()
        return tuple(Tile(r.x, r.y, r.width, r.height, r.offset, r.bytes) for r in records[:count.value])

    def read_stored_tile(self, level: int, x: int, y: int, *, z: int = 0) -> bytes:
        """The stored JPEG stream of the tile of `level` of the focal plane `z` (default 0) whose
        top-left corner is (x, y) in pixels of that level, byte for byte. Raises QrxError when no
        tile starts there or z is not a plane of the slide."""
        lv = self._level(level)
        z = self._plane(z)
        info = _lib.ImageInfo()
        lib = _lib.lib()
        pointer = self._handle.enter()
        try:
            if z == 0:
                code = lib.QrxReadStoredTile(pointer, lv.level, x, y, ctypes.byref(info))
            else:
                code = lib.QrxReadPlaneStoredTile(pointer, z, lv.level, x, y, ctypes.byref(info))
            plane = f" of plane {z}" if z else ""
            check(code, f"cannot read the stored tile of level {lv.level}{plane} at ({x}, {y})", self._filename)
            return _lib.take_image(info)
        finally:
            self._handle.leave()

    def read_stored_associated_image(self, name: str) -> bytes:
        """The stored JPEG stream of the attached picture `name` ("label", "macro" = the preview,
        "thumbnail"), byte for byte. Raises KeyError for a picture the file does not hold ("this
        slide has no label") or a name that is none of the three."""
        self._check_open()
        if name not in _ASSOCIATED:
            raise KeyError(f"no attached picture is called {name!r} (label, macro or thumbnail)")
        data = self._associated_bytes(name)
        if data is None:
            raise KeyError(f"this slide has no {name}")
        return data

    def level_coding(self, level: int) -> LevelCoding:
        """The JPEG quality and chroma sampling of `level`'s stored tiles: as the file records them,
        else estimated from the level's first tile. Raises QrxError for a level the slide does not
        have or a tile that cannot be read."""
        coding = _lib.LevelCoding()
        pointer = self._handle.enter()
        try:
            check(_lib.lib().QrxGetLevelCoding(pointer, level, ctypes.byref(coding)),
                  f"cannot read the coding of level {level}", self._filename)
        finally:
            self._handle.leave()
        return LevelCoding(coding.quality, _lib.SAMPLING_NAMES.get(coding.sampling, "other"),
                           _lib.CODING_SOURCES.get(coding.source, "estimated"))

    def private_tags(self) -> Tuple[int, ...]:
        """The tags of the private entries the file holds, ascending (read one with private_entry)."""
        lib = _lib.lib()
        count = ctypes.c_uint32()
        pointer = self._handle.enter()
        try:
            check(lib.QrxGetPrivateTags(pointer, None, 0, ctypes.byref(count)), "cannot count the private entries",
                  self._filename)
            entries = (_lib.PrivateInfo * max(1, count.value))()
            check(lib.QrxGetPrivateTags(pointer, entries, count.value, ctypes.byref(count)),
                  "cannot list the private entries", self._filename)
        finally:
            self._handle.leave()
        return tuple(e.uid for e in entries[:count.value])

    def private_entry(self, uid: int) -> bytes:
        """The bytes of the private entry under the tag `uid` (0xFF000000 or above). Raises QrxError
        for a tag the file does not hold."""
        info = _lib.PrivateInfo(uid=uid)
        lib = _lib.lib()
        pointer = self._handle.enter()
        try:
            check(lib.QrxReadPrivateInfo(pointer, ctypes.byref(info)), f"cannot read the private entry 0x{uid:08X}",
                  self._filename)
            try:
                return ctypes.string_at(info.data, info.length) if info.data else b""
            finally:
                lib.QrxDestroyPrivateInfo(ctypes.byref(info))
        finally:
            self._handle.leave()

    def _associated_bytes(self, name: str) -> Optional[bytes]:
        """The stored JPEG of an attached picture; None when the file has none."""
        info = _lib.ImageInfo()
        pointer = self._handle.enter()
        try:
            code = getattr(_lib.lib(), _ASSOCIATED[name])(pointer, ctypes.byref(info))
            if _lib.error_kind(code) == _lib.KIND_STATE:  # the slide has no such picture
                return None
            if code:
                raise self._failed(QrxError(f"cannot read the {name} picture", code, filename=self._filename))
            return _lib.take_image(info)
        finally:
            self._handle.leave()

    # -- Dask
    def to_dask(self, level: int = 0, chunks=None, format: str = "RGB", *, z=0):
        """A lazy dask.array of the whole canvas of `level`, shape (height, width, 3 or 4), whose
        chunks (default: the level's tile size) are read by read_region_array in whichever process
        computes them; see qrx.dask.slide_array. `z` chooses the focal planes: one position
        (default 0) gives that plane as above; "all" (every plane, by position) or a sequence of
        positions gives a z axis in front, shape (planes, height, width, 3 or 4), one plane a chunk."""
        from qrx.dask import slide_array
        self._level(level)
        return slide_array(self._source, level, chunks, format, z=z)


_ASSOCIATED = {"label": "QrxReadLabel", "macro": "QrxReadPreview", "thumbnail": "QrxReadThumb"}


class _PropertyMap(Mapping):
    """The slide's properties, read-only. Like OpenSlide's, it asks its slide on every use: once the
    slide is closed (or an OpenSlide's error latched) looking anything up raises."""

    def __init__(self, slide: "Slide", values: dict):
        self._slide = slide
        self._values = values

    def __getitem__(self, key: str) -> str:
        self._slide._check_open()
        return self._values[key]

    def __iter__(self) -> Iterator[str]:
        self._slide._check_open()
        return iter(list(self._values))

    def __len__(self) -> int:
        self._slide._check_open()
        return len(self._values)

    def __repr__(self) -> str:
        return f"<_PropertyMap {dict(self)!r}>"


class _AssociatedImageMap(Mapping):
    def __init__(self, slide: Slide):
        self._slide = slide
        self._names = None

    def _keys(self) -> list:
        self._slide._check_open()
        if self._names is None:
            self._names = [n for n in _ASSOCIATED if self._slide._associated_bytes(n) is not None
                           and not (n == "macro" and self._slide._preview_drawn)]
        return self._names

    def __getitem__(self, name: str) -> Image.Image:
        if name not in self._keys():
            raise KeyError(f"this slide has no {name}")
        data = self._slide.read_stored_associated_image(name)
        try:
            with Image.open(io.BytesIO(data)) as picture:
                return picture.convert("RGBA")
        except OSError as e:
            raise self._slide._failed(QrxError(f"the {name} picture does not decode: {e}",
                                               filename=self._slide.filename)) from e

    def __iter__(self) -> Iterator[str]:
        return iter(self._keys())

    def __len__(self) -> int:
        return len(self._keys())

    def __repr__(self) -> str:
        return f"<_AssociatedImageMap {self._keys()!r}>"


class OpenSlide(Slide):
    """A Slide under OpenSlide's name (`openslide.OpenSlide` after `import qrx as openslide`),
    with OpenSlide's handle semantics where a Slide has the package's own: after a read that
    fails (a tile that does not decode), every later call but close() raises that error again;
    and closing it twice raises QrxClosedError (a ctypes.ArgumentError). Its repr names
    OpenSlide, as ported code prints it."""

    _latching = True
    _strict_close = True


def _reopen(cls, source: str, url_options: dict) -> "Slide":
    return cls(source, url_options=url_options)


class _UnreadableFileError(QrxUnsupportedFormatError, UnidentifiedImageError):
    """open_slide's answer for a file that is neither a container nor a picture: the library's
    reason, catchable both as QrxError and as Pillow's UnidentifiedImageError (what OpenSlide's
    open_slide raises for such a file)."""


def open_slide(filename: PathLike, *, url_options: Optional[dict] = None) -> Union[Slide, ImageSlide]:
    """Opens a slide file, or a slide at an http:// or https:// URL (see Slide); a file that is
    not a container but a picture Pillow reads (PNG, JPEG, TIFF, ...) opens as an ImageSlide, as
    OpenSlide's open_slide does. Raises QrxError when the file is missing (also a
    FileNotFoundError, as OpenSlide's open_slide raises) or damaged, and for a URL with the reason
    the server gave (its HTTP status), its credentials and query left out; a file that is neither
    raises QrxUnsupportedFormatError (also a PIL.UnidentifiedImageError)."""
    try:
        return Slide(filename, url_options=url_options)
    except QrxUnsupportedFormatError as e:
        if isinstance(e, (FileNotFoundError, PermissionError, IsADirectoryError)):
            raise  # what Pillow would say too, but in the library's words
        try:
            return ImageSlide(filename)
        except UnidentifiedImageError:
            raise _UnreadableFileError(e.message, e.code, filename=e.filename) from None
