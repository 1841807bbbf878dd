"""Writing a slide: the writer functions of the C interface, with tiles given as JPEG streams or
as numpy arrays."""

from __future__ import annotations

import ctypes
import errno
import atexit
import io
import os
import secrets
import signal
import threading
import warnings
from typing import NamedTuple, Optional, Tuple, Union

import numpy as np
from PIL import Image

from qrx import _lib
from qrx._errors import QrxError, check
from qrx._handle import Handle
from qrx.slide import FocalPlane, PathLike

Picture = Union[bytes, bytearray, memoryview, Image.Image, np.ndarray]


def _pair(value, name: str) -> Tuple[int, int]:
    if isinstance(value, int):
        return value, value
    try:
        first, second = value
        return int(first), int(second)
    except (TypeError, ValueError):
        raise ValueError(f"{name} must be an int or a (width, height) pair, not {value!r}") from None


def _rgb_image(picture: Union[Image.Image, np.ndarray]) -> Image.Image:
    """An RGB PIL image of an array (H x W grey, H x W x 3 RGB or H x W x 4 RGBA laid on white) or
    of any PIL image."""
    if isinstance(picture, np.ndarray):
        if picture.dtype != np.uint8 or picture.ndim not in (2, 3) or (picture.ndim == 3
                                                                      and picture.shape[2] not in (3, 4)):
            raise ValueError(f"a picture array must be uint8 of shape (H, W), (H, W, 3) or (H, W, 4), not "
                             f"{picture.dtype} {picture.shape}")
        picture = Image.fromarray(np.ascontiguousarray(picture))
    if picture.mode in ("RGBA", "LA", "PA") or (picture.mode == "P" and "transparency" in picture.info):
        rgba = picture.convert("RGBA")
        white = Image.new("RGB", rgba.size, (255, 255, 255))
        white.paste(rgba, mask=rgba.getchannel("A"))
        return white
    return picture if picture.mode == "RGB" else picture.convert("RGB")


def encode_jpeg(picture: Union[Image.Image, np.ndarray], quality: int) -> bytes:
    """A baseline JPEG stream (Y'CbCr, 4:2:0) of a picture, encoded with Pillow (libjpeg)."""
    buffer = io.BytesIO()
    _rgb_image(picture).save(buffer, "JPEG", quality=quality, subsampling="4:2:0")
    return buffer.getvalue()


def _check_unsigned(**values: int) -> None:
    """Positions and sizes are 32-bit unsigned in the file; ctypes would wrap others silently."""
    for name, value in values.items():
        if not 0 <= value <= 0xFFFFFFFF:
            raise ValueError(f"{name} must be in 0..2^32-1, not {value}")


def _create_error(path: str) -> QrxError:
    folder = os.path.dirname(os.path.abspath(path))
    if not os.path.isdir(folder):
        return QrxError("cannot create the file: its folder does not exist", errno=errno.ENOENT, filename=path)
    if os.path.isdir(path):
        return QrxError("cannot create the file: a folder has that name", errno=errno.EISDIR, filename=path)
    if not os.access(folder, os.W_OK):
        return QrxError("cannot create the file: its folder is not writeable", errno=errno.EACCES, filename=path)
    return QrxError("cannot create the file", errno=errno.EIO, filename=path)


# The temporaries of the live writers, removed when SIGTERM or SIGHUP ends the process (or at
# exit, for a writer neither closed nor aborted). A target is never touched by either.
_live_lock = threading.Lock()
_live: dict = {}  # id(writer) -> its temporary path
_previous_handlers: dict = {}
_REMOVING_SIGNALS = tuple(s for s in (getattr(signal, "SIGTERM", None), getattr(signal, "SIGHUP", None)) if s)


def _remove_quietly(path: str) -> None:
    for name in (path, path + ".journal"):  # the writer keeps its journal beside the file
        try:
            os.remove(name)
        except OSError:
            pass


def _on_signal(number, frame) -> None:
    with _live_lock:
        paths = list(_live.values())
    for path in paths:
        _remove_quietly(path)
    # Ends the process by the same signal, as it would have without a writer open.
    signal.signal(number, signal.SIG_DFL)
    os.kill(os.getpid(), number)


