"""A library handle shared by threads: calls enter and leave it, and it is detached (to be
destroyed) only when no call is inside, since the library must not destroy a handle another thread
is using."""

from __future__ import annotations

import errno
import threading
from typing import Optional

from qrx._errors import QrxClosedError, QrxError


class Handle:
    def __init__(self, pointer: int, filename: str, what: str):
        self.pointer: Optional[int] = pointer
        self._filename = filename
        self._what = what
        self._cond = threading.Condition(threading.Lock())
        self._active = 0
        self._closing = False
        self.error: Optional[QrxError] = None

    @property
    def closed(self) -> bool:
        return self._closing

    def enter(self) -> int:
        """The handle for one call; raises QrxClosedError when it was closed, and the error given
        to fail() when there was one. Pair with leave()."""
        with self._cond:
            if self._closing:
                raise QrxClosedError(f"the {self._what} is closed", errno=errno.EBADF, filename=self._filename)
            if self.error is not None:
                raise _copy(self.error)
            self._active += 1
            return self.pointer

    def fail(self, error: QrxError) -> None:
        """Makes every later enter() raise `error` again (OpenSlide's latching errors); the first
        error is the one kept."""
        with self._cond:
            if self.error is None:
                self.error = error

    def leave(self) -> None:
        with self._cond:
            self._active -= 1
            if self._active == 0:
                self._cond.notify_all()

    def detach(self) -> Optional[int]:
        """Refuses new calls, waits until no call is inside, and gives the handle to the caller to
        destroy (None when it was closed before)."""
        with self._cond:
            self._closing = True
            while self._active:
                self._cond.wait()
            pointer, self.pointer = self.pointer, None
            return pointer


def _copy(error: QrxError) -> QrxError:
    """A new exception equal to `error` (its class, words and code), raised in its place so that
    each raise gets its own traceback."""
    return type(error)(error.message, error.code, errno=error.errno, filename=error.filename)
