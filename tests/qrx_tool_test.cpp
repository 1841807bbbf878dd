// The qrx command-line tool: its input loaders, overview and region finder, text and JSON
// output, and the built `qrx` program run end to end (create from every input format, info,
// region, attached, verify on sound and damaged files).
// QRX_THREADED_TEST: the tool's worker pool is exercised here and the program runs threads.
#include <gtest/gtest.h>
#include <png.h>
#include <sys/wait.h>
#include <tiffio.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "qrx_sdk.h"
#include "support/libjpeg_ref.h"
#include "support/synthetic_image.h"
#include "support/temp_dir.h"
#include "tools/qrx/image_source.h"
#include "tools/qrx/regions.h"
#include "tools/qrx/report.h"
#include "tools/qrx/worker_pool.h"
#include "utils/qrx_crc32.h"

namespace {

using qrx_tool::RgbPicture;

// ---- writers of input pictures, each through its format's own library ----

void WritePpm(const std::string& path, const RgbImage& img, bool sixteenBit) {
  std::ofstream out(path, std::ios::binary);
  out << "P6\n# a comment\n" << img.width << " " << img.height << "\n" << (sixteenBit ? 65535 : 255) << "\n";
  for (const uint8_t v : img.pixels) {
    if (sixteenBit) {
      const uint16_t w = static_cast<uint16_t>(v * 257);
      out.put(static_cast<char>(w >> 8)).put(static_cast<char>(w & 0xFF));
    } else {
      out.put(static_cast<char>(v));
    }
  }
}

void WritePlainPpm(const std::string& path, const RgbImage& img) {
  std::ofstream out(path);
  out << "P3 " << img.width << " " << img.height << " 255\n";
  for (size_t i = 0; i < img.pixels.size(); ++i) out << int(img.pixels[i]) << ((i % 12 == 11) ? "\n" : " ");
}

void WritePng(const std::string& path, const RgbImage& img, bool alpha, bool interlaced) {
  FILE* file = fopen(path.c_str(), "wb");
  ASSERT_NE(file, nullptr);
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_init_io(png, file);
  png_set_IHDR(png, info, img.width, img.height, 8, alpha ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB,
               interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  std::vector<uint8_t> rows(static_cast<size_t>(img.width) * (alpha ? 4 : 3) * img.height);
  std::vector<png_bytep> pointers(img.height);
  for (uint32_t y = 0; y < img.height; ++y) {
    uint8_t* row = rows.data() + static_cast<size_t>(y) * img.width * (alpha ? 4 : 3);
    pointers[y] = row;
    for (uint32_t x = 0; x < img.width; ++x) {
      const uint8_t* p = img.Row(y) + x * 3;
      if (alpha) {  // opaque except a transparent first column, which must come out white
        row[x * 4] = p[0], row[x * 4 + 1] = p[1], row[x * 4 + 2] = p[2], row[x * 4 + 3] = x == 0 ? 0 : 255;
      } else {
        row[x * 3] = p[0], row[x * 3 + 1] = p[1], row[x * 3 + 2] = p[2];
      }
    }
  }
  png_write_image(png, pointers.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  fclose(file);
}

// A TIFF in strips, or tiled (which OpenSlide reads as a generic tiled slide).
void WriteTiff(const std::string& path, const RgbImage& img, bool tiled) {
  TIFF* tiff = TIFFOpen(path.c_str(), "w");
  ASSERT_NE(tiff, nullptr);
  TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, img.width);
  TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, img.height);
  TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 3);
  TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
  if (tiled) {
    const uint32_t side = 128;
    TIFFSetField(tiff, TIFFTAG_TILEWIDTH, side);
    TIFFSetField(tiff, TIFFTAG_TILELENGTH, side);
    std::vector<uint8_t> tile(side * side * 3);
    for (uint32_t ty = 0; ty < img.height; ty += side) {
      for (uint32_t tx = 0; tx < img.width; tx += side) {
        std::fill(tile.begin(), tile.end(), 0);
        for (uint32_t y = 0; y < side && ty + y < img.height; ++y) {
          const uint32_t n = std::min(side, img.width - tx);
          memcpy(tile.data() + y * side * 3, img.Row(ty + y) + tx * 3, n * 3);
        }
        TIFFWriteTile(tiff, tile.data(), tx, ty, 0, 0);
      }
    }
  } else {
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, 7);
    for (uint32_t y = 0; y < img.height; ++y) {
      TIFFWriteScanline(tiff, const_cast<uint8_t*>(img.Row(y)), y, 0);
    }
  }
  TIFFClose(tiff);
}

enum class Format { kPpm8, kPpm16, kPlainPpm, kPng, kPngAlpha, kPngInterlaced, kJpeg, kTiffStrips, kSlide };

struct FormatCase {
  Format format;
  const char* name;
  const char* file;
  const char* expectedFormat;  // FormatName() prefix
  bool lossless;
};

const FormatCase kFormats[] = {
    {Format::kPpm8, "ppm8", "in.ppm", "PNM", true},
    {Format::kPpm16, "ppm16", "in16.ppm", "PNM", true},
    {Format::kPlainPpm, "plainppm", "plain.ppm", "PNM", true},
    {Format::kPng, "png", "in.png", "PNG", true},
    {Format::kPngAlpha, "pngalpha", "alpha.png", "PNG", true},
    {Format::kPngInterlaced, "pnginterlaced", "adam7.png", "PNG", true},
    {Format::kJpeg, "jpeg", "in.jpg", "JPEG", false},
    {Format::kTiffStrips, "tiff", "in.tif", "TIFF", true},
    {Format::kSlide, "slide", "slide.tif", "OpenSlide (generic-tiff)", true},
};

