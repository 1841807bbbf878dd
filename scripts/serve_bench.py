#!/usr/bin/env python3
"""Load benchmark of `qrx serve` with wrk (called by scripts/serve_bench.sh).

1. Stored tiles, side by side with lighttpd: random full-resolution DeepZoom tiles (each one
   stored tile) from 64 connections, served by lighttpd as the files of our own DeepZoom export
   of the slide (the same bytes) and by `qrx serve` from the slide file, alternating in the same
   run: tiles per second, p50 and p99 latency, errors, the ratios qrx / lighttpd, and the
   server's peak RSS (VmHWM).
2. Computed: random 512 x 512 IIIF regions of the full resolution, off the tile grid (so drawn
   from the pixel reads and encoded), against the same regions read as JPEG through the C
   interface in this process (one handle, as many threads as cores, same tile cache): as JPEG
   (QrxReadImg) and as raw pixels (QrxReadRegionPixels); the ratios server / C interface. With
   QRX_SERVE_BENCH_BEFORE naming another build's qrx, the same regions served by it too.

Usage: serve_bench.py QRX LIBRARY SLIDE DZI_FOLDER [SECONDS]"""
import ctypes
import json
import math
import os
import random
import re
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

LUA = """
local paths = {}
for line in io.lines("%s") do paths[#paths + 1] = line end
math.randomseed(%d)
request = function() return wrk.format("GET", paths[math.random(#paths)]) end
"""


def start_server(qrx, slide, *options):
    p = subprocess.Popen([qrx, "serve", slide, "--port", "0", "--cache-mib", "256", *options],
                         stdout=subprocess.PIPE, text=True)
    port = int(re.search(r"127\.0\.0\.1:(\d+)/", p.stdout.readline())[1])
    p.stdout.readline()
    return p, port


def start_lighttpd(folder, workdir):
    """lighttpd serving `folder` on a free loopback port (its defaults otherwise)."""
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    conf = os.path.join(workdir, "lighttpd.conf")
    with open(conf, "w") as f:
        f.write(f'server.document-root = "{os.path.abspath(folder)}"\n'
                f'server.bind = "127.0.0.1"\nserver.port = {port}\n'
                'mimetype.assign = (".jpeg" => "image/jpeg", ".dzi" => "application/xml")\n'
                # its default closes a kept-alive connection after 1,000 requests (errors in wrk)
                "server.max-keep-alive-requests = 100000\n")
    p = subprocess.Popen(["lighttpd", "-D", "-f", conf], stdout=subprocess.DEVNULL)
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return p, port
        except OSError:
            time.sleep(0.05)
    p.kill()
    raise RuntimeError("lighttpd did not start")


def fetch(port, path):
    with urllib.request.urlopen(f"http://127.0.0.1:{port}{path}", timeout=10) as reply:
        return reply.read()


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
    if len(sys.argv) not in (5, 6):
        sys.exit(__doc__)
    qrx, library, slide, dzi = sys.argv[1:5]
    seconds = int(sys.argv[5]) if len(sys.argv) == 6 else 10
    info = json.loads(subprocess.run([qrx, "info", slide, "--json", "--tiles"], capture_output=True, text=True,
                                     check=True).stdout)
    tile = info["config"]["tile_width"]
    name = os.path.splitext(os.path.basename(slide))[0]
    width, height = info["levels"][0]["width"], info["levels"][0]["height"]
    top = math.ceil(math.log2(max(width, height)))
    # Full-resolution DeepZoom tiles that are one stored tile each (the same bytes in the export).
    stored = [f"{name}_files/{top}/{t['x'] // tile}_{t['y'] // tile}.jpeg" for t in info["levels"][0]["tile_list"]
              if t["width"] == t["height"] == tile and t["x"] % tile == 0 and t["y"] % tile == 0]
    rng = random.Random(11)
    regions = []
    for _ in range(2000):
        x, y = rng.randrange(0, width - 512), rng.randrange(0, height - 512)
        if x % tile == 0:
            x += 1
        regions.append((x, y))
    cores = os.cpu_count() or 2

    rounds = {"lighttpd": [], "qrx": []}
    rss = 0.0
    errors = 0
    with tempfile.TemporaryDirectory() as workdir:
        for _ in range(2):  # alternating, so that both meet the same load of the machine
            light, lport = start_lighttpd(dzi, workdir)
            server, port = start_server(qrx, slide)
            try:
                for sample in stored[:: max(1, len(stored) // 20)]:
                    assert fetch(lport, "/" + sample) == fetch(port, "/slides/" + sample), sample
                for who, p, prefix in [("lighttpd", lport, "/"), ("qrx", port, "/slides/")]:
                    result = run_wrk(p, [prefix + path for path in stored], 64, seconds)
                    rounds[who].append(result)
                    errors += result[3]
                rss = max(rss, peak_rss_mib(server.pid))
            finally:
                light.terminate()
                server.terminate()
                light.wait()
                server.wait()
    for who in ["lighttpd", "qrx"]:
        for rate, p50, p99, errs, requests in rounds[who]:
            print(f"stored tiles, {who:8s}: {len(stored)} distinct, 64 connections, {seconds} s: {rate:,.0f} tiles/s, "
                  f"p50 {p50:.2f} ms, p99 {p99:.2f} ms, errors {errs} of {requests}")
    rate_ratio = statistics.mean(r[0] for r in rounds["qrx"]) / statistics.mean(r[0] for r in rounds["lighttpd"])
    p99_ratio = statistics.mean(r[2] for r in rounds["qrx"]) / statistics.mean(r[2] for r in rounds["lighttpd"])
    print(f"stored tiles qrx / lighttpd: rate {rate_ratio:.2f} (target >= 1), p99 {p99_ratio:.2f} (target <= 1.5); "
          f"qrx serve peak RSS {rss:.0f} MiB")

    def computed_rate(binary, *options):
        server, port = start_server(binary, slide, *options)
        try:
            paths = [f"/iiif/{name}/{x},{y},512,512/max/0/default.jpg" for x, y in regions]
            result = run_wrk(port, paths, cores * 2, seconds)
            return result + (peak_rss_mib(server.pid),)
        finally:
            server.terminate()
            server.wait()

    crate, cp50, cp99, cerrors, crequests, crss = computed_rate(qrx)
    before = os.environ.get("QRX_SERVE_BENCH_BEFORE")
    before_result = computed_rate(before, "--threads", "64") if before else None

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
          f"of {crequests}), {cores * 2} connections, server peak RSS {crss:.0f} MiB")
    if before_result:
        brate, bp50, bp99, berrors, brequests, brss = before_result
        print(f"  before ({before}): {brate:,.1f}/s (p50 {bp50:.1f} ms, p99 {bp99:.1f} ms, errors {berrors} of "
              f"{brequests}), peak RSS {brss:.0f} MiB: ratio now / before {crate / brate:.2f}")
    print(f"  the same regions through the C interface on {cores} threads (one handle, same 256 MiB tile cache):")
    print(f"  as JPEG (QrxReadImg) {jpeg_rate:,.1f}/s: ratio server / C interface {crate / jpeg_rate:.2f} (target 0.8)")
    print(f"  as raw pixels only (QrxReadRegionPixels, no JPEG encoded) {pixel_rate:,.1f}/s: ratio "
          f"{crate / pixel_rate:.2f}")
    return 0 if errors == 0 and cerrors == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
