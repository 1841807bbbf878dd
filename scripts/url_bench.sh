#!/usr/bin/env bash
# Slides at URLs with 20 ms added to every request (lighttpd behind a delaying proxy): round trips
# of opening, and 100 random regions on 8 threads against the network's floor. Usage:
#   scripts/url_bench.sh [BUILD_DIR]   (default build-release)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-release}
PYTHONPATH=python QRX_SDK_LIBRARY="$build/libqrx_sdk.so.1" /usr/bin/python3 scripts/url_bench.py
