// The viewer's files, built into the program from web/ (cmake/qrx_web_assets.cmake): our page,
// script and style and OpenSeadragon with its button images. `qrx export --format dzi` copies
// them beside the tiles; a server answers with them. Nothing is fetched at run time.
#ifndef QRX_TOOLS_QRX_WEB_ASSETS_H
#define QRX_TOOLS_QRX_WEB_ASSETS_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace qrx_tool {

struct EmbeddedFile {
  const char* path;  // relative, '/'-separated: "index.html", "openseadragon/images/home_rest.png"
  const uint8_t* data;
  size_t size;
};

// Every file, "index.html" first; the table lives in the generated qrx_web_assets_data.cpp.
extern const EmbeddedFile kEmbeddedWebFiles[];
extern const size_t kEmbeddedWebFileCount;

// The file at `path`, or null.
const EmbeddedFile* FindWebFile(const std::string& path);
// The HTTP content type of a file by its extension ("text/html; charset=utf-8", "image/png", ...).
const char* WebContentType(const std::string& path);

// What the page shows of a slide when its address names none.
struct ViewerSlide {
  std::string name;       // shown as the title
  std::string tilesUrl;   // the DeepZoom tile folder, ending in '/', relative to the page ("NAME_files/")
  uint32_t tileSize = 0;  // DeepZoom tile size, no overlap, JPEG tiles
  uint32_t width = 0;     // full-resolution size
  uint32_t height = 0;
  float magnification = 0;  // 0: unknown
  float mpp = 0;            // micrometres per full-resolution pixel; 0: unknown (no scale bar)
};

// The slide block's JSON: the name, the DeepZoom description inline (OpenSeadragon's tile source
// object) and the calibration when known.
std::string ViewerSlideJson(const ViewerSlide& slide);

// `text` with every byte outside the unreserved URL characters percent-encoded.
std::string PercentEncode(const std::string& text);

// index.html with its slide block (the JSON in <script id="qrx-slide">) set to `slideJson`, which
// names the slide's tile source when the page has no ?dzi= parameter. Every "<" in the JSON (only
// inside its strings) is written "\u003c", so that no text can end the script element early. Empty when the page has no
// such block.
std::string ViewerPage(const std::string& slideJson);

}  // namespace qrx_tool

#endif  // QRX_TOOLS_QRX_WEB_ASSETS_H
