#!/usr/bin/env python3
"""Load benchmark of `qrx serve` with wrk (called by scripts/serve_bench.sh).

1. Pass-through: random stored tiles as DeepZoom tiles from 64 connections for 10 s: tiles per
   second, p50 and p99 latency, errors, and the server's peak RSS (VmHWM).
2. Computed: random 512 x 512 IIIF regions of the full resolution, off the tile grid (so drawn
   from the pixel reads and encoded), against the same regions read as JPEG through the C
   interface in this process (one handle, as many threads as cores, same tile cache): as JPEG
   (QrxReadImg) and as raw pixels (QrxReadRegionPixels); the ratios server / C interface.

Usage: serve_bench.py QRX LIBRARY SLIDE [SECONDS]"""
import ctypes
import json
import math
import os
import random
import re
import subprocess
import sys
import tempfile
import threading
import time

LUA = """
local paths = {}
for line in io.lines("%s") do paths[#paths + 1] = line end
math.randomseed(%d)
request = function() return wrk.format("GET", paths[math.random(#paths)]) end
"""


def start_server(qrx, slide, threads):
    p = subprocess.Popen([qrx, "serve", slide, "--port", "0", "--threads", str(threads), "--cache-mib", "256"],
                         stdout=subprocess.PIPE, text=True)
    port = int(re.search(r"127\.0\.0\.1:(\d+)/", p.stdout.readline())[1])
    p.stdout.readline()
    return p, port


def peak_rss_mib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    return float("nan")


def parse_ms(text):
    value, unit = float(re.match(r"([\d.]+)", text)[1]), re.sub(r"[\d.]", "", text)
    return value * {"us": 0.001, "ms": 1.0, "s": 1000.0, "m": 60000.0}[unit]


def run_wrk(port, paths, connections, seconds):
    with tempfile.TemporaryDirectory() as tmp:
        listing = os.path.join(tmp, "paths.txt")
        with open(listing, "w") as f:
            f.write("\n".join(paths) + "\n")
        script = os.path.join(tmp, "random.lua")
        with open(script, "w") as f:
            f.write(LUA % (listing, 7))
        out = subprocess.run(["wrk", "-t2", f"-c{connections}", f"-d{seconds}s", "--latency", "-s", script,
                              f"http://127.0.0.1:{port}"], capture_output=True, text=True, check=True).stdout
    rate = float(re.search(r"Requests/sec:\s+([\d.]+)", out)[1])
    p50 = parse_ms(re.search(r"^\s+50%\s+(\S+)", out, re.M)[1])
    p99 = parse_ms(re.search(r"^\s+99%\s+(\S+)", out, re.M)[1])
    errors = 0
    m = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", out)
    if m:
        errors += sum(int(g) for g in m.groups())
    m = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    if m:
        errors += int(m[1])
    requests = int(re.search(r"(\d+) requests in", out)[1])
    if errors:
        print(out, file=sys.stderr)
    return rate, p50, p99, errors, requests


