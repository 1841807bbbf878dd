"""The C interface of libqrx_sdk through ctypes: loading the library, its records, its functions
and the words for its result codes. Nothing here is public; the package's classes wrap it."""

from __future__ import annotations

import ctypes
import os
import threading
import urllib.parse

LIBRARY_NAME = "libqrx_sdk.so.1"

# Pixel formats of QrxReadRegionPixels and their bytes per pixel.
PIXEL_FORMATS = {"RGB": (0, 3), "RGBA": (1, 4), "BGRA": (2, 4)}


class ImageInfo(ctypes.Structure):
    """QrxImageInfo: a tile given to the writer or a picture returned by the reader."""

    _fields_ = [("x", ctypes.c_uint32), ("y", ctypes.c_uint32), ("width", ctypes.c_uint32),
                ("height", ctypes.c_uint32), ("data", ctypes.POINTER(ctypes.c_uint8)),
                ("dataLen", ctypes.c_uint32), ("reserved", ctypes.c_uint32)]


class PrivateInfo(ctypes.Structure):
    """QrxPrivateInfo: caller-defined bytes under a tag 0xFF000000 and above."""

    _fields_ = [("uid", ctypes.c_uint32), ("padding0", ctypes.c_uint32),
                ("data", ctypes.POINTER(ctypes.c_uint8)), ("length", ctypes.c_uint32),
                ("padding1", ctypes.c_uint32)]


class RoiInfo(ctypes.Structure):
    _fields_ = [("startX", ctypes.c_uint32), ("startY", ctypes.c_uint32), ("width", ctypes.c_uint32),
                ("height", ctypes.c_uint32)]


class ScannerInfo(ctypes.Structure):
    _fields_ = [("manufacturer", ctypes.c_char * 256), ("modelName", ctypes.c_char * 256),
                ("serialNumber", ctypes.c_char * 256), ("softwareVersion", ctypes.c_char * 256)]


class ConfigInfo(ctypes.Structure):
    _fields_ = [("tileWidth", ctypes.c_uint32), ("tileHeight", ctypes.c_uint32),
                ("imageWidth", ctypes.c_uint32), ("imageHeight", ctypes.c_uint32),
                ("scanRatio", ctypes.c_float), ("downsamplingMode", ctypes.c_uint8),
                ("reserved", ctypes.c_uint8 * 3), ("downsamplingRatio", ctypes.c_float),
                ("mpp", ctypes.c_float)]


class LevelInfo(ctypes.Structure):
    _fields_ = [("level", ctypes.c_uint32), ("magnification", ctypes.c_float),
                ("downsample", ctypes.c_double), ("width", ctypes.c_uint32), ("height", ctypes.c_uint32),
                ("tileWidth", ctypes.c_uint32), ("tileHeight", ctypes.c_uint32),
                ("tileCount", ctypes.c_uint32), ("reserved", ctypes.c_uint32), ("bytes", ctypes.c_uint64)]


class TileRecord(ctypes.Structure):
    _fields_ = [("x", ctypes.c_uint32), ("y", ctypes.c_uint32), ("width", ctypes.c_uint32),
                ("height", ctypes.c_uint32), ("offset", ctypes.c_uint64), ("bytes", ctypes.c_uint32),
                ("reserved", ctypes.c_uint32)]


class UrlOptions(ctypes.Structure):
    _fields_ = [("connectTimeoutMs", ctypes.c_uint32), ("stallTimeoutMs", ctypes.c_uint32),
                ("cacheBytes", ctypes.c_uint64), ("retries", ctypes.c_uint32), ("connections", ctypes.c_uint32),
                ("reserved", ctypes.c_uint64)]


class LevelCoding(ctypes.Structure):
    _fields_ = [("quality", ctypes.c_uint32), ("sampling", ctypes.c_uint32), ("source", ctypes.c_uint32),
                ("reserved", ctypes.c_uint32)]


class FocalPlane(ctypes.Structure):
    """QrxFocalPlane: a plane's position (imagePositionZ) and its distance from plane 0 in
    micrometres (NaN when the writer's caller did not give it)."""

    _fields_ = [("position", ctypes.c_uint32), ("distanceUm", ctypes.c_float)]


