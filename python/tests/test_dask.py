"""Dask: lazy arrays and tile maps equal the pixels read in one process, on the threaded scheduler
and on a local distributed cluster whose workers are separate processes."""

import logging
import pickle
import sys

import cloudpickle
import dask
import numpy as np
import pytest
from dask.delayed import Delayed

import qrx
import qrx.dask
from conftest import make_picture, run_tool, write_slide


def tissue(pixels):
    """Pixels darker than the glass in any channel."""
    return pixels[..., :3].min(axis=-1) < 200


def count_tissue(pixels, tile):
    return int(tissue(pixels).sum())


def test_array_equals_the_level(any_slide):
    with qrx.open_slide(any_slide) as slide:
        for level, chunks in [(0, None), (1, (100, 333)), (2, 64)]:
            array = slide.to_dask(level, chunks=chunks)
            width, height = slide.level_dimensions[level]
            assert array.shape == (height, width, 3) and array.dtype == np.uint8
            if chunks is None:
                assert array.chunksize[:2] == (slide.levels[level].tile_height, slide.levels[level].tile_width)
            with dask.config.set(scheduler="threads"):
                assert np.array_equal(array.compute(), slide.read_region_array((0, 0), level, (width, height)))
        rgba = slide.to_dask(1, format="RGBA")
        ds = int(slide.level_downsamples[1])
        assert np.array_equal(rgba[10:300, 50:90].compute(scheduler="threads"),
                              slide.read_region_array((50 * ds, 10 * ds), 1, (40, 290), "RGBA"))
        # The graph pickles (tasks name the file, not a handle).
        assert pickle.loads(pickle.dumps(slide.to_dask(0))).shape == slide.to_dask(0).shape


def test_map_tiles_follows_the_tile_order(writer_slide, tool_slide):
    result = qrx.dask.map_tiles([writer_slide, tool_slide], lambda pixels, tile: (tile, pixels.shape), level=1,
                                batch=5)
    for path in (writer_slide, tool_slide):
        with qrx.open_slide(path) as slide:
            tiles = slide.tiles(1)
        assert [t for t, _ in result[path]] == list(tiles)
        assert [shape for _, shape in result[path]] == [(t.height, t.width, 3) for t in tiles]
    lazy = qrx.dask.map_tiles([writer_slide], count_tissue, level=2, compute=False)
    assert isinstance(lazy[writer_slide], Delayed)
    with qrx.open_slide(writer_slide) as slide:
        whole = slide.read_region_array((0, 0), 2, slide.level_dimensions[2])
    assert sum(lazy[writer_slide].compute()) == tissue(whole).sum()


def tissue_fraction_in_one_process(path, level):
    with qrx.open_slide(path) as slide:
        pixels = slide.read_region_array((0, 0), level, slide.level_dimensions[level])
        return int(tissue(pixels).sum()) / (pixels.shape[0] * pixels.shape[1])


@pytest.fixture(scope="module")
def two_slides(tmp_path_factory, picture):
    folder = tmp_path_factory.mktemp("cluster")
    make_picture(folder / "other.ppm", 1600, 1200, seed=11)
    first = write_slide(folder / "a.qrx", picture, pictures=False)
    second = folder / "b.qrx"
    run_tool("create", folder / "other.ppm", second, "--quiet", "--mag", 40, "--mpp", 0.25)
    return [first, second]


def test_tissue_fraction_on_a_process_cluster_equals_one_process(two_slides):
    distributed = pytest.importorskip("distributed")
    # The workers cannot import this test module: its functions travel by value.
    cloudpickle.register_pickle_by_value(sys.modules[__name__])
    expected = {path: tissue_fraction_in_one_process(path, 1) for path in two_slides}
    assert all(0.05 < f < 0.95 for f in expected.values()), expected  # the pictures hold tissue and glass
    with distributed.LocalCluster(n_workers=2, processes=True, threads_per_worker=1, dashboard_address=None,
                                  silence_logs=logging.ERROR) as cluster, distributed.Client(cluster) as client:
        # Lazy arrays: the workers open the files themselves.
        arrays = {path: qrx.open_slide(path).to_dask(1, chunks=256) for path in two_slides}
        counts = {path: client.compute(tissue(a).sum()) for path, a in arrays.items()}
        distributed.wait(list(counts.values()), timeout=60)  # a broken worker fails the test, never hangs it
        for path, a in arrays.items():
            assert counts[path].result() / (a.shape[0] * a.shape[1]) == expected[path]
        # One graph over every tile of both slides.
        lazy = qrx.dask.map_tiles(two_slides, count_tissue, level=1, compute=False)
        futures = client.compute(list(lazy.values()))  # one graph
        distributed.wait(futures, timeout=60)
        per_tile = dict(zip(lazy, (future.result() for future in futures)))
        for path in two_slides:
            with qrx.open_slide(path) as slide:
                width, height = slide.level_dimensions[1]
            assert sum(per_tile[path]) / (width * height) == expected[path]
        # The work ran in both worker processes, not in this one.
        workers = client.run(lambda: __import__("os").getpid())
        assert len(set(workers.values())) == 2
