// PNG pictures through libpng: every colour type and bit depth is expanded to 8-bit RGB, alpha
// is composed onto white. Non-interlaced files are read row by row; an interlaced file is
// decoded whole on the first read, as its format requires.
#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>

#include "tools/qrx/image_source.h"

namespace qrx_tool {
namespace {

// libpng reports errors by longjmp; the message is kept for the caller.
struct PngErrorState {
  char message[256];
};

void PngError(png_structp png, png_const_charp message) {
  auto* state = static_cast<PngErrorState*>(png_get_error_ptr(png));
  snprintf(state->message, sizeof(state->message), "%s", message);
  png_longjmp(png, 1);
}

void PngWarning(png_structp, png_const_charp) {}

class PngSource : public ImageSource {
 public:
  ~PngSource() override { Close(); }
  [[nodiscard]] bool Open(const std::string& path, std::string* error);
  std::string FormatName() const override { return "PNG"; }
  [[nodiscard]] bool ReadRows(uint32_t y, uint32_t rows, uint8_t* rgb, std::string* error) override;

 private:
  [[nodiscard]] bool Start(std::string* error);
  // Reads the header and sets up the expansion to 8-bit RGB(A); false on a libpng error.
  [[nodiscard]] bool ReadHeader();
  void Close();
  // Reads rows into rowBuffer_ one at a time; false on a libpng error. Only plain data is live
  // across the setjmp inside.
  [[nodiscard]] bool ReadRawRows(uint32_t count, uint8_t* destination, size_t stride);
  // Interlaced files: every pass writes into the whole picture.
  [[nodiscard]] bool ReadWholeRaw(png_bytep* rowPointers);
  void ToRgb(const uint8_t* in, uint8_t* out) const;

  std::string path_;
  FILE* file_ = nullptr;
  png_structp png_ = nullptr;
  png_infop info_ = nullptr;
  PngErrorState errorState_ = {};
  bool alpha_ = false;
  bool interlaced_ = false;
  size_t rowBytes_ = 0;
  uint32_t nextRow_ = 0;
  std::vector<uint8_t> rowBuffer_;
  std::vector<uint8_t> whole_;  // interlaced files: the whole decoded picture
};

void PngSource::Close() {
  if (png_ != nullptr) png_destroy_read_struct(&png_, info_ != nullptr ? &info_ : nullptr, nullptr);
  png_ = nullptr;
  info_ = nullptr;
  if (file_ != nullptr) fclose(file_);
  file_ = nullptr;
}

bool PngSource::Start(std::string* error) {
  Close();
  file_ = fopen(path_.c_str(), "rb");
  if (file_ == nullptr) {
    *error = "cannot open " + path_ + ": " + strerror(errno);
    return false;
  }
  png_ = png_create_read_struct(PNG_LIBPNG_VER_STRING, &errorState_, PngError, PngWarning);
  if (png_ == nullptr || (info_ = png_create_info_struct(png_)) == nullptr) {
    *error = path_ + ": cannot set up the PNG decoder";
    return false;
  }
  if (!ReadHeader()) {
    *error = path_ + ": " + errorState_.message;
    return false;
  }
  nextRow_ = 0;
  if (rowBytes_ != static_cast<size_t>(width_) * (alpha_ ? 4 : 3)) {
    *error = path_ + ": unexpected PNG row layout";
    return false;
  }
  rowBuffer_.resize(rowBytes_);
  return true;
}

bool PngSource::ReadHeader() {
  if (setjmp(png_jmpbuf(png_)) != 0) {
    return false;
  }
  png_init_io(png_, file_);
  png_set_user_limits(png_, kMaxImageSide, kMaxImageSide);
  png_read_info(png_, info_);
  const int colorType = png_get_color_type(png_, info_);
  alpha_ = (colorType & PNG_COLOR_MASK_ALPHA) != 0 || png_get_valid(png_, info_, PNG_INFO_tRNS) != 0;
  png_set_expand(png_);
  png_set_scale_16(png_);
  png_set_gray_to_rgb(png_);
  interlaced_ = png_set_interlace_handling(png_) > 1;
  png_read_update_info(png_, info_);
  width_ = png_get_image_width(png_, info_);
  height_ = png_get_image_height(png_, info_);
  rowBytes_ = png_get_rowbytes(png_, info_);
  return true;
}

bool PngSource::Open(const std::string& path, std::string* error) {
  path_ = path;
  return Start(error);
}

bool PngSource::ReadRawRows(uint32_t count, uint8_t* destination, size_t stride) {
  if (setjmp(png_jmpbuf(png_)) != 0) {
    return false;
  }
  for (uint32_t r = 0; r < count; ++r) {
    png_read_row(png_, destination + stride * r, nullptr);
  }
  return true;
}

bool PngSource::ReadWholeRaw(png_bytep* rowPointers) {
  if (setjmp(png_jmpbuf(png_)) != 0) {
    return false;
  }
  png_read_image(png_, rowPointers);
  return true;
}

void PngSource::ToRgb(const uint8_t* in, uint8_t* out) const {
  if (!alpha_) {
    memcpy(out, in, static_cast<size_t>(width_) * 3);
    return;
  }
  for (uint32_t x = 0; x < width_; ++x, in += 4, out += 3) {
    const uint32_t a = in[3];
    for (int c = 0; c < 3; ++c) {  // over white: c * a + 255 * (1 - a)
      out[c] = static_cast<uint8_t>((in[c] * a + 255 * (255 - a) + 127) / 255);
    }
  }
}

bool PngSource::ReadRows(uint32_t y, uint32_t rows, uint8_t* rgb, std::string* error) {
  if (y > height_ || rows > height_ - y) {
    *error = path_ + ": rows out of range";
    return false;
  }
  if (interlaced_) {
    if (whole_.empty()) {
      const size_t total = rowBytes_ * height_;
      whole_.resize(total);
      std::vector<png_bytep> pointers(height_);
      for (uint32_t r = 0; r < height_; ++r) pointers[r] = whole_.data() + rowBytes_ * r;
      if (!ReadWholeRaw(pointers.data())) {
        whole_.clear();
        *error = path_ + ": " + errorState_.message;
        return false;
      }
    }
    for (uint32_t r = 0; r < rows; ++r) {
      ToRgb(whole_.data() + rowBytes_ * (y + r), rgb + static_cast<size_t>(r) * width_ * 3);
    }
    return true;
  }
  if (y < nextRow_ && !Start(error)) {
    return false;
  }
  while (nextRow_ < y) {
    if (!ReadRawRows(1, rowBuffer_.data(), 0)) {
      *error = path_ + ": " + errorState_.message;
      return false;
    }
    ++nextRow_;
  }
  for (uint32_t r = 0; r < rows; ++r) {
    if (!ReadRawRows(1, rowBuffer_.data(), 0)) {
      *error = path_ + ": " + errorState_.message;
      return false;
    }
    ++nextRow_;
    ToRgb(rowBuffer_.data(), rgb + static_cast<size_t>(r) * width_ * 3);
  }
  return true;
}

}  // namespace

std::unique_ptr<ImageSource> OpenPngSource(const std::string& path, std::string* error) {
  auto source = std::make_unique<PngSource>();
  if (!source->Open(path, error)) return nullptr;
  return source;
}

}  // namespace qrx_tool