class RecoverReport(ctypes.Structure):
    _fields_ = [("tilesRecovered", ctypes.c_uint32), ("tilesMissing", ctypes.c_uint32),
                ("tilesDamaged", ctypes.c_uint32), ("records", ctypes.c_uint32), ("bytesIgnored", ctypes.c_uint64),
                ("reserved", ctypes.c_uint64)]


class WriterSummary(ctypes.Structure):
    _fields_ = [("tilesReceived", ctypes.c_uint64), ("fillerTiles", ctypes.c_uint64), ("flushed", ctypes.c_uint32),
                ("writeErrno", ctypes.c_uint32), ("reserved", ctypes.c_uint32 * 2)]


# QRX_SAMPLING_* and QRX_CODING_* of the header, by the words the package uses.
SAMPLING_VALUES = {"4:4:4": 1, "4:2:2": 3, "4:2:0": 7}
SAMPLING_NAMES = {value: name for name, value in SAMPLING_VALUES.items()}
CODING_SOURCES = {0: "estimated", 1: "stated", 2: "built"}

# The record sizes the header states; a mismatch means these declarations drifted from it.
for _record, _size in ((ImageInfo, 32), (PrivateInfo, 24), (RoiInfo, 16), (ScannerInfo, 1024),
                       (ConfigInfo, 32), (LevelInfo, 48), (TileRecord, 32), (UrlOptions, 32), (LevelCoding, 16),
                       (RecoverReport, 32), (WriterSummary, 32), (FocalPlane, 8)):
    assert ctypes.sizeof(_record) == _size, _record.__name__

_u32, _u64, _ptr, _size_t = ctypes.c_uint32, ctypes.c_uint64, ctypes.c_void_p, ctypes.c_size_t
_P = ctypes.POINTER

# name: (result type, argument types). The handle is a void pointer.
_PROTOTYPES = {
    "GetQrxWriter": (_ptr, [ctypes.c_char_p, _u32]),
    "DestroyQrxWriter": (None, [_ptr]),
    "QrxWriteEquipInfo": (_u32, [_ptr, _P(ScannerInfo)]),
    "QrxWriteLabelImg": (_u32, [_ptr, _u32, _u32, _u32, ctypes.c_char_p]),
    "QrxWritePrevImg": (_u32, [_ptr, _u32, _u32, _u32, ctypes.c_char_p]),
    "QrxWriteThumbImg": (_u32, [_ptr, _u32, _u32, _u32, ctypes.c_char_p]),
    "QrxSetScanConfig": (_u32, [_ptr, _P(ConfigInfo)]),
    "QrxAddRoiInfo": (_u32, [_ptr, _u32, _u32, _u32, _u32]),
    "QrxWriteImageSingle": (_u32, [_ptr, _P(ImageInfo)]),
    "QrxWritePrivateInfo": (_u32, [_ptr, _P(PrivateInfo)]),
    "QrxFlushFile": (_u32, [_ptr]),
    "QrxGetWriterSummary": (_u32, [_ptr, _P(WriterSummary)]),
    "QrxStopWrite": (_u32, [_ptr]),
    "GetQrxReader": (_ptr, [ctypes.c_char_p]),
    "DestroyQrxReader": (None, [_ptr]),
    "GetQrxReaderFromUrlEx": (_ptr, [ctypes.c_char_p, _P(UrlOptions), ctypes.c_char_p, _size_t]),
    "QrxReadScannerInfo": (_u32, [_ptr, _P(ScannerInfo)]),
    "QrxReadConfig": (_u32, [_ptr, _P(ConfigInfo)]),
    "QrxGetLayerNum": (_u32, [_ptr, _P(_u32)]),
    "QrxGetRoiNum": (_u32, [_ptr, _P(_u32)]),
    "QrxGetRoiInfos": (_u32, [_ptr, _P(RoiInfo), _u32]),
    "QrxReadLabel": (_u32, [_ptr, _P(ImageInfo)]),
    "QrxReadPreview": (_u32, [_ptr, _P(ImageInfo)]),
    "QrxReadThumb": (_u32, [_ptr, _P(ImageInfo)]),
    "QrxReadPrivateInfo": (_u32, [_ptr, _P(PrivateInfo)]),
    "QrxGetLevelInfo": (_u32, [_ptr, _u32, _P(LevelInfo)]),
    "QrxGetTileRecords": (_u32, [_ptr, _u32, _P(TileRecord), _u32, _P(_u32)]),
    "QrxReadStoredTile": (_u32, [_ptr, _u32, _u32, _u32, _P(ImageInfo)]),
    "QrxReadRegionPixels": (_u32, [_ptr, _u32, _u32, _u32, _u32, _u32, _u32, _ptr, _size_t]),
    "QrxSetTileCacheLimit": (_u32, [_ptr, _u64]),
    "QrxSetTileCoding": (_u32, [_ptr, _u32, _u32]),
    "QrxGetLevelCoding": (_u32, [_ptr, _u32, _P(LevelCoding)]),
    "QrxDestroyImage": (None, [_P(ImageInfo)]),
    "QrxErrorKind": (_u32, [_u32]),
    "QrxErrorText": (_size_t, [_u32, ctypes.c_char_p, _size_t]),
    "QrxGetVersion": (ctypes.c_char_p, []),
    "GetQrxReaderEx": (_u32, [ctypes.c_char_p, _P(_ptr)]),
    "GetQrxReaderFromUrlWithCode": (_u32, [ctypes.c_char_p, _P(UrlOptions), _P(_ptr)]),
    "QrxDestroyPrivateInfo": (None, [_P(PrivateInfo)]),
    "QrxRecoverFile": (_u32, [ctypes.c_char_p, ctypes.c_char_p, _P(RecoverReport)]),
    "QrxGetPrivateTags": (_u32, [_ptr, _P(PrivateInfo), _u32, _P(_u32)]),
}

