#!/usr/bin/env bash
# The main job: build, write a slide from a generated picture and read it back.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
# build/ keeps the build type it was configured with (README.md's build uses the default,
# RelWithDebInfo), so the demo never rebuilds a tree of another type; everything it runs must be
# there, so a missing dependency stops the configure.
cmake -S . -B build -DQRX_REQUIRE_ALL=ON -DQRX_BUILD_TOOLS=ON >/dev/null
cmake --build build -j"$(nproc)"
echo "library built: $(ls build/libqrx_sdk.so.*.*.* 2>/dev/null)"
echo "exported functions: $(nm -D --defined-only build/libqrx_sdk.so | awk '$2 == "T" {print $3}' | wc -l)"

out=build/demo
mkdir -p "$out"
echo "== writing a slide"
./build/tools/qrx_demo "$out/demo_slide.qrx"

echo "== reading it back"
mkdir -p "$out/read_back"
./build/tools/qrx_demo_read "$out/demo_slide.qrx" "$out/read_back"

# The command-line tool: a file written from a generated slide-like picture, then looked at,
# read back and proven sound.
qrx=build/tools/qrx
python3 scripts/make_picture.py 6144 4096 "$out/picture.ppm"
"$qrx" create "$out/picture.ppm" "$out/slide.qrx" --mag 40 --mpp 0.25
"$qrx" info "$out/slide.qrx"
"$qrx" region "$out/slide.qrx" --mag 10 --x 0 --y 0 --width 1536 --height 1024 -o "$out/region_10x.jpg"
"$qrx" attached "$out/slide.qrx" thumbnail -o "$out/thumbnail.jpg"
"$qrx" verify "$out/slide.qrx"
"$qrx" verify "$out/demo_slide.qrx"
# Taking the slide elsewhere: a pyramidal TIFF that OpenSlide, QuPath, libvips and tifffile open;
# the summary counts the tiles copied byte for byte, encoded, and pointing at the shared white tile.
"$qrx" export "$out/slide.qrx" "$out/slide.tif"
echo "demo pictures in $out: region_10x.jpg, thumbnail.jpg, slide.tif"

# The slide published for the web: a static DeepZoom folder with its viewer page.
echo "== a DeepZoom folder for the web"
rm -rf "$out/dzi"
"$qrx" export "$out/slide.qrx" "$out/dzi" --format dzi
echo "demo DeepZoom folder: $out/dzi (python3 -m http.server -d $out/dzi 8000, then open http://127.0.0.1:8000/)"

echo "== the Python package"
PYTHONPATH=python QRX_SDK_LIBRARY=build/libqrx_sdk.so.1 /usr/bin/python3 python/examples/read_region.py "$out/slide.qrx" "$out"

# The slide in a browser: qrx serve on a free port, a headless Chromium screenshot of the viewer
# once OpenSeadragon reports the view loaded, then the server is stopped.
echo "== serving the slide (qrx serve) and a screenshot of the viewer"
"$qrx" serve "$out/slide.qrx" --port 0 >"$out/serve.log" 2>&1 &
server=$!
trap 'kill "$server" 2>/dev/null || true' EXIT
for _ in $(seq 100); do grep -q "http://" "$out/serve.log" && break; sleep 0.1; done
url=$(grep -o 'http://127\.0\.0\.1:[0-9]*' "$out/serve.log" | head -1)
/usr/bin/python3 scripts/viewer_screenshot.py "$url/view/slide" "$out/viewer.png"
kill "$server"
wait "$server" || true
trap - EXIT
echo "viewer screenshot: $out/viewer.png (served at $url/view/slide)"
