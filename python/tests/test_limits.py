"""Sizes and URL options the library cannot take are refused in Python with a clear error, before
anything is allocated or any connection is made."""

import ctypes
import errno
import tracemalloc

import numpy as np
import pytest

import qrx
from conftest import oracle


@pytest.mark.parametrize("call", [
    lambda s: s.read_region_array((0, 0), 0, (2 ** 31, 2)),  # 6 GiB a row in RGB, 12.9 GB in all
    lambda s: s.read_region_array((0, 0), 0, (715827883, 1)),  # 3 bytes more than one call writes
    lambda s: s.read_region_array((0, 0), 0, (536870912, 1), "RGBA"),  # 2^31 bytes
    lambda s: s.read_region_array((0, 0), 0, (1, 2 ** 32)),  # more rows than the library counts
    lambda s: s.read_region((0, 0), 0, (2 ** 31, 2)),
    lambda s: s.read_region((0, 0), 0, (2 ** 40, 2 ** 40)),
])
def test_sizes_beyond_the_librarys_reads_are_refused_before_allocating(writer_slide, call):
    with qrx.open_slide(writer_slide) as slide:
        tracemalloc.start()
        try:
            with pytest.raises(qrx.QrxError, match="too large") as caught:
                call(slide)
            peak = tracemalloc.get_traced_memory()[1]
        finally:
            tracemalloc.stop()
        assert caught.value.errno == errno.EINVAL
        assert peak < 1 << 20, "an array was allocated before the size was refused"


def test_the_widest_row_one_call_takes_still_reads(writer_slide, monkeypatch):
    # The limit is one call's bytes: a row of exactly that many is read; one pixel more is refused.
    expected = oracle(writer_slide)
    monkeypatch.setattr(qrx.slide, "_MAX_CALL_BYTES", 3 * 700)
    with qrx.open_slide(writer_slide) as slide:
        assert np.array_equal(slide.read_region_array((100, 20), 0, (700, 40)), expected.region(0, 100, 20, 700, 40))
        with pytest.raises(qrx.QrxError, match="too large"):
            slide.read_region_array((100, 20), 0, (701, 40))


URL = "http://127.0.0.1:9/slide.qrx"


@pytest.mark.parametrize("options,raises,words", [
    ({"connect_timeout_ms": -1}, ValueError, "connect_timeout_ms=-1 is out of range"),
    ({"stall_timeout_ms": 2 ** 31}, ValueError, "stall_timeout_ms"),
    ({"stall_timeout_ms": 0}, ValueError, "stall_timeout_ms=0"),
    ({"retries": 2 ** 32 + 1}, ValueError, "retries"),
    ({"retries": 17}, ValueError, "retries=17"),
    ({"connections": -8}, ValueError, "connections"),
    ({"cache_bytes": 2 ** 64}, ValueError, "cache_bytes"),
    ({"retries": 2.5}, TypeError, "retries"),
    ({"retries": "3"}, TypeError, "retries"),
    ({"connections": True}, TypeError, "connections"),
    ({"timeout": 5}, ValueError, "unknown URL option 'timeout'"),
])
def test_url_options_out_of_range_are_refused_naming_the_option(monkeypatch, options, raises, words):
    library = qrx._lib.lib()
    calls = []
    monkeypatch.setattr(library, "GetQrxReaderFromUrlEx", lambda *args: calls.append(args))
    with pytest.raises(raises, match=words):
        qrx.open_slide(URL, url_options=options)
    assert not calls, "the library was called with options that should have been refused"


def test_url_options_in_range_reach_the_library_unchanged(monkeypatch):
    library = qrx._lib.lib()
    seen = []

    def fake(url, options, error, size):
        o = ctypes.cast(options, ctypes.POINTER(qrx._lib.UrlOptions)).contents
        seen.append((o.connectTimeoutMs, o.stallTimeoutMs, o.cacheBytes, o.retries, o.connections))
        return None

    monkeypatch.setattr(library, "GetQrxReaderFromUrlEx", fake)
    options = {"connect_timeout_ms": 2 ** 31 - 1, "stall_timeout_ms": 1, "cache_bytes": 2 ** 64 - 1, "retries": 16,
               "connections": 3.0}
    with pytest.raises(qrx.QrxError):
        qrx.open_slide(URL, url_options=options)
    assert seen == [(2 ** 31 - 1, 1, 2 ** 64 - 1, 16, 3)]