def _register(writer: "Writer", path: str) -> None:
    with _live_lock:
        first = not _live
        _live[id(writer)] = path
    if first and threading.current_thread() is threading.main_thread():
        for number in _REMOVING_SIGNALS:
            if signal.getsignal(number) == signal.SIG_DFL:
                _previous_handlers[number] = signal.signal(number, _on_signal)


def _unregister(writer: "Writer") -> None:
    with _live_lock:
        _live.pop(id(writer), None)
        last = not _live
    if last and threading.current_thread() is threading.main_thread():
        for number, previous in list(_previous_handlers.items()):
            if signal.getsignal(number) is _on_signal:
                signal.signal(number, previous)
            del _previous_handlers[number]


@atexit.register
def _remove_live_temporaries() -> None:
    with _live_lock:
        paths = list(_live.values())
    for path in paths:
        _remove_quietly(path)


def _temporary_beside(target: str) -> str:
    """Creates an empty file ".NAME.tmp-PID-RANDOM" in the target's folder; returns its path."""
    folder, name = os.path.split(os.path.abspath(target))
    for _ in range(16):
        path = os.path.join(folder, f".{name[:200]}.tmp-{os.getpid()}-{secrets.token_hex(4)}")
        try:
            os.close(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o666))
            return path
        except FileExistsError:
            continue
        except OSError:
            raise _create_error(target) from None
    raise _create_error(target)


def _jpeg_size(data: bytes) -> Tuple[int, int]:
    try:
        with Image.open(io.BytesIO(data)) as picture:
            if picture.format != "JPEG":
                raise ValueError(f"not a JPEG stream but {picture.format}")
            return picture.size
    except (OSError, ValueError) as e:
        raise QrxError(f"not a JPEG stream: {e}", errno=errno.EINVAL) from e


def _raise_write_failure(code: int, what: str, path: str, counts: "_lib.WriterSummary") -> None:
    """Raises QrxError for a failed writer call: the library's code, and when the file could
    not be written, why (its errno and words: ENOSPC "No space left on device")."""
    err = int(counts.writeErrno)
    if err:
        raise QrxError(f"{what} ({os.strerror(err)})", code, errno=err, filename=path)
    check(code, what, path)


def _focal_planes(planes) -> Tuple[FocalPlane, ...]:
    """The writer's `focal_planes` argument as FocalPlane records: each item a position or a
    (position, distance_um) pair (a FocalPlane included), distance None when not stated."""
    result = []
    for item in planes:
        if isinstance(item, (tuple, list)):
            position, distance = item
        else:
            position, distance = item, None
        position = int(position)
        _check_unsigned(position=position)
        result.append(FocalPlane(position, None if distance is None else float(distance)))
    if not result:
        raise ValueError("focal_planes must name at least one plane")
    return tuple(sorted(result, key=lambda p: p.position))


class WriterSummary(NamedTuple):
    """What a writer received and made: `tiles_received` full-resolution tiles placed by
    write_tile, and `filler_tiles` places of the regions never received, which the flush filled
    with white tiles (a scan that lost tiles on the way has some)."""

    tiles_received: int
    filler_tiles: int


