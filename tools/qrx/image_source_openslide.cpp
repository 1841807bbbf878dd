// Whole-slide files through OpenSlide: full-resolution rows come from level 0 by
// openslide_read_region in bounded chunks; the overview comes from the pyramid level closest to
// the requested reduction. Transparent (unscanned) areas become white.
#include <openslide.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "tools/qrx/image_source.h"
#include "utils/qrx_const.h"

namespace qrx_tool {
namespace {

// Largest number of pixels read by one openslide_read_region call.
constexpr uint64_t kChunkPixels = 4u << 20;

// Where each vendor keeps the scanner's identity: for each field, the properties tried in
// order (the first present wins). A vendor's own names come before the TIFF tags, which
// OpenSlide exposes for every TIFF-based format. "@" marks the first line of a property.
struct IdentitySource {
  const char* vendor;  // OpenSlide's vendor name; nullptr for the row every vendor falls back to
  const char* manufacturer;
  std::vector<const char*> model, serial, software;
};

const IdentitySource kIdentitySources[] = {
    // Aperio names the scanner by its ScanScope ID and the writing library in the description.
    {"aperio", "Aperio", {"aperio.ScannerType"}, {"aperio.ScanScope ID"}, {"@tiff.ImageDescription"}},
    {"hamamatsu", "Hamamatsu", {"hamamatsu.Product"}, {"hamamatsu.NDP.S/N"}, {}},
    {nullptr, nullptr, {"tiff.Model"}, {}, {"tiff.Software"}},
};

// Vendors whose level 0 is the first TIFF directory, read as it stands (no stitching of
// overlapping tiles, no tiles taken from elsewhere).
const char* const kFirstDirectoryVendors[] = {"aperio", "generic-tiff"};

// Premultiplied ARGB over white.
void ArgbToRgb(const uint32_t* in, size_t count, uint8_t* out) {
  for (size_t i = 0; i < count; ++i, out += 3) {
    const uint32_t p = in[i];
    const uint32_t lift = 255u - (p >> 24);
    out[0] = static_cast<uint8_t>(std::min<uint32_t>(255, ((p >> 16) & 0xFF) + lift));
    out[1] = static_cast<uint8_t>(std::min<uint32_t>(255, ((p >> 8) & 0xFF) + lift));
    out[2] = static_cast<uint8_t>(std::min<uint32_t>(255, (p & 0xFF) + lift));
  }
}

class SlideSource : public ImageSource {
 public:
  ~SlideSource() override {
    if (slide_ != nullptr) openslide_close(slide_);
  }

  [[nodiscard]] bool Open(const std::string& path, std::string* error) {
    path_ = path;
    slide_ = openslide_open(path.c_str());
    if (slide_ == nullptr) {
      *error = path + ": OpenSlide does not recognise this file";
      return false;
    }
    if (!CheckError(error)) return false;
    int64_t width = 0, height = 0;
    openslide_get_level0_dimensions(slide_, &width, &height);
    if (!CheckError(error)) return false;
    if (width <= 0 || height <= 0 || width > kMaxImageSide || height > kMaxImageSide) {
      *error = path + ": slide size out of range";
      return false;
    }
    width_ = static_cast<uint32_t>(width);
    height_ = static_cast<uint32_t>(height);
    const char* vendor = openslide_get_property_value(slide_, OPENSLIDE_PROPERTY_NAME_VENDOR);
    vendor_ = vendor != nullptr ? vendor : "";
    ReadIdentity();
    return true;
  }

  std::string FormatName() const override { return "OpenSlide (" + (vendor_.empty() ? "unknown" : vendor_) + ")"; }
  std::string Vendor() const override { return vendor_; }
  // OpenSlide's whole list but the source's own geometry and fingerprint, which describe the
  // input's levels rather than the slide made from it; an OME-XML description adds its "ome.*".
  SourceProperties Properties() const override {
    SourceProperties properties;
    for (const char* const* name = openslide_get_property_names(slide_); name != nullptr && *name != nullptr; ++name) {
      const std::string key = *name;
      if (key == OPENSLIDE_PROPERTY_NAME_QUICKHASH1 || key == "openslide.level-count" ||
          key.rfind("openslide.level[", 0) == 0 || key.rfind("openslide.bounds-", 0) == 0) {
        continue;
      }
      const char* value = openslide_get_property_value(slide_, *name);
      if (value != nullptr) properties[key] = value;
    }
    const auto description = properties.find("tiff.ImageDescription");
    if (description != properties.end()) AddOmeProperties(description->second, &properties);
    return properties;
  }
  ScannerIdentity Identity() const override { return identity_; }
  bool FirstTiffDirectoryIsFullResolution() const override {
    for (const char* vendor : kFirstDirectoryVendors) {
      if (vendor_ == vendor) return true;
    }
    return false;
  }