// Writes `img` in `format`; returns the picture the loader must deliver (white where a PNG's
// alpha is 0).
RgbImage WriteInput(Format format, const std::string& path, const RgbImage& img) {
  RgbImage expected = img;
  switch (format) {
    case Format::kPpm8:
      WritePpm(path, img, false);
      break;
    case Format::kPpm16:
      WritePpm(path, img, true);
      break;
    case Format::kPlainPpm:
      WritePlainPpm(path, img);
      break;
    case Format::kPng:
      WritePng(path, img, false, false);
      break;
    case Format::kPngInterlaced:
      WritePng(path, img, false, true);
      break;
    case Format::kPngAlpha:
      WritePng(path, img, true, false);
      for (uint32_t y = 0; y < img.height; ++y) std::fill_n(expected.Row(y), 3, 255);
      break;
    case Format::kJpeg:
      WriteAllBytes(path, [&] {
        const std::vector<uint8_t> j = RefEncode(img, 95, 1);
        return std::vector<unsigned char>(j.begin(), j.end());
      }());
      break;
    case Format::kTiffStrips:
      WriteTiff(path, img, false);
      break;
    case Format::kSlide:
      WriteTiff(path, img, true);
      break;
  }
  return expected;
}

// ---- loaders ----

class LoaderTest : public ::testing::TestWithParam<FormatCase> {};

TEST_P(LoaderTest, DeliversThePictureInAnyRowOrder) {
  const FormatCase& c = GetParam();
  TempDir dir;
  const RgbImage img = MakeSyntheticImage(301, 203, Pattern::kPhoto, 11);
  const RgbImage expected = WriteInput(c.format, dir.File(c.file), img);
  std::string error;
  std::unique_ptr<qrx_tool::ImageSource> source = qrx_tool::OpenImageSource(dir.File(c.file), "auto", &error);
  ASSERT_NE(source, nullptr) << error;
  EXPECT_EQ(source->FormatName(), c.expectedFormat);
  ASSERT_EQ(source->Width(), 301u);
  ASSERT_EQ(source->Height(), 203u);
  // Bands in order, then a band before the last one read (sequential inputs must restart).
  RgbImage got;
  got.width = 301, got.height = 203;
  got.pixels.resize(expected.pixels.size());
  for (uint32_t y = 0; y < 203; y += 64) {
    const uint32_t rows = std::min(64u, 203 - y);
    ASSERT_TRUE(source->ReadRows(y, rows, got.Row(y), &error)) << error;
  }
  std::vector<uint8_t> again(301 * 10 * 3);
  ASSERT_TRUE(source->ReadRows(100, 10, again.data(), &error)) << error;
  EXPECT_TRUE(std::equal(again.begin(), again.end(), got.Row(100)));
  if (c.lossless) {
    EXPECT_EQ(got.pixels, expected.pixels);
  } else {
    EXPECT_GT(Psnr(got, expected), 35.0);
  }
  // The overview is the mean of each 8 x 8 cell of the picture as read.
  RgbPicture overview;
  ASSERT_TRUE(source->ReadOverview(8, &overview, &error)) << error;
  ASSERT_EQ(overview.width, 38u);
  ASSERT_EQ(overview.height, 26u);
  double worst = 0;
  for (uint32_t oy = 0; oy < overview.height; ++oy) {
    for (uint32_t ox = 0; ox < overview.width; ++ox) {
      for (int ch = 0; ch < 3; ++ch) {
        double sum = 0;
        int n = 0;
        for (uint32_t y = oy * 8; y < std::min(203u, oy * 8 + 8); ++y) {
          for (uint32_t x = ox * 8; x < std::min(301u, ox * 8 + 8); ++x, ++n) sum += got.Row(y)[x * 3 + ch];
        }
        worst = std::max(worst, std::fabs(sum / n - overview.pixels[(oy * overview.width + ox) * 3 + ch]));
      }
    }
  }
  // Exact means up to rounding; JPEG's scaled decode and a slide's pyramid level are close.
  EXPECT_LE(worst, c.format == Format::kJpeg ? 12.0 : 0.5);
}

INSTANTIATE_TEST_SUITE_P(Formats, LoaderTest, ::testing::ValuesIn(kFormats),
                         [](const ::testing::TestParamInfo<FormatCase>& info) { return info.param.name; });

TEST(Loader, RefusesDamagedAndUnknownInputsWithAMessage) {
  TempDir dir;
  const RgbImage img = MakeSyntheticImage(64, 48, Pattern::kPhoto, 3);
  WritePpm(dir.File("a.ppm"), img, false);
  std::vector<unsigned char> bytes = ReadAllBytes(dir.File("a.ppm"));
  bytes.resize(bytes.size() - 100);  // raster cut short
  WriteAllBytes(dir.File("short.ppm"), bytes);
  WriteAllBytes(dir.File("huge.ppm"), std::vector<unsigned char>{'P', '6', ' ', '9', '9', '9', '9', '9', '9', '9',
                                                                 '9', '9', '9', ' ', '1', ' ', '2', '5', '5', '\n'});
  WritePng(dir.File("a.png"), img, false, false);
  bytes = ReadAllBytes(dir.File("a.png"));
  for (size_t i = bytes.size() / 2; i < bytes.size(); ++i) bytes[i] ^= 0x5A;  // damaged compressed data
  WriteAllBytes(dir.File("bad.png"), bytes);
  WriteAllBytes(dir.File("text.txt"), std::vector<unsigned char>{'h', 'e', 'l', 'l', 'o'});
  std::string error;
  EXPECT_EQ(qrx_tool::OpenImageSource(dir.File("short.ppm"), "auto", &error), nullptr);
  EXPECT_NE(error.find("shorter than its header"), std::string::npos) << error;
  EXPECT_EQ(qrx_tool::OpenImageSource(dir.File("huge.ppm"), "auto", &error), nullptr);
  EXPECT_EQ(qrx_tool::OpenImageSource(dir.File("text.txt"), "auto", &error), nullptr);
  EXPECT_NE(error.find("not a PNM, PNG, JPEG or TIFF"), std::string::npos) << error;
  EXPECT_EQ(qrx_tool::OpenImageSource(dir.File("missing.png"), "auto", &error), nullptr);
  auto png = qrx_tool::OpenImageSource(dir.File("bad.png"), "auto", &error);
  ASSERT_NE(png, nullptr) << error;  // the header is intact; the rows are not
  std::vector<uint8_t> rows(64 * 48 * 3);
  EXPECT_FALSE(png->ReadRows(0, 48, rows.data(), &error));
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(qrx_tool::OpenImageSource(dir.File("a.png"), "tiff", &error), nullptr);  // a forced wrong format
}

