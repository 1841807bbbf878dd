"""The exported DeepZoom folder in a real browser: Debian's Chromium, headless, over a loopback
`http.server`, with every other host unresolvable. The viewer must load OpenSeadragon and the tiles
from the folder alone, draw the slide's colours, zoom to full-resolution tiles and log no error."""
from __future__ import annotations

import functools
import http.server
import os
import subprocess
import threading
from pathlib import Path
from urllib.parse import urlparse

import numpy as np
import pytest
from PIL import Image

import qrx_slides
from chromium_cdp import Chromium, chromium_path
from qrx_slides import Recipe

HERE = Path(__file__).resolve().parent
QRX = os.environ.get("QRX_TOOL", str(HERE.parents[1] / "build" / "tools" / "qrx"))

pytestmark = pytest.mark.skipif(chromium_path() is None, reason="chromium is not installed (scripts/deps.sh)")

STATE = "document.documentElement.dataset.qrxState"


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    requests: list = []

    def log_message(self, format, *args):  # noqa: A002 (the base class's name)
        QuietHandler.requests.append(self.requestline)


@pytest.fixture(scope="module")
def site(tmp_path_factory):
    """An exported slide, served on a free loopback port."""
    root = tmp_path_factory.mktemp("dzi")
    lib = qrx_slides.library()
    slide = root / "case.qrx"
    qrx_slides.write_slide(lib, str(slide), Recipe(2400, 1600, 128, 2.0, [(0, 0, 1100, 900), (1300, 500, 1000, 1000)]))
    out = root / "web"
    r = subprocess.run([QRX, "export", str(slide), str(out), "--format", "dzi", "--quiet"], capture_output=True,
                       text=True, timeout=120)
    assert r.returncode == 0, r.stderr
    handler = functools.partial(QuietHandler, directory=str(out))
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    yield out, f"http://127.0.0.1:{server.server_address[1]}/"
    server.shutdown()
    server.server_close()


@pytest.fixture()
def browser():
    chromium = Chromium(1280, 800)
    yield chromium
    chromium.close()


def tissue_fraction(png: Path) -> tuple[float, float]:
    """Shares of the viewer's pixels (below the bar) that are stained (pink or purple) and white."""
    rgb = np.asarray(Image.open(png).convert("RGB"), dtype=np.int32)[60:, :]
    r, g, b = rgb[..., 0], rgb[..., 1], rgb[..., 2]
    stained = (r - g > 40) & (b - g > 20)
    white = (rgb.min(axis=2) > 245)
    return float(stained.mean()), float(white.mean())


def test_viewer_draws_the_slide_from_the_folder_alone(site, browser, tmp_path):
    out, base = site
    browser.navigate(base + "index.html")
    assert browser.wait_for(f"{STATE} === 'loaded'"), browser.evaluate(STATE)
    assert browser.evaluate("document.documentElement.dataset.osdVersion") == "4.1.1"
    assert browser.evaluate("document.getElementById('slide-name').textContent") == "case"
    facts = browser.evaluate("document.getElementById('slide-facts').textContent")
    assert "2,300 × 1,500 px" in facts and "40×" in facts and "0.25 µm/px" in facts, facts
    assert browser.evaluate("document.getElementById('magnification').textContent").endswith("×")
    assert browser.evaluate("!document.getElementById('scalebar').hidden")
    shot = tmp_path / "viewer.png"
    browser.screenshot(str(shot))
    stained, white = tissue_fraction(shot)
    assert stained > 0.05 and white > 0.05, (stained, white)

    # Zoomed to full resolution, the full-resolution tiles (passed through) arrive and are drawn.
    top = max(int(p.name) for p in (out / "case_files").iterdir())
    browser.evaluate("void qrxViewer.viewport.zoomTo(qrxViewer.viewport.imageToViewportZoom(1), null, true)")
    assert browser.wait_for(f"{STATE} === 'loaded' && "
                            f"performance.getEntriesByType('resource').some(e => e.name.includes('case_files/{top}/'))")
    browser.screenshot(str(shot))
    assert tissue_fraction(shot)[0] > 0.05

    urls = browser.requested_urls()
    assert all(u.startswith(base) or u.startswith("data:") for u in urls), urls
    assert any(u.endswith("openseadragon/openseadragon.min.js") for u in urls)
    assert browser.failed_requests() == []
    assert browser.errors() == []
    assert not browser.evaluate("document.documentElement.dataset.tileErrors")


def test_viewer_takes_the_dzi_from_the_address_as_the_server_will(site, browser):
    _, base = site
    browser.navigate(base + "index.html?dzi=case.dzi")
    assert browser.wait_for(f"{STATE} === 'loaded'"), browser.evaluate(STATE)
    assert base + "case.dzi" in browser.requested_urls()
    assert browser.errors() == []


def test_viewer_refuses_a_dzi_on_another_host(site, browser):
    _, base = site
    browser.navigate(base + "index.html?dzi=http://example.com/evil.dzi")
    assert browser.wait_for(f"{STATE} === 'error'"), browser.evaluate(STATE)
    assert "only addresses on this server" in browser.evaluate("document.getElementById('message').textContent")
    assert not any(urlparse(u).hostname == "example.com" for u in browser.requested_urls())


def test_exported_page_opens_from_the_disk(site, browser):
    out, _ = site
    browser.navigate((out / "index.html").as_uri())
    assert browser.wait_for(f"{STATE} === 'loaded'"), browser.evaluate(STATE)
    assert browser.errors() == []
