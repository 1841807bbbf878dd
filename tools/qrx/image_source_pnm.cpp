// PNM pictures (P1..P6): bitmaps, grey maps and pixmaps, plain (ASCII) or raw, with sample
// values up to 65535. Raw files are read at any row by seeking; plain files sequentially.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "tools/qrx/image_source.h"

namespace qrx_tool {
namespace {

// Decodes a PNM picture into rows of 8-bit RGB, writing straight into the caller's buffer. Open
// parses the header, builds the sample scaling table and records where the raster starts, so it
// must succeed before ReadRows is called. ReadRows then moves to the wanted row through SeekToRow
// if needed and decodes with ReadRow, or reads directly when the file's bytes are already RGB. The
// open file position and nextRow_ are shared state: a successful row read advances both, which
// lets consecutive requests go on without seeking.
class PnmSource : public ImageSource {
 public:
  ~PnmSource() override {
    if (file_ != nullptr) fclose(file_);
  }
  [[nodiscard]] bool Open(const std::string& path, std::string* error);
  std::string FormatName() const override { return "PNM"; }
  [[nodiscard]] bool ReadRows(uint32_t y, uint32_t rows, uint8_t* rgb, std::string* error) override;

 private:
  [[nodiscard]] bool ReadHeaderToken(uint32_t* value, std::string* error);
  [[nodiscard]] bool ReadPlainSample(uint32_t* value);
  [[nodiscard]] bool SeekToRow(uint32_t y, std::string* error);
  [[nodiscard]] bool ReadRow(uint8_t* rgb, std::string* error);
  uint8_t Scale(uint32_t sample) const { return scale_[std::min(sample, maxval_)]; }  // out-of-range: clamped

