#!/usr/bin/env bash
# The packages of scripts/package.sh as a user meets them: the .deb packages unpacked into a
# throw-away root (dpkg -x) with their control data read back (dpkg-deb), the program run from
# there on a slide it makes, a C program built with the unpacked pkg-config file, the Python
# package imported from there; the wheel installed offline into a venv that reads a slide with the
# library the wheel bundles (never the build tree's, never $QRX_SDK_LIBRARY's).
# Usage: check_packages.sh SOURCE_DIR BUILD_DIR   (BUILD_DIR built with the tool)
set -euo pipefail
src=$(realpath "$1")
build=$(realpath "$2")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
version=$(sed -n 's/^project(qrx_sdk VERSION \([0-9.]*\) .*/\1/p' "$src/CMakeLists.txt")
bash "$src/scripts/package.sh" --built "$build" "$work/packages" >/dev/null
cd "$work"
fail() { echo "$*" >&2; exit 1; }
# (Outputs are taken whole before grep -q reads them: a writer cut off by grep's early exit would
# fail the pipe under pipefail.)

# -- control data: names, versions, dependencies
field() { dpkg-deb -f "packages/$1_${version}_amd64.deb" "$2"; }
for p in libqrx-sdk1 libqrx-sdk-dev qrx python3-qrx; do
  [ "$(field "$p" Package)" = "$p" ] || fail "$p: package name $(field "$p" Package)"
  [ "$(field "$p" Version)" = "$version" ] || fail "$p: version $(field "$p" Version)"
done
[ "$(field libqrx-sdk-dev Depends)" = "libqrx-sdk1 (= $version)" ] || fail "dev depends: $(field libqrx-sdk-dev Depends)"
grep -q "libqrx-sdk1 (= $version)" <<<"$(field python3-qrx Depends)" || fail "python3-qrx depends: $(field python3-qrx Depends)"
grep -q "python3-numpy" <<<"$(field python3-qrx Depends)" || fail "python3-qrx depends: $(field python3-qrx Depends)"
grep -q "libcurl4" <<<"$(field libqrx-sdk1 Depends)" || fail "library depends: $(field libqrx-sdk1 Depends)"
for lib in libopenslide0 libmicrohttpd libtiff libdcmtk; do
  grep -q "$lib" <<<"$(field qrx Depends)" || fail "qrx does not depend on $lib: $(field qrx Depends)"
done
# The library package tells ldconfig about the library, and programs which version they need.
dpkg-deb -e "packages/libqrx-sdk1_${version}_amd64.deb" control
grep -q "^libqrx_sdk 1 libqrx-sdk1 (>= $version)" control/shlibs || fail "shlibs: $(cat control/shlibs)"
grep -q ldconfig control/postinst || fail "the library package does not run ldconfig"

# -- files
mkdir root
for deb in packages/*.deb; do dpkg -x "$deb" root; done
libdir=$(dirname "$(find root -name libqrx_sdk.so.1 | head -1)")
pydir=$(dirname "$(find root -path '*-packages/qrx/__init__.py' | head -1)")
for f in usr/include/qrx_sdk.h usr/bin/qrx usr/share/man/man1/qrx.1 usr/share/man/man1/qrx-create.1 \
         usr/share/bash-completion/completions/qrx usr/share/doc/qrx/THIRD-PARTY-NOTICES \
         usr/share/doc/libqrx-sdk1/copyright usr/share/doc/python3-qrx/copyright; do
  [ -s "root/$f" ] || fail "not in the packages: $f"
done
[ -e "$libdir/pkgconfig/qrx_sdk.pc" ] && [ -e "$libdir/cmake/qrx_sdk/qrx_sdkConfig.cmake" ] && [ -L "$libdir/libqrx_sdk.so" ] ||
  fail "development files missing beside $libdir"
# Each file is in exactly one package.
dups=$(for deb in packages/*.deb; do dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $NF}'; done | sort | uniq -d)
[ -z "$dups" ] || fail "files in two packages: $dups"

# -- the program from the root: a slide made, then read back
export LD_LIBRARY_PATH=$libdir
/usr/bin/python3 "$src/scripts/make_picture.py" 1024 768 picture.ppm
root/usr/bin/qrx create picture.ppm slide.qrx --mag 20 --mpp 0.5 --quiet
root/usr/bin/qrx info slide.qrx --json >info.json
[ "$(root/usr/bin/qrx --version)" = "qrx $version" ] || fail "qrx --version: $(root/usr/bin/qrx --version)"

# -- a C program built with the unpacked pkg-config file
cat >app.c <<'C'
#include <qrx_sdk.h>
#include <stdio.h>
int main(int argc, char** argv) {
  QrxFormatFileObj* fp = NULL;
  uint32_t levels = 0;
  if (argc != 2 || GetQrxReaderEx(argv[1], &fp) != 0 || QrxGetLayerNum(fp, &levels) != 0) return 1;
  printf("%s %u\n", QrxGetVersion(), levels);
  DestroyQrxReader(fp);
  return 0;
}
C
# shellcheck disable=SC2046
cc app.c -o app $(PKG_CONFIG_PATH=$libdir/pkgconfig pkg-config --cflags --libs qrx_sdk)
levels=$(/usr/bin/python3 -c "import json; print(json.load(open('info.json'))['level_count'])")
[ "$(./app slide.qrx)" = "$version $levels" ] || fail "C program read: $(./app slide.qrx), qrx info: $levels levels"

# -- the Python package from the root (its _installed.py names /usr; the loader path finds it here)
check_py='import json, sys, qrx
s = qrx.open_slide("slide.qrx")
info = json.load(open("info.json"))
assert s.level_count == info["level_count"], (s.level_count, info["level_count"])
assert s.dimensions == (info["levels"][0]["canvas_width"], info["levels"][0]["canvas_height"]), s.dimensions
print(qrx._lib.lib()._name)'
env -u QRX_SDK_LIBRARY PYTHONPATH="$(dirname "$pydir")" /usr/bin/python3 -c "$check_py" >loaded.txt
grep -q "libqrx_sdk.so.1" loaded.txt || fail "python3-qrx loaded $(cat loaded.txt)"

# -- the wheel, offline, in a venv (numpy and Pillow from the system's site packages)
unset LD_LIBRARY_PATH
/usr/bin/python3 -m venv --system-site-packages venv
venv/bin/pip install --no-index -q packages/qrx-"$version"-py3-none-linux_x86_64.whl
QRX_SDK_LIBRARY=/nonexistent/libqrx_sdk.so.1 env -u PYTHONPATH venv/bin/python -c "$check_py" >loaded.txt
case $(cat loaded.txt) in
  "$work"/venv/lib/python3*/site-packages/qrx/libqrx_sdk.so.1) ;;
  *) fail "the wheel's package loaded $(cat loaded.txt), not its bundled library" ;;
esac
shown=$(venv/bin/pip show qrx)
grep -qx "License: Apache-2.0" <<<"$shown" || fail "wheel licence: $shown"
echo "packages: control data, files, the program, a pkg-config C program, python3-qrx and the wheel checked"
