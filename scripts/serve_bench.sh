#!/usr/bin/env bash
# Load benchmark of qrx serve with wrk (scripts/serve_bench.py): pass-through tile rate, latency,
# errors and peak memory, and computed IIIF regions against the same reads through the C
# interface. Usage: scripts/serve_bench.sh [BUILD_DIR] (default build-release, built when absent).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-release}
if [ ! -x "$build/tools/qrx" ]; then
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DQRX_BUILD_TESTS=OFF >/dev/null
  cmake --build "$build" -j"$(nproc)" --target qrx qrx_sdk
fi
out="$build/serve_bench"
mkdir -p "$out"
if [ ! -f "$out/bench.qrx" ]; then
  /usr/bin/python3 scripts/make_picture.py 8192 8192 "$out/picture.ppm" 5 --dense
  "$build/tools/qrx" create "$out/picture.ppm" "$out/bench.qrx" --mag 40 --mpp 0.25 --regions whole -q
  rm -f "$out/picture.ppm"
fi
/usr/bin/python3 scripts/serve_bench.py "$build/tools/qrx" "$(ls "$build"/libqrx_sdk.so.1)" "$out/bench.qrx" "${QRX_SERVE_BENCH_SECONDS:-10}"
