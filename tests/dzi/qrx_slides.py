"""Slides for the DeepZoom export tests, written and read through libqrx_sdk's C functions (ctypes).

The library is the one the build made (QRX_LIB, e.g. build/libqrx_sdk.so.1); the qrx program is
QRX_TOOL. Frame-0 tiles are encoded by Pillow (libjpeg-turbo), the lower levels by the writer.
"""
from __future__ import annotations

import ctypes
import io
import os
from dataclasses import dataclass, field

import numpy as np
from PIL import Image


class ImageInfo(ctypes.Structure):
    _fields_ = [("x", ctypes.c_uint32), ("y", ctypes.c_uint32), ("width", ctypes.c_uint32),
                ("height", ctypes.c_uint32), ("data", ctypes.POINTER(ctypes.c_uint8)),
                ("dataLen", ctypes.c_uint32), ("reserved", ctypes.c_uint32)]


class ConfigInfo(ctypes.Structure):
    _fields_ = [("tileWidth", ctypes.c_uint32), ("tileHeight", ctypes.c_uint32), ("imageWidth", ctypes.c_uint32),
                ("imageHeight", ctypes.c_uint32), ("scanRatio", ctypes.c_float),
                ("downsamplingMode", ctypes.c_uint8), ("reserved", ctypes.c_uint8 * 3),
                ("downsamplingRatio", ctypes.c_float), ("mpp", ctypes.c_float)]


class LevelInfo(ctypes.Structure):
    _fields_ = [("level", ctypes.c_uint32), ("magnification", ctypes.c_float), ("downsample", ctypes.c_double),
                ("width", ctypes.c_uint32), ("height", ctypes.c_uint32), ("tileWidth", ctypes.c_uint32),
                ("tileHeight", ctypes.c_uint32), ("tileCount", ctypes.c_uint32), ("reserved", ctypes.c_uint32),
                ("bytes", ctypes.c_uint64)]


class TileRecord(ctypes.Structure):
    _fields_ = [("x", ctypes.c_uint32), ("y", ctypes.c_uint32), ("width", ctypes.c_uint32),
                ("height", ctypes.c_uint32), ("offset", ctypes.c_uint64), ("bytes", ctypes.c_uint32),
                ("reserved", ctypes.c_uint32)]


def library() -> ctypes.CDLL:
    """The library under test, with the signatures of the functions used here."""
    lib = ctypes.CDLL(os.environ.get("QRX_LIB", "build/libqrx_sdk.so.1"))
    vp, u32 = ctypes.c_void_p, ctypes.c_uint32
    lib.GetQrxWriter.restype = vp
    lib.GetQrxWriter.argtypes = [ctypes.c_char_p, u32]
    lib.GetQrxReader.restype = vp
    lib.GetQrxReader.argtypes = [ctypes.c_char_p]
    lib.DestroyQrxWriter.argtypes = [vp]
    lib.DestroyQrxReader.argtypes = [vp]
    lib.QrxSetScanConfig.argtypes = [vp, ctypes.POINTER(ConfigInfo)]
    lib.QrxAddRoiInfo.argtypes = [vp, u32, u32, u32, u32]
    lib.QrxWriteImageSingle.argtypes = [vp, ctypes.POINTER(ImageInfo)]
    lib.QrxFlushFile.argtypes = [vp]
    lib.QrxGetLayerNum.argtypes = [vp, ctypes.POINTER(u32)]
    lib.QrxGetLevelInfo.argtypes = [vp, u32, ctypes.POINTER(LevelInfo)]
    lib.QrxGetTileRecords.argtypes = [vp, u32, ctypes.POINTER(TileRecord), u32, ctypes.POINTER(u32)]
    lib.QrxReadStoredTile.argtypes = [vp, u32, u32, u32, ctypes.POINTER(ImageInfo)]
    lib.QrxReadRegionPixels.argtypes = [vp, u32, u32, u32, u32, u32, u32, ctypes.c_void_p, ctypes.c_size_t]
    lib.QrxDestroyImage.argtypes = [ctypes.POINTER(ImageInfo)]
    for name in ("QrxSetScanConfig", "QrxAddRoiInfo", "QrxWriteImageSingle", "QrxFlushFile", "QrxGetLayerNum",
                 "QrxGetLevelInfo", "QrxGetTileRecords", "QrxReadStoredTile", "QrxReadRegionPixels"):
        getattr(lib, name).restype = u32
    return lib


def tissue_picture(width: int, height: int, seed: int) -> np.ndarray:
    """A slide-like RGB picture: pink and purple blobs with texture on white."""
    rng = np.random.default_rng(seed)
    yy, xx = np.mgrid[0:height, 0:width].astype(np.float32)
    stain = np.zeros((height, width), np.float32)
    for _ in range(7):
        cx, cy = rng.uniform(0, width), rng.uniform(0, height)
        rx, ry = rng.uniform(width / 10, width / 4), rng.uniform(height / 10, height / 4)
        stain = np.maximum(stain, np.clip(1.5 - ((xx - cx) / rx) ** 2 - ((yy - cy) / ry) ** 2, 0, 1))
    texture = 0.75 + 0.25 * np.sin(xx / 3.1 + np.sin(yy / 7.3) * 2) * np.cos(yy / 4.7)
    nuclei = (np.sin(xx / 9.0) * np.sin(yy / 11.0) > 0.8).astype(np.float32)
    pink = np.array([215, 110, 175], np.float32)
    purple = np.array([95, 55, 150], np.float32)
    colour = pink * (1 - nuclei[..., None]) + purple * nuclei[..., None]
    amount = (stain * texture)[..., None]
    rgb = 255 * (1 - amount) + colour * amount
    return np.clip(rgb + rng.normal(0, 3, rgb.shape), 0, 255).astype(np.uint8)


