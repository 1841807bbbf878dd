"""A `qrx serve` process for the tests: started on a free port (the server binds port 0 and says
which it got), asked through http.client (raw paths, no client-side normalisation), stopped with
SIGTERM. Slides are written through the library's writer (tests/dzi/qrx_slides.py) or made with
`qrx create` from scripts/make_picture.py pictures."""
from __future__ import annotations

import ctypes
import http.client
import os
import re
import signal
import subprocess
import sys
import time
from dataclasses import dataclass
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parents[1]
sys.path.insert(0, str(HERE.parent / "dzi"))

import qrx_slides  # noqa: E402  (the shared ctypes bindings and writer of the DeepZoom tests)

QRX = os.environ.get("QRX_TOOL", str(ROOT / "build" / "tools" / "qrx"))


@dataclass
class Reply:
    status: int
    headers: dict
    body: bytes

    def header(self, name: str) -> str | None:
        return self.headers.get(name.lower())


class Server:
    """One running `qrx serve PATH... [options]`."""

    def __init__(self, *args: str):
        self.process = subprocess.Popen([QRX, "serve", "--port", "0", *args], stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True)
        line = self.process.stdout.readline()
        match = re.search(r"http://127\.0\.0\.1:(\d+)/", line)
        if not match:
            self.process.kill()
            raise RuntimeError("qrx serve did not start: " + line + self.process.stderr.read())
        self.port = int(match[1])
        self.base = f"http://127.0.0.1:{self.port}"
        self.process.stdout.readline()  # the line naming the first slide's viewer

    def ask(self, path: str, method: str = "GET", headers: dict | None = None, body: bytes | None = None) -> Reply:
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        try:
            connection.putrequest(method, path, skip_host="Host" in (headers or {}), skip_accept_encoding=True)
            for name, value in (headers or {}).items():
                connection.putheader(name, value)
            if body is not None:
                connection.putheader("Content-Length", str(len(body)))
            connection.endheaders(body)
            response = connection.getresponse()
            data = response.read()
            return Reply(response.status, {k.lower(): v for k, v in response.getheaders()}, data)
        finally:
            connection.close()

    def alive(self) -> bool:
        return self.process.poll() is None

    def open_slide_files(self) -> int:
        """How many .qrx files the server process holds open now."""
        fd_dir = Path(f"/proc/{self.process.pid}/fd")
        count = 0
        for fd in fd_dir.iterdir():
            try:
                if os.readlink(fd).endswith(".qrx"):
                    count += 1
            except OSError:
                pass
        return count

    def stop(self) -> int:
        self.process.send_signal(signal.SIGTERM)
        try:
            return self.process.wait(timeout=20)
        finally:
            if self.process.poll() is None:
                self.process.kill()


class _LabelAtFlush:
    """The library, except that the label picture is stored just before the flush (the writer
    takes pictures at any time before it)."""

    def __init__(self, lib: ctypes.CDLL, label_jpeg: bytes):
        self._lib, self._label = lib, label_jpeg
        lib.QrxWriteLabelImg.argtypes = [ctypes.c_void_p, ctypes.c_uint32, ctypes.c_uint32, ctypes.c_uint32,
                                         ctypes.c_char_p]
        lib.QrxWriteLabelImg.restype = ctypes.c_uint32

    def __getattr__(self, name):
        return getattr(self._lib, name)

    def QrxFlushFile(self, fp):  # noqa: N802 (the library's name)
        assert self._lib.QrxWriteLabelImg(fp, 300, 200, len(self._label), self._label) == 0
        return self._lib.QrxFlushFile(fp)


def write_label(lib: ctypes.CDLL, path: str, recipe: qrx_slides.Recipe, label_jpeg: bytes) -> None:
    """qrx_slides.write_slide with a 300 x 200 label picture."""
    qrx_slides.write_slide(_LabelAtFlush(lib, label_jpeg), path, recipe)


def wait_until(predicate, seconds: float = 5.0) -> bool:
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if predicate():
            return True
        time.sleep(0.05)
    return predicate()
