// JPEG pictures through the system libjpeg: grey, YCbCr, RGB, CMYK and YCCK streams are
// delivered as RGB rows, read sequentially. The overview uses the decoder's DCT scaling, so it
// costs a fraction of a full decode.
#include <algorithm>
#include <csetjmp>
#include <cstddef>
#include <cstdio>
#include <cstring>

// jpeglib.h needs size_t and FILE declared first.
#include <jpeglib.h>

#include "tools/qrx/image_source.h"

namespace qrx_tool {
namespace {

// The base member has to stay first: libjpeg knows only a pointer to it, and JpegErrorExit casts
// that pointer back to the whole struct to reach jump and message.
struct JpegErrorManager {
  jpeg_error_mgr base;
  jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

// libjpeg requires that this handler does not return. The message is formatted before the jump,
// and the jump lands in whichever setjmp ran last, so StartDecompress and ReadScanlines each set
// their own before calling the library.
void JpegErrorExit(j_common_ptr cinfo) {
  auto* manager = reinterpret_cast<JpegErrorManager*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, manager->message);
  longjmp(manager->jump, 1);
}

// Takes the place of the default handler, which would print warnings and traces to stderr.
void JpegSilentMessage(j_common_ptr, int) {}

// One sequential decoder serves both full-size rows and overviews, so the order of calls decides
// whether it can run on or has to start again. cinfo_ points into errorManager_, which ties a
// started decoder to this object's address.
class JpegSource : public ImageSource {
 public:
  ~JpegSource() override { Close(); }
  [[nodiscard]] bool Open(const std::string& path, std::string* error) {
    path_ = path;
    // The decoder stays open at row 0 after the size is taken, so a first ReadRows from the top
    // goes on without a restart.
    if (!Start(1, error)) return false;
    width_ = cinfo_.output_width;
    height_ = cinfo_.output_height;
    if (width_ == 0 || height_ == 0 || width_ > kMaxImageSide || height_ > kMaxImageSide) {
      *error = path + ": JPEG size out of range";
      return false;
    }
    return true;
  }
  std::string FormatName() const override { return "JPEG"; }
  [[nodiscard]] bool ReadRows(uint32_t y, uint32_t rows, uint8_t* rgb, std::string* error) override;
  [[nodiscard]] bool ReadOverview(uint32_t factor, RgbPicture* overview, std::string* error) override;

 private:
  // Opens the file and starts decompression at 1/`denominator` scale.
  [[nodiscard]] bool Start(uint32_t denominator, std::string* error);
  [[nodiscard]] bool StartDecompress(uint32_t denominator);  // false on a libjpeg error
  [[nodiscard]] bool ReadScanlines(uint8_t* destination, uint32_t count);
  void ToRgb(const uint8_t* in, uint8_t* out, uint32_t width) const;
  // Can be called repeatedly and after a failed start: started_ keeps a decoder that was never
  // created from being destroyed.
  void Close() {
    if (started_) jpeg_destroy_decompress(&cinfo_);
    started_ = false;
    if (file_ != nullptr) fclose(file_);
    file_ = nullptr;
  }