def jpeg_bytes(pixels: np.ndarray, quality: int = 90) -> bytes:
    out = io.BytesIO()
    Image.fromarray(pixels).save(out, "JPEG", quality=quality, subsampling=1)  # 4:2:2
    return out.getvalue()


@dataclass
class Recipe:
    width: int
    height: int
    tile: int
    ratio: float
    regions: list  # (x, y, w, h) in full-resolution pixels
    seed: int = 3
    picture: np.ndarray = field(default=None, repr=False)


def write_slide(lib: ctypes.CDLL, path: str, recipe: Recipe) -> np.ndarray:
    """Writes the slide of `recipe` to `path` through the writer functions; returns its picture."""
    picture = tissue_picture(recipe.width, recipe.height, recipe.seed)
    fp = lib.GetQrxWriter(path.encode(), 2)
    assert fp
    try:
        cfg = ConfigInfo(tileWidth=recipe.tile, tileHeight=recipe.tile, imageWidth=recipe.width,
                         imageHeight=recipe.height, scanRatio=40.0, downsamplingRatio=recipe.ratio, mpp=0.25)
        assert lib.QrxSetScanConfig(fp, ctypes.byref(cfg)) == 0
        for region in recipe.regions:
            assert lib.QrxAddRoiInfo(fp, *region) == 0
        t = recipe.tile
        for rx, ry, rw, rh in recipe.regions:
            for y in range(ry, ry + rh, t):
                for x in range(rx, rx + rw, t):
                    w, h = min(t, rx + rw - x), min(t, ry + rh - y)
                    data = jpeg_bytes(np.ascontiguousarray(picture[y:y + h, x:x + w]))
                    buf = (ctypes.c_uint8 * len(data)).from_buffer_copy(data)
                    info = ImageInfo(x, y, w, h, buf, len(data), 0)
                    assert lib.QrxWriteImageSingle(fp, ctypes.byref(info)) == 0
        assert lib.QrxFlushFile(fp) == 0
    finally:
        lib.DestroyQrxWriter(fp)
    return picture


class Reader:
    """A reader handle with the queries the tests need."""

    def __init__(self, lib: ctypes.CDLL, path: str):
        self.lib = lib
        self.fp = lib.GetQrxReader(path.encode())
        assert self.fp, path

    def close(self) -> None:
        self.lib.DestroyQrxReader(self.fp)

    def level_count(self) -> int:
        n = ctypes.c_uint32()
        assert self.lib.QrxGetLayerNum(self.fp, ctypes.byref(n)) == 0
        return n.value

    def level(self, level: int) -> LevelInfo:
        info = LevelInfo()
        assert self.lib.QrxGetLevelInfo(self.fp, level, ctypes.byref(info)) == 0
        return info

    def records(self, level: int) -> list:
        n = ctypes.c_uint32()
        assert self.lib.QrxGetTileRecords(self.fp, level, None, 0, ctypes.byref(n)) == 0
        records = (TileRecord * n.value)()
        assert self.lib.QrxGetTileRecords(self.fp, level, records, n.value, ctypes.byref(n)) == 0
        return list(records[:n.value])

    def stored_tile(self, level: int, x: int, y: int) -> bytes:
        info = ImageInfo()
        assert self.lib.QrxReadStoredTile(self.fp, level, x, y, ctypes.byref(info)) == 0
        data = ctypes.string_at(info.data, info.dataLen)
        self.lib.QrxDestroyImage(ctypes.byref(info))
        return data

    def pixels(self, level: int, x: int, y: int, w: int, h: int, rgba: bool = False) -> np.ndarray:
        channels = 4 if rgba else 3
        out = np.empty((h, w, channels), np.uint8)
        ret = self.lib.QrxReadRegionPixels(self.fp, level, x, y, w, h, 1 if rgba else 0,
                                           out.ctypes.data_as(ctypes.c_void_p), w * channels)
        assert ret == 0, hex(ret)
        return out


# The luminance quantisation table of the JPEG standard (Annex K), in natural order.
_LUMA_TABLE = [16, 11, 10, 16, 24, 40, 51, 61, 12, 12, 14, 19, 26, 58, 60, 55, 14, 13, 16, 24, 40, 57, 69, 56,
               14, 17, 22, 29, 51, 87, 80, 62, 18, 22, 37, 56, 68, 109, 103, 77, 24, 35, 55, 64, 81, 104, 113, 92,
               49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99]


def ijg_quality(jpeg: bytes) -> int:
    """The IJG quality whose scaled luminance table is nearest to the stream's (Pillow reads it)."""
    table = sorted(Image.open(io.BytesIO(jpeg)).quantization[0])
    best, best_error = 90, None
    for q in range(1, 101):
        scale = 5000 // q if q < 50 else 200 - 2 * q
        scaled = sorted(min(255, max(1, (v * scale + 50) // 100)) for v in _LUMA_TABLE)
        error = sum(abs(a - b) for a, b in zip(table, scaled))
        if best_error is None or error < best_error:
            best, best_error = q, error
    return best
