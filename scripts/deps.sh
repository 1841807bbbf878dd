#!/usr/bin/env bash
# Installs the Debian packages the build, tests, fuzzers and tools need, when missing.
set -euo pipefail
pkgs=(cmake make g++ pkg-config python3 clang libclang-rt-14-dev libgtest-dev libgmock-dev libbenchmark-dev
      libjpeg-dev libpng-dev libtiff-dev libopenslide-dev)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -y
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi
