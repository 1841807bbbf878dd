"""Slides at URLs against real web servers on loopback: every read over HTTP equals the local read
(lighttpd through a counting proxy), opening and a region cost few requests and bytes, and servers
that cannot or will not answer properly give a clear error, never a crash, a hang, a whole download
or mixed bytes."""
from __future__ import annotations

import ctypes
import json
import os
import random
import shutil
import subprocess
import threading
import time

import numpy as np
import pytest
import qrx
from qrx import _lib

import url_fixture as uf

QRX = os.environ.get("QRX_TOOL", str(uf.ROOT / "build" / "tools" / "qrx"))
FAST = {"connect_timeout_ms": 2000, "stall_timeout_ms": 1000, "retries": 1}


@pytest.fixture(scope="module")
def site(tmp_path_factory):
    """lighttpd serving a folder with one full slide, and a counting proxy in front of it."""
    work = tmp_path_factory.mktemp("site")
    root = work / "root"
    root.mkdir()
    uf.write_full_slide(str(root / "slide.qrx"))
    server = uf.Lighttpd(str(root), str(work))
    proxy = uf.CountingProxy(server.port)
    yield {"root": root, "work": work, "server": server, "proxy": proxy, "path": str(root / "slide.qrx"),
           "url": proxy.base + "/slide.qrx"}
    proxy.stop()
    server.stop()


def read_img(slide: qrx.Slide, level: int, x: int, y: int, w: int, h: int) -> bytes:
    """QrxReadImg of the rectangle at the level's magnification (a JPEG the library encodes)."""
    lib = _lib.lib()
    lib.QrxReadImg.restype = ctypes.c_uint32
    lib.QrxReadImg.argtypes = [ctypes.c_void_p, ctypes.POINTER(_lib.ImageInfo), ctypes.c_float]
    info = _lib.ImageInfo(x=x, y=y, width=w, height=h)
    pointer = slide._handle.enter()
    try:
        code = lib.QrxReadImg(pointer, ctypes.byref(info), slide.levels[level].magnification)
    finally:
        slide._handle.leave()
    assert code == 0, hex(code)
    return _lib.take_image(info)


def tile_end(slide: qrx.Slide) -> int:
    """One past the last byte of any stored tile."""
    return max(t.offset + t.bytes for lv in range(slide.level_count) for t in slide.tiles(lv))


