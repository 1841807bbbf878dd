#!/usr/bin/env bash
# Installs what the build, tests, fuzzers, tools, Python package and viewer need, when missing:
# Debian packages, and the viewer's npm packages from web/package-lock.json.
set -euo pipefail
cd "$(dirname "$0")/.."
pkgs=(cmake make g++ pkg-config python3 clang libclang-rt-14-dev libgtest-dev libgmock-dev libbenchmark-dev
      libjpeg-dev libpng-dev libtiff-dev libopenslide-dev
      # the Python package and its tests; the independent readers the exports are checked with
      python3-numpy python3-pil python3-pytest python3-dask python3-distributed python3-openslide python3-tifffile
      libvips-tools
      # qrx.torch.PatchDataset's tests and benchmark (the package itself imports without it)
      python3-torch
      # qrx serve: the load benchmark
      wrk
      # qrx serve: its HTTP library (epoll event threads, responses sent from files)
      libmicrohttpd-dev
      # slides at http(s) URLs: libcurl for the range requests, lighttpd for the tests and benchmark
      libcurl4-openssl-dev lighttpd
      # the viewer's browser tests (selenium drives Debian's chromium through chromium-driver)
      chromium chromium-driver python3-selenium
      # qrx export --format dicom: DCMTK and Little CMS; the validator, reader and PACS its tests use
      libdcmtk-dev liblcms2-dev libssl-dev dicom3tools python3-pydicom orthanc orthanc-dicomweb orthanc-wsi
      # qrx's man pages: groff renders them in their test
      groff-base
      # scripts/package.sh: dpkg-shlibdeps for the .deb dependencies, pip/setuptools/wheel for the
      # wheel, venv for its test
      dpkg-dev python3-pip python3-setuptools python3-wheel python3-venv)
# Node.js and npm for the viewer's packages: Debian's, unless a Node.js with npm is already there.
command -v npm >/dev/null 2>&1 || pkgs+=(nodejs npm)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  $SUDO apt-get update -y
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi
# Installed again whenever the lock file changed since the last install.
if [ -f web/package-lock.json ]; then
  stamp=web/node_modules/.qrx-lock.sha256
  want=$(sha256sum web/package-lock.json | cut -d' ' -f1)
  if [ "$(cat "$stamp" 2>/dev/null)" != "$want" ]; then
    echo "installing the viewer's npm packages (web/package-lock.json)"
    npm ci --prefix web --no-audit --no-fund
    echo "$want" > "$stamp"
  fi
fi