  [[nodiscard]] bool ReadRows(uint32_t y, uint32_t rows, uint8_t* rgb, std::string* error) override {
    if (y > height_ || rows > height_ - y) {
      *error = path_ + ": rows out of range";
      return false;
    }
    return ReadLevelRegion(0, 0, y, width_, rows, 1.0, rgb, error);
  }

  [[nodiscard]] bool ReadOverview(uint32_t factor, RgbPicture* overview, std::string* error) override {
    const int32_t level = openslide_get_best_level_for_downsample(slide_, factor);
    const double downsample = level >= 0 ? openslide_get_level_downsample(slide_, level) : 1.0;
    if (level <= 0 || !(downsample > 1.0)) {
      return ImageSource::ReadOverview(factor, overview, error);
    }
    int64_t levelWidth = 0, levelHeight = 0;
    openslide_get_level_dimensions(slide_, level, &levelWidth, &levelHeight);
    if (!CheckError(error)) return false;
    // Each level pixel adds to the overview pixel that holds its level-0 position.
    overview->width = QrxCeilDiv(width_, factor);
    overview->height = QrxCeilDiv(height_, factor);
    std::vector<uint64_t> sums(static_cast<size_t>(overview->width) * overview->height * 4, 0);
    const uint32_t bandRows = static_cast<uint32_t>(std::max<uint64_t>(1, kChunkPixels / levelWidth));
    std::vector<uint8_t> band(static_cast<size_t>(levelWidth) * bandRows * 3);
    for (int64_t ly = 0; ly < levelHeight; ly += bandRows) {
      const uint32_t rows = static_cast<uint32_t>(std::min<int64_t>(bandRows, levelHeight - ly));
      if (!ReadLevelRegion(level, 0, static_cast<uint32_t>(ly), static_cast<uint32_t>(levelWidth), rows, downsample,
                           band.data(), error)) {
        return false;
      }
      for (uint32_t r = 0; r < rows; ++r) {
        const uint32_t oy =
            std::min<uint32_t>(overview->height - 1, static_cast<uint32_t>((ly + r) * downsample / factor));
        const uint8_t* p = band.data() + static_cast<size_t>(r) * levelWidth * 3;
        for (int64_t lx = 0; lx < levelWidth; ++lx, p += 3) {
          const uint32_t ox = std::min<uint32_t>(overview->width - 1, static_cast<uint32_t>(lx * downsample / factor));
          uint64_t* s = &sums[(static_cast<size_t>(oy) * overview->width + ox) * 4];
          s[0] += p[0], s[1] += p[1], s[2] += p[2], s[3] += 1;
        }
      }
    }
    overview->pixels.assign(static_cast<size_t>(overview->width) * overview->height * 3, 255);
    for (size_t i = 0, n = static_cast<size_t>(overview->width) * overview->height; i < n; ++i) {
      const uint64_t count = sums[i * 4 + 3];
      for (int c = 0; c < 3 && count != 0; ++c) {
        overview->pixels[i * 3 + c] = static_cast<uint8_t>((sums[i * 4 + c] + count / 2) / count);
      }
    }
    return true;
  }

  [[nodiscard]] bool ReadLabel(RgbPicture* label) override { return ReadAssociated("label", label); }
  [[nodiscard]] bool ReadMacro(RgbPicture* macro) override { return ReadAssociated("macro", macro); }

