"""The viewer of `qrx serve` in a real headless Chromium (Debian's chromium, driven through
chromium-driver by selenium): the slide list, the viewer fully loaded with tiles drawn in the
slide's colours, zooming to full resolution through OpenSeadragon's API, the region outlines
toggled, the side panel, the link that restores the view, and a console free of errors; the
focal plane selector of a z-stack, the home view of a sparse slide and the card of a slide
without a thumbnail."""
from __future__ import annotations

import io
import json
import subprocess
import time

import numpy as np
import pytest
from PIL import Image
from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By

from selenium.webdriver.common.action_chains import ActionChains

import qrx.focus
from serve_fixture import QRX, ROOT, Server, qrx, qrx_slides, write_plane_stack


@pytest.fixture(scope="module")
def server(tmp_path_factory):
    folder = tmp_path_factory.mktemp("slides")
    picture = folder / "picture.ppm"
    subprocess.run(["/usr/bin/python3", str(ROOT / "scripts" / "make_picture.py"), "3072", "2048", str(picture)],
                   check=True)
    subprocess.run([QRX, "create", str(picture), str(folder / "tissue.qrx"), "--mag", "40", "--mpp", "0.25", "-q"],
                   check=True)
    picture.unlink()
    s = Server(str(folder))
    yield s
    assert s.stop() == 0


@pytest.fixture(scope="module")
def browser():
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for argument in ("--headless=new", "--no-sandbox", "--disable-gpu", "--window-size=1200,800",
                     "--disable-dev-shm-usage", "--no-first-run", "--disable-extensions"):
        options.add_argument(argument)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
    driver.set_page_load_timeout(30)
    yield driver
    driver.quit()


def wait_for(driver, script: str, seconds: float = 20.0):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        value = driver.execute_script(script)
        if value:
            return value
        time.sleep(0.1)
    raise AssertionError("timed out waiting for: " + script)


def tile_requests(driver) -> list:
    return driver.execute_script(
        "return performance.getEntriesByType('resource').map(e => e.name).filter(n => n.includes('_files/'))")


def console_errors(driver) -> list:
    return [e for e in driver.get_log("browser") if e["level"] == "SEVERE"]


def tissue_fraction(png: bytes) -> float:
    """Share of the screenshot in the stain's colours (pink and purple: red and blue over green)."""
    rgb = np.asarray(Image.open(io.BytesIO(png)).convert("RGB"), np.int32)
    r, g, b = rgb[..., 0], rgb[..., 1], rgb[..., 2]
    return float(np.mean((r - g > 40) & (b - g > 20)))


def test_slide_list_shows_the_slide_with_facts(server, browser):
    browser.get(server.base + "/")
    wait_for(browser, "return document.querySelector('.slide .facts') && "
                      "document.querySelector('.slide .facts').textContent.includes('levels')")
    assert browser.find_element(By.CSS_SELECTOR, ".slide .name").text == "tissue"
    assert browser.find_element(By.CSS_SELECTOR, ".slide a").get_attribute("href") == server.base + "/view/tissue"
    wait_for(browser, "const i = document.querySelector('.slide img.thumbnail'); return i && i.naturalWidth > 0")
    assert console_errors(browser) == []