class Writer:
    """Writes a container file, as acquisition software does through the C writer functions.

        with qrx.Writer("slide.qrx", image_size=(4096, 3072)) as writer:
            writer.add_region(0, 0, 4096, 3072)
            for y in range(0, 3072, 256):
                for x in range(0, 4096, 256):
                    writer.write_tile_array(x, y, pixels[y:y + 256, x:x + 256])

    The scan configuration (tile and image size, magnification of level 0, micrometres per pixel,
    ratio 2 or 4 between levels) is set when the writer is made. Regions of interest are added
    with add_region before their tiles; when the first tile comes and no region was added, the
    whole image becomes one region. The library builds every lower level itself, on `threads`
    threads. Tile calls may come from several threads at once. Leaving the `with` block normally
    flushes the file (close); leaving it by an exception abandons the scan (abort). Every failure
    raises QrxError with the library's code.

    A z-stack is written by naming its focal planes when the writer is made (`focal_planes`: the
    planes' positions, or (position, distance_um) pairs; position 0, the reference plane, must be
    among them) and giving each tile's plane as `z` to write_tile and write_tile_array. The
    planes' tiles may come in any order; the library builds every plane's lower levels.

    The file is written under a temporary name in the target's folder (".NAME.tmp-PID-RANDOM")
    and renamed onto `path` only when close succeeds: an existing file at `path` is replaced on
    success and left untouched by a failure, an abort, SIGINT, SIGTERM or SIGHUP (whose default
    action removes the temporary first)."""

    def __init__(self, path: PathLike, tile_size=(256, 256), image_size=None, magnification: float = 40.0,
                 mpp: float = 0.25, ratio: int = 2, threads: int = 2, focal_planes=None):
        if image_size is None:
            raise ValueError("image_size, the (width, height) of the full-resolution image, is required")
        planes = None if focal_planes is None else _focal_planes(focal_planes)
        if planes is not None and _lib.optional("QrxSetFocalPlanes") is None:
            raise QrxError("the loaded libqrx_sdk writes no focal planes (it predates them)", errno=errno.ENOTSUP)
        self._path = os.fsdecode(os.fspath(path))
        self.tile_size = _pair(tile_size, "tile_size")
        self.image_size = _pair(image_size, "image_size")
        if threads < 1:
            raise ValueError("threads must be at least 1")
        self._lock = threading.Lock()
        self._regions = 0
        self._tiles = 0
        if os.path.isdir(self._path):
            raise _create_error(self._path)
        self.summary: Optional[WriterSummary] = None  # set by close
        self._temporary = _temporary_beside(self._path)
        _register(self, self._temporary)
        pointer = _lib.lib().GetQrxWriter(os.fsencode(self._temporary), threads)
        if not pointer:
            self._remove()
            raise _create_error(self._path)
        self._handle = Handle(pointer, self._path, "writer")
        config = _lib.ConfigInfo(tileWidth=self.tile_size[0], tileHeight=self.tile_size[1],
                                 imageWidth=self.image_size[0], imageHeight=self.image_size[1],
                                 scanRatio=magnification, downsamplingRatio=ratio, mpp=mpp)
        # The planes: (position, distance) of each, sorted by position; plane 0 alone when not given.
        self.focal_planes: Tuple[FocalPlane, ...] = planes or (FocalPlane(0, None),)
        try:
            if planes is not None:
                records = (_lib.FocalPlane * len(planes))(
                    *((p.position, float("nan") if p.distance_um is None else p.distance_um) for p in planes))
                self._call("QrxSetFocalPlanes", "the focal planes are refused (1 to 64 planes, positions all "
                           "different, one of them 0)", len(planes), records)
            self._call("QrxSetScanConfig", "the scan configuration is refused (tile and image sizes 1..65536 and 1..2^27, "
                        "magnification above 0, ratio 2 or 4)", ctypes.byref(config))
        except QrxError:
            self.abort()
            raise

    @property
    def path(self) -> str:
        return self._path

    def _call(self, function: str, what: str, *args) -> None:
        """Calls a writer function on the handle; raises QrxError for a closed writer or a code."""
        pointer = self._handle.enter()
        try:
            code = getattr(_lib.lib(), function)(pointer, *args)
            if code:
                counts = _lib.WriterSummary()
                _lib.lib().QrxGetWriterSummary(pointer, ctypes.byref(counts))
                _raise_write_failure(code, what, self._path, counts)
        finally:
            self._handle.leave()

    # -- metadata
    def set_scanner(self, manufacturer: str = "", model: str = "", serial: str = "", software: str = "") -> None:
        """Stores the four scanner strings (UTF-8, at most 256 bytes each). Must come before the
        first tile: the library would not write them after it."""
        fields = []
        for name, text in (("manufacturer", manufacturer), ("model", model), ("serial", serial),
                           ("software", software)):
            raw = text.encode("utf-8")
            if len(raw) > 256:
                raise ValueError(f"the scanner {name} is {len(raw)} bytes; at most 256 fit")
            fields.append(raw)
        info = _lib.ScannerInfo(*fields)
        with self._lock:
            if self._tiles:
                raise QrxError("the scanner strings must be set before the first tile", errno=errno.EINVAL,
                               filename=self._path)
            self._call("QrxWriteEquipInfo", "cannot store the scanner strings", ctypes.byref(info))

    def add_region(self, x: int, y: int, width: int, height: int) -> None:
        """Adds a region of interest in full-resolution pixels; regions must not touch or overlap,
        and come before their tiles."""
        _check_unsigned(x=x, y=y, width=width, height=height)
        with self._lock:
            self._call("QrxAddRoiInfo", f"cannot add the region ({x}, {y}) {width} x {height}", x, y, width,
                       height)
            self._regions += 1

    def _picture(self, function: str, picture: Picture, quality: int, what: str) -> None:
        if isinstance(picture, (bytes, bytearray, memoryview)):
            data = bytes(picture)
        else:
            data = encode_jpeg(picture, quality)
        width, height = _jpeg_size(data)
        self._call(function, f"cannot store the {what} picture", width, height, len(data), data)

    def set_label(self, picture: Picture, quality: int = 90) -> None:
        """Stores the label picture: JPEG bytes as they are, or a PIL image or numpy array
        (encoded with Pillow at `quality`)."""
        self._picture("QrxWriteLabelImg", picture, quality, "label")

    def set_preview(self, picture: Picture, quality: int = 90) -> None:
        """Stores the preview (the "macro" picture of a reader), as set_label."""
        self._picture("QrxWritePrevImg", picture, quality, "preview")

    def set_thumbnail(self, picture: Picture, quality: int = 90) -> None:
        """Stores the thumbnail picture, as set_label."""
        self._picture("QrxWriteThumbImg", picture, quality, "thumbnail")

    def write_private(self, uid: int, data: bytes) -> None:
        """Stores `data` under the private tag `uid` (0xFF000000 or above, each tag once)."""
        data = bytes(data)
        info = _lib.PrivateInfo(uid=uid, data=ctypes.cast(ctypes.c_char_p(data), ctypes.POINTER(ctypes.c_uint8)),
                                length=len(data))
        self._call("QrxWritePrivateInfo", f"cannot store the private entry 0x{uid:08X}", ctypes.byref(info))

    def set_tile_coding(self, quality: int, sampling: str) -> None:
        """States how the tiles given to write_tile were coded: the JPEG `quality` (1..100) and the
        chroma `sampling` ("4:4:4", "4:2:2" or "4:2:0"). Call it before the first tile: the library
        then builds the lower levels with this coding and records every level's coding in the file
        (read back by Slide.level_coding)."""
        if sampling not in _lib.SAMPLING_VALUES:
            raise ValueError(f"sampling must be one of {', '.join(_lib.SAMPLING_VALUES)}, not {sampling!r}")
        self._call("QrxSetTileCoding", "cannot state the tiles' coding", quality, _lib.SAMPLING_VALUES[sampling])

    # -- tiles
    def write_tile(self, x: int, y: int, jpeg: bytes, *, z: int = 0) -> None:
        """Writes the full-resolution tile whose top-left pixel is (x, y) to the focal plane at
        position `z` (default 0): a baseline JPEG stream, copied by the library before the call
        returns. A stream whose size differs from the tile size is cropped or padded with white by
        the library. A z that is not one of focal_planes raises QrxError (the library's kind
        0xFC)."""
        _check_unsigned(x=x, y=y, z=z)
        data = bytes(jpeg)
        width, height = _jpeg_size(data)
        with self._lock:
            if not self._regions:
                self._call("QrxAddRoiInfo", "cannot add the whole image as the region of interest", 0, 0,
                           *self.image_size)
                self._regions = 1
            self._tiles += 1
        buffer = ctypes.cast(ctypes.c_char_p(data), ctypes.POINTER(ctypes.c_uint8))
        info = _lib.ImageInfo(x=x, y=y, width=width, height=height, data=buffer, dataLen=len(data))
        if z == 0:
            self._call("QrxWriteImageSingle", f"cannot write the tile at ({x}, {y})", ctypes.byref(info))
        elif _lib.optional("QrxWriteImageToPlane") is None:
            raise QrxError(f"cannot write the tile at ({x}, {y}) of plane {z}: the loaded libqrx_sdk writes no "
                           "focal planes", errno=errno.ENOTSUP, filename=self._path)
        else:
            self._call("QrxWriteImageToPlane", f"cannot write the tile at ({x}, {y}) of plane {z}", z,
                       ctypes.byref(info))

    def write_tile_array(self, x: int, y: int, array: np.ndarray, quality: int = 70, *, z: int = 0) -> None:
        """Writes a tile given as pixels (uint8, H x W grey, H x W x 3 RGB or H x W x 4 RGBA laid on
        white) to the focal plane `z` (default 0). The library exports no JPEG encoder, so the tile
        is encoded here with Pillow (libjpeg, baseline, 4:2:0) at `quality`, then written as
        write_tile writes it."""
        self.write_tile(x, y, encode_jpeg(array, quality), z=z)

    # -- the end
    def close(self) -> Optional[WriterSummary]:
        """Flushes the file (the library completes every level and writes the records), releases
        the writer and renames the file onto `path`. Returns the WriterSummary (also kept as
        `summary`): how many tiles were received and how many places became white fillers. On
        failure the temporary is removed, `path` is left as it was, and QrxError raised.
        Idempotent: a later call returns the same summary (None after abort)."""
        pointer = self._handle.detach()
        if pointer is None:
            return self.summary
        lib = _lib.lib()
        code = lib.QrxFlushFile(pointer)
        counts = _lib.WriterSummary()
        summary_code = lib.QrxGetWriterSummary(pointer, ctypes.byref(counts))
        lib.DestroyQrxWriter(pointer)
        if code or summary_code:
            self._remove()
            _raise_write_failure(code or summary_code, "cannot finish the file", self._path, counts)
        try:
            fd = os.open(self._temporary, os.O_RDONLY)
            try:
                os.fsync(fd)
            finally:
                os.close(fd)
            os.replace(self._temporary, self._path)
        except OSError as e:
            self._remove()
            raise QrxError(f"cannot put the finished file in place: {e.strerror}", errno=e.errno,
                           filename=self._path) from e
        _unregister(self)
        try:  # the new name is durable with its folder
            fd = os.open(os.path.dirname(os.path.abspath(self._path)), os.O_RDONLY)
            try:
                os.fsync(fd)
            finally:
                os.close(fd)
        except OSError:
            pass
        self.summary = WriterSummary(int(counts.tilesReceived), int(counts.fillerTiles))
        return self.summary

    def abort(self) -> None:
        """Abandons the scan: nothing more is written and the temporary is removed; whatever was
        at `path` stays. Idempotent."""
        pointer = self._handle.detach()
        if pointer is None:
            return
        lib = _lib.lib()
        lib.QrxStopWrite(pointer)
        lib.DestroyQrxWriter(pointer)
        self._remove()

    def _remove(self) -> None:
        """Removes the temporary (never the target) and forgets it."""
        _remove_quietly(self._temporary)
        _unregister(self)

    def __enter__(self) -> "Writer":
        return self

    def __exit__(self, exc_type, exc, tb) -> bool:
        if exc_type is None:
            self.close()
        else:
            self.abort()
        return False

    def __del__(self):
        handle = getattr(self, "_handle", None)
        if handle is not None and handle.pointer is not None:
            warnings.warn(f"qrx.Writer for {self._path!r} was neither closed nor aborted; the scan is abandoned",
                          ResourceWarning, stacklevel=2)
            try:
                self.abort()
            except Exception:
                pass

    def __repr__(self) -> str:
        return f"Writer({self._path!r}, tile_size={self.tile_size}, image_size={self.image_size})"
