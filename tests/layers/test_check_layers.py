"""The layer check fails on every kind of wrong include and passes a tree that keeps the rules."""

import os
import subprocess
import sys

import pytest

SCRIPT = os.path.join(os.path.dirname(__file__), "..", "..", "scripts", "check_layers.py")

# A small tree that keeps every rule: each case below adds one file or include to it.
GOOD_TREE = {
    "include/qrx_sdk.h": "",
    "utils/qrx_error.h": "",
    "utils/qrx_log.h": '#include "utils/qrx_error.h"\n',
    "imagekernels/krel_simp_jpeg.h": '#include "utils/qrx_error.h"\n',
    "kernelsdk/data_entry.h": "",
    "kernelsdk/file_common.h": '#include "kernelsdk/data_entry.h"\n#include "qrx_sdk.h"\n',
    "kernelsdk/file_encode.h": '#include "kernelsdk/file_common.h"\n',
    "kernelsdk/file_decode.h": '#include "kernelsdk/file_common.h"\n',
    "kernelsdk/reader_pixels.h": '#include "kernelsdk/file_decode.h"\n',
    "kernelsdk/qrx_api.cpp": '#include "kernelsdk/file_encode.h"\n#include "kernelsdk/reader_pixels.h"\n',
    "kernelsdk/qrx_internal.h": '#include "kernelsdk/file_decode.h"\n',
    "tools/qrx/cli.h": '#include "qrx_sdk.h"\n#include <vector>\n',
    "tools/qrx/cmd_verify.cpp": '#include "kernelsdk/qrx_internal.h"\n#include "tools/qrx/cli.h"\n',
}

CASES = [
    # (what is added, the words the fault must carry)
    ({"kernelsdk/file_common.h": '#include "kernelsdk/reader_pixels.h"\n'}, "an arrow pointing up"),
    ({"utils/qrx_file.h": '#include "kernelsdk/data_entry.h"\n'}, "an arrow pointing up"),
    ({"kernelsdk/file_encode.h": '#include "kernelsdk/file_decode.h"\n'}, "beside each other"),
    ({"imagekernels/krel_simp_mem.h": '#include "utils/qrx_log.h"\n'}, "must not include it"),
    ({"tools/qrx/cmd_info.cpp": '#include "kernelsdk/file_common.h"\n'}, "public header"),
    ({"tools/qrx/export.cpp": '#include "kernelsdk/qrx_internal.h"\n'}, "internal door"),
    ({"kernelsdk/mystery.cpp": ""}, "in no room"),
    ({"utils/a.h": '#include "utils/b.h"\n', "utils/b.h": '#include "utils/a.h"\n'}, "include cycle"),
]


def write_tree(root, files):
    for path, text in files.items():
        full = os.path.join(root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "a", encoding="utf-8") as f:
            f.write(text)


def run(root):
    return subprocess.run([sys.executable, SCRIPT, "--root", str(root)], capture_output=True, text=True)


def test_a_tree_that_keeps_the_rules_passes(tmp_path):
    write_tree(tmp_path, GOOD_TREE)
    result = run(tmp_path)
    assert result.returncode == 0, result.stdout


@pytest.mark.parametrize("added, words", CASES)
def test_each_wrong_include_fails_and_is_named(tmp_path, added, words):
    write_tree(tmp_path, GOOD_TREE)
    write_tree(tmp_path, added)
    result = run(tmp_path)
    assert result.returncode == 1
    assert words in result.stdout
    assert next(iter(added)) in result.stdout


def test_the_repository_itself_keeps_the_rules():
    result = run(os.path.join(os.path.dirname(__file__), "..", ".."))
    assert result.returncode == 0, result.stdout