def test_viewer_loads_zooms_to_full_resolution_and_toggles_regions(server, browser):
    browser.get(server.base + "/view/tissue")
    wait_for(browser, "return document.documentElement.dataset.qrxState === 'loaded'")
    requested = tile_requests(browser)
    assert requested, "no tiles were requested"
    png = browser.get_screenshot_as_png()
    assert tissue_fraction(png) > 0.02, "the screenshot holds none of the slide's colours"
    assert "×" in browser.find_element(By.ID, "magnification").text
    assert "µm" in browser.find_element(By.ID, "scalebar-label").text or \
        "mm" in browser.find_element(By.ID, "scalebar-label").text

    # Full resolution at the centre of a tissue island: level-0 tiles (DeepZoom level 12) arrive.
    top = browser.execute_script("return qrxViewer.source.maxLevel")
    assert top == 12
    browser.execute_script("""
        const v = qrxViewer.viewport;
        v.zoomTo(v.imageToViewportZoom(1.0), null, true);
        v.panTo(v.imageToViewportCoordinates(1536, 1024), true);""")
    wait_for(browser, f"return performance.getEntriesByType('resource').some(e => e.name.includes('_files/{top}/'))")
    wait_for(browser, "return qrxViewer.world.getItemAt(0).getFullyLoaded()")
    full = [u for u in tile_requests(browser) if f"_files/{top}/" in u]
    assert full and all(u.startswith(server.base + "/slides/tissue_files/") for u in full)

    # The region outlines, toggled off and on again.
    outlines = browser.find_elements(By.CSS_SELECTOR, ".qrx-region")
    assert outlines
    toggle = browser.find_element(By.ID, "regions-toggle")
    toggle.click()
    assert browser.execute_script("return document.documentElement.dataset.qrxRegions") == "hidden"
    assert not any(o.is_displayed() for o in outlines)
    toggle.click()
    assert browser.execute_script("return document.documentElement.dataset.qrxRegions") == "shown"

    # The side panel with the facts from properties.json.
    browser.find_element(By.ID, "panel-toggle").click()
    wait_for(browser, "return document.documentElement.dataset.qrxFacts === 'loaded'")
    assert "0.25 µm/px" in browser.find_element(By.ID, "side-panel").text

    # The link restores the position and zoom in a new page.
    wait_for(browser, "return document.getElementById('view-link').href.includes('z=1')")
    link = browser.find_element(By.ID, "view-link").get_attribute("href")
    browser.get(link)
    wait_for(browser, "return document.documentElement.dataset.qrxState === 'loaded'")
    centre, zoom = browser.execute_script("""
        const v = qrxViewer.viewport;
        const c = v.viewportToImageCoordinates(v.getCenter(true));
        return [[c.x, c.y], v.viewportToImageZoom(v.getZoom(true))];""")
    assert abs(centre[0] - 1536) < 4 and abs(centre[1] - 1024) < 4 and abs(zoom - 1) < 0.01
    assert console_errors(browser) == []


def test_openseadragon_opens_the_iiif_service_as_an_iiif_client(server, browser):
    """OpenSeadragon's own IIIF tile source reads info.json and asks for tiles at the scale factors
    it lists: every tile loads, and at full resolution they are the stored tiles (as the server
    test checks byte for byte)."""
    browser.get(server.base + "/view/tissue")
    wait_for(browser, "return document.documentElement.dataset.qrxState === 'loaded'")
    browser.execute_script("""
        window.qrxIiifErrors = 0;
        qrxViewer.addHandler('tile-load-failed', () => { window.qrxIiifErrors += 1; });
        qrxViewer.open('/iiif/tissue/info.json');""")
    wait_for(browser, "return qrxViewer.world.getItemCount() === 1 && "
                      "qrxViewer.world.getItemAt(0).source.constructor === OpenSeadragon.IIIFTileSource")
    wait_for(browser, "return qrxViewer.world.getItemAt(0).getFullyLoaded()")
    browser.execute_script("""
        const v = qrxViewer.viewport;
        v.zoomTo(v.imageToViewportZoom(1.0), null, true);
        v.panTo(v.imageToViewportCoordinates(1536, 1024), true);""")
    wait_for(browser, r"return performance.getEntriesByType('resource').some("
                      r"e => /\/iiif\/tissue\/\d+,\d+,256,256\/256,256\/0\/default\.jpg$/.test(e.name))")
    wait_for(browser, "return qrxViewer.world.getItemAt(0).getFullyLoaded()")
    assert browser.execute_script("return window.qrxIiifErrors") == 0
    assert tissue_fraction(browser.get_screenshot_as_png()) > 0.02
    assert console_errors(browser) == []


