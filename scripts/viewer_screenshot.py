#!/usr/bin/env python3
"""Takes a screenshot of a slide viewer page in headless Chromium once OpenSeadragon reports the
view fully loaded. Usage: viewer_screenshot.py URL OUT.png [WIDTH HEIGHT]"""
import sys
import time

from selenium import webdriver
from selenium.webdriver.chrome.service import Service


def main() -> int:
    if len(sys.argv) not in (3, 5):
        sys.exit(__doc__)
    url, out = sys.argv[1], sys.argv[2]
    width, height = (int(sys.argv[3]), int(sys.argv[4])) if len(sys.argv) == 5 else (1280, 800)
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for argument in ("--headless=new", "--no-sandbox", "--disable-gpu", f"--window-size={width},{height}",
                     "--disable-dev-shm-usage", "--no-first-run", "--disable-extensions", "--hide-scrollbars"):
        options.add_argument(argument)
    driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
    try:
        driver.get(url)
        end = time.monotonic() + 30
        state = None
        while time.monotonic() < end:
            state = driver.execute_script("return document.documentElement.dataset.qrxState")
            if state in ("loaded", "error"):
                break
            time.sleep(0.1)
        time.sleep(0.6)  # the last tiles fade in
        driver.save_screenshot(out)
        if state != "loaded":
            print(f"viewer_screenshot: the view did not load ({state})", file=sys.stderr)
            return 1
    finally:
        driver.quit()
    return 0


if __name__ == "__main__":
    sys.exit(main())