def test_every_read_over_http_equals_the_local_read(site):
    local = qrx.open_slide(site["path"])
    remote = qrx.open_slide(site["url"])
    assert remote.properties == local.properties  # scanner strings, configuration, levels, bounds
    assert remote.level_dimensions == local.level_dimensions
    for name in ("label", "macro", "thumbnail"):
        assert remote.read_stored_associated_image(name) == local.read_stored_associated_image(name)
        assert np.array_equal(np.asarray(remote.associated_images[name]), np.asarray(local.associated_images[name]))
    assert remote.private_entry(uf.PRIVATE_UID) == local.private_entry(uf.PRIVATE_UID)
    assert len(local.private_entry(uf.PRIVATE_UID)) == 768
    for level in range(local.level_count):
        tiles = local.tiles(level)
        assert remote.tiles(level) == tiles
        for t in tiles[:: max(1, len(tiles) // 12)]:
            assert remote.read_stored_tile(level, t.x, t.y) == local.read_stored_tile(level, t.x, t.y)
        lv = local.levels[level]
        w, h = min(lv.width, 1100), min(lv.height, 900)
        x, y = (lv.width - w) // 2, (lv.height - h) // 2
        for fmt in ("RGB", "RGBA"):
            want = local._read_level_pixels(lv, x, y, w, h, fmt, None)
            got = remote._read_level_pixels(remote.levels[level], x, y, w, h, fmt, None)
            assert np.array_equal(got, want), (level, fmt)
        assert read_img(remote, level, x, y, min(w, 700), min(h, 500)) == read_img(local, level, x, y, min(w, 700),
                                                                                     min(h, 500))
    # The tile cache off: only the parts a rectangle needs are decoded, from batched fetches too.
    remote.set_tile_cache_limit(0)
    local.set_tile_cache_limit(0)
    want = local.read_region_array((100, 90), 0, (1500, 1300))
    assert np.array_equal(remote.read_region_array((100, 90), 0, (1500, 1300)), want)


class SourceInfo(ctypes.Structure):
    """QrxSourceInfo (296 bytes)."""
    _fields_ = [("kind", ctypes.c_uint32), ("reserved0", ctypes.c_uint32), ("size", ctypes.c_uint64),
                ("device", ctypes.c_uint64), ("inode", ctypes.c_uint64), ("modified_ns", ctypes.c_int64),
                ("etag", ctypes.c_char * 256)]


def test_identity_and_raw_bytes_over_http_are_the_served_objects(site):
    """QrxGetSourceInfo of a slide at a URL: its size and the ETag lighttpd gives for it;
    QrxReadSourceBytes: the file's bytes, through range requests."""
    import http.client
    lib = _lib.lib()
    lib.QrxGetSourceInfo.restype = ctypes.c_uint32
    lib.QrxGetSourceInfo.argtypes = [ctypes.c_void_p, ctypes.POINTER(SourceInfo)]
    lib.QrxReadSourceBytes.restype = ctypes.c_uint32
    lib.QrxReadSourceBytes.argtypes = [ctypes.c_void_p, ctypes.c_uint64, ctypes.c_void_p, ctypes.c_uint64]
    connection = http.client.HTTPConnection("127.0.0.1", site["server"].port, timeout=10)
    connection.request("HEAD", "/slide.qrx")
    etag = connection.getresponse().getheader("ETag")
    connection.close()
    assert etag
    local = open(site["path"], "rb").read()
    slide = qrx.open_slide(site["url"])
    pointer = slide._handle.enter()
    try:
        info = SourceInfo()
        assert lib.QrxGetSourceInfo(pointer, ctypes.byref(info)) == 0
        got = ctypes.create_string_buffer(70000)
        assert lib.QrxReadSourceBytes(pointer, len(local) - 70000, got, 70000) == 0
    finally:
        slide._handle.leave()
    assert (info.kind, info.size, info.device, info.inode, info.modified_ns) == (2, len(local), 0, 0, 0)
    assert info.etag.decode() == etag
    assert got.raw == local[-70000:]


def test_opening_costs_two_requests_and_the_index(site):
    proxy = site["proxy"]
    size = os.path.getsize(site["path"])
    proxy.take()
    slide = qrx.open_slide(site["url"])
    opened = proxy.take()
    assert 1 <= len(opened) <= 3, opened
    assert opened[0][1] == "bytes=0-65535" and opened[0][2] == 206
    # The rest is one request for the index at the end: past every tile, up to the last byte.
    index_start = min(int(r[1].split("=")[1].split("-")[0]) for r in opened[1:]) if len(opened) > 1 else size
    local = qrx.open_slide(site["path"])
    assert index_start >= tile_end(local)
    assert all(r[1].endswith(f"-{size - 1}") for r in opened[1:]), opened
    assert sum(r[3] for r in opened) <= (size - index_start) + 65536
    assert slide.dimensions == local.dimensions


def test_region_costs_at_most_one_request_per_row_of_tiles(site):
    proxy = site["proxy"]
    slide = qrx.open_slide(site["url"])
    local = qrx.open_slide(site["path"])
    for x, y in ((0, 0), (300, 500), (1000, 800)):
        proxy.take()
        got = slide.read_region_array((x, y), 0, (1024, 768))
        requests = proxy.take()
        rows = (y + 768 - 1) // 256 - y // 256 + 1
        assert 1 <= len(requests) <= rows, (x, y, requests)
        assert np.array_equal(got, local.read_region_array((x, y), 0, (1024, 768)))
    # Read again: the decoded tiles are kept, nothing is fetched.
    proxy.take()
    slide.read_region_array((0, 0), 0, (1024, 768))
    assert proxy.take() == []


def test_dask_over_http_equals_the_local_slide(site):
    import pickle

    import qrx.dask

    local = qrx.open_slide(site["path"])
    remote = qrx.open_slide(site["url"], url_options={"stall_timeout_ms": 5000})
    copy = pickle.loads(pickle.dumps(remote))  # carries the URL and the options: opens it itself
    assert copy.filename == site["url"] and copy.dimensions == local.dimensions
    level = 2
    want = local.to_dask(level).compute(scheduler="threads")
    assert np.array_equal(remote.to_dask(level).compute(scheduler="threads"), want)
    means = qrx.dask.map_tiles([site["url"]], lambda pixels, tile: float(pixels.mean()), level=level, batch=4)
    local_means = qrx.dask.map_tiles([site["path"]], lambda pixels, tile: float(pixels.mean()), level=level, batch=4)
    assert means[site["url"]] == local_means[site["path"]]
    assert len(means[site["url"]]) == len(local.tiles(level))


def test_qrx_info_and_verify_over_http_equal_the_local_file(site):
    def run(*args):
        return subprocess.run([QRX, *args], capture_output=True, text=True, timeout=120)

    local = run("info", "--json", site["path"])
    remote = run("info", "--json", site["url"])
    assert local.returncode == 0 and remote.returncode == 0, remote.stderr
    want, got = json.loads(local.stdout), json.loads(remote.stdout)
    for doc in (want, got):
        doc.pop("file", None)
        doc.pop("path", None)
    assert got == want
    # verify reads the raw tiles through the reader's source: the same verdicts, sound or damaged.
    damaged = site["root"] / "damaged.qrx"
    data = bytearray(open(site["path"], "rb").read())
    tile = qrx.open_slide(site["path"]).tiles(0)[7]
    data[tile.offset + tile.bytes // 2: tile.offset + tile.bytes // 2 + 64] = bytes(64)
    damaged.write_bytes(bytes(data))
    for name, sound in (("slide.qrx", True), ("damaged.qrx", False)):
        verdicts = []
        for src in (str(site["root"] / name), site["proxy"].base + "/" + name):
            done = run("verify", "--json", src)
            assert done.returncode == (0 if sound else 1), done.stderr
            doc = json.loads(done.stdout)
            doc.pop("file")
            doc.pop("seconds")
            verdicts.append(doc)
        assert verdicts[1] == verdicts[0]
        assert verdicts[0]["sound"] == sound and (sound or verdicts[0]["problems"])


TOOL_OUTPUTS = [
    # (id, arguments after FILE with OUT for the output file)
    ("region-level0", ["region", "{src}", "--level", "0", "--x", "300", "--y", "200", "--width", "900", "--height",
                       "700", "-o", "{out}"]),
    ("region-one-tile", ["region", "{src}", "--level", "0", "--x", "256", "--y", "256", "--width", "256",
                         "--height", "256", "-o", "{out}"]),
    ("region-level2", ["region", "{src}", "--level", "2", "-o", "{out}"]),
    ("attached-label", ["attached", "{src}", "label", "-o", "{out}"]),
    ("attached-preview", ["attached", "{src}", "preview", "-o", "{out}"]),
    ("attached-thumbnail", ["attached", "{src}", "thumbnail", "-o", "{out}"]),
    ("export-tiff", ["export", "{src}", "{out}", "--quiet"]),
]


@pytest.mark.parametrize("args", [a for _, a in TOOL_OUTPUTS], ids=[i for i, _ in TOOL_OUTPUTS])
def test_qrx_outputs_over_http_equal_the_local_ones(site, tmp_path, args):
    outputs = []
    for src, name in ((site["path"], "local"), (site["url"], "remote")):
        out = tmp_path / (name + (".tif" if args[0] == "export" else ".jpg"))
        done = subprocess.run([QRX, *[a.format(src=src, out=out) for a in args]], capture_output=True, text=True,
                              timeout=120)
        assert done.returncode == 0, done.stderr
        outputs.append(out.read_bytes())
    assert len(outputs[0]) > 100
    # Byte for byte (the TIFF's description names the source by its last path segment, the same).
    assert outputs[1] == outputs[0]


def test_qrx_export_dzi_over_http_equals_the_local_one(site, tmp_path):
    trees = []
    for src, name in ((site["path"], "local"), (site["url"], "remote")):
        out = tmp_path / name
        done = subprocess.run([QRX, "export", src, str(out), "--format", "dzi", "--quiet"], capture_output=True,
                              text=True, timeout=120)
        assert done.returncode == 0, done.stderr
        trees.append({p.relative_to(out).as_posix(): p.read_bytes() for p in out.rglob("*") if p.is_file()})
    assert len(trees[0]) > 20 and "slide.dzi" in trees[0]
    assert trees[1] == trees[0]


def test_qrx_reports_the_servers_reason(site):
    done = subprocess.run([QRX, "info", site["server"].base.replace("//", "//bob:pw@") + "/gone.qrx?token=t0k"],
                          capture_output=True, text=True, timeout=60)
    assert done.returncode != 0
    assert "404" in done.stderr and "/gone.qrx" in done.stderr
    assert "t0k" not in done.stderr and "bob" not in done.stderr and "pw@" not in done.stderr


def test_qrx_serve_fronts_slides_at_urls(site, tmp_path):
    import sys
    sys.path.insert(0, str(uf.ROOT / "tests" / "serve"))
    import serve_fixture

    sub = site["root"] / "again"
    sub.mkdir(exist_ok=True)
    shutil.copy(site["path"], sub / "slide.qrx")
    url_list = tmp_path / "urls.txt"
    # The same name twice (made unique), a query that is no part of the name, a comment line.
    url_list.write_text(f"# slides of the object store\n\n{site['server'].base}/again/slide.qrx?sig=zz\n")
    remote = serve_fixture.Server(site["url"], "--url-list", str(url_list))
    local = serve_fixture.Server(site["path"], str(sub / "slide.qrx"))
    try:
        listing = json.loads(remote.ask("/slides.json").body)
        assert [s["name"] for s in listing["slides"]] == ["slide", "slide-2"]
        for path in ("/slides/slide.dzi", "/slides/slide_files/12/1_1.jpeg", "/slides/slide_files/10/0_0.jpeg",
                     "/slides/slide-2_files/11/0_0.jpeg", "/slides/slide/label.jpg", "/slides/slide/thumbnail.jpg",
                     "/iiif/slide/info.json", "/iiif/slide/300,200,900,700/450,/0/default.jpg",
                     "/slides/slide/properties.json"):
            want, got = local.ask(path), remote.ask(path)
            assert got.status == 200 and want.status == 200, (path, got.status, got.body[:200])
            if path.endswith("info.json"):
                assert json.loads(got.body)["width"] == json.loads(want.body)["width"]
            else:
                assert got.body == want.body, path
        listing = json.loads(remote.ask("/slides.json").body)
        assert listing["slides"][0]["bytes"] == os.path.getsize(site["path"])
        assert b"sig=zz" not in remote.ask("/slides/slide-2/properties.json").body
    finally:
        remote.stop()
        local.stop()


def test_qrx_serve_opens_a_url_again_after_a_failure(site):
    import sys
    sys.path.insert(0, str(uf.ROOT / "tests" / "serve"))
    import serve_fixture

    late = site["root"] / "late.qrx"
    server = serve_fixture.Server(site["server"].base + "/late.qrx")
    try:
        missing = server.ask("/slides/late/properties.json")
        assert missing.status == 500 and b"404" in missing.body
        shutil.copy(site["path"], late)  # the object appears: the next request opens it
        assert server.ask("/slides/late/properties.json").status == 200
    finally:
        server.stop()
        late.unlink(missing_ok=True)


def test_missing_object_is_a_clear_error(site):
    with pytest.raises(qrx.QrxError) as caught:
        qrx.open_slide(site["server"].base + "/no-such-slide.qrx?X-Amz-Signature=secret", url_options=FAST)
    text = str(caught.value)
    assert "404" in text and "does not exist" in text
    assert "secret" not in text and "X-Amz" not in text


def test_credentials_and_query_never_appear_in_messages(site):
    url = site["server"].base.replace("http://", "http://alice:hunter2@") + "/none.qrx?sig=abc123#frag"
    with pytest.raises(qrx.QrxError) as caught:
        qrx.open_slide(url, url_options=FAST)
    text = str(caught.value)
    assert "/none.qrx" in text
    for secret in ("alice", "hunter2", "abc123", "sig=", "frag"):
        assert secret not in text


@pytest.mark.parametrize("same_length", [True, False], ids=["same-length", "other-length"])
def test_object_replaced_after_opening_is_refused(tmp_path, same_length):
    root = tmp_path / "root"
    root.mkdir()
    path = root / "slide.qrx"
    uf.write_full_slide(str(path), 1200, 900)
    server = uf.Lighttpd(str(root), str(tmp_path))
    try:
        slide = qrx.open_slide(f"{server.base}/slide.qrx", url_options=FAST)
        local = qrx.open_slide(str(path))
        tiles = local.tiles(0)
        first = slide.read_stored_tile(0, tiles[0].x, tiles[0].y)
        assert first == local.read_stored_tile(0, tiles[0].x, tiles[0].y)
        # Another slide under the same name: same length (other bytes) or another length.
        other = tmp_path / "other.qrx"
        uf.write_full_slide(str(other), 1200, 900 if same_length else 700, 256)
        data = other.read_bytes()
        if same_length:
            data = data[: path.stat().st_size].ljust(path.stat().st_size, b"\0")
        replacement = tmp_path / "replacement"
        replacement.write_bytes(data)
        time.sleep(1.1)  # a later modification time: a new ETag even where the inode were reused
        os.replace(replacement, path)
        # A tile past the first 64 KiB (those were kept at opening: bytes of the object opened).
        later = next(t for t in tiles if t.offset >= 65536)
        with pytest.raises(qrx.QrxError):
            slide.read_stored_tile(0, later.x, later.y)
        with pytest.raises(qrx.QrxError):
            slide.read_region_array((0, 0), 0, (600, 600))
    finally:
        server.stop()


def test_server_without_range_support_is_refused_without_downloading(tmp_path):
    root = tmp_path / "root"
    root.mkdir()
    big = root / "big.qrx"
    uf.write_full_slide(str(big), 1200, 900)
    with open(big, "r+b") as f:  # 256 MiB: a download of it would not go unnoticed
        f.truncate(256 << 20)
    server = uf.WholeFileServer(str(root))
    try:
        started = time.monotonic()
        with pytest.raises(qrx.QrxError) as caught:
            qrx.open_slide(f"{server.base}/big.qrx", url_options=FAST)
        assert "range" in str(caught.value) and "200" in str(caught.value)
        assert time.monotonic() - started < 10
        time.sleep(0.3)
        assert server.sent < (32 << 20), server.sent
    finally:
        server.stop()


def test_stalled_server_times_out(tmp_path):
    server = uf.ScriptedServer(None)
    try:
        started = time.monotonic()
        with pytest.raises(qrx.QrxError) as caught:
            qrx.open_slide(f"{server.base}/slide.qrx", url_options=FAST)
        elapsed = time.monotonic() - started
        assert "timed out" in str(caught.value) or "Timeout" in str(caught.value), str(caught.value)
        assert elapsed < 8, elapsed
    finally:
        server.stop()


def _answer(status: str, headers: dict, body: bytes):
    def answer(request: str) -> bytes:
        head = f"HTTP/1.1 {status}\r\n" + "".join(f"{k}: {v}\r\n" for k, v in headers.items()) + "\r\n"
        return head.encode() + body
    return answer


HOSTILE = [
    # (id, answer, words the error must contain)
    ("wrong-content-range", _answer("206 Partial Content", {"Content-Range": "bytes 1-65536/900000",
                                                            "Content-Length": "65536"}, b"\0" * 65536),
     "another range"),
    ("content-range-past-total", _answer("206 Partial Content", {"Content-Range": "bytes 0-65535/100",
                                                                 "Content-Length": "65536"}, b"\0" * 65536),
     "Content-Range"),
    ("no-content-range", _answer("206 Partial Content", {"Content-Length": "65536"}, b"\0" * 65536),
     "Content-Range"),
    ("body-shorter-than-asked", _answer("206 Partial Content", {"Content-Range": "bytes 0-65535/900000",
                                                                "Content-Length": "65536"}, b"\0" * 100),
     "bytes 0-65535"),
    ("body-longer-than-asked", _answer("206 Partial Content", {"Content-Range": "bytes 0-65535/900000",
                                                               "Connection": "close"}, b"\0" * 200000),
     "longer"),
    ("content-length-longer", _answer("206 Partial Content", {"Content-Range": "bytes 0-65535/900000",
                                                              "Content-Length": "70000"}, b"\0" * 70000),
     "Content-Length"),
    ("huge-content-length", _answer("206 Partial Content", {"Content-Range": "bytes 0-65535/900000",
                                                            "Content-Length": "999999999999999"}, b"\0" * 1000),
     "Content-Length"),
    ("whole-object-200", _answer("200 OK", {"Content-Length": "900000"}, b"\0" * 100000), "range requests"),
    ("redirect-to-file", _answer("302 Found", {"Location": "file:///etc/passwd", "Content-Length": "0"}, b""),
     "refused"),
    ("redirect-to-ftp", _answer("302 Found", {"Location": "ftp://127.0.0.1/slide.qrx", "Content-Length": "0"}, b""),
     "refused"),
    ("redirect-to-https", _answer("301 Moved", {"Location": "https://127.0.0.1:1/slide.qrx", "Content-Length": "0"},
                                  b""), "refused"),
    ("server-error", _answer("503 Busy", {"Content-Length": "0"}, b""), "503"),
]


@pytest.mark.parametrize("answer,words", [(a, w) for _, a, w in HOSTILE], ids=[i for i, _, _ in HOSTILE])
def test_hostile_answers_are_refused(answer, words):
    server = uf.ScriptedServer(answer)
    try:
        with pytest.raises(qrx.QrxError) as caught:
            qrx.open_slide(f"{server.base}/slide.qrx", url_options=FAST)
        assert words in str(caught.value), str(caught.value)
    finally:
        server.stop()


def test_server_error_is_retried_then_reported():
    server = uf.ScriptedServer(_answer("500 Oops", {"Content-Length": "0"}, b""))
    try:
        with pytest.raises(qrx.QrxError) as caught:
            qrx.open_slide(f"{server.base}/slide.qrx", url_options={"retries": 2})
        assert "500" in str(caught.value)
        time.sleep(0.1)
        assert server.requests == 3  # the first try and two retries
    finally:
        server.stop()


def test_not_found_is_not_retried():
    server = uf.ScriptedServer(_answer("404 Not Found", {"Content-Length": "0"}, b""))
    try:
        with pytest.raises(qrx.QrxError):
            qrx.open_slide(f"{server.base}/slide.qrx", url_options={"retries": 3})
        time.sleep(0.1)
        assert server.requests == 1
    finally:
        server.stop()


def test_regions_in_parallel_threads_overlap_their_round_trips(site):
    """With 20 ms added to each request, opening takes at most 3 round trips, and 100 random
    512 x 512 regions on 8 threads take about 100 round trips / 8 (plus the decoding the local read
    of the same regions takes), far from 100 round trips one after another. The bound is tolerant
    (shared CI machines); scripts/url_bench.sh measures."""
    delayed = uf.ProxyProcess(site["server"].port, delay=0.02)
    try:
        started = time.monotonic()
        slide = qrx.open_slide(delayed.base + "/slide.qrx")
        open_seconds = time.monotonic() - started
        assert len(delayed.take()) <= 3
        assert open_seconds < 1.0, open_seconds  # three round trips and the parsing, with room for a loaded machine
        local = qrx.open_slide(site["path"])
        rng = random.Random(5)
        regions = [(rng.randrange(0, 2040 - 512), rng.randrange(0, 1610 - 512)) for _ in range(100)]

        def timed(s):
            s.set_tile_cache_limit(0)
            queue, lock = list(regions), threading.Lock()

            def work():
                while True:
                    with lock:
                        if not queue:
                            return
                        x, y = queue.pop()
                    s.read_region_array((x, y), 0, (512, 512))

            begun = time.monotonic()
            threads = [threading.Thread(target=work) for _ in range(8)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            return time.monotonic() - begun

        # The decoding is the same work as the local read's, timed before and after (the machine's
        # load may change); a serialised reader would need the local time plus 100 x 20 ms = 2 s.
        local_seconds = timed(local)
        elapsed = timed(slide)
        local_seconds = max(local_seconds, timed(local))
        assert elapsed < local_seconds + 100 * 0.02 / 2, (elapsed, local_seconds)
    finally:
        delayed.stop()