  std::string path_;
  FILE* file_ = nullptr;
  jpeg_decompress_struct cinfo_ = {};
  JpegErrorManager errorManager_ = {};
  bool started_ = false;
  bool cmyk_ = false;
  // The full-size row the decoder delivers next.
  uint32_t nextRow_ = 0;
  std::vector<uint8_t> rowBuffer_;
};

bool JpegSource::StartDecompress(uint32_t denominator) {
  if (setjmp(errorManager_.jump) != 0) {
    return false;
  }
  jpeg_create_decompress(&cinfo_);
  // Set as soon as the decoder exists, so that Close frees it even if a later call here jumps out.
  started_ = true;
  jpeg_stdio_src(&cinfo_, file_);
  jpeg_read_header(&cinfo_, TRUE);
  // libjpeg turns YCCK into CMYK but not into RGB, so four-channel streams are taken as CMYK and
  // finished in ToRgb.
  cmyk_ = cinfo_.jpeg_color_space == JCS_CMYK || cinfo_.jpeg_color_space == JCS_YCCK;
  cinfo_.out_color_space = cmyk_ ? JCS_CMYK : JCS_RGB;
  cinfo_.scale_num = 1;
  cinfo_.scale_denom = denominator;
  jpeg_start_decompress(&cinfo_);
  return true;
}

bool JpegSource::Start(uint32_t denominator, std::string* error) {
  Close();
  file_ = fopen(path_.c_str(), "rb");
  if (file_ == nullptr) {
    *error = "cannot open " + path_ + ": " + strerror(errno);
    return false;
  }
  cinfo_.err = jpeg_std_error(&errorManager_.base);
  errorManager_.base.error_exit = JpegErrorExit;
  errorManager_.base.emit_message = JpegSilentMessage;
  if (!StartDecompress(denominator)) {
    *error = path_ + ": " + errorManager_.message;
    return false;
  }
  // Sized only now because the output width and component count depend on the scale and colour
  // space: 3 bytes a pixel, or 4 for CMYK.
  rowBuffer_.resize(static_cast<size_t>(cinfo_.output_width) * cinfo_.output_components);
  nextRow_ = 0;
  return true;
}

bool JpegSource::ReadScanlines(uint8_t* destination, uint32_t count) {
  if (setjmp(errorManager_.jump) != 0) {
    return false;
  }
  for (uint32_t r = 0; r < count; ++r) {
    JSAMPROW row = destination;
    if (jpeg_read_scanlines(&cinfo_, &row, 1) != 1) {
      snprintf(errorManager_.message, sizeof(errorManager_.message), "JPEG data ends early");
      return false;
    }
  }
  return true;
}

void JpegSource::ToRgb(const uint8_t* in, uint8_t* out, uint32_t width) const {
  if (!cmyk_) {
    memcpy(out, in, static_cast<size_t>(width) * 3);
    return;
  }
  // Adobe writes CMYK inverted (255 = no ink), which is what libjpeg hands out for such files.
  const bool inverted = cinfo_.saw_Adobe_marker;
  for (uint32_t x = 0; x < width; ++x, in += 4, out += 3) {
    // Both cases are brought to 255 = no ink, then colour and black are multiplied, with 127 added
    // to round to nearest. Inverted values of 128 and 128 give (16384 + 127) / 255 = 64.
    const uint32_t k = inverted ? in[3] : 255u - in[3];
    for (int c = 0; c < 3; ++c) {
      const uint32_t ink = inverted ? in[c] : 255u - in[c];
      out[c] = static_cast<uint8_t>((ink * k + 127) / 255);
    }
  }
}

bool JpegSource::ReadRows(uint32_t y, uint32_t rows, uint8_t* rgb, std::string* error) {
  // Compared by subtraction because y + rows could wrap around in 32 bits.
  if (y > height_ || rows > height_ - y) {
    *error = path_ + ": rows out of range";
    return false;
  }
  // Reading forwards keeps the running decoder. An earlier row needs a restart from the top, since
  // libjpeg cannot step back, and so does a decoder that was closed or left at a reduced scale.
  if ((!started_ || y < nextRow_ || cinfo_.scale_denom != 1) && !Start(1, error)) {
    return false;
  }
  // Rows before y still have to be decoded, and are dropped: from row 10 to y = 16, six are read
  // and discarded.
  while (nextRow_ < y) {
    if (!ReadScanlines(rowBuffer_.data(), 1)) {
      *error = path_ + ": " + errorManager_.message;
      return false;
    }
    ++nextRow_;
  }
  for (uint32_t r = 0; r < rows; ++r) {
    if (!ReadScanlines(rowBuffer_.data(), 1)) {
      *error = path_ + ": " + errorManager_.message;
      return false;
    }
    ++nextRow_;
    ToRgb(rowBuffer_.data(), rgb + static_cast<size_t>(r) * width_ * 3, width_);
  }
  return true;
}

bool JpegSource::ReadOverview(uint32_t factor, RgbPicture* overview, std::string* error) {
  // The largest of 1, 2, 4 and 8 reached by doubling while it still divides the factor: 12 gives 4
  // and leaves 3 for averaging, 32 gives 8 and leaves 4, an odd factor stays at 1.
  uint32_t denominator = 1;
  while (denominator < 8 && factor % (denominator * 2) == 0) denominator *= 2;
  if (!Start(denominator, error)) {
    return false;
  }
  // The scaled output is ceil(size / denominator); the remaining factor is applied by averaging.
  const uint32_t scaledWidth = cinfo_.output_width;
  const uint32_t scaledHeight = cinfo_.output_height;
  OverviewBuilder builder(scaledWidth, scaledHeight, factor / denominator);
  // Separate from rowBuffer_, whose CMYK rows are wider than the RGB rows the builder takes.
  std::vector<uint8_t> rgb(static_cast<size_t>(scaledWidth) * 3);
  for (uint32_t y = 0; y < scaledHeight; ++y) {
    if (!ReadScanlines(rowBuffer_.data(), 1)) {
      *error = path_ + ": " + errorManager_.message;
      return false;
    }
    ToRgb(rowBuffer_.data(), rgb.data(), scaledWidth);
    builder.AddRow(rgb.data());
  }
  *overview = builder.Take();
  Close();  // the next full-size read starts afresh
  return true;
}

}  // namespace

std::unique_ptr<ImageSource> OpenJpegSource(const std::string& path, std::string* error) {
  auto source = std::make_unique<JpegSource>();
  if (!source->Open(path, error)) return nullptr;
  return source;
}

}  // namespace qrx_tool