TEST(Overview, ShrinkToFitKeepsAspectAndAveragesCells) {
  RgbPicture p;
  p.width = 8, p.height = 4;
  for (uint32_t y = 0; y < 4; ++y) {
    for (uint32_t x = 0; x < 8; ++x) {
      const uint8_t v = static_cast<uint8_t>(x < 4 ? 0 : 200);
      p.pixels.insert(p.pixels.end(), {v, v, v});
    }
  }
  const RgbPicture half = qrx_tool::ShrinkToFit(p, 4);
  ASSERT_EQ(half.width, 4u);
  ASSERT_EQ(half.height, 2u);
  EXPECT_EQ(half.pixels[0], 0);
  EXPECT_EQ(half.pixels[3 * 3], 200);
  EXPECT_EQ(qrx_tool::ShrinkToFit(p, 100).pixels, p.pixels);
}

// ---- regions of interest ----

struct RegionCase {
  const char* name;
  uint32_t cols, rows;
  std::vector<uint32_t> marked;               // cell indices
  std::vector<qrx_tool::PixelRect> expected;  // with 100 x 50 tiles on a cols*100-1 x rows*50-1 picture
};

TEST(Regions, CellsBecomeSeparatedTileAlignedRectangles) {
  const std::vector<RegionCase> cases = {
      {"none", 6, 4, {}, {}},
      // One cell: grown by a cell on every side, clipped at the picture's edges.
      {"corner", 6, 4, {0}, {{0, 0, 200, 100}}},
      // Two cells far apart stay two regions, a full tile of background between them.
      {"apart", 10, 3, {11, 18}, {{0, 0, 300, 149}, {700, 0, 299, 149}}},
      // Grown boxes that would touch are merged into one; one free cell between them is enough.
      {"close", 10, 3, {11, 14}, {{0, 0, 600, 149}}},
      {"one cell apart", 10, 3, {11, 15}, {{0, 0, 300, 149}, {400, 0, 300, 149}}},
      // A diagonal chain is one group.
      {"diagonal", 6, 6, {7, 14, 21}, {{0, 0, 500, 250}}},
  };
  for (const RegionCase& c : cases) {
    std::vector<uint8_t> cells(c.cols * c.rows, 0);
    for (uint32_t m : c.marked) cells[m] = 1;
    const auto regions = qrx_tool::CellsToRegions(cells, c.cols * 100 - 1, c.rows * 50 - 1, 100, 50);
    ASSERT_EQ(regions.size(), c.expected.size()) << c.name;
    for (size_t i = 0; i < regions.size(); ++i) {
      EXPECT_EQ(regions[i].x, c.expected[i].x) << c.name;
      EXPECT_EQ(regions[i].y, c.expected[i].y) << c.name;
      EXPECT_EQ(regions[i].w, c.expected[i].w) << c.name;
      EXPECT_EQ(regions[i].h, c.expected[i].h) << c.name;
    }
    // The container refuses regions that touch: every pair keeps a gap.
    for (size_t i = 0; i < regions.size(); ++i) {
      for (size_t j = i + 1; j < regions.size(); ++j) {
        const auto& a = regions[i];
        const auto& b = regions[j];
        EXPECT_TRUE(a.x + a.w < b.x || b.x + b.w < a.x || a.y + a.h < b.y || b.y + b.h < a.y) << c.name;
      }
    }
  }
}

TEST(Regions, TissueCellsFollowTheStainedAreas) {
  RgbPicture overview;  // 40 x 20 overview pixels, factor 4: a 160 x 80 picture, 32 x 32 tiles
  overview.width = 40, overview.height = 20;
  overview.pixels.assign(40 * 20 * 3, 245);  // bright glass
  const auto paint = [&](uint32_t x, uint32_t y, uint8_t r, uint8_t g, uint8_t b) {
    uint8_t* p = &overview.pixels[(y * 40 + x) * 3];
    p[0] = r, p[1] = g, p[2] = b;
  };
  paint(2, 2, 200, 110, 170);    // a pink pixel in cell (0, 0)
  paint(35, 17, 120, 120, 120);  // a grey (dark) pixel in cell (4, 2)
  paint(20, 10, 238, 236, 240);  // near-white noise in cell (2, 1): background
  const std::vector<uint8_t> cells = qrx_tool::TissueCells(overview, 4, 160, 80, 32, 32);
  ASSERT_EQ(cells.size(), 5u * 3u);
  const std::vector<uint8_t> expected = {1, 0, 0, 0, 0,  //
                                         0, 0, 0, 0, 0,  //
                                         0, 0, 0, 0, 1};
  EXPECT_EQ(cells, expected);
}

// ---- text and JSON ----

TEST(Report, CodesAreDecodedIntoModuleLineAndKind) {
  EXPECT_EQ(qrx_tool::DescribeCode(0xA1002AFCu),
            "0xA1002AFC (module 0xA1 reader (file_decode), line 42, kind 0xFC invalid argument or data)");
  EXPECT_EQ(qrx_tool::DescribeCode(0xE90101FEu),
            "0xE90101FE (module 0xE9 JPEG decoder (krel_simp_jpeg_pri_decode), line 257, kind 0xFE pool or buffer "
            "exhausted)");
  EXPECT_EQ(qrx_tool::DescribeCode(0xA0000FFFu),
            "0xA0000FFF (module 0xA0 writer (file_encode), line 15, kind 0xFF file cannot be created or written)");
  EXPECT_NE(qrx_tool::DescribeCode(0x12345678u).find("unknown module"), std::string::npos);
}

TEST(Report, JsonStringsAreEscapedAndStayValidUtf8) {
  EXPECT_EQ(qrx_tool::JsonQuote("a\"b\\c\n\x01"), "\"a\\\"b\\\\c\\n\\u0001\"");
  EXPECT_EQ(qrx_tool::JsonQuote("\xC3\xA9t\xC3\xA9"), "\"\xC3\xA9t\xC3\xA9\"");  // valid UTF-8 kept
  EXPECT_EQ(qrx_tool::JsonQuote("x\xFFy\xC3"), "\"x\\u00FFy\\u00C3\"");          // stray bytes escaped
  EXPECT_EQ(qrx_tool::JsonQuote("\xED\xA0\x80"), "\"\\u00ED\\u00A0\\u0080\"");   // a surrogate is invalid
  EXPECT_EQ(qrx_tool::FloatText(40.0f), "40");
  EXPECT_EQ(qrx_tool::FloatText(0.1f), "0.1");
  EXPECT_EQ(qrx_tool::FloatText(0.25f), "0.25");
}