 private:
  [[nodiscard]] bool ReadAssociated(const char* name, RgbPicture* picture) {
    int64_t width = 0, height = 0;
    openslide_get_associated_image_dimensions(slide_, name, &width, &height);
    if (width <= 0 || height <= 0 || width > 65536 || height > 65536) return false;
    std::vector<uint32_t> argb(static_cast<size_t>(width) * height);
    openslide_read_associated_image(slide_, name, argb.data());
    if (openslide_get_error(slide_) != nullptr) return false;
    picture->width = static_cast<uint32_t>(width);
    picture->height = static_cast<uint32_t>(height);
    picture->pixels.resize(argb.size() * 3);
    ArgbToRgb(argb.data(), argb.size(), picture->pixels.data());
    return true;
  }

  // The first non-empty property of `names` ("@name": its first line), trimmed; empty if none.
  std::string FirstProperty(const std::vector<const char*>& names) const {
    for (const char* name : names) {
      const bool firstLine = name[0] == '@';
      const char* value = openslide_get_property_value(slide_, firstLine ? name + 1 : name);
      if (value == nullptr) continue;
      std::string text(value);
      if (firstLine) text = text.substr(0, text.find_first_of("\r\n|"));
      const size_t begin = text.find_first_not_of(" \t");
      if (begin == std::string::npos) continue;
      return text.substr(begin, text.find_last_not_of(" \t") + 1 - begin);
    }
    return "";
  }

  void ReadIdentity() {
    const IdentitySource* own = nullptr;
    const IdentitySource& common = kIdentitySources[sizeof(kIdentitySources) / sizeof(kIdentitySources[0]) - 1];
    for (const IdentitySource& row : kIdentitySources) {
      if (row.vendor != nullptr && vendor_ == row.vendor) own = &row;
    }
    const auto field = [&](std::vector<const char*> IdentitySource::*names) {
      const std::string value = own != nullptr ? FirstProperty(own->*names) : std::string();
      return value.empty() ? FirstProperty(common.*names) : value;
    };
    identity_.manufacturer = FirstProperty({"tiff.Make"});
    if (identity_.manufacturer.empty() && own != nullptr) identity_.manufacturer = own->manufacturer;
    identity_.model = field(&IdentitySource::model);
    identity_.serial = field(&IdentitySource::serial);
    identity_.software = field(&IdentitySource::software);
  }

  [[nodiscard]] bool CheckError(std::string* error) const {
    const char* message = openslide_get_error(slide_);
    if (message != nullptr) {
      *error = path_ + ": " + message;
      return false;
    }
    return true;
  }

  // Reads a w x h region of `level` whose top-left pixel is (x, y) in that level's pixels.
  [[nodiscard]] bool ReadLevelRegion(int32_t level, uint32_t x, uint32_t y, uint32_t w, uint32_t h, double downsample,
                                     uint8_t* rgb, std::string* error) {
    const uint32_t chunkWidth = static_cast<uint32_t>(std::min<uint64_t>(w, std::max<uint64_t>(1, kChunkPixels / h)));
    chunk_.resize(static_cast<size_t>(chunkWidth) * h);
    for (uint32_t x0 = 0; x0 < w; x0 += chunkWidth) {
      const uint32_t cw = std::min(chunkWidth, w - x0);
      // openslide_read_region takes the top-left corner in level-0 pixels.
      openslide_read_region(slide_, chunk_.data(), static_cast<int64_t>((x + x0) * downsample),
                            static_cast<int64_t>(y * downsample), level, cw, h);
      if (!CheckError(error)) return false;
      for (uint32_t r = 0; r < h; ++r) {
        ArgbToRgb(chunk_.data() + static_cast<size_t>(r) * cw, cw, rgb + (static_cast<size_t>(r) * w + x0) * 3);
      }
    }
    return true;
  }

  std::string path_;
  openslide_t* slide_ = nullptr;
  std::string vendor_;
  ScannerIdentity identity_;
  std::vector<uint32_t> chunk_;
};

}  // namespace

bool IsOpenSlideFile(const std::string& path) { return openslide_detect_vendor(path.c_str()) != nullptr; }

std::unique_ptr<ImageSource> OpenSlideSource(const std::string& path, std::string* error) {
  auto source = std::make_unique<SlideSource>();
  if (!source->Open(path, error)) return nullptr;
  return source;
}

}  // namespace qrx_tool
