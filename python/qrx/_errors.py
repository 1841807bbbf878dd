"""The package's exception: an OSError carrying the library's result code in words."""

from __future__ import annotations

import ctypes
import errno as _errno
from typing import Optional

from qrx._lib import code_words, describe_code


class QrxError(OSError):
    """A failure of libqrx_sdk or of a file it was given.

    `code` is the library's 32-bit result code (None when the failure has no code, for example
    a file that does not exist); `module`, `line` and `kind` are its parts, `module_name` and
    `kind_name` their words as the library gives them. `errno` is set where the failure is one of the operating system's
    (ENOENT for a missing file, EACCES for one that cannot be read). `str()` gives the message
    followed by the code in words, as the qrx tool prints it."""

    def __init__(self, message: str, code: Optional[int] = None, *, errno: Optional[int] = None,
                 filename: Optional[str] = None):
        if errno is not None:
            super().__init__(errno, message)
        else:
            super().__init__(message)
        self.filename = filename
        self.message = message
        self.code = code
        self.module = None if code is None else code >> 24
        self.line = None if code is None else (code >> 8) & 0xFFFF
        self.kind = None if code is None else code & 0xFF
        self.module_name, self.kind_name = (None, None) if code is None else code_words(code)

    def __str__(self) -> str:
        text = self.message
        if self.filename is not None:
            text = f"{self.filename}: {text}"
        if self.code is not None:
            text += f": error {describe_code(self.code)}"
        elif self.errno is not None:
            text += f" ({_errno.errorcode.get(self.errno, self.errno)})"
        return text

    def __reduce__(self):
        # Crosses process boundaries intact, its class included (Dask workers raise it in the client).
        return (_rebuild, (self.message, self.code, self.errno, self.filename, type(self)))


class QrxUnsupportedFormatError(QrxError):
    """The file is not a container file, or no file at all (OpenSlide's
    OpenSlideUnsupportedFormatError, "Unsupported or missing image file"): raised only when a
    slide is opened, so that catching it lets a program try another reader (as open_slide does
    with ImageSlide) without also catching damaged files or failed reads."""


class QrxClosedError(QrxError, ctypes.ArgumentError):
    """A call on a slide or writer that was closed (errno EBADF). Also a ctypes.ArgumentError,
    what openslide-python raises for a closed slide, so ported code that catches it still does."""


def _rebuild(message, code, errno, filename, cls=QrxError):
    return cls(message, code, errno=errno, filename=filename)


def check(code: int, what: str, filename: Optional[str] = None) -> None:
    """Raises QrxError for a nonzero result code of the library."""
    if code != 0:
        raise QrxError(what, code, filename=filename)