# Functions of later versions of the library, declared when the loaded library has them: the
# package still works (without what they give) against a library built before they existed.
_OPTIONAL_PROTOTYPES = {
    "QrxGetQuickHash": (_u32, [_ptr, ctypes.c_char_p]),
    # Focal planes: without them a slide has the one plane 0, and a writer refuses others.
    "QrxSetFocalPlanes": (_u32, [_ptr, _u32, _P(FocalPlane)]),
    "QrxWriteImageToPlane": (_u32, [_ptr, _u32, _P(ImageInfo)]),
    "QrxGetFocalPlanes": (_u32, [_ptr, _P(FocalPlane), _u32, _P(_u32)]),
    "QrxGetPlaneLevelInfo": (_u32, [_ptr, _u32, _u32, _P(LevelInfo)]),
    "QrxGetPlaneTileRecords": (_u32, [_ptr, _u32, _u32, _P(TileRecord), _u32, _P(_u32)]),
    "QrxReadPlaneStoredTile": (_u32, [_ptr, _u32, _u32, _u32, _u32, _P(ImageInfo)]),
    "QrxReadPlaneRegionPixels": (_u32, [_ptr, _u32, _u32, _u32, _u32, _u32, _u32, _u32, _ptr, _size_t]),
}

# The private entry `qrx create` fills with the input's own properties (JSON, names as the input
# gave them).
UID_SOURCE_PROPERTIES = 0xFF000004
# The private entry `qrx create` writes naming its input: one line of "key=value" fields split by
# "; ", among them "preview=drawn" when the input had no photograph of the glass.
UID_SOURCE_NOTE = 0xFF000001


def _candidates() -> list:
    """Where the library is looked for, in order: inside the package (the wheel bundles the
    library it was built with, and the package is only sure to match that one), $QRX_SDK_LIBRARY,
    the folder holding the package, where `cmake --install` put it, then the system's library path
    (the bare name, resolved by the dynamic loader)."""
    here = os.path.dirname(os.path.abspath(__file__))
    bundled = os.path.join(here, LIBRARY_NAME)
    if os.path.exists(bundled):
        return [bundled]
    found = []
    env = os.environ.get("QRX_SDK_LIBRARY")
    if env:
        return [env]  # an explicit choice is never silently replaced by another copy
    path = os.path.join(os.path.dirname(here), LIBRARY_NAME)
    if os.path.exists(path):
        found.append(path)
    try:
        from qrx import _installed  # written by `cmake --install`
        found.append(_installed.LIBRARY)
    except ImportError:
        pass
    found.append(LIBRARY_NAME)
    return found


