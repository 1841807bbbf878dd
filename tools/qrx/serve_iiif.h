// The IIIF Image API 3.0 requests of `qrx serve`: the four path parameters of an image request
// (region, size, rotation, quality.format) checked against the image and turned into a rectangle
// of the full-resolution frame and an output size, and the info.json document. Pure functions on
// values; the server draws the pixels.
//
// Supported (level 1 and a little more): region full, square, x,y,w,h; size max, w,, ,h, w,h,
// !w,h, pct:n, each with a leading ^ to allow upscaling; rotation 0; quality default or color;
// format jpg. Output is limited to kIiifMaxArea pixels and kIiifMaxSide on a side (declared in
// info.json as maxArea, maxWidth, maxHeight): `max` is scaled down to fit them, any other size
// beyond them is refused with 400.
#ifndef QRX_TOOLS_QRX_SERVE_IIIF_H
#define QRX_TOOLS_QRX_SERVE_IIIF_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tools/qrx/tile_grid.h"

namespace qrx_tool {

constexpr uint64_t kIiifMaxArea = 4194304;  // 2048 x 2048
constexpr uint32_t kIiifMaxSide = 8192;
// The qualities answered besides "default" (the same pixels: the slides are in colour), as
// info.json lists them in extraQualities.
constexpr const char* kIiifExtraQualities[] = {"color"};

// A checked image request.
struct IiifRequest {
  Rect region;         // full-resolution pixels, inside the image
  uint32_t width = 0;  // output pixels
  uint32_t height = 0;
};

// Why a request is refused: an HTTP status (400 malformed or too large, 501 a feature this
// server does not offer) and a sentence.
struct IiifRefusal {
  int status = 400;
  std::string message;
};

// Parses the four parameters for an image of imageWidth x imageHeight. Returns false with
// `refusal` filled for anything it cannot answer.
[[nodiscard]] bool ParseIiifRequest(const std::string& region, const std::string& size, const std::string& rotation,
                                    const std::string& qualityFormat, uint32_t imageWidth, uint32_t imageHeight,
                                    IiifRequest* request, IiifRefusal* refusal);

// What info.json says about an image.
struct IiifImageFacts {
  std::string id;  // the image's base URI, absolute
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t tileWidth = 0;
  uint32_t tileHeight = 0;
  std::vector<uint64_t> scaleFactors;  // of the stored levels, finest first
};

// The whole image at each scale factor, where it fits the server's limits: the sizes info.json
// offers, smallest first.
std::vector<std::pair<uint32_t, uint32_t>> IiifSizes(const IiifImageFacts& facts);

std::string IiifInfoJson(const IiifImageFacts& facts);

}  // namespace qrx_tool

#endif  // QRX_TOOLS_QRX_SERVE_IIIF_H
