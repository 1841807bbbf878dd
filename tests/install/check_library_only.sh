#!/usr/bin/env bash
# The library-only build as README.md gives it, on a machine with only the library's own build
# dependencies: the packages of the tool, the tests and the benchmarks are hidden (their CMake
# packages disabled, their pkg-config files left out of the search path, the viewer's npm packages
# absent from the copied sources). The configure must succeed and say what it left out; the library
# must build, install into a fresh prefix and be usable from pkg-config. The same hidden machine with
# QRX_REQUIRE_ALL=ON (the CI's configure) must stop, naming what is missing.
# Usage: check_library_only.sh SOURCE_DIR WORK_DIR
set -euo pipefail
src=$1
work=$2
rm -rf "$work"
mkdir -p "$work/src"
# The tracked sources only: no build trees, no web/node_modules.
if git -C "$src" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  git -C "$src" ls-files -z --cached --others --exclude-standard | (cd "$src" && xargs -0 tar cf -) | tar xf - -C "$work/src"
else
  tar cf - -C "$src" --exclude='./build*' --exclude=./web/node_modules --exclude=./.git . | tar xf - -C "$work/src"
fi
test ! -e "$work/src/web/node_modules"

# pkg-config sees every installed .pc file except those of the tool and the benchmarks.
pcdir=$work/pkgconfig
mkdir -p "$pcdir"
IFS=: read -r -a pcpath <<<"$(pkg-config --variable pc_path pkg-config)"
for d in "${pcpath[@]}"; do
  [ -d "$d" ] || continue
  for pc in "$d"/*.pc; do
    [ -e "$pc" ] || continue
    case $(basename "$pc") in
      openslide.pc | libmicrohttpd.pc | lcms2.pc | libtiff-4.pc | libpng*.pc | libjpeg.pc | gtest*.pc | gmock*.pc | benchmark*.pc) ;;
      *) [ -e "$pcdir/$(basename "$pc")" ] || ln -s "$pc" "$pcdir/" ;;
    esac
  done
done
export PKG_CONFIG_LIBDIR=$pcdir
unset PKG_CONFIG_PATH
hide=(-DCMAKE_DISABLE_FIND_PACKAGE_JPEG=ON -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON
      -DCMAKE_DISABLE_FIND_PACKAGE_PNG=ON -DCMAKE_DISABLE_FIND_PACKAGE_TIFF=ON
      -DCMAKE_DISABLE_FIND_PACKAGE_DCMTK=ON -DCMAKE_DISABLE_FIND_PACKAGE_OpenSSL=ON)
# ccache, when present, through CMake's own environment variables (the commands stay as written).
if command -v ccache >/dev/null; then
  export CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache
fi

cd "$work/src"
# README.md, "Building only the library":
cmake -S . -B build "${hide[@]}" >"$work/configure.log" 2>&1 || { cat "$work/configure.log"; exit 1; }
cmake --build build -j2 >"$work/build.log" 2>&1 || { tail -50 "$work/build.log"; exit 1; }
cmake --install build --prefix "$work/prefix" >"$work/install.log"

fail=0
for note in "the qrx tool and its tests left out: missing the viewer's OpenSeadragon" "OpenSlide (libopenslide-dev)" \
            "libjpeg (libjpeg-dev)" "libmicrohttpd (libmicrohttpd-dev)" "DCMTK (libdcmtk-dev)" \
            "tests left out: libjpeg is not installed" "benchmarks left out: libjpeg is not installed"; do
  grep -qF -- "$note" "$work/configure.log" || { echo "configure did not say: $note" >&2; fail=1; }
done
# Nothing beside the library was built or installed.
for f in build/tools/qrx build/tests "$work/prefix/bin/qrx"; do
  [ ! -e "$f" ] || { echo "left-out part present: $f" >&2; fail=1; }
done
for f in include/qrx_sdk.h lib/libqrx_sdk.so.1 lib/pkgconfig/qrx_sdk.pc lib/cmake/qrx_sdk/qrx_sdkConfig.cmake; do
  [ -e "$work/prefix/$f" ] || [ -e "$work/prefix/${f/lib\//lib\/x86_64-linux-gnu\/}" ] || { echo "not installed: $f" >&2; fail=1; }
done
[ "$fail" = 0 ] || { cat "$work/configure.log"; exit 1; }

# The installed library as a C program meets it.
libdir=$(dirname "$(find "$work/prefix" -name libqrx_sdk.so.1 | head -1)")
cat >"$work/app.c" <<'C'
#include <qrx_sdk.h>
#include <stdio.h>
int main(void) {
  printf("%s\n", QrxGetVersion());
  return 0;
}
C
# shellcheck disable=SC2046
PKG_CONFIG_PATH=$libdir/pkgconfig cc "$work/app.c" -o "$work/app" $(PKG_CONFIG_PATH=$libdir/pkgconfig pkg-config --cflags --libs qrx_sdk)
version=$(LD_LIBRARY_PATH=$libdir "$work/app")
grep -q "^project(qrx_sdk VERSION $version " CMakeLists.txt || { echo "installed library says version '$version'" >&2; exit 1; }

# The CI's configure on the same machine stops and names what is missing.
if cmake -S . -B build-ci -DQRX_REQUIRE_ALL=ON "${hide[@]}" >"$work/ci.log" 2>&1; then
  echo "QRX_REQUIRE_ALL=ON configured without the tool's dependencies" >&2
  exit 1
fi
# (CMake wraps the error's text: compared with its lines joined.)
tr -s ' \n' ' ' <"$work/ci.log" | grep -qF "the qrx tool and its tests cannot be built: missing the viewer's OpenSeadragon" ||
  { cat "$work/ci.log"; exit 1; }
rm -rf "$work"
echo "library-only build: configured with notes, built, installed and used; QRX_REQUIRE_ALL=ON refused"
