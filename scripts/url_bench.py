"""Latency of slides at URLs: lighttpd on loopback behind a proxy adding 20 ms to every request.
Opening counts its round trips; 100 random 512 x 512 regions of level 0 are read on 8 threads
(tile cache off) and timed against the network's floor of 100 round trips / 8 threads, and against
that floor plus the same reads of the local file in the same run (the decoding the URL read also
does). Prints the ratios; the test suite holds a tolerant bound (tests/url/test_url.py)."""
from __future__ import annotations

import argparse
import os
import random
import sys
import tempfile
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "url"))

import qrx  # noqa: E402
import url_fixture as uf  # noqa: E402

DELAY = float(os.environ.get("QRX_URL_BENCH_DELAY", "0.020"))
REGIONS = 100
THREADS = 8
SIZE = 512


def read_all(slide: qrx.Slide, regions: list) -> float:
    queue = list(regions)
    lock = threading.Lock()

    def work():
        while True:
            with lock:
                if not queue:
                    return
                x, y = queue.pop()
            slide.read_region_array((x, y), 0, (SIZE, SIZE))

    started = time.monotonic()
    threads = [threading.Thread(target=work) for _ in range(THREADS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return time.monotonic() - started


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--width", type=int, default=4096)
    parser.add_argument("--height", type=int, default=3072)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as work:
        root = Path(work) / "root"
        root.mkdir()
        path = root / "slide.qrx"
        uf.write_full_slide(str(path), args.width, args.height)
        server = uf.Lighttpd(str(root), work)
        proxy = uf.ProxyProcess(server.port, delay=DELAY)
        try:
            started = time.monotonic()
            remote = qrx.open_slide(proxy.base + "/slide.qrx")
            opening = time.monotonic() - started
            opened = proxy.take()
            local = qrx.open_slide(str(path))
            region = local.levels[0]
            w0, h0 = local.tiles(0)[-1].x, local.tiles(0)[-1].y  # inside the first region's tiles
            rng = random.Random(11)
            regions = [(rng.randrange(0, max(1, min(w0, region.width) - SIZE)),
                        rng.randrange(0, max(1, min(h0, region.height) - SIZE))) for _ in range(REGIONS)]
            for s in (local, remote):
                s.set_tile_cache_limit(0)
            local_seconds = read_all(local, regions)
            remote_seconds = read_all(remote, regions)
            requests = len(proxy.take())
        finally:
            proxy.stop()
            server.stop()
    floor = REGIONS * DELAY / THREADS
    print(f"opening: {len(opened)} requests, {sum(r[3] for r in opened)} bytes, {opening * 1000:.1f} ms = "
          f"{opening / DELAY:.2f} round trips of {DELAY * 1000:.0f} ms")
    print(f"{REGIONS} regions {SIZE}x{SIZE} on {THREADS} threads: url {remote_seconds:.3f} s ({requests} requests), "
          f"local file {local_seconds:.3f} s, network floor {floor:.3f} s")
    print(f"ratio url / network floor: {remote_seconds / floor:.2f}")
    print(f"ratio url / (local + network floor): {remote_seconds / (local_seconds + floor):.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
