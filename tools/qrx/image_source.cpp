/*
 * Chooses the reader for an input picture and supplies the averaging code behind reduced pictures.
 * Detection reads the first eight bytes and asks the rows of one table in turn. Opening looks up a
 * row of the same table by name and calls its opener, so "auto" is detection followed by an
 * ordinary named open. The default overview pulls bands through the virtual ReadRows into an
 * accumulator, which needs every row once, from top to bottom. Failures return an empty name, null
 * or false.
 */
#include "tools/qrx/image_source.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "tools/qrx/dicom_web.h"
#include "tools/qrx/jpeg_tile_source.h"
#include "utils/qrx_const.h"

namespace qrx_tool {

// ---- format detection ----

namespace {

// The first bytes of an input, which most formats are known by.
struct Magic {
  unsigned char bytes[8] = {};
  // Bytes actually read, fewer than 8 for a short file. The probes that look at bytes check this
  // first, so zero padding is not taken for content.
  size_t got = 0;
};

bool ProbePnm(const std::string&, const Magic& m) {
  return m.got >= 2 && m.bytes[0] == 'P' && m.bytes[1] >= '1' && m.bytes[1] <= '6';
}

bool ProbePng(const std::string&, const Magic& m) {
  static const unsigned char kPng[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  return m.got == 8 && memcmp(m.bytes, kPng, 8) == 0;
}

bool ProbeJpeg(const std::string&, const Magic& m) {
  return m.got >= 3 && m.bytes[0] == 0xFF && m.bytes[1] == 0xD8 && m.bytes[2] == 0xFF;
}

// A classic or big TIFF that OpenSlide does not take: a tiled (pyramidal) TIFF is a slide, a plain
// TIFF a picture.
bool ProbeTiff(const std::string& path, const Magic& m) {
  const unsigned char* b = m.bytes;
  // The two letters give the byte order of the 16-bit number after them: 42 for classic TIFF, 43
  // for BigTIFF. "II" stores its low byte first, "MM" last.
  const bool tiff = m.got >= 4 && ((b[0] == 'I' && b[1] == 'I' && (b[2] == 42 || b[2] == 43) && b[3] == 0) ||
                                   (b[0] == 'M' && b[1] == 'M' && b[2] == 0 && (b[3] == 42 || b[3] == 43)));
  // OpenSlide is asked only once the header matches. A slide refused here falls through to the
  // "openslide" row.
  return tiff && !IsOpenSlideFile(path);
}

bool ProbeDicom(const std::string& path, const Magic&) { return IsDicomInput(path); }

bool ProbeOpenSlide(const std::string& path, const Magic&) { return IsOpenSlideFile(path); }

// One row per input format, OpenSlide's way (name, detect, open): adding a format is adding a row.
// Detection tries the rows in order; `--input-format` names a row.
struct SourceFormat {
  const char* name;
  bool (*probe)(const std::string& path, const Magic& magic);
  std::unique_ptr<ImageSource> (*open)(const std::string& path, std::string* error);
};

// The first four rows start from the bytes already read; the last two judge by path alone. Both
// detection and FormatNames follow this order.
const SourceFormat kSourceFormats[] = {
    {"pnm", ProbePnm, OpenPnmSource},       {"png", ProbePng, OpenPngSource},
    {"jpeg", ProbeJpeg, OpenJpegSource},    {"tiff", ProbeTiff, OpenTiffSource},
    {"dicom", ProbeDicom, OpenDicomSource}, {"openslide", ProbeOpenSlide, OpenSlideSource},
};

// "auto, pnm, png, ... or openslide": the values --input-format takes.
std::string FormatNames() {
  std::string names = "auto";
  const size_t count = sizeof(kSourceFormats) / sizeof(kSourceFormats[0]);
  // Only the last name gets " or ", which gives "auto, pnm, png, jpeg, tiff, dicom or openslide".
  for (size_t i = 0; i < count; ++i) names += std::string(i + 1 == count ? " or " : ", ") + kSourceFormats[i].name;
  return names;
}

}  // namespace

std::string DetectSourceFormat(const std::string& path, std::string* error) {
  // Cleared first because OpenImageSource tells an unreadable file from an unrecognised one by
  // whether this is still empty.
  error->clear();
  // A DICOMweb series URL is read by WADO-RS; every other input is a local file.
  if (IsDicomWebSeriesUrl(path)) return "dicom";
  Magic magic;
  FILE* file = fopen(path.c_str(), "rb");
  if (file == nullptr) {
    *error = "cannot open " + path + ": " + strerror(errno);
    return "";
  }
  // On Linux a folder can be opened this way but yields no bytes, so the byte probes refuse it and
  // ProbeDicom can still take it by path.
  magic.got = fread(magic.bytes, 1, sizeof(magic.bytes), file);
  fclose(file);
  for (const SourceFormat& f : kSourceFormats) {
    if (f.probe(path, magic)) return f.name;
  }
  return "";
}

std::unique_ptr<ImageSource> OpenImageSource(const std::string& path, const std::string& format, std::string* error) {
  if (format != "auto") {
    for (const SourceFormat& f : kSourceFormats) {
      // A named format goes straight to its opener without probing, so a wrong choice is left for
      // the opener to report.
      if (format == f.name) return f.open(path, error);
    }
    *error = "unknown input format \"" + format + "\" (use " + FormatNames() + ")";
    return nullptr;
  }
  const std::string detected = DetectSourceFormat(path, error);
  // Recurses once at most, since detection returns a row's name and never "auto".
  if (!detected.empty()) return OpenImageSource(path, detected, error);
  if (!error->empty()) return nullptr;
  *error = path +
           " is not a PNM, PNG, JPEG or TIFF picture, nor a DICOM whole-slide image, nor a slide that OpenSlide "
           "recognises";
  return nullptr;
}

std::unique_ptr<JpegTileSource> ImageSource::StoredJpegTiles(std::string* reason) {
  *reason = "no JPEG tiles of its own";
  return nullptr;
}

// ---- overview ----

OverviewBuilder::OverviewBuilder(uint32_t width, uint32_t height, uint32_t factor)
    : width_(width), height_(height), factor_(factor) {
  picture_.width = QrxCeilDiv(width, factor);
  picture_.height = QrxCeilDiv(height, factor);
  picture_.pixels.resize(static_cast<size_t>(picture_.width) * picture_.height * 3);
  columns_.assign(static_cast<size_t>(width) * 3, 0);
}

void OverviewBuilder::AddRow(const uint8_t* rgb) {
  // Rows are summed column by column (a loop the compiler vectorises); the columns of a cell are
  // added up once per overview row, in EmitRow.
  const size_t samples = static_cast<size_t>(width_) * 3;
  uint32_t* column = columns_.data();
  for (size_t i = 0; i < samples; ++i) {
    column[i] += rgb[i];
  }
  ++row_;
  // The second test flushes a partial last cell row: height 10 with factor 4 emits after rows 4, 8
  // and 10.
  if (row_ % factor_ == 0 || row_ == height_) {
    EmitRow();
  }
}

void OverviewBuilder::EmitRow() {
  // row_ already counts the row just added, hence the minus one. With factor 4 and row_ 10, oy is
  // 2 and cellRows is 10 - 8 = 2.
  const uint32_t oy = (row_ - 1) / factor_;
  const uint32_t cellRows = row_ - oy * factor_;
  uint8_t* out = picture_.pixels.data() + static_cast<size_t>(oy) * picture_.width * 3;
  for (uint32_t ox = 0; ox < picture_.width; ++ox) {
    const uint32_t x0 = ox * factor_;
    const uint32_t cellCols = std::min(width_, x0 + factor_) - x0;
    // Edge cells divide by the pixels they really cover, otherwise they would come out too dark.
    const uint64_t count = static_cast<uint64_t>(cellCols) * cellRows;
    uint64_t sum[3] = {0, 0, 0};
    for (const uint32_t* column = columns_.data() + static_cast<size_t>(x0) * 3;
         column < columns_.data() + static_cast<size_t>(x0 + cellCols) * 3; column += 3) {
      sum[0] += column[0], sum[1] += column[1], sum[2] += column[2];
    }
    for (int c = 0; c < 3; ++c) {
      // Adding half the count rounds to nearest: a sum of 10 over 4 pixels gives (10 + 2) / 4 = 3.
      out[ox * 3 + c] = static_cast<uint8_t>((sum[c] + count / 2) / count);
    }
  }
  // The next cell row must start from zero, or its means would include this one.
  std::fill(columns_.begin(), columns_.end(), 0);
}

bool ImageSource::ReadOverview(uint32_t factor, RgbPicture* overview, std::string* error) {
  OverviewBuilder builder(width_, height_, factor);
  // Bands of about 1 MiB: each is summed while the read has just put it in the cache.
  const uint32_t bandRows = std::max<uint32_t>(1, std::min<uint32_t>(256, (1u << 20) / (width_ * 3u + 1)));
  std::vector<uint8_t> band(static_cast<size_t>(width_) * bandRows * 3);
  for (uint32_t y = 0; y < height_; y += bandRows) {
    const uint32_t rows = std::min(bandRows, height_ - y);
    // On failure the caller's overview stays untouched, as it is assigned only after the last
    // band.
    if (!ReadRows(y, rows, band.data(), error)) {
      return false;
    }
    for (uint32_t r = 0; r < rows; ++r) {
      builder.AddRow(band.data() + static_cast<size_t>(r) * width_ * 3);
    }
  }
  *overview = builder.Take();
  return true;
}

RgbPicture ShrinkToFit(const RgbPicture& picture, uint32_t maxSide) {
  const uint32_t longSide = std::max(picture.width, picture.height);
  if (longSide <= maxSide || longSide == 0) {
    return picture;
  }
  RgbPicture out;
  // 4000 x 1000 with maxSide 300 becomes 300 x 75. The product is taken in 64 bits because it can
  // overflow 32, and a very thin side that would round down to 0 is kept at 1.
  out.width = std::max<uint32_t>(1, static_cast<uint32_t>(static_cast<uint64_t>(picture.width) * maxSide / longSide));
  out.height = std::max<uint32_t>(1, static_cast<uint32_t>(static_cast<uint64_t>(picture.height) * maxSide / longSide));
  out.pixels.resize(static_cast<size_t>(out.width) * out.height * 3);
  for (uint32_t oy = 0; oy < out.height; ++oy) {
    // Each range ends where the next begins, so no source row is skipped or counted twice: 10 rows
    // into 4 gives 0-2, 2-5, 5-7 and 7-10, ends excluded.
    const uint32_t y0 = static_cast<uint32_t>(static_cast<uint64_t>(oy) * picture.height / out.height);
    const uint32_t y1 =
        std::max(y0 + 1, static_cast<uint32_t>(static_cast<uint64_t>(oy + 1) * picture.height / out.height));
    for (uint32_t ox = 0; ox < out.width; ++ox) {
      const uint32_t x0 = static_cast<uint32_t>(static_cast<uint64_t>(ox) * picture.width / out.width);
      const uint32_t x1 =
          std::max(x0 + 1, static_cast<uint32_t>(static_cast<uint64_t>(ox + 1) * picture.width / out.width));
      uint64_t sum[3] = {0, 0, 0};
      for (uint32_t y = y0; y < y1; ++y) {
        const uint8_t* p = picture.pixels.data() + (static_cast<size_t>(y) * picture.width + x0) * 3;
        for (uint32_t x = x0; x < x1; ++x, p += 3) {
          sum[0] += p[0], sum[1] += p[1], sum[2] += p[2];
        }
      }
      // Cell sizes vary when the ratio is not whole, so the count is worked out per cell.
      const uint64_t count = static_cast<uint64_t>(x1 - x0) * (y1 - y0);
      uint8_t* o = out.pixels.data() + (static_cast<size_t>(oy) * out.width + ox) * 3;
      for (int c = 0; c < 3; ++c) {
        o[c] = static_cast<uint8_t>((sum[c] + count / 2) / count);
      }
    }
  }
  return out;
}

}  // namespace qrx_tool