TEST(WorkerPool, RunsEveryIndexExactlyOnceOnEveryCall) {
  qrx_tool::WorkerPool pool(3);
  for (size_t count : {0u, 1u, 7u, 1000u}) {
    std::vector<std::atomic<int>> hits(count);
    std::atomic<uint32_t> maxWorker{0};
    pool.ParallelFor(count, [&](size_t i, uint32_t worker) {
      hits[i].fetch_add(1);
      uint32_t seen = maxWorker.load();
      while (worker > seen && !maxWorker.compare_exchange_weak(seen, worker)) {
      }
    });
    for (size_t i = 0; i < count; ++i) EXPECT_EQ(hits[i].load(), 1);
    EXPECT_LT(maxWorker.load(), 3u);
  }
}

// ---- the program, end to end ----

struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};

RunResult RunQrx(const TempDir& dir, const std::string& arguments) {
  const std::string outPath = dir.File("stdout.txt"), errPath = dir.File("stderr.txt");
  const std::string command =
      std::string("'") + QRX_TOOL_PATH + "' " + arguments + " >'" + outPath + "' 2>'" + errPath + "' </dev/null";
  RunResult result;
  const int raw = std::system(command.c_str());
  result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  const auto text = [](const std::string& path) {
    const std::vector<unsigned char> bytes = ReadAllBytes(path);
    return std::string(bytes.begin(), bytes.end());
  };
  result.out = text(outPath);
  result.err = text(errPath);
  return result;
}

// A minimal JSON reader: the oracle for the program's JSON output.
struct Json {
  enum Type { kNull, kBool, kNumber, kString, kArray, kObject } type = kNull;
  bool boolean = false;
  double number = 0;
  std::string text;
  std::vector<Json> items;
  std::map<std::string, Json> fields;
  const Json& operator[](const std::string& key) const {
    static const Json kMissing;
    const auto it = fields.find(key);
    return it == fields.end() ? kMissing : it->second;
  }
  const Json& operator[](size_t i) const { return items.at(i); }
  uint64_t U() const { return static_cast<uint64_t>(number); }
};

class JsonParser {
 public:
  explicit JsonParser(const std::string& s) : s_(s) {}
  bool Parse(Json* out) {
    if (!Value(out)) return false;
    Skip();
    return i_ == s_.size();
  }

 private:
  void Skip() {
    while (i_ < s_.size() && isspace(static_cast<unsigned char>(s_[i_]))) ++i_;
  }
  bool Literal(const char* word) {
    const size_t n = strlen(word);
    if (s_.compare(i_, n, word) != 0) return false;
    i_ += n;
    return true;
  }
  bool String(std::string* out) {
    if (s_[i_] != '"') return false;
    for (++i_; i_ < s_.size() && s_[i_] != '"'; ++i_) {
      if (s_[i_] == '\\') {
        if (++i_ >= s_.size()) return false;
        const char c = s_[i_];
        if (c == 'u') {
          if (i_ + 4 >= s_.size()) return false;
          const unsigned code = std::stoul(s_.substr(i_ + 1, 4), nullptr, 16);
          if (code >= 0x80) return false;  // the program escapes only control and stray bytes here
          out->push_back(static_cast<char>(code));
          i_ += 4;
        } else {
          out->push_back(c == 'n' ? '\n' : c == 't' ? '\t' : c == 'r' ? '\r' : c);
        }
      } else if (static_cast<unsigned char>(s_[i_]) < 0x20) {
        return false;
      } else {
        out->push_back(s_[i_]);
      }
    }
    if (i_ >= s_.size()) return false;
    ++i_;
    return true;
  }
  bool Value(Json* out) {
    Skip();
    if (i_ >= s_.size()) return false;
    const char c = s_[i_];
    if (c == '{') {
      out->type = Json::kObject;
      ++i_;
      Skip();
      if (s_[i_] == '}') return ++i_, true;
      for (;;) {
        Skip();
        std::string key;
        if (!String(&key)) return false;
        Skip();
        if (s_[i_++] != ':') return false;
        if (out->fields.count(key) != 0 || !Value(&out->fields[key])) return false;
        Skip();
        if (s_[i_] == ',') {
          ++i_;
          continue;
        }
        return s_[i_++] == '}';
      }
    }
    if (c == '[') {
      out->type = Json::kArray;
      ++i_;
      Skip();
      if (s_[i_] == ']') return ++i_, true;
      for (;;) {
        out->items.emplace_back();
        if (!Value(&out->items.back())) return false;
        Skip();
        if (s_[i_] == ',') {
          ++i_;
          continue;
        }
        return s_[i_++] == ']';
      }
    }
    if (c == '"') {
      out->type = Json::kString;
      return String(&out->text);
    }
    if (Literal("true")) return out->type = Json::kBool, out->boolean = true, true;
    if (Literal("false")) return out->type = Json::kBool, true;
    if (Literal("null")) return true;
    size_t used = 0;
    out->type = Json::kNumber;
    try {
      out->number = std::stod(s_.substr(i_, 40), &used);
    } catch (...) {
      return false;
    }
    i_ += used;
    return used != 0;
  }
  const std::string& s_;
  size_t i_ = 0;
};

Json ParseJson(const std::string& text) {
  Json json;
  EXPECT_TRUE(JsonParser(text).Parse(&json)) << text.substr(0, 400);
  return json;
}

// Lines of `text` that start with `prefix`.
std::vector<std::string> LinesStartingWith(const std::string& text, const std::string& prefix) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.compare(0, prefix.size(), prefix) == 0) lines.push_back(line);
  }
  return lines;
}

RgbImage DecodeFile(const std::string& path) {
  const std::vector<unsigned char> bytes = ReadAllBytes(path);
  RgbImage img;
  EXPECT_TRUE(RefDecode(bytes.data(), bytes.size(), &img)) << path;
  return img;
}