_lib = None
_lib_lock = threading.Lock()


def lib() -> ctypes.CDLL:
    """The loaded library with every function's prototype declared (loaded on first use)."""
    global _lib
    if _lib is not None:
        return _lib
    with _lib_lock:
        if _lib is None:
            errors = []
            for candidate in _candidates():
                try:
                    loaded = ctypes.CDLL(candidate)
                    break
                except OSError as e:
                    errors.append(f"{candidate}: {e}")
            else:
                raise OSError("cannot load libqrx_sdk (set QRX_SDK_LIBRARY to the library's path): "
                              + "; ".join(errors))
            for name, (restype, argtypes) in _PROTOTYPES.items():
                function = getattr(loaded, name)
                function.restype = restype
                function.argtypes = argtypes
            for name, (restype, argtypes) in _OPTIONAL_PROTOTYPES.items():
                function = getattr(loaded, name, None)
                if function is not None:
                    function.restype = restype
                    function.argtypes = argtypes
            _lib = loaded
    return _lib


# Result codes: module byte (31..24), source line (23..8), kind (7..0). The kinds as the header's
# QRX_ERROR_KIND_* name them (tests/test_errors.py holds them against the header); the words for a
# code are the library's own (QrxErrorText).
KIND_NO_SPACE = 0xF5
KIND_TRUNCATED = 0xF6
KIND_NOT_CONTAINER = 0xF7
KIND_DIRECTORY = 0xF8
KIND_PERMISSION = 0xF9
KIND_NOT_FOUND = 0xFA
KIND_MEMORY = 0xFB
KIND_INVALID = 0xFC
KIND_STATE = 0xFD
KIND_READ = 0xFE
KIND_CREATE = 0xFF


def optional(name: str):
    """The library's function `name` of _OPTIONAL_PROTOTYPES, or None when this build lacks it."""
    return getattr(lib(), name, None)


def error_kind(code: int) -> int:
    """The kind of a result code (one of the KIND_* values; 0 for success)."""
    return lib().QrxErrorKind(code)


def describe_code(code: int) -> str:
    """The code in the library's words: hexadecimal, module, line and kind, as the qrx tool prints
    it, e.g. "0xA1002AFC (module 0xA1 reader (file_decode), line 42, kind 0xFC invalid argument or
    data)"; "success" for 0."""
    function = lib().QrxErrorText
    size = function(code, None, 0) + 1
    text = ctypes.create_string_buffer(size)
    function(code, text, size)
    return text.value.decode("utf-8", errors="replace")


def code_words(code: int) -> tuple:
    """The module's and the kind's words of a nonzero code, cut out of describe_code's line:
    (module words, kind words)."""
    text = describe_code(code)
    module = text.split(" (module 0x", 1)[1][3:].rsplit(", line ", 1)[0]
    kind = text.rsplit(", kind 0x", 1)[1][3:-1]
    return module, kind


def is_url(name: str) -> bool:
    """True for an http:// or https:// URL (a slide read with range requests)."""
    return name[:8].lower().startswith(("http://", "https://"))


def redact_url(url: str) -> str:
    """The URL without user, password, query and fragment (presigned signatures), for messages."""
    parts = urllib.parse.urlsplit(url)
    host = parts.hostname or ""
    if ":" in host:
        host = f"[{host}]"
    try:
        port = f":{parts.port}" if parts.port is not None else ""
    except ValueError:
        port = ""
    return f"{parts.scheme}://{host}{port}{parts.path}"


def text_field(raw: bytes) -> str:
    """A scanner string field: up to its first zero byte (or all 256 bytes), as UTF-8."""
    return raw.split(b"\0", 1)[0].decode("utf-8", errors="replace")


def take_image(info: ImageInfo) -> bytes:
    """Copies a picture the library handed out and releases the library's buffer."""
    try:
        return ctypes.string_at(info.data, info.dataLen) if info.data else b""
    finally:
        lib().QrxDestroyImage(ctypes.byref(info))

