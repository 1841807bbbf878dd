"""`qrx create` killed with SIGKILL at random moments, then `qrx recover`: the rebuilt file passes
`qrx verify`, every tile it kept is the tile an uninterrupted run writes at that place, byte for
byte, and the report's counts add up; the same with the journal's last record torn. The Python
`qrx.recover` gives the same report as the command."""
import json
import os
import random
import signal
import subprocess
import sys
import time

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "python"))
import qrx  # noqa: E402

QRX = os.environ.get("QRX_TOOL", "qrx")
MAKE_PICTURE = os.environ.get("QRX_MAKE_PICTURE", os.path.join(os.path.dirname(__file__), "..", "..", "scripts",
                                                                "make_picture.py"))
# Small tiles make many blocks, so that a kill finds some journaled and some not.
CREATE_ARGS = ["--tile-size", "128", "--threads", "2", "--regions", "whole", "--mag", "40", "--mpp", "0.25"]


@pytest.fixture(scope="module")
def picture(tmp_path_factory):
    path = str(tmp_path_factory.mktemp("pic") / "picture.ppm")
    # Large enough that a run lasts several journal intervals (1 s) on a fast, idle machine: the
    # journal holds tile records only from its first sync on.
    subprocess.run([sys.executable, MAKE_PICTURE, "24576", "16384", path, "7", "--dense"], check=True)
    return path


@pytest.fixture(scope="module")
def reference(picture, tmp_path_factory):
    """The level-0 tiles of an uninterrupted run, by position, and how long the run took."""
    out = str(tmp_path_factory.mktemp("ref") / "ref.qrx")
    start = time.monotonic()
    subprocess.run([QRX, "create", picture, out] + CREATE_ARGS, check=True, capture_output=True)
    seconds = time.monotonic() - start
    assert not journals_in(os.path.dirname(out)), "a finished run leaves no journal"
    return level0_tiles(out), seconds


def level0_tiles(path):
    slide = qrx.open_slide(path)
    try:
        return {(t.x, t.y): slide.read_stored_tile(0, t.x, t.y) for t in slide.tiles(0)}
    finally:
        slide.close()


def journals_in(folder):
    """The journals in `folder`, hidden ones included (a temporary output's name starts with a dot)."""
    return [os.path.join(folder, name) for name in os.listdir(folder) if name.endswith(".journal")]


def kill_create(picture, folder, seconds, rng):
    """Runs qrx create into `folder` and kills it with SIGKILL at a random moment after its journal
    first holds records (a run takes about `seconds`); returns the journal it left, or None when the
    run finished before the kill."""
    proc = subprocess.Popen([QRX, "create", picture, os.path.join(folder, "slide.qrx")] + CREATE_ARGS,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    start = time.monotonic()
    journal = None
    while proc.poll() is None:
        found = journals_in(folder)
        if found and os.path.getsize(found[0]) > 16:
            journal = found[0]
            break
        time.sleep(0.01)
    left = seconds - (time.monotonic() - start)
    time.sleep(rng.uniform(0.0, max(0.0, 0.5 * left)))
    proc.send_signal(signal.SIGKILL)
    proc.wait()
    if proc.returncode != -signal.SIGKILL:
        # The run was faster than the reference: a complete file and no journal, nothing to test.
        assert proc.returncode == 0 and not journals_in(folder)
        return None
    assert journal is not None
    if not os.path.exists(journal):
        # Killed between the flush, which removes the journal of a complete file, and the exit (the
        # output's sync and rename):
        # nothing was lost, nothing to recover.
        return None
    return journal


def check_recovered(path, reference_tiles, report_line):
    verify = subprocess.run([QRX, "verify", path], capture_output=True, text=True)
    assert verify.returncode == 0, verify.stdout + verify.stderr
    tiles = level0_tiles(path)
    assert set(tiles) == set(reference_tiles)
    kept = [pos for pos, data in tiles.items() if data == reference_tiles[pos]]
    info = subprocess.run([QRX, "info", path], capture_output=True, text=True, check=True).stdout
    assert "recovered       from its journal: %d tiles kept" % report_line["tilesRecovered"] in info
    return kept


@pytest.mark.parametrize("torn", [False, True], ids=["whole", "torn"])
def test_killed_create_recovers_to_a_verified_file(picture, reference, tmp_path, torn):
    reference_tiles, seconds = reference
    rng = random.Random(11 if torn else 5)
    killed = 0
    for run in range(6):
        if killed == 3:
            break
        folder = tmp_path / ("run%d" % run)
        folder.mkdir()
        journal = kill_create(picture, str(folder), seconds, rng)
        if journal is None:
            continue
        killed += 1
        damaged = journal[:-len(".journal")]
        if torn:
            os.truncate(journal, os.path.getsize(journal) - 5)
        out = str(folder / "recovered.qrx")
        result = subprocess.run([QRX, "recover", damaged, "-o", out, "--json"], capture_output=True, text=True)
        if result.returncode != 0:
            # Only a journal that proves no tile (its only tile record torn) leaves nothing to rebuild.
            assert torn and "0xFD" in result.stderr and "state" in result.stderr, result.stderr
            assert not os.path.exists(out)
            continue
        report = json.loads(result.stdout)
        assert report["tilesRecovered"] + report["tilesMissing"] == len(reference_tiles)
        assert (report["journalBytesIgnored"] > 0) == torn
        kept = check_recovered(out, reference_tiles, report)
        assert len(kept) == report["tilesRecovered"]
        # The Python binding rebuilds the same tiles.
        again = qrx.recover(damaged, str(folder / "again.qrx"))
        assert again.tiles_recovered == report["tilesRecovered"]
        assert again.tiles_missing == report["tilesMissing"]
        assert level0_tiles(again.path) == level0_tiles(out)
        # In place: the damaged file is replaced and its journal removed.
        in_place = qrx.recover(damaged)
        assert in_place.path == damaged and not os.path.exists(journal)
        assert level0_tiles(damaged) == level0_tiles(out)
    assert killed > 0, "every run of qrx create finished before its kill"


def test_recover_without_journal_fails_and_writes_nothing(tmp_path):
    path = str(tmp_path / "none.qrx")
    with open(path, "wb") as f:
        f.write(b"\0" * 128)
    result = subprocess.run([QRX, "recover", path, "-o", str(tmp_path / "out.qrx")], capture_output=True, text=True)
    assert result.returncode == 1
    assert "no such file" in result.stderr
    assert sorted(os.listdir(tmp_path)) == ["none.qrx"]
    with pytest.raises(qrx.QrxError) as error:
        qrx.recover(path)
    assert error.value.code is not None and error.value.code >> 24 == 0xB0


def test_stated_coding_with_unscanned_blocks_passes_verify(reference, tmp_path):
    """A writer told its tiles' coding fills unscanned blocks with white tiles and builds their
    lower levels at that coding; verify recomputes them the same way (a recovered file has such
    blocks whenever tiles were lost)."""
    reference_tiles, _ = reference
    path = str(tmp_path / "partial.qrx")
    writer = qrx.Writer(path, tile_size=(128, 128), image_size=(8192, 8192))
    writer.add_region(0, 0, 8192, 8192)
    writer.set_tile_coding(70, "4:4:4")  # as qrx create states its tiles
    for (x, y), data in sorted(reference_tiles.items(), key=lambda item: (item[0][1], item[0][0])):
        if y < 2048 and x < 8192:  # the first row of blocks only
            writer.write_tile(x, y, data)
    writer.close()
    verify = subprocess.run([QRX, "verify", path], capture_output=True, text=True)
    assert verify.returncode == 0, verify.stdout
