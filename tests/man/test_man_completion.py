"""The man pages and bash completion made by scripts/qrx_manpages.py from the tool's help.

Man pages are rendered by groff (the reader man uses): no warnings, and every word of each
command's help text is in its page, in the same order. Completions are asked of bash itself
(the function called as bash's completion calls it) and checked against the program: each option
it offers is one the command accepts (the program says "unknown option" otherwise).

Environment: QRX_TOOL (the qrx program; the pages are in its folder's man/)."""
import os
import re
import subprocess
from pathlib import Path

import pytest

QRX = os.path.abspath(os.environ["QRX_TOOL"])
MAN = Path(QRX).parent / "man"


def qrx_help(*args):
    return subprocess.run([QRX, *args, "--help"], capture_output=True, text=True, check=True).stdout


def commands():
    text = qrx_help()
    listed = text.split("commands:\n", 1)[1].split("\n\n", 1)[0]
    return re.findall(r"^  ([a-z]+) ", listed, re.M)


def words(text):
    return re.findall(r"[^\s]+", text)


def rendered(page):
    done = subprocess.run(["groff", "-man", "-Tascii", "-P-cbou", "-rLL=400n", "-ww", str(page)],
                          capture_output=True, text=True, check=True)
    assert done.stderr == "", done.stderr
    return done.stdout


@pytest.mark.parametrize("command", [None] + commands())
def test_each_page_renders_cleanly_and_says_what_the_help_says(command):
    page = MAN / ("qrx.1" if command is None else f"qrx-{command}.1")
    text = rendered(page)
    helped = qrx_help() if command is None else qrx_help(command)
    body = helped.split("\n\n", 1)[1]  # after the usage lines, which are the synopsis
    description = text.split("\nDESCRIPTION\n", 1)[1].split("\nSEE ALSO\n", 1)[0]
    assert words(description) == words(body)
    synopsis = text.split("\nSYNOPSIS\n", 1)[1].split("\nDESCRIPTION\n", 1)[0]
    assert words(synopsis) == words(helped.split("\n\n", 1)[0][len("usage: "):])


def complete(*typed):
    """COMPREPLY of the completion for the words typed so far (the last one being completed)."""
    line = " ".join(["qrx", *typed])
    script = (f'source "{MAN / "qrx.bash"}"; COMP_WORDS=(qrx {" ".join(repr(w) for w in typed)}); '
              f'COMP_CWORD={len(typed)}; COMP_LINE="{line}"; _qrx; printf "%s\\n" "${{COMPREPLY[@]}}"')
    done = subprocess.run(["bash", "-c", script], capture_output=True, text=True, check=True, cwd=MAN)
    return [w for w in done.stdout.split("\n") if w]


CASES = [
    (("",), set(commands()) | {"--help", "--version"}),
    (("ex",), {"export"}),
    (("export", "s.qrx", "out", "--format", ""), {"tiff", "ome-tiff", "dzi", "dicom"}),
    (("export", "s.qrx", "out", "--bigtiff", "a"), {"auto", "always"}),
    (("create", "in.svs", "out.qrx", "--ratio", ""), {"2", "4"}),
    (("create", "in.svs", "out.qrx", "--subsampling", "4"), {"444", "422", "420"}),
    (("create", "in.svs", "out.qrx", "--inp"), {"--input-format"}),
    (("attached", "s.qrx", "th"), {"thumbnail"}),
    (("verify", "--j"), {"--json"}),
    (("info", "qrx-inf"), {"qrx-info.1"}),  # files of the folder
]


@pytest.mark.parametrize("typed,expected", CASES, ids=[" ".join(c[0]) or "commands" for c in CASES])
def test_bash_completes_commands_options_choices_and_files(typed, expected):
    assert set(complete(*typed)) == expected


@pytest.mark.parametrize("command", commands())
def test_every_completed_option_is_one_the_command_accepts(command):
    options = complete(command, "-")
    assert "--help" in options and len(options) > 1
    for option in options:
        done = subprocess.run([QRX, command, option], capture_output=True, text=True, timeout=30)
        assert "unknown option" not in done.stderr, (command, option, done.stderr)