TEST(QrxProgram, UsageAndHelp) {
  TempDir dir;
  RunResult r = RunQrx(dir, "");
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("usage: qrx COMMAND"), std::string::npos);
  for (const char* command : {"info", "region", "attached", "create", "verify"}) {
    r = RunQrx(dir, std::string(command) + " --help");
    EXPECT_EQ(r.status, 0) << command;
    EXPECT_EQ(r.out.find(std::string("usage: qrx ") + command), 0u) << command;
  }
  r = RunQrx(dir, "create only-one-argument");
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("usage: qrx create"), std::string::npos);
  r = RunQrx(dir, "create a b --ratio 3");
  EXPECT_EQ(r.status, 2);
  r = RunQrx(dir, "region f.qrx --mag 40 --level 1 -o x.jpg");
  EXPECT_EQ(r.status, 2);
  r = RunQrx(dir, "verify f.qrx --bogus");
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("unknown option --bogus"), std::string::npos);
  r = RunQrx(dir, "frobnicate");
  EXPECT_EQ(r.status, 2);
  r = RunQrx(dir, "info '" + dir.File("missing.qrx") + "'");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("cannot open"), std::string::npos);
  WriteAllBytes(dir.File("junk.qrx"), std::vector<unsigned char>(300, 7));
  r = RunQrx(dir, "verify '" + dir.File("junk.qrx") + "'");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("not a readable container file"), std::string::npos);
}

TEST(QrxProgram, PicturesSmallerThanATileAndTilesTooSmallForABlock) {
  TempDir dir;
  WritePpm(dir.File("tiny.ppm"), MakeSyntheticImage(40, 30, Pattern::kPhoto, 2), false);
  RunResult r = RunQrx(dir, "create '" + dir.File("tiny.ppm") + "' '" + dir.File("tiny.qrx") + "' --quiet");
  ASSERT_EQ(r.status, 0) << r.err;
  r = RunQrx(dir, "info '" + dir.File("tiny.qrx") + "' --json");
  ASSERT_EQ(r.status, 0) << r.err;
  const Json info = ParseJson(r.out);
  EXPECT_EQ(info["config"]["tile_width"].U(), 40u);  // one tile of the picture's own size
  EXPECT_EQ(info["config"]["tile_height"].U(), 30u);
  EXPECT_EQ(info["level_count"].U(), 1u);
  r = RunQrx(dir, "verify '" + dir.File("tiny.qrx") + "'");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  // 16-pixel tiles on a large picture: a block would hold 128 x 128 tiles.
  WritePpm(dir.File("big.ppm"), MakeSyntheticImage(2100, 2100, Pattern::kFlat, 2), false);
  r = RunQrx(dir, "create '" + dir.File("big.ppm") + "' '" + dir.File("big.qrx") + "' --tile-size 16");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("too small for ratio 2"), std::string::npos) << r.err;
  EXPECT_TRUE(ReadAllBytes(dir.File("big.qrx")).empty());  // nothing left behind
  // Writing over the input is refused before the input is touched.
  const std::vector<unsigned char> before = ReadAllBytes(dir.File("tiny.ppm"));
  r = RunQrx(dir, "create '" + dir.File("tiny.ppm") + "' '" + dir.File("tiny.ppm") + "'");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(ReadAllBytes(dir.File("tiny.ppm")), before);
}

// Every input format goes through create, then info --json, region, attached and verify.
class CreateTest : public ::testing::TestWithParam<FormatCase> {};

