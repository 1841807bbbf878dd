"""Slides of libqrx_sdk container files in Python.

`qrx.open_slide(path)` gives a `Slide` (an `ImageSlide` for an ordinary picture) with the
interface of OpenSlide's Python binding (`openslide.OpenSlide`), so that analysis code written
for OpenSlide runs after `import qrx as openslide`; `Slide.read_region_array` gives numpy arrays
filled by the library directly; `qrx.deepzoom.DeepZoomGenerator` cuts Deep Zoom tiles;
`qrx.Writer` writes files; `qrx.dask` spreads work over processes and machines;
`qrx.torch.PatchDataset` serves patches to PyTorch's DataLoader; `qrx.focus` finds the focal
plane in focus, tile by tile, of a z-stack (`Slide.focal_planes`). The package binds the
library's C interface with ctypes: it finds `libqrx_sdk.so.1` through $QRX_SDK_LIBRARY when set,
then beside the package, then where `cmake --install` put it, then on the system's library path."""

from qrx._abstract import AbstractSlide
from qrx._errors import QrxClosedError, QrxError, QrxUnsupportedFormatError
from qrx.imageslide import ImageSlide
from qrx.slide import (PROPERTY_NAME_BACKGROUND_COLOR, PROPERTY_NAME_BOUNDS_HEIGHT, PROPERTY_NAME_BOUNDS_WIDTH,
                       PROPERTY_NAME_BOUNDS_X, PROPERTY_NAME_BOUNDS_Y, PROPERTY_NAME_COMMENT, PROPERTY_NAME_MPP_X,
                       PROPERTY_NAME_MPP_Y, PROPERTY_NAME_OBJECTIVE_POWER, PROPERTY_NAME_QUICKHASH1,
                       PROPERTY_NAME_VENDOR, FocalPlane, Level, LevelCoding, OpenSlide, OpenSlideCache, Region, Slide,
                       Tile, open_slide)
from qrx.writer import Writer, WriterSummary
from qrx.recover import RecoverReport, recover
from qrx import deepzoom  # noqa: F401  (qrx.deepzoom, as openslide.deepzoom after `import qrx as openslide`)
from qrx import lowlevel  # noqa: F401  (qrx.lowlevel, as openslide.lowlevel)

__version__ = "1.0.0"

# OpenSlide's names, for code ported by changing its import.
OpenSlideError = QrxError
OpenSlideUnsupportedFormatError = QrxUnsupportedFormatError


def detect_format(filename) -> "str | None":
    """"qrx" when the file opens as a container, else None."""
    return Slide.detect_format(filename)


__all__ = ["QrxError", "QrxUnsupportedFormatError", "QrxClosedError", "Slide", "open_slide", "Writer",
           "WriterSummary", "recover", "RecoverReport", "FocalPlane", "Level", "LevelCoding", "Region", "Tile",
           "AbstractSlide",
           "ImageSlide", "OpenSlideCache", "OpenSlide", "OpenSlideError", "OpenSlideUnsupportedFormatError",
           "detect_format", "deepzoom", "lowlevel",
           "PROPERTY_NAME_BACKGROUND_COLOR",
           "PROPERTY_NAME_BOUNDS_HEIGHT", "PROPERTY_NAME_BOUNDS_WIDTH", "PROPERTY_NAME_BOUNDS_X",
           "PROPERTY_NAME_BOUNDS_Y", "PROPERTY_NAME_COMMENT", "PROPERTY_NAME_MPP_X", "PROPERTY_NAME_MPP_Y",
           "PROPERTY_NAME_OBJECTIVE_POWER", "PROPERTY_NAME_QUICKHASH1", "PROPERTY_NAME_VENDOR"]
