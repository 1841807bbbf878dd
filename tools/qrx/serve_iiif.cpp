#include "tools/qrx/serve_iiif.h"

#include <algorithm>
#include <cmath>

#include "tools/qrx/cli.h"
#include "tools/qrx/report.h"

namespace qrx_tool {

namespace {

bool Refuse(IiifRefusal* refusal, int status, const std::string& message) {
  refusal->status = status;
  refusal->message = message;
  return false;
}

// Splits "a,b,c" at every comma (empty parts kept).
std::vector<std::string> SplitCommas(const std::string& text) {
  std::vector<std::string> parts(1);
  for (char c : text) {
    if (c == ',') {
      parts.emplace_back();
    } else {
      parts.back() += c;
    }
  }
  return parts;
}

// A whole number of pixels, 0..2^32-1, in plain decimal.
bool PixelCount(const std::string& text, uint32_t minimum, uint32_t* value) {
  return ParseU32(text, minimum, UINT32_MAX, value);
}

// ---- region ----

bool ParseRegion(const std::string& text, uint32_t imageWidth, uint32_t imageHeight, Rect* region,
                 IiifRefusal* refusal) {
  if (text == "full") {
    *region = Rect(0, 0, imageWidth, imageHeight);
    return true;
  }
  if (text == "square") {
    const uint32_t side = std::min(imageWidth, imageHeight);
    *region = Rect((imageWidth - side) / 2, (imageHeight - side) / 2, side, side);
    return true;
  }
  if (text.compare(0, 4, "pct:") == 0) return Refuse(refusal, 501, "regions in percent are not offered");
  const std::vector<std::string> parts = SplitCommas(text);
  uint32_t x = 0, y = 0, w = 0, h = 0;
  if (parts.size() != 4 || !PixelCount(parts[0], 0, &x) || !PixelCount(parts[1], 0, &y) ||
      !PixelCount(parts[2], 1, &w) || !PixelCount(parts[3], 1, &h)) {
    return Refuse(refusal, 400, "region must be full, square or x,y,w,h with w and h above 0");
  }
  if (x >= imageWidth || y >= imageHeight) return Refuse(refusal, 400, "region lies outside the image");
  // The part beyond the image is cut off, as the API asks.
  *region = Rect(x, y, std::min<uint32_t>(w, imageWidth - x), std::min<uint32_t>(h, imageHeight - y));
  return true;
}

// ---- size ----

// The largest size of the same aspect within the server's limits, allowing upscaling or not.
void FitLimits(bool upscale, double* width, double* height) {
  double scale = std::min({kIiifMaxSide / *width, kIiifMaxSide / *height,
                           std::sqrt(static_cast<double>(kIiifMaxArea) / (*width * *height))});
  if (!upscale) scale = std::min(scale, 1.0);
  if (scale != 1.0) {
    *width = std::max(1.0, std::floor(*width * scale));
    *height = std::max(1.0, std::floor(*height * scale));
  }
}

bool ParseSize(const std::string& whole, const Rect& region, uint32_t* outWidth, uint32_t* outHeight,
               IiifRefusal* refusal) {
  const bool upscale = !whole.empty() && whole[0] == '^';
  const std::string text = upscale ? whole.substr(1) : whole;
  const double rw = region.w, rh = region.h;
  double width = 0, height = 0;
  if (text == "max") {
    width = rw;
    height = rh;
    FitLimits(upscale, &width, &height);
  } else if (text.compare(0, 4, "pct:") == 0) {
    float percent = 0;
    if (!ParseFloat(text.substr(4), &percent) || !(percent > 0) || percent > 1e6f) {
      return Refuse(refusal, 400, "size pct:n needs a number n above 0");
    }
    width = std::round(rw * percent / 100);
    height = std::round(rh * percent / 100);
  } else {
    const bool confined = !text.empty() && text[0] == '!';
    const std::vector<std::string> parts = SplitCommas(confined ? text.substr(1) : text);
    uint32_t w = 0, h = 0;
    const bool haveW = parts.size() == 2 && !parts[0].empty();
    const bool haveH = parts.size() == 2 && !parts[1].empty();
    if (parts.size() != 2 || (!haveW && !haveH) || (haveW && !PixelCount(parts[0], 1, &w)) ||
        (haveH && !PixelCount(parts[1], 1, &h)) || (confined && !(haveW && haveH))) {
      return Refuse(refusal, 400, "size must be max, w,, ,h, w,h, !w,h or pct:n (each may start with ^)");
    }
    if (confined) {
      double scale = std::min(w / rw, h / rh);
      if (!upscale) scale = std::min(scale, 1.0);
      width = std::max(1.0, std::floor(rw * scale));
      height = std::max(1.0, std::floor(rh * scale));
      FitLimits(false, &width, &height);  // as large as possible within the server's limits too
    } else if (haveW && haveH) {
      width = w;
      height = h;
    } else if (haveW) {
      width = w;
      height = std::round(rh * w / rw);
    } else {
      height = h;
      width = std::round(rw * h / rh);
    }
  }
  if (width < 1 || height < 1) return Refuse(refusal, 400, "the requested size has no pixels");
  if (!upscale && (width > rw || height > rh)) {
    return Refuse(refusal, 400, "the size is larger than the region; ask with ^ to upscale");
  }
  if (width > kIiifMaxSide || height > kIiifMaxSide || width * height > static_cast<double>(kIiifMaxArea)) {
    return Refuse(refusal, 400,
                  "the size passes the limit of " + std::to_string(kIiifMaxArea) + " pixels (" +
                      std::to_string(kIiifMaxSide) + " on a side); see maxArea in info.json");
  }
  *outWidth = static_cast<uint32_t>(width);
  *outHeight = static_cast<uint32_t>(height);
  return true;
}

}  // namespace

// ---- request ----

bool ParseIiifRequest(const std::string& region, const std::string& size, const std::string& rotation,
                      const std::string& qualityFormat, uint32_t imageWidth, uint32_t imageHeight, IiifRequest* request,
                      IiifRefusal* refusal) {
  if (imageWidth == 0 || imageHeight == 0) return Refuse(refusal, 404, "the image has no pixels");
  if (!ParseRegion(region, imageWidth, imageHeight, &request->region, refusal)) return false;
  if (!ParseSize(size, request->region, &request->width, &request->height, refusal)) return false;
  float degrees = 0;
  const bool mirrored = !rotation.empty() && rotation[0] == '!';
  if (!ParseFloat(mirrored ? rotation.substr(1) : rotation, &degrees) || degrees < 0 || degrees > 360) {
    return Refuse(refusal, 400, "rotation must be a number of degrees 0..360, optionally after !");
  }
  if (mirrored || (degrees != 0 && degrees != 360)) return Refuse(refusal, 501, "only rotation 0 is offered");
  const size_t dot = qualityFormat.rfind('.');
  if (dot == std::string::npos) return Refuse(refusal, 400, "quality.format expected, e.g. default.jpg");
  const std::string quality = qualityFormat.substr(0, dot);
  const std::string format = qualityFormat.substr(dot + 1);
  if (quality != "default" && std::find(std::begin(kIiifExtraQualities), std::end(kIiifExtraQualities), quality) ==
                                  std::end(kIiifExtraQualities)) {
    return Refuse(refusal, quality == "gray" || quality == "bitonal" ? 501 : 400, "quality must be default or color");
  }
  if (format != "jpg") return Refuse(refusal, 501, "only the jpg format is offered");
  return true;
}

// ---- info.json ----

std::vector<std::pair<uint32_t, uint32_t>> IiifSizes(const IiifImageFacts& facts) {
  std::vector<std::pair<uint32_t, uint32_t>> sizes;
  for (auto it = facts.scaleFactors.rbegin(); it != facts.scaleFactors.rend(); ++it) {
    const uint64_t w = (uint64_t{facts.width} + *it - 1) / *it, h = (uint64_t{facts.height} + *it - 1) / *it;
    if (w <= kIiifMaxSide && h <= kIiifMaxSide && w * h <= kIiifMaxArea) sizes.emplace_back(w, h);
  }
  return sizes;
}

std::string IiifInfoJson(const IiifImageFacts& facts) {
  std::string sizes;
  for (const auto& size : IiifSizes(facts)) {
    sizes += std::string(sizes.empty() ? "" : ", ") + "{\"width\": " + std::to_string(size.first) +
             ", \"height\": " + std::to_string(size.second) + "}";
  }
  std::string qualities;
  for (const char* quality : kIiifExtraQualities) {
    qualities += std::string(qualities.empty() ? "" : ", ") + JsonQuote(quality);
  }
  std::string scaleFactors;
  for (uint64_t factor : facts.scaleFactors) {
    scaleFactors += (scaleFactors.empty() ? "" : ", ") + std::to_string(factor);
  }
  return "{\n"
         "  \"@context\": \"http://iiif.io/api/image/3/context.json\",\n"
         "  \"id\": " +
         JsonQuote(facts.id) +
         ",\n"
         "  \"type\": \"ImageService3\",\n"
         "  \"protocol\": \"http://iiif.io/api/image\",\n"
         "  \"profile\": \"level1\",\n"
         "  \"width\": " +
         std::to_string(facts.width) + ",\n  \"height\": " + std::to_string(facts.height) +
         ",\n"
         "  \"maxWidth\": " +
         std::to_string(kIiifMaxSide) + ",\n  \"maxHeight\": " + std::to_string(kIiifMaxSide) +
         ",\n  \"maxArea\": " + std::to_string(kIiifMaxArea) +
         ",\n"
         "  \"tiles\": [{\"width\": " +
         std::to_string(facts.tileWidth) + ", \"height\": " + std::to_string(facts.tileHeight) +
         ", \"scaleFactors\": [" + scaleFactors +
         "]}],\n"
         "  \"sizes\": [" +
         sizes +
         "],\n"
         "  \"extraQualities\": [" +
         qualities +
         "],\n"
         "  \"extraFeatures\": [\"sizeByConfinedWh\", \"sizeByPct\", \"sizeUpscaling\"],\n"
         "  \"preferredFormats\": [\"jpg\"]\n"
         "}\n";
}

}  // namespace qrx_tool