TEST_P(CreateTest, WritesAFileThatReadsBackAndVerifies) {
  const FormatCase& c = GetParam();
  if (c.format == Format::kPpm16 || c.format == Format::kPngAlpha || c.format == Format::kPlainPpm) {
    GTEST_SKIP() << "covered by the loader test";
  }
  TempDir dir;
  // Stained islands on white: the tool must find them as regions of interest.
  const RgbImage img = MakeSyntheticImage(1100, 700, Pattern::kTissue, 5);
  const RgbImage expected = WriteInput(c.format, dir.File(c.file), img);
  const std::string out = dir.File("out.qrx");
  RunResult r = RunQrx(dir, "create '" + dir.File(c.file) + "' '" + out +
                                "' --tile-size 128 --quality 90 --threads 2 --mag 20 --mpp 0.5");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("created"), std::string::npos);
  EXPECT_EQ(r.err, "");  // no progress line without a terminal

  r = RunQrx(dir, "info '" + out + "' --json");
  ASSERT_EQ(r.status, 0) << r.err;
  const Json info = ParseJson(r.out);
  EXPECT_EQ(info["format"].text, "qrx-info");
  EXPECT_EQ(info["config"]["tile_width"].U(), 128u);
  EXPECT_EQ(info["config"]["magnification"].number, 20.0);
  EXPECT_EQ(info["config"]["mpp"].number, 0.5);
  EXPECT_EQ(info["config"]["downsampling_ratio"].number, 2.0);
  EXPECT_EQ(info["scanner"]["model"].text, std::string("qrx create from ") + c.expectedFormat);
  EXPECT_EQ(info["file"]["bytes"].U(), ReadAllBytes(out).size());
  // Regions: tile-aligned, inside the picture, apart from each other, covering every stained pixel.
  const Json& regions = info["regions"];
  ASSERT_GE(regions.items.size(), 1u);
  for (const Json& region : regions.items) {
    EXPECT_EQ(region["x"].U() % 128, 0u);
    EXPECT_EQ(region["y"].U() % 128, 0u);
    EXPECT_LE(region["x"].U() + region["width"].U(), 1100u);
    EXPECT_LE(region["y"].U() + region["height"].U(), 700u);
  }
  for (uint32_t y = 0; y < 700; y += 3) {
    for (uint32_t x = 0; x < 1100; x += 3) {
      if (!qrx_tool::IsForeground(expected.Row(y) + x * 3)) continue;
      bool inside = false;
      for (const Json& region : regions.items) {
        inside = inside || (x >= region["x"].U() && x < region["x"].U() + region["width"].U() && y >= region["y"].U() &&
                            y < region["y"].U() + region["height"].U());
      }
      ASSERT_TRUE(inside) << "stained pixel (" << x << ", " << y << ") outside every region";
    }
  }
  // Levels: magnification halves each level; level 0's tiles cover the regions exactly.
  const Json& levels = info["levels"];
  ASSERT_EQ(levels.items.size(), info["level_count"].U());
  ASSERT_GE(levels.items.size(), 3u);
  uint64_t expectedTiles = 0;
  for (const Json& region : regions.items) {
    expectedTiles += ((region["width"].U() + 127) / 128) * ((region["height"].U() + 127) / 128);
  }
  EXPECT_EQ(levels[0]["tiles"].U(), expectedTiles);
  for (size_t i = 0; i < levels.items.size(); ++i) {
    EXPECT_EQ(levels[i]["level"].U(), i);
    EXPECT_FLOAT_EQ(levels[i]["magnification"].number, 20.0 / std::pow(2.0, static_cast<double>(i)));
    EXPECT_GT(levels[i]["tiles"].U(), 0u);
    EXPECT_EQ(levels[i]["average_tile_bytes"].U(), levels[i]["bytes"].U() / levels[i]["tiles"].U());
  }
  EXPECT_FALSE(info["attached"]["label"]["present"].boolean);
  ASSERT_TRUE(info["attached"]["preview"]["present"].boolean);
  EXPECT_EQ(info["attached"]["preview"]["width"].U(), 1024u);  // the picture shrunk to fit 1024 pixels
  EXPECT_EQ(info["attached"]["preview"]["height"].U(), 700u * 1024 / 1100);
  EXPECT_TRUE(info["attached"]["thumbnail"]["present"].boolean);
  EXPECT_LE(std::max(info["attached"]["thumbnail"]["width"].U(), info["attached"]["thumbnail"]["height"].U()), 256u);
  ASSERT_EQ(info["private"].items.size(), 1u);
  EXPECT_EQ(info["private"][0]["uid_hex"].text, "0xFF000001");

  // A region across tiles, compared with the source within the JPEG loss.
  const Json& first = regions[0];
  const uint32_t rx = static_cast<uint32_t>(first["x"].U()) + 37, ry = static_cast<uint32_t>(first["y"].U()) + 21;
  const uint32_t rw = std::min<uint32_t>(300, static_cast<uint32_t>(first["width"].U()) - 37);
  const uint32_t rh = std::min<uint32_t>(200, static_cast<uint32_t>(first["height"].U()) - 21);
  r = RunQrx(dir, "region '" + out + "' --mag 20 --x " + std::to_string(rx) + " --y " + std::to_string(ry) +
                      " --width " + std::to_string(rw) + " --height " + std::to_string(rh) + " -o '" +
                      dir.File("region.jpg") + "'");
  ASSERT_EQ(r.status, 0) << r.err;
  const RgbImage region = DecodeFile(dir.File("region.jpg"));
  ASSERT_EQ(region.width, rw);
  ASSERT_EQ(region.height, rh);
  EXPECT_GT(Psnr(region, Crop(expected, rx, ry, rw, rh)), 28.0);
  // The same place one level down, by level number: half the size, still close to the source.
  r = RunQrx(dir, "region '" + out + "' --level 1 --x " + std::to_string(rx / 2) + " --y " + std::to_string(ry / 2) +
                      " --width 64 --height 64 -o '" + dir.File("level1.jpg") + "'");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(DecodeFile(dir.File("level1.jpg")).width, 64u);

  r = RunQrx(dir, "attached '" + out + "' thumbnail -o '" + dir.File("thumb.jpg") + "'");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(DecodeFile(dir.File("thumb.jpg")).width, info["attached"]["thumbnail"]["width"].U());
  r = RunQrx(dir, "attached '" + out + "' label -o '" + dir.File("label.jpg") + "'");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("kind 0xFD"), std::string::npos) << r.err;

  for (const char* mode : {"", " --quick"}) {
    r = RunQrx(dir, "verify '" + out + "'" + mode);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find(": sound ("), std::string::npos) << r.out;
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, CreateTest, ::testing::ValuesIn(kFormats),
                         [](const ::testing::TestParamInfo<FormatCase>& info) { return info.param.name; });

// ---- verify on damaged files ----

struct TileRef {
  uint32_t level, x, y, w, h;
  uint64_t offset, bytes;
};

class VerifyDamageTest : public ::testing::Test {
 protected:
  // 2560 x 2304 pixels in 256-pixel tiles, ratio 2: blocks of 8 x 8 tiles, three levels per
  // band, seven levels, so level 3 is both made from level 0 and the source of levels 4 to 6.
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    const RgbImage img = MakeSyntheticImage(2560, 2304, Pattern::kPhoto, 9);
    WritePpm(dir_->File("in.ppm"), img, false);
    RunResult r = RunQrx(*dir_, "create '" + dir_->File("in.ppm") + "' '" + dir_->File("good.qrx") +
                                    "' --regions whole --threads 2 --quiet");
    ASSERT_EQ(r.status, 0) << r.err;
    r = RunQrx(*dir_, "info '" + dir_->File("good.qrx") + "' --json --tiles");
    ASSERT_EQ(r.status, 0) << r.err;
    const Json info = ParseJson(r.out);
    pixelData_ = info["pixel_data"]["offset"].U();
    for (const Json& level : info["levels"].items) {
      for (const Json& t : level["tile_list"].items) {
        tiles_.push_back(TileRef{static_cast<uint32_t>(level["level"].U()), static_cast<uint32_t>(t["x"].U()),
                                 static_cast<uint32_t>(t["y"].U()), static_cast<uint32_t>(t["width"].U()),
                                 static_cast<uint32_t>(t["height"].U()), t["offset"].U(), t["bytes"].U()});
      }
    }
    good_ = ReadAllBytes(dir_->File("good.qrx"));
  }
  static void TearDownTestSuite() { delete dir_; }

  static const TileRef& Tile(uint32_t level, uint32_t x, uint32_t y) {
    for (const TileRef& t : tiles_) {
      if (t.level == level && t.x == x && t.y == y) return t;
    }
    ADD_FAILURE() << "no tile " << level << " " << x << " " << y;
    return tiles_.front();
  }

  // The 36-byte tile record of `t` in the file (w, h, offset, length, x, y, 0).
  static size_t RecordPosition(const std::vector<unsigned char>& file, const TileRef& t) {
    unsigned char record[36] = {};
    const auto put = [&](size_t at, uint64_t v, int n) {
      for (int i = 0; i < n; ++i) record[at + i] = static_cast<unsigned char>(v >> (8 * i));
    };
    put(0, t.w, 4), put(4, t.h, 4), put(8, t.offset, 8), put(16, t.bytes, 8), put(24, t.x, 4), put(28, t.y, 4);
    const auto it = std::search(file.begin(), file.end(), record, record + 36);
    EXPECT_NE(it, file.end());
    return static_cast<size_t>(it - file.begin());
  }

  // Runs verify in both modes on `file`; returns the BAD lines of each.
  static std::vector<std::vector<std::string>> VerifyBoth(const std::vector<unsigned char>& file) {
    WriteAllBytes(dir_->File("damaged.qrx"), file);
    std::vector<std::vector<std::string>> result;
    for (const char* mode : {"", " --quick"}) {
      const RunResult r = RunQrx(*dir_, "verify '" + dir_->File("damaged.qrx") + "'" + mode);
      const std::vector<std::string> bad = LinesStartingWith(r.out, "BAD ");
      EXPECT_EQ(r.status, bad.empty() ? 0 : 1) << mode << "\n" << r.out << r.err;
      result.push_back(bad);
    }
    return result;
  }

  static std::string Named(uint32_t level, uint32_t x, uint32_t y) {
    return "BAD level " + std::to_string(level) + " tile at (" + std::to_string(x) + ", " + std::to_string(y) + ")";
  }

  // True when the only tiles named BAD are at `level`, (x, y).
  static bool NamesExactly(const std::vector<std::string>& bad, uint32_t level, uint32_t x, uint32_t y) {
    if (bad.empty()) return false;
    for (const std::string& line : bad) {
      if (line.compare(0, Named(level, x, y).size(), Named(level, x, y)) != 0) return false;
    }
    return true;
  }

  static TempDir* dir_;
  static std::vector<TileRef> tiles_;
  static std::vector<unsigned char> good_;
  static uint64_t pixelData_;
};