def main():
    if len(sys.argv) not in (4, 5):
        sys.exit(__doc__)
    qrx, library, slide = sys.argv[1:4]
    seconds = int(sys.argv[4]) if len(sys.argv) == 5 else 10
    info = json.loads(subprocess.run([qrx, "info", slide, "--json", "--tiles"], capture_output=True, text=True,
                                     check=True).stdout)
    tile = info["config"]["tile_width"]
    name = os.path.splitext(os.path.basename(slide))[0]
    width, height = info["levels"][0]["width"], info["levels"][0]["height"]
    top = math.ceil(math.log2(max(width, height)))
    passthrough = []
    for level in info["levels"]:
        ds = round(info["config"]["downsampling_ratio"] ** level["level"])
        for t in level["tile_list"]:
            if t["width"] == t["height"] == tile and t["x"] % tile == 0 and t["y"] % tile == 0:
                passthrough.append(f"/slides/{name}_files/{top - int(math.log2(ds))}/{t['x'] // tile}_{t['y'] // tile}.jpeg")
    rng = random.Random(11)
    regions = []
    for _ in range(2000):
        x, y = rng.randrange(0, width - 512), rng.randrange(0, height - 512)
        if x % tile == 0:
            x += 1
        regions.append((x, y))
    cores = os.cpu_count() or 2

    server, port = start_server(qrx, slide, 64)
    try:
        rate, p50, p99, errors, requests = run_wrk(port, passthrough, 64, seconds)
        rss = peak_rss_mib(server.pid)
    finally:
        server.terminate()
        server.wait()
    print(f"pass-through tiles: {len(passthrough)} distinct, 64 connections, {seconds} s: {rate:,.0f} tiles/s, "
          f"p50 {p50:.2f} ms, p99 {p99:.2f} ms, errors {errors} of {requests}, server peak RSS {rss:.0f} MiB "
          f"(target 10,000 tiles/s on 2 cores)")

    server, port = start_server(qrx, slide, 64)
    try:
        paths = [f"/iiif/{name}/{x},{y},512,512/max/0/default.jpg" for x, y in regions]
        crate, cp50, cp99, cerrors, crequests = run_wrk(port, paths, cores * 2, seconds)
    finally:
        server.terminate()
        server.wait()

    lib = ctypes.CDLL(library)

    class ImageInfo(ctypes.Structure):
        _fields_ = [("x", ctypes.c_uint32), ("y", ctypes.c_uint32), ("width", ctypes.c_uint32),
                    ("height", ctypes.c_uint32), ("data", ctypes.c_void_p), ("dataLen", ctypes.c_uint32),
                    ("reserved", ctypes.c_uint32)]

    lib.GetQrxReader.restype = ctypes.c_void_p
    lib.GetQrxReader.argtypes = [ctypes.c_char_p]
    lib.QrxReadImg.argtypes = [ctypes.c_void_p, ctypes.POINTER(ImageInfo), ctypes.c_float]
    lib.QrxSetTileCacheLimit.argtypes = [ctypes.c_void_p, ctypes.c_uint64]
    lib.QrxDestroyImage.argtypes = [ctypes.POINTER(ImageInfo)]
    lib.DestroyQrxReader.argtypes = [ctypes.c_void_p]
    fp = lib.GetQrxReader(slide.encode())
    lib.QrxSetTileCacheLimit(fp, 256 << 20)
    lib.QrxReadRegionPixels.argtypes = [ctypes.c_void_p, ctypes.c_uint32, ctypes.c_uint32, ctypes.c_uint32,
                                        ctypes.c_uint32, ctypes.c_uint32, ctypes.c_uint32, ctypes.c_void_p,
                                        ctypes.c_size_t]
    magnification = info["config"]["magnification"]

    def as_jpeg(x, y, buffer):
        img = ImageInfo(x, y, 512, 512, None, 0, 0)
        assert lib.QrxReadImg(fp, ctypes.byref(img), magnification) == 0
        lib.QrxDestroyImage(ctypes.byref(img))

    def as_pixels(x, y, buffer):
        assert lib.QrxReadRegionPixels(fp, 0, x, y, 512, 512, 0, buffer, 512 * 3) == 0

    def rate_of(read):
        done = [0] * cores
        stop = time.monotonic() + seconds

        def work(index):
            local = random.Random(index)
            buffer = ctypes.create_string_buffer(512 * 512 * 3)
            while time.monotonic() < stop:
                x, y = regions[local.randrange(len(regions))]
                read(x, y, buffer)
                done[index] += 1

        threads = [threading.Thread(target=work, args=(i,)) for i in range(cores)]
        start = time.monotonic()
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        return sum(done) / (time.monotonic() - start)

    jpeg_rate = rate_of(as_jpeg)
    pixel_rate = rate_of(as_pixels)
    lib.DestroyQrxReader(fp)
    print(f"computed 512x512 IIIF regions: {crate:,.1f}/s (p50 {cp50:.1f} ms, p99 {cp99:.1f} ms, errors {cerrors} "
          f"of {crequests}), {cores * 2} connections")
    print(f"  the same regions through the C interface on {cores} threads (one handle, same 256 MiB tile cache):")
    print(f"  as JPEG (QrxReadImg) {jpeg_rate:,.1f}/s: ratio server / C interface {crate / jpeg_rate:.2f} (target 0.8)")
    print(f"  as raw pixels only (QrxReadRegionPixels, no JPEG encoded) {pixel_rate:,.1f}/s: ratio "
          f"{crate / pixel_rate:.2f}")
    return 0 if errors == 0 and cerrors == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
