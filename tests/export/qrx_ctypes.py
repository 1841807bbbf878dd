"""The library's C interface through ctypes, for the export tests: a writer for test slides and
the reader functions the exported files are checked against (tile index, stored tiles, pixels).
The library is found through the QRX_LIB environment variable (build/libqrx_sdk.so.1)."""
import ctypes
import os

import numpy as np


class ImageInfo(ctypes.Structure):
    _fields_ = [("x", ctypes.c_uint32), ("y", ctypes.c_uint32), ("width", ctypes.c_uint32),
                ("height", ctypes.c_uint32), ("data", ctypes.POINTER(ctypes.c_uint8)),
                ("dataLen", ctypes.c_uint32), ("reserved", ctypes.c_uint32)]


class ConfigInfo(ctypes.Structure):
    _fields_ = [("tileWidth", ctypes.c_uint32), ("tileHeight", ctypes.c_uint32),
                ("imageWidth", ctypes.c_uint32), ("imageHeight", ctypes.c_uint32),
                ("scanRatio", ctypes.c_float), ("downsamplingMode", ctypes.c_uint8),
                ("reserved", ctypes.c_uint8 * 3), ("downsamplingRatio", ctypes.c_float),
                ("mpp", ctypes.c_float)]


class LevelInfo(ctypes.Structure):
    _fields_ = [("level", ctypes.c_uint32), ("magnification", ctypes.c_float),
                ("downsample", ctypes.c_double), ("width", ctypes.c_uint32),
                ("height", ctypes.c_uint32), ("tileWidth", ctypes.c_uint32),
                ("tileHeight", ctypes.c_uint32), ("tileCount", ctypes.c_uint32),
                ("reserved", ctypes.c_uint32), ("bytes", ctypes.c_uint64)]


class TileRecord(ctypes.Structure):
    _fields_ = [("x", ctypes.c_uint32), ("y", ctypes.c_uint32), ("width", ctypes.c_uint32),
                ("height", ctypes.c_uint32), ("offset", ctypes.c_uint64),
                ("bytes", ctypes.c_uint32), ("reserved", ctypes.c_uint32)]


def _load():
    lib = ctypes.CDLL(os.environ["QRX_LIB"])
    handle = ctypes.c_void_p
    u32 = ctypes.c_uint32
    p_info = ctypes.POINTER(ImageInfo)
    sigs = {
        "GetQrxWriter": (handle, [ctypes.c_char_p, u32]),
        "DestroyQrxWriter": (None, [handle]),
        "QrxSetScanConfig": (u32, [handle, ctypes.POINTER(ConfigInfo)]),
        "QrxAddRoiInfo": (u32, [handle, u32, u32, u32, u32]),
        "QrxWriteImageSingle": (u32, [handle, p_info]),
        "QrxWriteLabelImg": (u32, [handle, u32, u32, u32, ctypes.c_char_p]),
        "QrxWritePrevImg": (u32, [handle, u32, u32, u32, ctypes.c_char_p]),
        "QrxWriteThumbImg": (u32, [handle, u32, u32, u32, ctypes.c_char_p]),
        "QrxFlushFile": (u32, [handle]),
        "GetQrxReader": (handle, [ctypes.c_char_p]),
        "DestroyQrxReader": (None, [handle]),
        "QrxGetLayerNum": (u32, [handle, ctypes.POINTER(u32)]),
        "QrxGetLevelInfo": (u32, [handle, u32, ctypes.POINTER(LevelInfo)]),
        "QrxGetTileRecords": (u32, [handle, u32, ctypes.POINTER(TileRecord), u32, ctypes.POINTER(u32)]),
        "QrxReadStoredTile": (u32, [handle, u32, u32, u32, p_info]),
        "QrxReadRegionPixels": (u32, [handle, u32, u32, u32, u32, u32, u32, ctypes.c_void_p, ctypes.c_size_t]),
        "QrxReadLabel": (u32, [handle, p_info]),
        "QrxReadPreview": (u32, [handle, p_info]),
        "QrxReadThumb": (u32, [handle, p_info]),
        "QrxDestroyImage": (None, [p_info]),
    }
    for name, (res, args) in sigs.items():
        fn = getattr(lib, name)
        fn.restype = res
        fn.argtypes = args
    return lib