@pytest.fixture(scope="module")
def converted_server(tmp_path_factory):
    """A slide made from the shared Aperio slide: it keeps the source's properties."""
    folder = tmp_path_factory.mktemp("converted")
    subprocess.run([QRX, "create", str(ROOT / "tests" / "data" / "slides" / "cmu-1-small-region.svs"), str(folder / "aperio.qrx"), "-q"],
                   check=True)
    s = Server(str(folder))
    yield s, folder
    assert s.stop() == 0


def test_info_panel_lists_the_source_properties(converted_server, browser):
    server, folder = converted_server
    expected = json.loads(subprocess.run([QRX, "info", str(folder / "aperio.qrx"), "--json"],
                                         capture_output=True, text=True, check=True).stdout)["source_properties"]
    assert expected
    browser.get(server.base + "/view/aperio")
    wait_for(browser, "return document.documentElement.dataset.qrxState === 'loaded'")
    browser.find_element(By.ID, "panel-toggle").click()
    wait_for(browser, "return document.documentElement.dataset.qrxFacts === 'loaded'")
    browser.find_element(By.CSS_SELECTOR, "#source-properties summary").click()
    rows = browser.execute_script("""
        const list = document.querySelector('#source-properties dl');
        return Array.from(list.querySelectorAll('dt')).map(dt => [dt.textContent, dt.nextElementSibling.textContent,
                                                                 dt.nextElementSibling.title]);""")
    shown = {name: (title or text) for name, text, title in rows}
    assert shown == expected
    assert shown["aperio.AppMag"] == "20"
    assert console_errors(browser) == []


# ---- focal planes, the home view of a sparse slide, cards without thumbnails ----

# position -> (distance in micrometres, blur radius): the sharp plane in the middle.
VIEWER_PLANES = {0: (0.0, 2.5), 4: (2.0, 0.0), 9: (4.5, 6.0)}
SPARSE_CANVAS = (8192, 6144)
SPARSE_REGIONS = [(5120, 3584, 1024, 768), (6400, 4352, 512, 512)]  # bounding box 5120..6912 x 3584..4864


def write_sparse(path: str) -> None:
    """A mostly empty canvas with two small regions of tissue, no thumbnail."""
    left, top = SPARSE_REGIONS[0][:2]
    picture = qrx_slides.tissue_picture(1792, 1280, 5)
    with qrx.Writer(path, tile_size=256, image_size=SPARSE_CANVAS) as writer:
        for region in SPARSE_REGIONS:
            writer.add_region(*region)
        for x0, y0, w, h in SPARSE_REGIONS:
            for y in range(y0, y0 + h, 256):
                for x in range(x0, x0 + w, 256):
                    cut = picture[y - top:y - top + min(256, y0 + h - y), x - left:x - left + min(256, x0 + w - x)]
                    writer.write_tile(x, y, qrx_slides.jpeg_bytes(np.ascontiguousarray(cut)))


@pytest.fixture(scope="module")
def planes_server(tmp_path_factory):
    folder = tmp_path_factory.mktemp("viewer-planes")
    write_plane_stack(str(folder / "stack.qrx"), qrx_slides.Recipe(1536, 1024, 256, 2.0, [(0, 0, 1536, 1024)], seed=11),
                      VIEWER_PLANES)
    write_sparse(str(folder / "sparse.qrx"))
    # A slide whose only level-0 tile under the card's picture records 0 bytes: the server cannot draw it.
    qrx_slides.write_slide(str(folder / "broken.qrx"), qrx_slides.Recipe(512, 512, 256, 2.0, [(0, 0, 512, 512)]))
    qrx_slides.qrx_test_slides.zero_tile_record(str(folder / "broken.qrx"), 0, 0, 0)
    s = Server(str(folder))
    yield s
    assert s.stop() == 0


def viewer_shot(driver) -> np.ndarray:
    """The slide area as RGB pixels, after two frames have been drawn."""
    driver.execute_async_script("const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(done));")
    png = driver.find_element(By.ID, "viewer").screenshot_as_png
    return np.asarray(Image.open(io.BytesIO(png)).convert("RGB"))