  std::string path_;
  FILE* file_ = nullptr;
  char kind_ = 0;  // '1'..'6'
  uint32_t maxval_ = 1;
  uint32_t channels_ = 1;  // 1 grey, 3 colour
  uint32_t bytesPerSample_ = 1;
  // Zero marks a plain format; SeekToRow and ReadRow choose their branch by this value rather than
  // by kind_.
  uint64_t rowBytes_ = 0;  // raw formats
  long long dataStart_ = 0;
  // Index of the row that starts at the current file position.
  uint32_t nextRow_ = 0;
  std::vector<uint8_t> rowBuffer_;
  std::vector<uint8_t> scale_;  // sample value -> 8 bits, maxval_ + 1 entries
};

// Consumes the single character after the number as well, which is what leaves the file at the
// raster after the last header value.
bool PnmSource::ReadHeaderToken(uint32_t* value, std::string* error) {
  int c = fgetc(file_);
  for (;;) {  // blanks and comments before the number
    if (c == '#') {
      while (c != '\n' && c != '\r' && c != EOF) c = fgetc(file_);
    } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
      c = fgetc(file_);
    } else {
      break;
    }
  }
  // End of file also lands here, since EOF is not a digit.
  if (c < '0' || c > '9') {
    *error = path_ + ": malformed PNM header";
    return false;
  }
  uint64_t parsed = 0;
  while (c >= '0' && c <= '9') {
    parsed = parsed * 10 + static_cast<uint64_t>(c - '0');
    // Tested after each digit, so the 64-bit accumulator cannot overflow however long the number
    // is.
    if (parsed > 0xFFFFFFFFull) {
      *error = path_ + ": PNM header value too large";
      return false;
    }
    c = fgetc(file_);
  }
  // Exactly one blank ends the header's last value; the raster follows it.
  if (c != EOF && c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\v' && c != '\f' && c != '#') {
    *error = path_ + ": malformed PNM header";
    return false;
  }
  // Put back so that the next call sees the '#' and skips the comment up to its line end.
  if (c == '#') ungetc(c, file_);
  *value = static_cast<uint32_t>(parsed);
  return true;
}

bool PnmSource::Open(const std::string& path, std::string* error) {
  path_ = path;
  file_ = fopen(path.c_str(), "rb");
  if (file_ == nullptr) {
    *error = "cannot open " + path + ": " + strerror(errno);
    return false;
  }
  char magic[2] = {};
  if (fread(magic, 1, 2, file_) != 2 || magic[0] != 'P' || magic[1] < '1' || magic[1] > '6') {
    *error = path + ": not a PNM picture";
    return false;
  }
  kind_ = magic[1];
  if (!ReadHeaderToken(&width_, error) || !ReadHeaderToken(&height_, error)) {
    return false;
  }
  // Bitmaps carry no maximum value in the header; maxval_ stays 1 for them.
  if (kind_ != '1' && kind_ != '4') {
    if (!ReadHeaderToken(&maxval_, error)) return false;
    if (maxval_ == 0 || maxval_ > 65535) {
      *error = path + ": PNM maximum sample value must be 1..65535";
      return false;
    }
  }
  if (width_ == 0 || height_ == 0 || width_ > kMaxImageSide || height_ > kMaxImageSide) {
    *error = path + ": PNM size " + std::to_string(width_) + "x" + std::to_string(height_) + " out of range";
    return false;
  }
  scale_.resize(static_cast<size_t>(maxval_) + 1);
  for (uint32_t v = 0; v <= maxval_; ++v) {
    // Adding maxval_ / 2 rounds to nearest: with maxval_ 15, sample 7 gives (1785 + 7) / 15 = 119
    // and sample 15 gives 255.
    scale_[v] = static_cast<uint8_t>((static_cast<uint64_t>(v) * 255 + maxval_ / 2) / maxval_);
  }
  channels_ = (kind_ == '3' || kind_ == '6') ? 3 : 1;
  bytesPerSample_ = maxval_ > 255 ? 2 : 1;
  // Must be taken here, right after the last header token and before the size check moves the file
  // position.
  dataStart_ = ftello(file_);
  if (kind_ == '4') {
    // Bitmap rows are padded to whole bytes: a width of 10 takes 2 bytes.
    rowBytes_ = (static_cast<uint64_t>(width_) + 7) / 8;
  } else if (kind_ == '5' || kind_ == '6') {
    rowBytes_ = static_cast<uint64_t>(width_) * channels_ * bytesPerSample_;
  }
  if (rowBytes_ != 0) {
    // A raw file must hold its whole raster: checked now so a short file fails before any work.
    if (fseeko(file_, 0, SEEK_END) != 0) {
      *error = path + ": cannot seek";
      return false;
    }
    const long long size = ftello(file_);
    // Dividing the available bytes by the row size counts whole rows without multiplying height by
    // row size. Extra bytes after the raster are accepted.
    if (size < dataStart_ || static_cast<uint64_t>(size - dataStart_) / rowBytes_ < height_) {
      *error = path + ": PNM raster is shorter than its header says";
      return false;
    }
    rowBuffer_.resize(rowBytes_);
    // The size check left the position at the end of the file, so it has to go back to row 0.
    return SeekToRow(0, error);
  }
  return true;
}

bool PnmSource::SeekToRow(uint32_t y, std::string* error) {
  if (rowBytes_ != 0) {
    if (fseeko(file_, dataStart_ + static_cast<long long>(rowBytes_ * y), SEEK_SET) != 0) {
      *error = path_ + ": cannot seek";
      return false;
    }
    nextRow_ = y;
    return true;
  }
  // Plain rows have no fixed length, so a row's offset is unknown until the rows before it are
  // parsed.
  if (y < nextRow_) {  // plain formats: back to the raster start
    if (fseeko(file_, dataStart_, SEEK_SET) != 0) {
      *error = path_ + ": cannot seek";
      return false;
    }
    nextRow_ = 0;
  }
  // Skipped rows are fully decoded into this scratch row and dropped. From nextRow_ 5, a request
  // for row 8 decodes 5, 6 and 7; a request for row 2 rewinds and decodes 0 and 1.
  std::vector<uint8_t> skip(static_cast<size_t>(width_) * 3);
  while (nextRow_ < y) {
    if (!ReadRow(skip.data(), error)) return false;
  }
  return true;
}

bool PnmSource::ReadPlainSample(uint32_t* value) {
  int c = fgetc(file_);
  while (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f' || c == '#') {
    if (c == '#') {
      while (c != '\n' && c != '\r' && c != EOF) c = fgetc(file_);
    }
    c = fgetc(file_);
  }
  if (c < '0' || c > '9') return false;
  if (kind_ == '1') {  // bitmap samples are single digits and may be written without blanks
    *value = static_cast<uint32_t>(c - '0');
    return true;
  }
  uint64_t parsed = 0;
  while (c >= '0' && c <= '9') {
    // Saturates instead of failing as the header parser does; the remaining digits are still
    // consumed, and Scale later clamps the result to maxval_.
    parsed = std::min<uint64_t>(parsed * 10 + static_cast<uint64_t>(c - '0'), 0xFFFFFFFFull);
    c = fgetc(file_);
  }
  // The terminator is returned so that a '#' directly after a number still starts a comment for
  // the next call.
  if (c != EOF) ungetc(c, file_);
  *value = static_cast<uint32_t>(parsed);
  return true;
}

bool PnmSource::ReadRow(uint8_t* rgb, std::string* error) {
  if (rowBytes_ != 0) {
    if (fread(rowBuffer_.data(), 1, rowBytes_, file_) != rowBytes_) {
      *error = path_ + ": PNM raster ends early";
      return false;
    }
    const uint8_t* in = rowBuffer_.data();
    if (kind_ == '6' && maxval_ == 255) {  // the common case: the row is the picture's bytes
      memcpy(rgb, in, static_cast<size_t>(width_) * 3);
    } else if (kind_ == '4') {
      for (uint32_t x = 0; x < width_; ++x, rgb += 3) {
        // The leftmost pixel is the highest bit: x = 10 reads byte 1, shifted right by 5.
        rgb[0] = rgb[1] = rgb[2] = ((in[x / 8] >> (7 - x % 8)) & 1) ? 0 : 255;  // 1 is black
      }
    } else {
      const size_t samples = static_cast<size_t>(width_) * channels_;
      for (size_t i = 0; i < samples; ++i) {
        // Two-byte samples are stored high byte first: 0x01 0x2C is 300.
        const uint32_t sample = bytesPerSample_ == 2 ? (static_cast<uint32_t>(in[2 * i]) << 8 | in[2 * i + 1]) : in[i];
        const uint8_t value = scale_[std::min(sample, maxval_)];
        if (channels_ == 3) {
          rgb[i] = value;
        } else {
          rgb[3 * i] = rgb[3 * i + 1] = rgb[3 * i + 2] = value;
        }
      }
    }
  } else {
    for (uint32_t x = 0; x < width_; ++x) {
      uint8_t value[3];
      for (uint32_t c = 0; c < channels_; ++c) {
        uint32_t sample = 0;
        if (!ReadPlainSample(&sample)) {
          *error = path_ + ": PNM raster ends early or holds a non-number";
          return false;
        }
        // Bitmaps bypass the table because their sense is inverted: 0 is white, and a nonzero
        // digit is black.
        value[c] = kind_ == '1' ? (sample != 0 ? 0 : 255) : Scale(sample);
      }
      if (channels_ == 1) value[1] = value[2] = value[0];
      memcpy(rgb + static_cast<size_t>(x) * 3, value, 3);
    }
  }
  ++nextRow_;
  return true;
}

bool PnmSource::ReadRows(uint32_t y, uint32_t rows, uint8_t* rgb, std::string* error) {
  // Comparing with height_ - y avoids the 32-bit wrap that y + rows could have; the first test
  // keeps the subtraction from going below zero.
  if (y > height_ || rows > height_ - y) {
    *error = path_ + ": rows out of range";
    return false;
  }
  if (y != nextRow_ && !SeekToRow(y, error)) {
    return false;
  }
  if (kind_ == '6' && maxval_ == 255) {  // the raster is the picture's bytes: one read, no copy
    const size_t bytes = static_cast<size_t>(width_) * 3 * rows;
    if (fread(rgb, 1, bytes, file_) != bytes) {
      *error = path_ + ": PNM raster ends early";
      return false;
    }
    // This path bypasses ReadRow, so it has to advance the row counter itself.
    nextRow_ += rows;
    return true;
  }
  for (uint32_t r = 0; r < rows; ++r) {
    if (!ReadRow(rgb + static_cast<size_t>(r) * width_ * 3, error)) return false;
  }
  return true;
}

}  // namespace

// Returns null with *error set on failure; destroying the source then closes any file it had
// opened.
std::unique_ptr<ImageSource> OpenPnmSource(const std::string& path, std::string* error) {
  auto source = std::make_unique<PnmSource>();
  if (!source->Open(path, error)) return nullptr;
  return source;
}

}  // namespace qrx_tool
