"""Rebuilding a file whose writer was cut short (a crash, a power loss, a kill) from the journal
the writer keeps beside it, NAME.journal (QrxRecoverFile of the C interface)."""

import ctypes
import os
from dataclasses import dataclass
from typing import Optional, Union

from qrx import _lib
from qrx._errors import check


@dataclass(frozen=True)
class RecoverReport:
    """What a recovery did."""
    path: str              # the rebuilt file
    tiles_recovered: int   # full-resolution tiles kept byte for byte from the journal
    tiles_missing: int     # full-resolution tiles of the regions without one: white fillers
    tiles_damaged: int     # journaled tiles whose bytes were absent or no longer matched
    journal_records: int   # whole records read from the journal
    journal_bytes_ignored: int  # bytes after the journal's last whole record (a torn tail)


def recover(path: Union[str, os.PathLike], out: Optional[Union[str, os.PathLike]] = None) -> RecoverReport:
    """Rebuilds the file at `path` from `path`.journal.

    Without `out` the rebuilt file replaces `path` once complete and the journal is removed;
    with `out` it is written there and `path` and its journal stay as they are. Returns the
    report; raises QrxError (with the library's code) when the file or its journal cannot be
    read, when the journal proves no tile, or when the rebuilt file cannot be written (nothing is
    left at the destination then)."""
    source = os.fspath(path)
    target = source if out is None else os.fspath(out)
    report = _lib.RecoverReport()
    check(_lib.lib().QrxRecoverFile(os.fsencode(source), os.fsencode(target), ctypes.byref(report)),
          "cannot recover", source)
    return RecoverReport(target, report.tilesRecovered, report.tilesMissing, report.tilesDamaged, report.records,
                         report.bytesIgnored)
