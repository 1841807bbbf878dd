#include "tools/qrx/serve_iiif.h"

#include <algorithm>
#include <cmath>

#include "tools/qrx/cli.h"
#include "tools/qrx/report.h"

namespace qrx_tool {

namespace {

bool Refuse(IiifRefusal* refusal, const std::string& message) {
  refusal->status = 400;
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

// ---- numbers with decimals (percentages, degrees) ----

// Billionths: a percentage or an angle held exactly as written, so that pct:41.6 of 1000 pixels
// is 416 pixels and not 415.99999 rounded the wrong way.
constexpr uint64_t kUnit = 1000000000;

// Digits with at most one '.' between digits ("12", "0.5", ".5"; never "+1", "1e2", "nan" or
// "1."), below 10^7; digits past the ninth decimal place are read and dropped.
bool ParseDecimal(const std::string& text, uint64_t* billionths) {
  const size_t dot = text.find('.');
  const std::string whole = text.substr(0, dot);
  const std::string fraction = dot == std::string::npos ? std::string() : text.substr(dot + 1);
  if ((whole.empty() && fraction.empty()) || (dot != std::string::npos && fraction.empty())) return false;
  uint64_t value = 0;
  size_t significant = 0;
  for (const char c : whole) {
    if (c < '0' || c > '9') return false;
    if (value != 0 || c != '0') ++significant;
    if (significant > 7) return false;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  uint64_t parts = 0, scale = kUnit;
  for (const char c : fraction) {
    if (c < '0' || c > '9') return false;
    if (scale > 1) {
      scale /= 10;
      parts += static_cast<uint64_t>(c - '0') * scale;
    }
  }
  *billionths = value * kUnit + parts;
  return true;
}

// `percent` (billionths) of `extent` pixels, rounded to the nearest pixel (halves up).
uint64_t PercentOf(uint64_t percent, uint64_t extent) {
  const unsigned __int128 scaled = static_cast<unsigned __int128>(percent) * extent * 2 + 100 * kUnit;
  const unsigned __int128 pixels = scaled / (200 * kUnit);
  return pixels > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(pixels);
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
  const bool percent = text.compare(0, 4, "pct:") == 0;
  const std::vector<std::string> parts = SplitCommas(percent ? text.substr(4) : text);
  uint64_t left = 0, top = 0, right = 0, bottom = 0;
  if (percent) {
    // Each edge is the nearest pixel to its percentage, so that regions that share an edge in
    // percent share it in pixels; a region thinner than a pixel keeps one.
    uint64_t x = 0, y = 0, w = 0, h = 0;
    if (parts.size() != 4 || !ParseDecimal(parts[0], &x) || !ParseDecimal(parts[1], &y) ||
        !ParseDecimal(parts[2], &w) || !ParseDecimal(parts[3], &h) || w == 0 || h == 0) {
      return Refuse(refusal, "region pct:x,y,w,h needs four percentages, w and h above 0");
    }
    left = PercentOf(x, imageWidth);
    top = PercentOf(y, imageHeight);
    right = std::max(left + 1, PercentOf(x + w, imageWidth));
    bottom = std::max(top + 1, PercentOf(y + h, imageHeight));
  } else {
    uint32_t x = 0, y = 0, w = 0, h = 0;
    if (parts.size() != 4 || !PixelCount(parts[0], 0, &x) || !PixelCount(parts[1], 0, &y) ||
        !PixelCount(parts[2], 1, &w) || !PixelCount(parts[3], 1, &h)) {
      return Refuse(refusal, "region must be full, square, x,y,w,h or pct:x,y,w,h with w and h above 0");
    }
    left = x, top = y, right = uint64_t{x} + w, bottom = uint64_t{y} + h;
  }
  if (left >= imageWidth || top >= imageHeight) return Refuse(refusal, "region lies outside the image");
  // The part beyond the image is cut off, as the API asks.
  right = std::min<uint64_t>(right, imageWidth);
  bottom = std::min<uint64_t>(bottom, imageHeight);
  *region = Rect(static_cast<uint32_t>(left), static_cast<uint32_t>(top), static_cast<uint32_t>(right - left),
                 static_cast<uint32_t>(bottom - top));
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
    uint64_t percent = 0;
    if (!ParseDecimal(text.substr(4), &percent) || percent == 0) {
      return Refuse(refusal, "size pct:n needs a number n above 0");
    }
    if (!upscale && percent > 100 * kUnit) return Refuse(refusal, "size pct:n above 100 needs ^ to upscale");
    width = static_cast<double>(PercentOf(percent, region.w));
    height = static_cast<double>(PercentOf(percent, region.h));
  } else {
    const bool confined = !text.empty() && text[0] == '!';
    const std::vector<std::string> parts = SplitCommas(confined ? text.substr(1) : text);
    uint32_t w = 0, h = 0;
    const bool haveW = parts.size() == 2 && !parts[0].empty();
    const bool haveH = parts.size() == 2 && !parts[1].empty();
    if (parts.size() != 2 || (!haveW && !haveH) || (haveW && !PixelCount(parts[0], 1, &w)) ||
        (haveH && !PixelCount(parts[1], 1, &h)) || (confined && !(haveW && haveH))) {
      return Refuse(refusal, "size must be max, w,, ,h, w,h, !w,h or pct:n (each may start with ^)");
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
  if (width < 1 || height < 1) return Refuse(refusal, "the requested size has no pixels");
  if (!upscale && (width > rw || height > rh)) {
    return Refuse(refusal, "the size is larger than the region; ask with ^ to upscale");
  }
  if (width > kIiifMaxSide || height > kIiifMaxSide || width * height > static_cast<double>(kIiifMaxArea)) {
    return Refuse(refusal, "the size passes the limit of " + std::to_string(kIiifMaxArea) + " pixels (" +
                               std::to_string(kIiifMaxSide) + " on a side); see maxArea in info.json");
  }
  *outWidth = static_cast<uint32_t>(width);
  *outHeight = static_cast<uint32_t>(height);
  return true;
}

// ---- rotation, quality and format ----

bool ParseRotation(const std::string& text, bool* mirrored, uint32_t* turns, IiifRefusal* refusal) {
  *mirrored = !text.empty() && text[0] == '!';
  uint64_t degrees = 0;
  if (!ParseDecimal(*mirrored ? text.substr(1) : text, &degrees) || degrees > 360 * kUnit) {
    return Refuse(refusal, "rotation must be a number of degrees 0..360, optionally after !");
  }
  // Turns by other angles would need a transparent background and a resampling of their own: not
  // offered, and refused as the API asks of an unsupported rotation.
  if (degrees % (90 * kUnit) != 0) return Refuse(refusal, "only rotations by 0, 90, 180 or 270 degrees are offered");
  *turns = static_cast<uint32_t>(degrees / (90 * kUnit)) % 4;
  return true;
}

bool ParseQualityFormat(const std::string& text, IiifQuality* quality, IiifFormat* format, IiifRefusal* refusal) {
  const size_t dot = text.rfind('.');
  if (dot == std::string::npos) return Refuse(refusal, "quality.format expected, e.g. default.jpg");
  const std::string name = text.substr(0, dot);
  const std::string extension = text.substr(dot + 1);
  if (name == "default" || name == "color") {
    *quality = IiifQuality::kColor;
  } else if (name == "gray") {
    *quality = IiifQuality::kGray;
  } else if (name == "bitonal") {
    *quality = IiifQuality::kBitonal;
  } else {
    return Refuse(refusal, "quality must be default, color, gray or bitonal");
  }
  if (extension == "jpg") {
    *format = IiifFormat::kJpeg;
  } else if (extension == "png") {
    *format = IiifFormat::kPng;
  } else {
    return Refuse(refusal, "format must be jpg or png");
  }
  return true;
}

}  // namespace

// ---- request ----

bool ParseIiifRequest(const std::string& region, const std::string& size, const std::string& rotation,
                      const std::string& qualityFormat, uint32_t imageWidth, uint32_t imageHeight, IiifRequest* request,
                      IiifRefusal* refusal) {
  if (imageWidth == 0 || imageHeight == 0) {
    refusal->status = 404;
    refusal->message = "the image has no pixels";
    return false;
  }
  return ParseRegion(region, imageWidth, imageHeight, &request->region, refusal) &&
         ParseSize(size, request->region, &request->width, &request->height, refusal) &&
         ParseRotation(rotation, &request->mirrored, &request->turns, refusal) &&
         ParseQualityFormat(qualityFormat, &request->quality, &request->format, refusal);
}

std::string IiifRequest::Canonical() const {
  static const char* const kQualities[] = {"default", "gray", "bitonal"};
  return std::to_string(region.x) + "," + std::to_string(region.y) + "," + std::to_string(region.w) + "," +
         std::to_string(region.h) + "/" + std::to_string(width) + "," + std::to_string(height) + "/" +
         (mirrored ? "!" : "") + std::to_string(turns * 90) + "/" + kQualities[static_cast<int>(quality)] +
         (format == IiifFormat::kPng ? ".png" : ".jpg");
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

namespace {

std::string JsonList(const std::vector<const char*>& items) {
  std::string list;
  for (const char* item : items) list += std::string(list.empty() ? "" : ", ") + JsonQuote(item);
  return "[" + list + "]";
}

}  // namespace

std::string IiifInfoJson(const IiifImageFacts& facts) {
  std::string sizes;
  for (const auto& size : IiifSizes(facts)) {
    sizes += std::string(sizes.empty() ? "" : ", ") + "{\"width\": " + std::to_string(size.first) +
             ", \"height\": " + std::to_string(size.second) + "}";
  }
  std::string scaleFactors;
  for (uint64_t factor : facts.scaleFactors) {
    scaleFactors += (scaleFactors.empty() ? "" : ", ") + std::to_string(factor);
  }
  // Level 2 is every feature served here but CORS, which levels 1 and 2 require: a server that
  // sends no CORS headers (the default, so that no other web site can read a pathologist's slides
  // through a browser on this machine) claims level 0 and lists the rest, so that no client
  // assumes more than it gets. Mirroring and upscaling are beyond level 2 either way.
  std::string profile, extras;
  if (facts.cors) {
    profile = "level2";
    extras = "  \"extraFeatures\": " + JsonList({"mirroring", "sizeUpscaling"}) + ",\n";
  } else {
    profile = "level0";
    extras = "  \"extraFormats\": " + JsonList({"png"}) + ",\n  \"extraFeatures\": " +
             JsonList({"baseUriRedirect", "jsonldMediaType", "mirroring", "regionByPct", "regionByPx", "regionSquare",
                       "rotationBy90s", "sizeByConfinedWh", "sizeByH", "sizeByPct", "sizeByW", "sizeByWh",
                       "sizeUpscaling"}) +
             ",\n";
  }
  return "{\n"
         "  \"@context\": \"http://iiif.io/api/image/3/context.json\",\n"
         "  \"id\": " +
         JsonQuote(facts.id) +
         ",\n"
         "  \"type\": \"ImageService3\",\n"
         "  \"protocol\": \"http://iiif.io/api/image\",\n"
         "  \"profile\": \"" +
         profile +
         "\",\n"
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
         sizes + "],\n  \"extraQualities\": " +
         JsonList(std::vector<const char*>(std::begin(kIiifExtraQualities), std::end(kIiifExtraQualities))) + ",\n" +
         extras +
         // Stored tiles are JPEG and pass through untouched; a PNG is drawn and several times larger.
         "  \"preferredFormats\": [\"jpg\"]\n"
         "}\n";
}

}  // namespace qrx_tool