TempDir* VerifyDamageTest::dir_ = nullptr;
std::vector<TileRef> VerifyDamageTest::tiles_;
std::vector<unsigned char> VerifyDamageTest::good_;
uint64_t VerifyDamageTest::pixelData_ = 0;

// qrx info --tiles lists the reader's tile index, row by row: every listed tile is the stream
// QrxReadStoredTile returns for its corner, found in the file at the listed offset.
TEST_F(VerifyDamageTest, InfoTilesAreTheReadersTileIndex) {
  QrxFormatFileObj* fp = GetQrxReader(dir_->File("good.qrx").c_str());
  ASSERT_NE(fp, nullptr);
  std::map<uint32_t, uint32_t> perLevel;
  const TileRef* previous = nullptr;
  for (const TileRef& t : tiles_) {
    if (previous != nullptr && previous->level == t.level) {
      EXPECT_TRUE(t.y > previous->y || (t.y == previous->y && t.x > previous->x))
          << t.level << " " << t.x << "," << t.y;
    }
    previous = &t;
    ++perLevel[t.level];
    QrxImageInfo tile = {};
    ASSERT_EQ(QrxReadStoredTile(fp, t.level, t.x, t.y, &tile), 0u);
    EXPECT_EQ(std::vector<unsigned char>(tile.data, tile.data + tile.dataLen),
              std::vector<unsigned char>(good_.begin() + pixelData_ + t.offset,
                                         good_.begin() + pixelData_ + t.offset + t.bytes));
    QrxDestroyImage(&tile);
  }
  for (const auto& [level, count] : perLevel) {
    uint32_t records = 0;
    ASSERT_EQ(QrxGetTileRecords(fp, level, nullptr, 0, &records), 0u);
    EXPECT_EQ(count, records) << level;
  }
  DestroyQrxReader(fp);
}

TEST_F(VerifyDamageTest, SoundFileIsSoundInBothModesWithTheExpectedPyramid) {
  uint32_t levels = 0;
  for (const TileRef& t : tiles_) levels = std::max(levels, t.level + 1);
  EXPECT_EQ(levels, 7u);
  const auto bad = VerifyBoth(good_);
  EXPECT_TRUE(bad[0].empty());
  EXPECT_TRUE(bad[1].empty());
  // The derived tiles' comment is the CRC-32C of their block, recomputed here independently:
  // the 8 x 8 level-0 tiles of the first block, column by column.
  std::vector<uint8_t> block;
  for (uint32_t x = 0; x < 2048; x += 256) {
    for (uint32_t y = 0; y < 2048; y += 256) {
      const TileRef& t = Tile(0, x, y);
      block.insert(block.end(), good_.begin() + pixelData_ + t.offset, good_.begin() + pixelData_ + t.offset + t.bytes);
    }
  }
  const uint32_t crc = QrxCrc32(block.data(), block.size());
  const TileRef& derived = Tile(2, 0, 0);
  const auto begin = good_.begin() + pixelData_ + derived.offset;
  const unsigned char com[6] = {
      0xFF, 0xFE, 0x00, 0x06, static_cast<unsigned char>(crc), static_cast<unsigned char>(crc >> 8)};
  const auto at = std::search(begin, begin + derived.bytes, com, com + 6);
  ASSERT_NE(at, begin + derived.bytes) << "no comment with the block's CRC-32C";
  EXPECT_EQ(at[6], static_cast<unsigned char>(crc >> 16));
  EXPECT_EQ(at[7], static_cast<unsigned char>(crc >> 24));
}

TEST_F(VerifyDamageTest, AFlippedByteOfAFullResolutionTileIsNamedInBothModes) {
  for (const auto& place : std::vector<std::pair<uint32_t, uint32_t>>{{512, 256}, {2304, 2048}}) {
    const TileRef& t = Tile(0, place.first, place.second);
    std::vector<unsigned char> file = good_;
    file[pixelData_ + t.offset + t.bytes / 2] ^= 0x10;
    const auto bad = VerifyBoth(file);
    EXPECT_TRUE(NamesExactly(bad[0], 0, t.x, t.y)) << ::testing::PrintToString(bad[0]);
    EXPECT_TRUE(NamesExactly(bad[1], 0, t.x, t.y)) << ::testing::PrintToString(bad[1]);
  }
}

