#!/usr/bin/env python3
"""Runs the examples of README.md and docs/*.md, so that no example can go stale.

A fenced ```sh block right after the line `<!-- run -->` is run with bash (-e -o pipefail), and a
block after `<!-- file: NAME -->` (any language) is written to NAME first. The blocks of one page
run in order in one fresh folder that looks like a source checkout after the build (a copy of the
sources, build/ a link to the build), with the build installed into a prefix
whose bin/ is first on PATH, so that `qrx`, `python3 -c "import qrx"` and `pkg-config qrx_sdk` work
as they do after `cmake --install`. A block after `<!-- run: server -->` is one `qrx serve`
command: it is started with `--port 0`, its viewer page and DeepZoom description are fetched, and
it is stopped with SIGTERM, which must end it with status 0.

Usage: run_examples.py SOURCE_DIR BUILD_DIR [PAGE...]   (pages default to README.md and docs/*.md)
Fails when any example fails; a page without runnable examples is named."""
import http.client
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

MARK = re.compile(r"^<!-- (run|run: server|file: ([\w./-]+)) -->\n```(\w*)\n(.*?)^```$", re.M | re.S)


def blocks(page: Path):
    """(kind, file name, code) of every marked block, in page order."""
    return [("file" if m[2] else m[1], m[2], m[4]) for m in MARK.finditer(page.read_text())]


def prepare(src: Path, build: Path, work: Path) -> dict:
    prefix = work / ".prefix"
    subprocess.run(["cmake", "--install", str(build), "--prefix", str(prefix)], check=True,
                   stdout=subprocess.DEVNULL)
    # A copy of the sources (what git tracks, or the tree without build folders): an example that
    # writes beside them (an export into web/, say) must not write into the checkout.
    listed = subprocess.run(["git", "-C", str(src), "ls-files", "-z", "--cached", "--others", "--exclude-standard"],
                            capture_output=True)
    names = [n for n in listed.stdout.decode().split("\0") if n] if listed.returncode == 0 else None
    if names is None:
        shutil.copytree(src, work, dirs_exist_ok=True, symlinks=True,
                        ignore=shutil.ignore_patterns("build*", ".git", "node_modules"))
    for name in names or []:
        if (src / name).is_file():
            (work / name).parent.mkdir(parents=True, exist_ok=True)
            shutil.copy2(src / name, work / name)
    (work / "build").symlink_to(build)
    libdir = Path(next(prefix.rglob("libqrx_sdk.so.1"))).parent
    pydir = next(prefix.rglob("dist-packages"))
    env = {k: v for k, v in os.environ.items() if not k.startswith(("QRX_", "PYTHON"))}
    env.update(PATH=f"{prefix / 'bin'}:/usr/bin:/bin:{env.get('PATH', '')}", PYTHONPATH=str(pydir),
               PKG_CONFIG_PATH=str(libdir / "pkgconfig"), LD_LIBRARY_PATH=str(libdir), HOME=str(work))
    if shutil.which("ccache"):  # a build an example makes, through CMake's own environment variables
        env.update(CMAKE_C_COMPILER_LAUNCHER="ccache", CMAKE_CXX_COMPILER_LAUNCHER="ccache")
    return env


def serve(code: str, cwd: Path, env: dict) -> str:
    command = code.strip()
    if "\n" in command or not re.match(r"(\S*/)?qrx serve ", command):
        return "a server example is one qrx serve command"
    proc = subprocess.Popen(["bash", "-c", f"exec {command} --port 0"], cwd=cwd, env=env, text=True,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    try:
        line, deadline = "", time.time() + 30
        while time.time() < deadline and "http://" not in line:
            line = proc.stdout.readline()
            if not line and proc.poll() is not None:
                return f"the server ended: {proc.returncode}"
        text = line + proc.stdout.readline()
        port, name = re.search(r"http://127\.0\.0\.1:(\d+)/", text), re.search(r"/view/([^ )]+)", text)
        if not port or not name:
            return f"no address of a slide in: {text}"
        for path in (f"/view/{name[1]}", f"/slides/{name[1]}.dzi"):
            conn = http.client.HTTPConnection("127.0.0.1", int(port[1]), timeout=30)
            conn.request("GET", path)
            answer = conn.getresponse()
            if answer.status != 200:
                return f"GET {path}: {answer.status}"
            answer.read()
        proc.send_signal(signal.SIGTERM)
        return "" if proc.wait(timeout=30) == 0 else f"the server ended with {proc.returncode} after SIGTERM"
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()


def run_page(src: Path, build: Path, page: Path) -> list:
    found = blocks(page)
    if not any(kind.startswith("run") for kind, _, _ in found):
        print(f"{page.name}: no runnable example")
        return []
    failures = []
    with tempfile.TemporaryDirectory(prefix="qrx-docs-") as tmp:
        work = Path(tmp)
        env = prepare(src, build, work)
        for n, (kind, name, code) in enumerate(found, 1):
            if kind == "file":
                (work / name).write_text(code)
                continue
            if kind == "run: server":
                error = serve(code, work, env)
            else:
                done = subprocess.run(["bash", "-e", "-o", "pipefail", "-c", code], cwd=work, env=env,
                                      capture_output=True, text=True, timeout=600)
                error = "" if done.returncode == 0 else f"status {done.returncode}\n{done.stdout}{done.stderr}"
            if error:
                failures.append(f"{page.name}, example {n}:\n{code}\n-> {error}")
                break  # later examples of the page build on this one
    return failures


def main() -> int:
    src, build = Path(sys.argv[1]).resolve(), Path(sys.argv[2]).resolve()
    pages = [Path(p).resolve() for p in sys.argv[3:]] or [src / "README.md", *sorted((src / "docs").glob("*.md"))]
    failures = []
    for page in pages:
        failures += run_page(src, build, page)
        print(f"{page.name}: {'failed' if failures and failures[-1].startswith(page.name) else 'ok'}")
    for failure in failures:
        print(failure, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