LIB = _load()


def write_slide(path, picture, tile, ratio, regions, encode, pictures=None, mag=40.0, mpp=0.25):
    """Writes `picture` (H x W x 3 uint8) as a slide: every region cut into tiles from its corner,
    the edge tiles cut to the region, each encoded by `encode(pixels) -> bytes`; `pictures` maps
    "label"/"preview"/"thumbnail" to (width, height, jpeg bytes)."""
    h, w = picture.shape[:2]
    fp = LIB.GetQrxWriter(path.encode(), 2)
    assert fp
    cfg = ConfigInfo(tileWidth=tile, tileHeight=tile, imageWidth=w, imageHeight=h, scanRatio=mag,
                     downsamplingRatio=ratio, mpp=mpp)
    assert LIB.QrxSetScanConfig(fp, ctypes.byref(cfg)) == 0
    for x, y, rw, rh in regions:
        assert LIB.QrxAddRoiInfo(fp, x, y, rw, rh) == 0
    writers = {"label": LIB.QrxWriteLabelImg, "preview": LIB.QrxWritePrevImg, "thumbnail": LIB.QrxWriteThumbImg}
    for name, (pw, ph, data) in (pictures or {}).items():
        assert writers[name](fp, pw, ph, len(data), data) == 0
    for x, y, rw, rh in regions:
        for ty in range(y, y + rh, tile):
            for tx in range(x, x + rw, tile):
                tw, th = min(tile, x + rw - tx), min(tile, y + rh - ty)
                data = encode(np.ascontiguousarray(picture[ty:ty + th, tx:tx + tw]))
                buf = ctypes.create_string_buffer(data, len(data))
                info = ImageInfo(tx, ty, tw, th, ctypes.cast(buf, ctypes.POINTER(ctypes.c_uint8)), len(data), 0)
                assert LIB.QrxWriteImageSingle(fp, ctypes.byref(info)) == 0
    assert LIB.QrxFlushFile(fp) == 0
    LIB.DestroyQrxWriter(fp)


class Reader:
    """A reader handle with the calls the tests need."""

    def __init__(self, path):
        self.fp = LIB.GetQrxReader(str(path).encode())
        assert self.fp, path

    def close(self):
        LIB.DestroyQrxReader(self.fp)

    def level_count(self):
        n = ctypes.c_uint32()
        assert LIB.QrxGetLayerNum(self.fp, ctypes.byref(n)) == 0
        return n.value

    def level(self, level):
        info = LevelInfo()
        assert LIB.QrxGetLevelInfo(self.fp, level, ctypes.byref(info)) == 0
        return info

    def tiles(self, level):
        n = ctypes.c_uint32()
        assert LIB.QrxGetTileRecords(self.fp, level, None, 0, ctypes.byref(n)) == 0
        records = (TileRecord * max(1, n.value))()
        got = ctypes.c_uint32()
        assert LIB.QrxGetTileRecords(self.fp, level, records, n.value, ctypes.byref(got)) == 0
        return list(records[:got.value])

    def stored_tile(self, level, x, y):
        info = ImageInfo()
        assert LIB.QrxReadStoredTile(self.fp, level, x, y, ctypes.byref(info)) == 0
        data = ctypes.string_at(info.data, info.dataLen)
        LIB.QrxDestroyImage(ctypes.byref(info))
        return data

    def pixels(self, level, x, y, w, h):
        out = np.empty((h, w, 3), np.uint8)
        assert LIB.QrxReadRegionPixels(self.fp, level, x, y, w, h, 0, out.ctypes.data, w * 3) == 0
        return out

    def picture(self, name):
        """The stored JPEG stream of an attached picture, or None when absent."""
        fn = {"label": LIB.QrxReadLabel, "preview": LIB.QrxReadPreview, "thumbnail": LIB.QrxReadThumb}[name]
        info = ImageInfo()
        if fn(self.fp, ctypes.byref(info)) != 0:
            return None
        data = ctypes.string_at(info.data, info.dataLen)
        LIB.QrxDestroyImage(ctypes.byref(info))
        return data
