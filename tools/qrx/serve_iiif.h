// The IIIF Image API 3.0 requests of `qrx serve`: the four path parameters of an image request
// (region, size, rotation, quality.format) checked against the image and turned into a rectangle
// of the full-resolution frame, an output size, a turn and a colour form, and the info.json
// document. Pure functions on values; the server draws the pixels.
//
// Offered (every feature of level 2, and mirroring and upscaling besides): region full, square,
// x,y,w,h, pct:x,y,w,h; size max, w,, ,h, w,h, !w,h, pct:n, each with a leading ^ to allow
// upscaling; rotation 0, 90, 180, 270 (and 360), each with a leading ! to mirror first; quality
// default, color, gray, bitonal; format jpg, png. Whatever else is asked is refused with 400, as
// the API asks of a value that is malformed or not supported (501 is only for ^ on a server that
// never upscales, which this one is not). Output is limited to kIiifMaxArea pixels and
// kIiifMaxSide on a side (declared in info.json as maxArea, maxWidth, maxHeight): `max` is scaled
// down to fit them, any other size beyond them is refused with 400.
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
// The qualities answered besides "default" (colour: the slides are in colour), as info.json
// lists them in extraQualities.
constexpr const char* kIiifExtraQualities[] = {"color", "gray", "bitonal"};

// The colour form of an answer: `default` and `color` are the slide's colours.
enum class IiifQuality { kColor, kGray, kBitonal };
enum class IiifFormat { kJpeg, kPng };

// A checked image request.
struct IiifRequest {
  Rect region;         // full-resolution pixels, inside the image
  uint32_t width = 0;  // the scaled region, before it is turned
  uint32_t height = 0;
  bool mirrored = false;  // reflected on the vertical axis, before the turn
  uint32_t turns = 0;     // quarter turns clockwise, 0..3
  IiifQuality quality = IiifQuality::kColor;
  IiifFormat format = IiifFormat::kJpeg;

  // The answer's size: the scaled region, its sides swapped by an odd number of turns.
  uint32_t OutputWidth() const { return turns % 2 == 0 ? width : height; }
  uint32_t OutputHeight() const { return turns % 2 == 0 ? height : width; }
  // True when the answer is the scaled region's colour JPEG as is: the only answer a stored
  // tile can be sent for byte for byte.
  bool PlainColorJpeg() const {
    return !mirrored && turns == 0 && quality == IiifQuality::kColor && format == IiifFormat::kJpeg;
  }
  // The request in its canonical form (x,y,w,h/w,h/[!]degrees/quality.format, `default` for the
  // colour answers), for entity tags: two requests for the same picture share it.
  std::string Canonical() const;
  const char* ContentType() const { return format == IiifFormat::kPng ? "image/png" : "image/jpeg"; }
};

// Why a request is refused: an HTTP status (400: malformed, not supported or too large) and a
// sentence.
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
  // The server sends CORS headers (--allow-origin): levels 1 and 2 require them, so without
  // them the document claims level 0 and names every feature it serves beyond it.
  bool cors = false;
};

// The whole image at each scale factor, where it fits the server's limits: the sizes info.json
// offers, smallest first.
std::vector<std::pair<uint32_t, uint32_t>> IiifSizes(const IiifImageFacts& facts);

std::string IiifInfoJson(const IiifImageFacts& facts);

}  // namespace qrx_tool

#endif  // QRX_TOOLS_QRX_SERVE_IIIF_H