def middle(shot: np.ndarray) -> np.ndarray:
    h, w = shot.shape[:2]
    return shot[h // 4:3 * h // 4, w // 4:3 * w // 4]


def wait_for_plane(driver, position: int) -> None:
    wait_for(driver, f"const d = document.documentElement.dataset; "
                     f"return d.qrxPlane === '{position}' && d.qrxPlaneState === 'loaded'")


def test_the_plane_selector_shows_each_plane_by_keys_and_slider(planes_server, browser):
    browser.get(planes_server.base + "/view/stack")
    wait_for(browser, "return document.documentElement.dataset.qrxState === 'loaded'")
    assert browser.find_element(By.ID, "planes").is_displayed()
    slider = browser.find_element(By.ID, "plane-slider")
    assert (slider.get_attribute("min"), slider.get_attribute("max")) == ("0", "2")
    assert browser.find_element(By.ID, "plane-name").text == "plane 0 · 0 µm"
    # Full resolution, where blur shows most.
    browser.execute_script("""
        const v = qrxViewer.viewport;
        v.zoomTo(v.imageToViewportZoom(1.0), null, true);
        v.panTo(v.imageToViewportCoordinates(768, 512), true);""")
    wait_for(browser, "return qrxViewer.world.getItemAt(0).getFullyLoaded()")
    shots = {0: viewer_shot(browser)}
    keys = ActionChains(browser)
    keys.send_keys("]").perform()
    wait_for_plane(browser, 4)
    shots[4] = viewer_shot(browser)
    assert browser.find_element(By.ID, "plane-name").text == "plane 4 · +2 µm"
    assert "plane=4" in browser.current_url
    assert "plane=4" in browser.find_element(By.ID, "view-link").get_attribute("href")  # the Link keeps it
    keys.send_keys("\ue00f").perform()  # Page Down
    wait_for_plane(browser, 9)
    shots[9] = viewer_shot(browser)
    keys.send_keys("\ue00f").perform()  # past the last plane: stays
    assert browser.execute_script("return document.documentElement.dataset.qrxPlane") == "9"
    assert slider.get_attribute("value") == "2"
    # Each plane's tiles came from its own addresses.
    requested = tile_requests(browser)
    assert any("/slides/stack/z/4_files/" in u for u in requested)
    assert any("/slides/stack/z/9_files/" in u for u in requested)

    # The screenshots differ as the planes do: the unblurred plane is the sharpest on screen, the
    # most blurred the least sharp, and each plane looks the same when shown again.
    for a, b in [(0, 4), (4, 9), (0, 9)]:
        assert np.abs(shots[a].astype(int) - shots[b].astype(int)).mean() > 2, (a, b)
    # (The focus measure on the middle of the view, clear of the navigator, buttons and scale bar.)
    focus = {p: qrx.focus.focus_measure(middle(shot)) for p, shot in shots.items()}
    assert focus[4] > 2 * focus[0] > 0 and focus[0] > 2 * focus[9], focus
    keys.send_keys("[").perform()
    wait_for_plane(browser, 4)
    assert np.abs(viewer_shot(browser).astype(int) - shots[4].astype(int)).mean() < 0.5
    browser.execute_script("const s = document.getElementById('plane-slider'); s.value = '0'; "
                           "s.dispatchEvent(new Event('input'));")
    wait_for_plane(browser, 0)
    assert np.abs(viewer_shot(browser).astype(int) - shots[0].astype(int)).mean() < 0.5
    # An address naming a plane opens at that plane.
    browser.get(planes_server.base + "/view/stack?plane=9")
    wait_for_plane(browser, 9)
    assert browser.find_element(By.ID, "plane-slider").get_attribute("value") == "2"
    assert console_errors(browser) == []


def visible_image_rect(driver) -> list:
    return driver.execute_script("""
        const v = qrxViewer.viewport;
        const r = v.viewportToImageRectangle(v.getBounds(true));
        return [r.x, r.y, r.x + r.width, r.y + r.height];""")


def test_the_home_view_of_a_sparse_slide_is_its_regions(planes_server, browser):
    browser.get(planes_server.base + "/view/sparse")
    wait_for(browser, "return document.documentElement.dataset.qrxState === 'loaded'")
    assert not browser.find_element(By.ID, "planes").is_displayed()  # one plane: no selector

    def shows_the_regions():
        left, top, right, bottom = visible_image_rect(browser)
        # (Within a pixel: the box fits the view's height exactly, up to rounding.)
        return left <= 5121 and top <= 3585 and right >= 6911 and bottom >= 4863 and right - left < 3000

    assert shows_the_regions(), visible_image_rect(browser)
    home = tissue_fraction(browser.get_screenshot_as_png())
    browser.execute_script("""
        const v = qrxViewer.viewport;
        const size = qrxViewer.world.getItemAt(0).getContentSize();
        v.fitBounds(v.imageToViewportRectangle(0, 0, size.x, size.y), true);""")
    wait_for(browser, "return qrxViewer.world.getItemAt(0).getFullyLoaded()")
    whole = tissue_fraction(browser.get_screenshot_as_png())
    assert home > 0.1 and home > 5 * whole, (home, whole)
    # The home button goes back to the regions.
    browser.find_element(By.CSS_SELECTOR, "div[title='Go home']").click()
    end = time.monotonic() + 10
    while not shows_the_regions() and time.monotonic() < end:  # the home animation
        time.sleep(0.1)
    assert shows_the_regions(), visible_image_rect(browser)
    assert console_errors(browser) == []


def test_a_slide_without_a_thumbnail_gets_a_card_with_its_regions(planes_server, browser):
    browser.get(planes_server.base + "/")
    wait_for(browser, "const i = document.querySelector('.slide[data-name=\"sparse\"] img.overview'); "
                      "return i && i.complete && i.naturalWidth > 0")
    src = browser.execute_script("return document.querySelector('.slide[data-name=\"sparse\"] img.overview').src")
    assert src == planes_server.base + "/iiif/sparse/5120,3584,1792,1280/!560,320/0/default.jpg"
    reply = planes_server.ask(src[len(planes_server.base):])
    assert reply.status == 200
    drawn = Image.open(io.BytesIO(reply.body))
    assert drawn.size == (448, 320)  # the regions' box, fitted
    assert tissue_fraction(reply.body) > 0.1
    # The stack was written without a thumbnail too: its card shows its canvas (one region, all of it).
    wait_for(browser, "const i = document.querySelector('.slide[data-name=\"stack\"] img.overview'); "
                      "return i && i.complete && i.naturalWidth > 0")
    # Its facts count its planes; a slide of one plane names none.
    stack_facts = browser.find_element(By.CSS_SELECTOR, '.slide[data-name="stack"] .facts').text
    assert f"{len(VIEWER_PLANES)} focal planes" in stack_facts, stack_facts
    assert "focal planes" not in browser.find_element(By.CSS_SELECTOR, '.slide[data-name="sparse"] .facts').text
    # A slide the server cannot draw gets a sketch of its regions on its canvas instead.
    wait_for(browser, "return document.querySelector('.slide[data-name=\"broken\"] svg.sketch')")
    sketch = browser.execute_script("""
        const svg = document.querySelector('.slide[data-name="broken"] svg.sketch');
        return [svg.getAttribute('viewBox'), Array.from(svg.querySelectorAll('rect.region')).map(
            r => ['x', 'y', 'width', 'height'].map(k => Number(r.getAttribute(k))))];""")
    assert sketch == ["0 0 512 512", [[0, 0, 512, 512]]]
    assert "levels" in browser.find_element(By.CSS_SELECTOR, '.slide[data-name="broken"] .facts').text
    # The failed drawing is the only error the console shows.
    errors = console_errors(browser)
    assert all("/iiif/broken/" in e["message"] for e in errors), errors
