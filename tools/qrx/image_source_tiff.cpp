// TIFF pictures through libtiff's RGBA interface, which understands every photometric
// interpretation, bit depth and compression libtiff supports. Bands of rows are read from
// their strips or tiles at any row; alpha is composed onto white. The first image of the file
// is used.
#include <tiffio.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "tools/qrx/image_source.h"
#include "tools/qrx/report.h"

namespace qrx_tool {
namespace {

// libtiff reports through process-wide handlers; the last error text is kept per thread.
thread_local std::string g_tiffError;

// Each message replaces the one before, so after a failure the text is the last thing libtiff
// reported on this thread. Text beyond 511 characters is cut by vsnprintf.
void TiffErrorHandler(const char* module, const char* format, va_list args) {
  char text[512];
  vsnprintf(text, sizeof(text), format, args);
  g_tiffError = module != nullptr ? std::string(module) + ": " + text : std::string(text);
}

// Left empty so that warnings are dropped instead of going to stderr, as libtiff's default handler
// would send them.
void TiffWarningHandler(const char*, const char*, va_list) {}

}  // namespace

// The handlers are set once per process, but the calling thread's error text is cleared on every
// call, so LastTiffError afterwards speaks only of what came later.
void InstallTiffHandlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    TIFFSetErrorHandler(TiffErrorHandler);
    TIFFSetWarningHandler(TiffWarningHandler);
  });
  g_tiffError.clear();
}

// Must be called on the thread that made the failing libtiff call, since other threads have their
// own text.
std::string LastTiffError() { return g_tiffError; }

namespace {

// One open libtiff handle, left on the directory that Open selected. ReadRows needs a successful
// Open first, and shares the handle and raster_ between calls, so one object must not be read from
// two threads at once.
class TiffSource : public ImageSource {
 public:
  // Also closes the handle when Open failed after TIFFOpen had succeeded.
  ~TiffSource() override {
    if (tiff_ != nullptr) TIFFClose(tiff_);
  }
  [[nodiscard]] bool Open(const std::string& path, uint32_t page, std::string* error) {
    path_ = path;
    page_ = page;
    InstallTiffHandlers();
    g_tiffError.clear();
    tiff_ = TIFFOpen(path.c_str(), "r");
    if (tiff_ == nullptr) {
      *error = path + ": cannot open as TIFF" + (g_tiffError.empty() ? "" : " (" + g_tiffError + ")");
      return false;
    }
    // TIFFOpen already stands on directory 0, so only a later page has to be selected.
    if (page != 0 && TIFFSetDirectory(tiff_, static_cast<tdir_t>(page)) == 0) {
      *error = path + ": has no page " + std::to_string(page) + (g_tiffError.empty() ? "" : " (" + g_tiffError + ")");
      return false;
    }
    char message[1024] = {};
    if (TIFFRGBAImageOK(tiff_, message) == 0) {
      *error = path + ": unsupported TIFF: " + message;
      return false;
    }
    // Start at 0 so that a missing size tag is refused by the range check below.
    uint32_t width = 0, height = 0;
    TIFFGetField(tiff_, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tiff_, TIFFTAG_IMAGELENGTH, &height);
    if (width == 0 || height == 0 || width > kMaxImageSide || height > kMaxImageSide) {
      *error = path + ": TIFF size out of range";
      return false;
    }
    width_ = width;
    height_ = height;
    // Read from the directory selected above, so for page 3 these are that page's tags.
    identity_.manufacturer = TextTag(TIFFTAG_MAKE);
    identity_.model = TextTag(TIFFTAG_MODEL);
    identity_.software = TextTag(TIFFTAG_SOFTWARE);
    ReadProperties();
    return true;
  }
  SourceProperties Properties() const override { return properties_; }
  std::string FormatName() const override { return "TIFF"; }
  // The first image is the one read, unless another page was asked for.
  bool FirstTiffDirectoryIsFullResolution() const override { return page_ == 0; }
  ScannerIdentity Identity() const override { return identity_; }

  [[nodiscard]] bool ReadRows(uint32_t y, uint32_t rows, uint8_t* rgb, std::string* error) override {
    // Compared by subtraction because y + rows could wrap in 32 bits. With height 100, y 90 and
    // rows 20, 20 > 10 is refused.
    if (y > height_ || rows > height_ - y) {
      *error = path_ + ": rows out of range";
      return false;
    }
    char message[1024] = {};
    TIFFRGBAImage image = {};
    g_tiffError.clear();
    if (TIFFRGBAImageBegin(&image, tiff_, 0, message) == 0) {
      *error = path_ + ": " + message;
      return false;
    }
    // libtiff's default raster starts at the bottom row; this makes row 0 the top one, the order
    // in which rgb is filled.
    image.req_orientation = ORIENTATION_TOPLEFT;
    image.row_offset = static_cast<int>(y);
    image.col_offset = 0;
    // Widened before multiplying to avoid 32-bit overflow. The buffer is kept between calls, so
    // bands of equal size reuse its memory.
    raster_.resize(static_cast<size_t>(width_) * rows);
    const int ok = TIFFRGBAImageGet(&image, raster_.data(), width_, rows);
    // Released before the result is checked, so the failure path frees it too.
    TIFFRGBAImageEnd(&image);
    if (ok == 0) {
      *error = path_ + ": cannot read rows " + std::to_string(y) + ".." + std::to_string(y + rows - 1) +
               (g_tiffError.empty() ? "" : " (" + g_tiffError + ")");
      return false;
    }
    // The RGBA interface hands out alpha premultiplied: over white, c + (255 - a).
    const uint32_t* in = raster_.data();
    // A straight value of 200 at alpha 128 arrives as 100; lift is 127, giving 227. Alpha 0 gives
    // white and alpha 255 leaves the colour alone. The minimum caps a colour stored larger than
    // its alpha: 200 at alpha 100 would reach 355. The caller's rgb must hold width * rows * 3
    // bytes.
    for (size_t i = 0, n = static_cast<size_t>(width_) * rows; i < n; ++i, rgb += 3) {
      const uint32_t p = in[i];
      const uint32_t lift = 255u - TIFFGetA(p);
      rgb[0] = static_cast<uint8_t>(std::min<uint32_t>(255, TIFFGetR(p) + lift));
      rgb[1] = static_cast<uint8_t>(std::min<uint32_t>(255, TIFFGetG(p) + lift));
      rgb[2] = static_cast<uint8_t>(std::min<uint32_t>(255, TIFFGetB(p) + lift));
    }
    return true;
  }

 private:
  std::string TextTag(uint32_t tag) const {
    const char* text = nullptr;
    // The text belongs to libtiff, so it is copied; an absent tag gives an empty string.
    return TIFFGetField(tiff_, tag, &text) == 1 && text != nullptr ? std::string(text) : std::string();
  }

  // The first directory's descriptive tags and resolution, named as OpenSlide names them for
  // the TIFF files it reads, and the "ome.*" of an OME-XML description.
  void ReadProperties() {
    static const struct {
      const char* name;
      uint32_t tag;
    } kText[] = {{"ImageDescription", TIFFTAG_IMAGEDESCRIPTION},
                 {"Make", TIFFTAG_MAKE},
                 {"Model", TIFFTAG_MODEL},
                 {"Software", TIFFTAG_SOFTWARE},
                 {"DateTime", TIFFTAG_DATETIME},
                 {"Artist", TIFFTAG_ARTIST},
                 {"HostComputer", TIFFTAG_HOSTCOMPUTER},
                 {"Copyright", TIFFTAG_COPYRIGHT},
                 {"DocumentName", TIFFTAG_DOCUMENTNAME}};
    std::vector<TiffTagText> tags;
    for (const auto& t : kText) tags.push_back({t.name, TextTag(t.tag)});
    float x = 0, y = 0;
    uint16_t unit = RESUNIT_INCH;  // TIFF's default
    // Without a positive XResolution, neither YResolution nor the unit is recorded. TIFFGetField
    // is variadic, so the variables must have exactly the types libtiff writes: float here,
    // uint16_t for the unit.
    const bool resolution = TIFFGetField(tiff_, TIFFTAG_XRESOLUTION, &x) == 1 && x > 0;
    if (resolution) {
      TIFFGetFieldDefaulted(tiff_, TIFFTAG_RESOLUTIONUNIT, &unit);
      tags.push_back({"XResolution", FloatText(x)});
      if (TIFFGetField(tiff_, TIFFTAG_YRESOLUTION, &y) == 1 && y > 0) tags.push_back({"YResolution", FloatText(y)});
      tags.push_back({"ResolutionUnit", unit == RESUNIT_CENTIMETER ? "centimeter"
                                        : unit == RESUNIT_INCH     ? "inch"
                                                                   : "none"});
    }
    AddTiffProperties(tags, &properties_);
    // Looked up in properties_, so AddTiffProperties has to run first.
    const auto description = properties_.find("tiff.ImageDescription");
    if (description != properties_.end()) AddOmeProperties(description->second, &properties_);
  }

  std::string path_;
  uint32_t page_ = 0;
  TIFF* tiff_ = nullptr;
  SourceProperties properties_;
  ScannerIdentity identity_;
  std::vector<uint32_t> raster_;
};

}  // namespace

std::unique_ptr<ImageSource> OpenTiffSource(const std::string& path, std::string* error) {
  return OpenTiffPageSource(path, 0, error);
}

// Pages count from 0. Each call opens its own handle, so a stack of five planes from page 0 holds
// five handles, on pages 0 to 4. On failure the half-opened source is destroyed and *error says
// why.
std::unique_ptr<ImageSource> OpenTiffPageSource(const std::string& path, uint32_t page, std::string* error) {
  auto source = std::make_unique<TiffSource>();
  if (!source->Open(path, page, error)) return nullptr;
  return source;
}

}  // namespace qrx_tool
