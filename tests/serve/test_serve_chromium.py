"""The viewer of `qrx serve` in a real headless Chromium (Debian's chromium, driven through
chromium-driver by selenium): the slide list, the viewer fully loaded with tiles drawn in the
slide's colours, zooming to full resolution through OpenSeadragon's API, the region outlines
toggled, the side panel, the link that restores the view, and a console free of errors."""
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

from serve_fixture import QRX, ROOT, Server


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