TEST_F(VerifyDamageTest, AFlippedByteOfADerivedTileIsNamed) {
  // Inside a band (level 1): only the recomputation sees it, unless the stream breaks.
  const TileRef& inner = Tile(1, 256, 512);
  std::vector<unsigned char> file = good_;
  file[pixelData_ + inner.offset + inner.bytes / 2] ^= 0x10;
  auto bad = VerifyBoth(file);
  EXPECT_TRUE(NamesExactly(bad[0], 1, inner.x, inner.y)) << ::testing::PrintToString(bad[0]);
  EXPECT_TRUE(bad[1].empty() || NamesExactly(bad[1], 1, inner.x, inner.y)) << ::testing::PrintToString(bad[1]);
  // At a band start (level 3) the tile is also a source of levels 4 to 6: both modes see it.
  const TileRef& start = Tile(3, 256, 0);
  file = good_;
  file[pixelData_ + start.offset + start.bytes / 2] ^= 0x10;
  bad = VerifyBoth(file);
  EXPECT_TRUE(NamesExactly(bad[0], 3, start.x, start.y)) << ::testing::PrintToString(bad[0]);
  EXPECT_TRUE(NamesExactly(bad[1], 3, start.x, start.y)) << ::testing::PrintToString(bad[1]);
  // A flipped byte of the checksum comment itself.
  const TileRef& level2 = Tile(2, 0, 256);
  file = good_;
  const auto begin = file.begin() + pixelData_ + level2.offset;
  const unsigned char comMarker[4] = {0xFF, 0xFE, 0x00, 0x06};
  const auto com = std::search(begin, begin + level2.bytes, comMarker, comMarker + 4);
  ASSERT_NE(com, begin + level2.bytes);
  com[5] ^= 0x01;
  bad = VerifyBoth(file);
  EXPECT_TRUE(NamesExactly(bad[0], 2, level2.x, level2.y)) << ::testing::PrintToString(bad[0]);
  EXPECT_TRUE(NamesExactly(bad[1], 2, level2.x, level2.y)) << ::testing::PrintToString(bad[1]);
}

TEST_F(VerifyDamageTest, DamageToASourceAndToADerivedTileOfOneBlockIsTeasedApart) {
  // The changed level-0 tile shows on level 2 as well; the damaged level-1 tile does not.
  const TileRef& source = Tile(0, 512, 256);
  const TileRef& derived = Tile(1, 512, 512);
  std::vector<unsigned char> file = good_;
  file[pixelData_ + source.offset + source.bytes / 2] ^= 0x10;
  file[pixelData_ + derived.offset + derived.bytes / 2] ^= 0x10;
  for (const auto& bad : VerifyBoth(file)) {
    ASSERT_EQ(bad.size(), 2u) << ::testing::PrintToString(bad);
    EXPECT_EQ(bad[0].compare(0, Named(0, source.x, source.y).size(), Named(0, source.x, source.y)), 0) << bad[0];
    EXPECT_EQ(bad[1].compare(0, Named(1, derived.x, derived.y).size(), Named(1, derived.x, derived.y)), 0) << bad[1];
  }
}

TEST_F(VerifyDamageTest, ATileOffsetPointedElsewhereIsNamedInBothModes) {
  // Level-0 tile (768, 1024) made to point at the bytes of its neighbour (1024, 1024).
  const TileRef& moved = Tile(0, 768, 1024);
  const TileRef& other = Tile(0, 1024, 1024);
  std::vector<unsigned char> file = good_;
  const size_t record = RecordPosition(file, moved);
  for (int i = 0; i < 8; ++i) file[record + 8 + i] = static_cast<unsigned char>(other.offset >> (8 * i));
  auto bad = VerifyBoth(file);
  EXPECT_TRUE(NamesExactly(bad[0], 0, moved.x, moved.y)) << ::testing::PrintToString(bad[0]);
  EXPECT_TRUE(NamesExactly(bad[1], 0, moved.x, moved.y)) << ::testing::PrintToString(bad[1]);
  // A derived tile pointed at a tile of another block: its checksum gives it away in both modes.
  const TileRef& derived = Tile(1, 0, 0);
  const TileRef& elsewhere = Tile(1, 1024, 0);
  file = good_;
  const size_t derivedRecord = RecordPosition(file, derived);
  for (int i = 0; i < 8; ++i) file[derivedRecord + 8 + i] = static_cast<unsigned char>(elsewhere.offset >> (8 * i));
  bad = VerifyBoth(file);
  EXPECT_TRUE(NamesExactly(bad[0], 1, derived.x, derived.y)) << ::testing::PrintToString(bad[0]);
  EXPECT_TRUE(NamesExactly(bad[1], 1, derived.x, derived.y)) << ::testing::PrintToString(bad[1]);
  // Pointed past the end of the pixel data.
  file = good_;
  for (int i = 0; i < 8; ++i) file[record + 8 + i] = 0xF0;
  bad = VerifyBoth(file);
  EXPECT_TRUE(NamesExactly(bad[0], 0, moved.x, moved.y)) << ::testing::PrintToString(bad[0]);
  EXPECT_TRUE(NamesExactly(bad[1], 0, moved.x, moved.y)) << ::testing::PrintToString(bad[1]);
}

TEST_F(VerifyDamageTest, JsonReportNamesTheSameTile) {
  const TileRef& t = Tile(0, 0, 0);
  std::vector<unsigned char> file = good_;
  file[pixelData_ + t.offset + t.bytes / 2] ^= 0x04;
  WriteAllBytes(dir_->File("json.qrx"), file);
  const RunResult r = RunQrx(*dir_, "verify '" + dir_->File("json.qrx") + "' --json");
  EXPECT_EQ(r.status, 1);
  const Json report = ParseJson(r.out);
  EXPECT_EQ(report["format"].text, "qrx-verify");
  EXPECT_FALSE(report["sound"].boolean);
  ASSERT_GE(report["problems"].items.size(), 1u);
  for (const Json& p : report["problems"].items) {
    EXPECT_EQ(p["level"].U(), 0u);
    EXPECT_EQ(p["x"].U(), 0u);
    EXPECT_EQ(p["y"].U(), 0u);
  }
}

}  // namespace
