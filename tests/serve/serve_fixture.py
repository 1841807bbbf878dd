"""A `qrx serve` process for the tests: started on a free port (the server binds port 0 and says
which it got), asked through http.client (raw paths, no client-side normalisation), stopped with
SIGTERM. Slides are written through the library's writer (tests/dzi/qrx_slides.py, over the qrx
package) or made with `qrx create` from scripts/make_picture.py pictures."""
from __future__ import annotations

import http.client
import os
import re
import signal
import subprocess
import sys
import time
from dataclasses import dataclass
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
ROOT = HERE.parents[1]
sys.path.insert(0, str(HERE.parent / "dzi"))

import qrx  # noqa: E402
import qrx_slides  # noqa: E402  (the slide recipes and writer of the DeepZoom tests)
import qrx_test_slides  # noqa: E402  (tests/support, put on the path by qrx_slides)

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
        """How many descriptors of .qrx files the server process holds open now: two per open
        slide (its reader's, and the one its stored tiles are sent from)."""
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


class Reader:
    """The library's own answers (through the qrx package) that the server's are checked against."""

    def __init__(self, path: str):
        self.slide = qrx.open_slide(path)

    def close(self) -> None:
        self.slide.close()

    def level_count(self) -> int:
        return self.slide.level_count

    def level(self, level: int):
        return self.slide.levels[level]

    def records(self, level: int) -> list:
        return self.slide.tiles(level)

    def stored_tile(self, level: int, x: int, y: int) -> bytes:
        return self.slide.read_stored_tile(level, x, y)

    def pixels(self, level: int, x: int, y: int, w: int, h: int, rgba: bool = False):
        """QrxReadRegionPixels of the rectangle at (x, y) in pixels of `level` itself."""
        ds = int(self.slide.levels[level].downsample)
        return self.slide.read_region_array((x * ds, y * ds), level, (w, h), "RGBA" if rgba else "RGB")


def write_label(path: str, recipe: qrx_slides.Recipe, label_jpeg: bytes) -> None:
    """qrx_slides.write_slide with a label picture."""
    picture = qrx_slides.tissue_picture(recipe.width, recipe.height, recipe.seed)
    qrx_test_slides.write_slide(path, picture, recipe.tile, recipe.ratio, recipe.regions, qrx_slides.jpeg_bytes,
                                pictures={"label": label_jpeg})


def wait_until(predicate, seconds: float = 5.0) -> bool:
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if predicate():
            return True
        time.sleep(0.05)
    return predicate()


def write_plane_stack(path: str, recipe: qrx_slides.Recipe, planes: dict) -> dict:
    """Writes a z-stack with qrx.Writer: `planes` maps each position to (distance in micrometres
    or None, Gaussian blur radius), every plane the recipe's picture so blurred, its tiles (JPEG,
    quality 90) inside the recipe's regions, all planes of one field before the next. Returns
    {position: the plane's picture}."""
    from PIL import Image, ImageFilter
    picture = Image.fromarray(qrx_slides.tissue_picture(recipe.width, recipe.height, recipe.seed))
    pictures = {p: np.asarray(picture.filter(ImageFilter.GaussianBlur(blur)) if blur else picture)
                for p, (_, blur) in planes.items()}
    with qrx.Writer(path, tile_size=recipe.tile, image_size=(recipe.width, recipe.height), ratio=int(recipe.ratio),
                    focal_planes=[(p, distance) for p, (distance, _) in planes.items()]) as writer:
        for x0, y0, w, h in recipe.regions:
            writer.add_region(x0, y0, w, h)
        for x0, y0, w, h in recipe.regions:
            for y in range(y0, y0 + h, recipe.tile):
                for x in range(x0, x0 + w, recipe.tile):
                    for p, pixels in pictures.items():
                        bottom, right = min(y + recipe.tile, y0 + h), min(x + recipe.tile, x0 + w)
                        cut = np.ascontiguousarray(pixels[y:bottom, x:right])
                        writer.write_tile(x, y, qrx_slides.jpeg_bytes(cut), z=p)
    return pictures
