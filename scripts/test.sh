#!/usr/bin/env bash
# Checks the layers of the sources (scripts/check_layers.py), then builds the library and runs
# every test: a normal build, the whole suite again with the scalar kernels forced
# (QRX_SIMD=scalar), the ASan+UBSan build, the ThreadSanitizer build of the threaded tests, and
# short fuzz runs of every fuzz target.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
jobs=$(nproc)

echo "== layers (every include of the library and the tools points down; ARCHITECTURE.md)"
python3 scripts/check_layers.py

echo "== build and test (RelWithDebInfo)"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQRX_REQUIRE_ALL=ON >/dev/null
cmake --build build -j"$jobs"
ctest --test-dir build --output-on-failure -j"$jobs"

echo "== Python package"
PYTHONPATH=python QRX_SDK_LIBRARY=build/libqrx_sdk.so.1 QRX_TOOL=build/tools/qrx /usr/bin/python3 -m pytest -q python/tests

echo "== test with the scalar kernels forced (QRX_SIMD=scalar, same build)"
QRX_SIMD=scalar ctest --test-dir build --output-on-failure -j"$jobs"

echo "== build and test (ASan+UBSan)"
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DQRX_SANITIZE=ON -DQRX_BUILD_BENCH=OFF -DQRX_REQUIRE_ALL=ON >/dev/null
cmake --build build-asan -j"$jobs"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --test-dir build-asan --output-on-failure -j"$jobs"

echo "== threaded tests (TSan)"
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQRX_TSAN=ON -DQRX_BUILD_BENCH=OFF -DQRX_BUILD_TOOLS=OFF -DQRX_REQUIRE_ALL=ON >/dev/null
cmake --build build-tsan -j"$jobs"
TSAN_OPTIONS=halt_on_error=1 ctest --test-dir build-tsan --output-on-failure -L threads -j"$jobs"

echo "== fuzz (short runs)"
bash scripts/fuzz.sh "${QRX_FUZZ_SECONDS:-30}"
echo "== all tests passed"
