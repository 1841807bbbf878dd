#!/usr/bin/env bash
# The main job: build, write a slide from a generated picture and read it back.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)"
echo "library built: $(ls build/libqrx_sdk.so.*.*.* 2>/dev/null)"
echo "exported functions: $(nm -D --defined-only build/libqrx_sdk.so | awk '$2 == "T" {print $3}' | wc -l)"

out=build/demo
mkdir -p "$out"
echo "== writing a slide"
./build/tools/qrx_demo "$out/demo_slide.qrx"
