// The qrx command-line tool: its input loaders, overview and region finder, text and JSON
// output, and the built `qrx` program run end to end (create from every input format, info,
// region, attached, verify on sound and damaged files; real scanners' slides brought in, their
// JPEG tiles passed through).
// QRX_THREADED_TEST: the tool's worker pool is exercised here and the program runs threads.
#include <gtest/gtest.h>
#include <openslide.h>
#include <png.h>
#include <sys/stat.h>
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

#include "imagekernels/krel_jpeg_facts.h"
#include "qrx_sdk.h"
#include "support/hand_built_slide.h"
#include "support/libjpeg_ref.h"
#include "support/synthetic_image.h"
#include "support/temp_dir.h"
#include "tools/qrx/image_source.h"
#include "tools/qrx/regions.h"
#include "tools/qrx/report.h"
#include "tools/qrx/tiff_jpeg_tiles.h"
#include "tools/qrx/tile_codec.h"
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

// A TIFF opened for writing with what every TIFF here shares: 8-bit samples, three of them
// interleaved, the given colour model and compression. Null when libtiff cannot create it.
TIFF* CreateThreeSampleTiff(const std::string& path, uint32_t width, uint32_t height, uint16_t photometric,
                            uint16_t compression) {
  TIFF* tiff = TIFFOpen(path.c_str(), "w");
  if (tiff == nullptr) return nullptr;
  TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, width);
  TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, height);
  TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 3);
  TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, photometric);
  TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tiff, TIFFTAG_COMPRESSION, compression);
  return tiff;
}

// The picture in side x side tiles through libtiff's codec; the parts of edge tiles past the
// picture are `background`.
void WriteTiles(TIFF* tiff, const RgbImage& img, uint32_t side, uint8_t background) {
  TIFFSetField(tiff, TIFFTAG_TILEWIDTH, side);
  TIFFSetField(tiff, TIFFTAG_TILELENGTH, side);
  std::vector<uint8_t> tile(static_cast<size_t>(side) * side * 3);
  for (uint32_t ty = 0; ty < img.height; ty += side) {
    for (uint32_t tx = 0; tx < img.width; tx += side) {
      std::fill(tile.begin(), tile.end(), background);
      for (uint32_t y = 0; y < side && ty + y < img.height; ++y) {
        memcpy(tile.data() + y * side * 3, img.Row(ty + y) + tx * 3, std::min(side, img.width - tx) * 3);
      }
      ASSERT_GT(TIFFWriteTile(tiff, tile.data(), tx, ty, 0, 0), 0);
    }
  }
}

// A TIFF in strips, or tiled (which OpenSlide reads as a generic tiled slide).
void WriteTiff(const std::string& path, const RgbImage& img, bool tiled) {
  TIFF* tiff = CreateThreeSampleTiff(path, img.width, img.height, PHOTOMETRIC_RGB, COMPRESSION_ADOBE_DEFLATE);
  ASSERT_NE(tiff, nullptr);
  if (tiled) {
    WriteTiles(tiff, img, 128, 0);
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

// The format table: every format --input-format names opens its own kind of file, and the
// message for an unknown one lists exactly the names the table accepts.
TEST(Loader, ForcedFormatsOpenTheirOwnFilesAndAnUnknownOneListsThem) {
  TempDir dir;
  const RgbImage img = MakeSyntheticImage(64, 48, Pattern::kPhoto, 5);
  const struct {
    const char* format;
    Format kind;
    const char* file;
    const char* expectedFormat;
  } cases[] = {{"pnm", Format::kPpm8, "a.ppm", "PNM"},
               {"png", Format::kPng, "a.png", "PNG"},
               {"jpeg", Format::kJpeg, "a.jpg", "JPEG"},
               {"tiff", Format::kTiffStrips, "a.tif", "TIFF"},
               {"openslide", Format::kSlide, "slide.tif", "OpenSlide"}};
  std::string error;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    WriteInput(c.kind, dir.File(c.file), img);
    std::unique_ptr<qrx_tool::ImageSource> source = qrx_tool::OpenImageSource(dir.File(c.file), c.format, &error);
    ASSERT_NE(source, nullptr) << error;
    EXPECT_EQ(source->FormatName().rfind(c.expectedFormat, 0), 0u) << source->FormatName();
    EXPECT_EQ(source->Width(), 64u);
  }
  EXPECT_EQ(qrx_tool::OpenImageSource(dir.File("a.png"), "bmp", &error), nullptr);
  EXPECT_EQ(error, "unknown input format \"bmp\" (use auto, pnm, png, jpeg, tiff, dicom or openslide)");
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
  for (const char* command : {"info", "region", "attached", "create", "verify", "export"}) {
    r = RunQrx(dir, std::string(command) + " --help");
    EXPECT_EQ(r.status, 0) << command;
    EXPECT_EQ(r.out.find(std::string("usage: qrx ") + command), 0u) << command;
  }
  r = RunQrx(dir, "create only-one-argument");
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("usage: qrx create"), std::string::npos);
  r = RunQrx(dir, "create a b --ratio 3");
  EXPECT_EQ(r.status, 2);
  r = RunQrx(dir, "create a b --subsampling 411");
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("--subsampling must be 444, 422 or 420"), std::string::npos) << r.err;
  // Tiles the reader could not decode in one pass are not written.
  r = RunQrx(dir, "create a b --tile-size 4096");
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("--tile-size must be N or WxH with sides from 16 to 2048"), std::string::npos) << r.err;
  r = RunQrx(dir, "export a b --format png");
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("unknown --format \"png\""), std::string::npos) << r.err;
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

// A file that does not open is reported with the library's own reason: the words QrxErrorText
// gives for the code GetQrxReaderEx returns on the same file; a picture the slide lacks is said
// to be absent, not an internal error.
TEST(QrxProgram, OpeningFailuresAndAbsentPicturesInTheLibrarysWords) {
  TempDir dir;
  WriteAllBytes(dir.File("junk.qrx"), std::vector<unsigned char>(300, 7));
  WriteAllBytes(dir.File("empty.qrx"), {});
  ASSERT_EQ(mkdir(dir.File("folder.qrx").c_str(), 0700), 0);
  const struct {
    const char* file;
    uint32_t kind;
    const char* what;
  } cases[] = {
      {"missing.qrx", QRX_ERROR_KIND_NOT_FOUND, "cannot open "},
      {"folder.qrx", QRX_ERROR_KIND_DIRECTORY, "cannot open "},
      {"junk.qrx", QRX_ERROR_KIND_NOT_CONTAINER, " is not a readable container file"},
      {"empty.qrx", QRX_ERROR_KIND_TRUNCATED, " is not a readable container file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    QrxFormatFileObj* reader = nullptr;
    const uint32_t code = GetQrxReaderEx(dir.File(c.file).c_str(), &reader);
    ASSERT_EQ(QrxErrorKind(code), c.kind);
    char words[256];
    ASSERT_LT(QrxErrorText(code, words, sizeof(words)), sizeof(words));
    for (const char* command : {"info", "verify", "attached"}) {
      const std::string extra = std::string(command) == "attached" ? " label -o x.jpg" : "";
      const RunResult r = RunQrx(dir, std::string(command) + " '" + dir.File(c.file) + "'" + extra);
      EXPECT_EQ(r.status, 1);
      EXPECT_NE(r.err.find(c.what), std::string::npos) << r.err;
      EXPECT_NE(r.err.find(std::string("error ") + words), std::string::npos) << r.err;
    }
  }
  WritePpm(dir.File("in.ppm"), MakeSyntheticImage(300, 200, Pattern::kPhoto, 4), false);
  ASSERT_EQ(
      RunQrx(dir, "create '" + dir.File("in.ppm") + "' '" + dir.File("s.qrx") + "' --quiet --mag 40 --mpp 0.25").status,
      0);
  const RunResult r = RunQrx(dir, "attached '" + dir.File("s.qrx") + "' label -o '" + dir.File("l.jpg") + "'");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find(dir.File("s.qrx") + ": this slide has no label"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("state conflict"), std::string::npos) << r.err;
  EXPECT_TRUE(ReadAllBytes(dir.File("l.jpg")).empty());
}

// A tile the file records with 0 bytes is damage: qrx region fails naming it, over it or exactly
// on it, and writes nothing; a region beside it reads.
TEST(QrxProgram, RegionNamesATileRecordedWithZeroBytes) {
  TempDir dir;
  HandBuiltSlideOptions opt;
  opt.replacedTile = 4;  // (256, 256), 256 x 144, recorded with no bytes
  const HandBuiltSlide slide = MakeHandBuiltSlide(opt);
  WriteAllBytes(dir.File("s.qrx"), std::vector<unsigned char>(slide.bytes.begin(), slide.bytes.end()));
  for (const char* rect : {"--x 200 --y 200 --width 100 --height 100", "--x 256 --y 256 --width 256 --height 144"}) {
    SCOPED_TRACE(rect);
    const RunResult r =
        RunQrx(dir, "region '" + dir.File("s.qrx") + "' --level 0 " + rect + " -o '" + dir.File("r.jpg") + "'");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("qrx region: damaged stored tile at level 0 (256, 256): the file records it with 0 bytes"),
              std::string::npos)
        << r.err;
    EXPECT_TRUE(ReadAllBytes(dir.File("r.jpg")).empty());
  }
  const RunResult ok =
      RunQrx(dir, "region '" + dir.File("s.qrx") + "' --level 0 --x 0 --y 0 --width 256 --height 256 -o '" +
                      dir.File("ok.jpg") + "'");
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(ReadAllBytes(dir.File("ok.jpg")),
            std::vector<unsigned char>(slide.tiles0[0].begin(), slide.tiles0[0].end()));
}

// A scanner may declare an image far larger than the regions it scanned. Written here through the
// writer functions: every tile of every region is one textured tile, so that a declared image of
// any size costs only its regions' tiles.
void WriteDeclaredLargerSlide(const std::string& path, uint32_t imageWidth, uint32_t imageHeight,
                              const std::vector<RoiInfo>& rois) {
  const RgbImage texture = MakeSyntheticImage(256, 256, Pattern::kTissue, 3);
  QrxFormatFileObj* fp = GetQrxWriter(path.c_str(), 2);
  ASSERT_NE(fp, nullptr);
  QrxConfigInfo cfg{};
  cfg.tileWidth = cfg.tileHeight = 256;
  cfg.imageWidth = imageWidth;
  cfg.imageHeight = imageHeight;
  cfg.scanRatio = 40.0f;
  cfg.downsamplingRatio = 2.0f;
  cfg.mpp = 0.25f;
  ASSERT_EQ(QrxSetScanConfig(fp, &cfg), 0u);
  for (const RoiInfo& r : rois) ASSERT_EQ(QrxAddRoiInfo(fp, r.startX, r.startY, r.width, r.height), 0u);
  for (const RoiInfo& r : rois) {
    for (uint32_t y = r.startY; y < r.startY + r.height; y += 256) {
      for (uint32_t x = r.startX; x < r.startX + r.width; x += 256) {
        RgbImage cut = texture;
        cut.width = std::min(256u, r.startX + r.width - x);
        cut.height = std::min(256u, r.startY + r.height - y);
        cut.pixels.clear();
        for (uint32_t row = 0; row < cut.height; ++row) {
          const auto begin = texture.pixels.begin() + size_t{row} * 256 * 3;
          cut.pixels.insert(cut.pixels.end(), begin, begin + size_t{cut.width} * 3);
        }
        std::vector<uint8_t> jpeg = RefEncode(cut, 90, 3);
        QrxImageInfo info{x, y, cut.width, cut.height, jpeg.data(), static_cast<uint32_t>(jpeg.size()), 0};
        ASSERT_EQ(QrxWriteImageSingle(fp, &info), 0u);
      }
    }
  }
  ASSERT_EQ(QrxFlushFile(fp), 0u);
  DestroyQrxWriter(fp);
}

// qrx region without --width and --height reads the level's canvas (to the far edges of its
// regions), never the declared image; a canvas too large for one JPEG picture is refused in the
// tool's words, before the library is asked, and nothing is written.
TEST(QrxProgram, RegionDefaultsToTheLevelsCanvasNotTheDeclaredImage) {
  TempDir dir;
  ASSERT_NO_FATAL_FAILURE(
      WriteDeclaredLargerSlide(dir.File("sparse.qrx"), 20000, 16000, {{1024, 1024, 700, 500}, {6000, 4000, 600, 520}}));
  ASSERT_NO_FATAL_FAILURE(
      WriteDeclaredLargerSlide(dir.File("wide.qrx"), 60000, 50000, {{0, 0, 256, 256}, {40000, 30000, 256, 256}}));
  const struct {
    const char* slide;
    const char* options;
    uint32_t width, height;  // 0: refused as too large
  } cases[] = {
      {"sparse.qrx", "--level 0", 6600, 4520},  // the declared image is 20000 x 16000
      {"sparse.qrx", "--level 2", 1650, 1130},
      {"sparse.qrx", "--mag 5", 825, 565},
      {"sparse.qrx", "--level 3 --x 800", 25, 565},
      {"wide.qrx", "--level 3", 5032, 3782},
      {"wide.qrx", "--level 0", 0, 0},  // 40256 x 30256: more than one picture holds
      {"wide.qrx", "--level 0 --y 100 --width 70000", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.slide) + " " + c.options);
    std::remove(dir.File("r.jpg").c_str());
    const RunResult r =
        RunQrx(dir, "region '" + dir.File(c.slide) + "' " + c.options + " -o '" + dir.File("r.jpg") + "'");
    if (c.width == 0) {
      EXPECT_EQ(r.status, 1);
      EXPECT_NE(r.err.find("is too large for one JPEG picture"), std::string::npos) << r.err;
      EXPECT_EQ(r.err.find("QrxReadImg"), std::string::npos) << r.err;  // no line of the library's
      EXPECT_TRUE(ReadAllBytes(dir.File("r.jpg")).empty());
      continue;
    }
    ASSERT_EQ(r.status, 0) << r.err;
    const RgbImage picture = DecodeFile(dir.File("r.jpg"));
    EXPECT_EQ(picture.width, c.width);
    EXPECT_EQ(picture.height, c.height);
  }
  const RunResult outside =
      RunQrx(dir, "region '" + dir.File("sparse.qrx") + "' --level 0 --x 7000 -o '" + dir.File("r.jpg") + "'");
  EXPECT_EQ(outside.status, 1);
  EXPECT_NE(outside.err.find("the region is empty: X and Y must lie inside level 0 (6600 x 4520)"), std::string::npos)
      << outside.err;
}

TEST(QrxProgram, PicturesSmallerThanATileAndTilesTooSmallForABlock) {
  TempDir dir;
  WritePpm(dir.File("tiny.ppm"), MakeSyntheticImage(40, 30, Pattern::kPhoto, 2), false);
  RunResult r =
      RunQrx(dir, "create '" + dir.File("tiny.ppm") + "' '" + dir.File("tiny.qrx") + "' --quiet --mag 40 --mpp 0.25");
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
  r = RunQrx(dir,
             "create '" + dir.File("big.ppm") + "' '" + dir.File("big.qrx") + "' --tile-size 16 --mag 40 --mpp 0.25");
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
  const std::string createOut = r.out;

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
  // The writer received every tile create sent: no place became a filler.
  EXPECT_NE(createOut.find("writer: " + std::to_string(expectedTiles) +
                           " full-resolution tiles received, 0 never received (white fillers)\n"),
            std::string::npos)
      << createOut;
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
  // 4:2:2 tiles, as when these cases were chosen: on 4:4:4 tiles of this picture verify names
  // only the block, not the tile, for some of the flipped bytes below.
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    const RgbImage img = MakeSyntheticImage(2560, 2304, Pattern::kPhoto, 9);
    WritePpm(dir_->File("in.ppm"), img, false);
    RunResult r = RunQrx(*dir_, "create '" + dir_->File("in.ppm") + "' '" + dir_->File("good.qrx") +
                                    "' --regions whole --threads 2 --quiet --mag 40 --mpp 0.25 --subsampling 422");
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

// ---- bringing slides in: real scanners' files, JPEG tiles passed through ----

// The real slides of tests/data/slides (by absolute path: the test may run from anywhere).
std::string SlidePath(const std::string& name) { return std::string(QRX_SLIDES_DIR) + "/" + name; }

// The segment the tool puts after SOI when a copied stream has no JFIF segment.
const std::vector<uint8_t> kJfif = {0xFF, 0xE0, 0x00, 0x10, 'J',  'F',  'I',  'F',  0x00,
                                    0x01, 0x01, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00};

// A region of a slide as OpenSlide reads it (opaque pixels only: the tests read inside it).
RgbImage OpenSlideRegion(const std::string& path, uint32_t x, uint32_t y, uint32_t w, uint32_t h) {
  RgbImage img;
  openslide_t* slide = openslide_open(path.c_str());
  EXPECT_NE(slide, nullptr) << path;
  if (slide == nullptr) return img;
  std::vector<uint32_t> argb(static_cast<size_t>(w) * h);
  openslide_read_region(slide, argb.data(), x, y, 0, w, h);
  EXPECT_EQ(openslide_get_error(slide), nullptr);
  openslide_close(slide);
  img.width = w, img.height = h;
  img.pixels.resize(argb.size() * 3);
  for (size_t i = 0; i < argb.size(); ++i) {
    img.pixels[i * 3] = static_cast<uint8_t>(argb[i] >> 16);
    img.pixels[i * 3 + 1] = static_cast<uint8_t>(argb[i] >> 8);
    img.pixels[i * 3 + 2] = static_cast<uint8_t>(argb[i]);
  }
  return img;
}

// A region of level 0 of a container file through the public reader.
RgbImage StoredRegion(const std::string& path, uint32_t x, uint32_t y, uint32_t w, uint32_t h) {
  RgbImage img;
  img.width = w, img.height = h;
  img.pixels.resize(static_cast<size_t>(w) * h * 3);
  QrxFormatFileObj* reader = GetQrxReader(path.c_str());
  EXPECT_NE(reader, nullptr) << path;
  if (reader == nullptr) return img;
  EXPECT_EQ(QrxReadRegionPixels(reader, 0, x, y, w, h, QRX_PIXEL_RGB, img.pixels.data(), w * 3u), 0u);
  DestroyQrxReader(reader);
  return img;
}

std::vector<uint8_t> StoredTile(const std::string& path, uint32_t x, uint32_t y) {
  std::vector<uint8_t> bytes;
  QrxFormatFileObj* reader = GetQrxReader(path.c_str());
  if (reader == nullptr) return bytes;
  QrxImageInfo tile = {};
  if (QrxReadStoredTile(reader, 0, x, y, &tile) == 0) {
    bytes.assign(tile.data, tile.data + tile.dataLen);
    QrxDestroyImage(&tile);
  }
  DestroyQrxReader(reader);
  return bytes;
}

// The line "tiles: N passed through, M encoded (...)" of create's summary.
std::string TilesLine(const std::string& out) {
  const std::vector<std::string> lines = LinesStartingWith(out, "tiles: ");
  return lines.size() == 1 ? lines[0] : "(no tiles line in: " + out + ")";
}

struct SlideCase {
  const char* file;
  double magnification;
  double mpp;
  const char* manufacturer;
  const char* model;
  const char* serial;
  const char* software;
  bool label;
  const char* tilesLine;  // every tile encoded, and why
};

const SlideCase kSlides[] = {
    // Aperio's tiles are RGB-coded JPEG (photometric RGB): copied as YCbCr they would change colour.
    {"cmu-1-small-region.svs", 20.0, 0.499, "Aperio", "", "CPAPERIOCS", "Aperio Image Library v11.2.1", true,
     "tiles: 0 passed through, 108 encoded (the tiles are RGB-coded JPEG (TIFF photometric RGB))"},
    {"test3-DAPI-2-387.ndpi", 40.0, 0.2281750559028887, "Hamamatsu", "C9600-12", "950291", "NDP.scan 2.5.89", false,
     "tiles: 0 passed through, 304 encoded (not a TIFF whose first directory is the slide)"},
};

class ImportTest : public ::testing::TestWithParam<SlideCase> {};

// A real scanner's slide comes in with its calibration, its scanner's identity, its label and its
// macro photograph (as the preview), and reads back as OpenSlide reads the source.
TEST_P(ImportTest, KeepsWhatTheScannerStored) {
  const SlideCase& c = GetParam();
  TempDir dir;
  const std::string in = SlidePath(c.file), out = dir.File("slide.qrx");
  RunResult r = RunQrx(dir, "create '" + in + "' '" + out + "' --threads 2");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(TilesLine(r.out), c.tilesLine);
  r = RunQrx(dir, "verify '" + out + "'");
  EXPECT_EQ(r.status, 0) << r.out << r.err;

  r = RunQrx(dir, "info '" + out + "' --json");
  ASSERT_EQ(r.status, 0) << r.err;
  const Json info = ParseJson(r.out);
  EXPECT_EQ(info["config"]["magnification"].number, c.magnification);
  EXPECT_NEAR(info["config"]["mpp"].number, c.mpp, 1e-6);
  EXPECT_EQ(info["scanner"]["manufacturer"].text, c.manufacturer);
  EXPECT_EQ(info["scanner"]["model"].text, c.model);
  EXPECT_EQ(info["scanner"]["serial"].text, c.serial);
  EXPECT_EQ(info["scanner"]["software"].text, c.software);

  openslide_t* slide = openslide_open(in.c_str());
  ASSERT_NE(slide, nullptr);
  int64_t labelW = 0, labelH = 0, macroW = 0, macroH = 0;
  openslide_get_associated_image_dimensions(slide, "label", &labelW, &labelH);
  openslide_get_associated_image_dimensions(slide, "macro", &macroW, &macroH);
  RgbImage macro;
  macro.width = static_cast<uint32_t>(macroW), macro.height = static_cast<uint32_t>(macroH);
  std::vector<uint32_t> argb(static_cast<size_t>(macroW) * macroH);
  openslide_read_associated_image(slide, "macro", argb.data());
  openslide_close(slide);
  for (const uint32_t p : argb) {
    macro.pixels.insert(macro.pixels.end(),
                        {static_cast<uint8_t>(p >> 16), static_cast<uint8_t>(p >> 8), static_cast<uint8_t>(p)});
  }
  ASSERT_GT(macroW, 0);  // both samples carry a photograph of the glass
  EXPECT_EQ(info["attached"]["label"]["present"].boolean, c.label);
  if (c.label) {
    EXPECT_EQ(info["attached"]["label"]["width"].U(), static_cast<uint64_t>(labelW));
    EXPECT_EQ(info["attached"]["label"]["height"].U(), static_cast<uint64_t>(labelH));
  }
  // The preview is the macro photograph at its own size, within the JPEG loss of quality 90.
  r = RunQrx(dir, "attached '" + out + "' preview -o '" + dir.File("preview.jpg") + "'");
  ASSERT_EQ(r.status, 0) << r.err;
  const RgbImage preview = DecodeFile(dir.File("preview.jpg"));
  ASSERT_EQ(preview.width, macro.width);
  ASSERT_EQ(preview.height, macro.height);
  EXPECT_GT(Psnr(preview, macro), 30.0);
  // The thumbnail still shows the slide, not the glass: its aspect is the slide's.
  const double slideAspect =
      static_cast<double>(info["config"]["image_width"].U()) / info["config"]["image_height"].U();
  const double thumbAspect =
      static_cast<double>(info["attached"]["thumbnail"]["width"].U()) / info["attached"]["thumbnail"]["height"].U();
  EXPECT_NEAR(thumbAspect, slideAspect, 0.02);
}

INSTANTIATE_TEST_SUITE_P(RealSlides, ImportTest, ::testing::ValuesIn(kSlides),
                         [](const ::testing::TestParamInfo<SlideCase>& info) {
                           return std::string(info.param.file).substr(0, 4) == "cmu-" ? std::string("aperio")
                                                                                      : std::string("hamamatsu");
                         });

// The tiles' colours: on the Aperio slide at quality 100, 4:4:4 comes within the JPEG loss of
// OpenSlide's read of the source, far above what halved chroma allows; the tiles carry the
// sampling asked for.
TEST(Import, SubsamplingOptionsAndTheFidelityOfFullChroma) {
  TempDir dir;
  const std::string in = SlidePath("cmu-1-small-region.svs");
  const RgbImage source = OpenSlideRegion(in, 0, 0, 1920, 1920);
  struct {
    const char* option;
    uint32_t factor;
    double psnr = 0;
  } cases[] = {{"444", QRX_SAMPLING_444}, {"422", QRX_SAMPLING_422}, {"420", QRX_SAMPLING_420}};
  for (auto& c : cases) {
    const std::string out = dir.File(std::string(c.option) + ".qrx");
    const RunResult r =
        RunQrx(dir, "create '" + in + "' '" + out + "' --quality 100 --regions whole --subsampling " + c.option);
    ASSERT_EQ(r.status, 0) << r.err;
    c.psnr = Psnr(StoredRegion(out, 0, 0, 1920, 1920), source);
    const std::vector<uint8_t> tile = StoredTile(out, 256, 256);
    qrx_tool::TileCodec codec;
    QrxJpegHeader meta{};
    ASSERT_EQ(codec.ReadHeader(tile.data(), static_cast<uint32_t>(tile.size()), &meta), 0u) << c.option;
    EXPECT_EQ(meta.sampling, c.factor) << c.option;
  }
  EXPECT_GT(cases[0].psnr, 48.0);
  EXPECT_GT(cases[0].psnr, cases[1].psnr + 10.0);
  EXPECT_GT(cases[1].psnr, cases[2].psnr);
}

TEST(Import, MissingMagnificationOrMppIsRefusedNamingTheOptions) {
  TempDir dir;
  WritePpm(dir.File("in.ppm"), MakeSyntheticImage(300, 200, Pattern::kPhoto, 4), false);
  const struct {
    const char* options;
    const char* missing;
  } cases[] = {
      {"", "no magnification and no pixel size (mpp)"},
      {" --mag 40", "no pixel size (mpp)"},
      {" --mpp 0.25", "no magnification"},
  };
  for (const auto& c : cases) {
    const RunResult r = RunQrx(dir, "create '" + dir.File("in.ppm") + "' '" + dir.File("out.qrx") + "'" + c.options);
    EXPECT_EQ(r.status, 1) << c.options;
    EXPECT_NE(r.err.find(std::string("carries ") + c.missing + ";"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("--mag M"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("--mpp U"), std::string::npos) << r.err;
    EXPECT_TRUE(ReadAllBytes(dir.File("out.qrx")).empty()) << c.options;
  }
  // The options override what the slide says.
  const RunResult r = RunQrx(dir, "create '" + SlidePath("cmu-1-small-region.svs") + "' '" + dir.File("o.qrx") +
                                      "' --mag 40 --mpp 0.25 --quiet");
  ASSERT_EQ(r.status, 0) << r.err;
  const Json info = ParseJson(RunQrx(dir, "info '" + dir.File("o.qrx") + "' --json").out);
  EXPECT_EQ(info["config"]["magnification"].number, 40.0);
  EXPECT_EQ(info["config"]["mpp"].number, 0.25);
}

// A tiled TIFF written by libtiff's own JPEG codec: photometric YCbCr, 4:2:0, the tables shared
// in JPEGTables and each tile an abbreviated stream; the scanner named in the TIFF tags.
void WriteJpegTiff(const std::string& path, const RgbImage& img, uint32_t side, int quality) {
  TIFF* tiff = CreateThreeSampleTiff(path, img.width, img.height, PHOTOMETRIC_YCBCR, COMPRESSION_JPEG);
  ASSERT_NE(tiff, nullptr);
  TIFFSetField(tiff, TIFFTAG_YCBCRSUBSAMPLING, 2, 2);
  TIFFSetField(tiff, TIFFTAG_JPEGQUALITY, quality);
  TIFFSetField(tiff, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
  TIFFSetField(tiff, TIFFTAG_MAKE, "Acme Optics");
  TIFFSetField(tiff, TIFFTAG_MODEL, "SlideScan 9");
  TIFFSetField(tiff, TIFFTAG_SOFTWARE, "acquire 2.1");
  WriteTiles(tiff, img, side, 255);
  TIFFClose(tiff);
}

// A tiled TIFF whose tiles are the given complete JPEG streams, written raw.
void WriteRawJpegTiff(const std::string& path, uint32_t width, uint32_t height, uint32_t side,
                      const std::vector<std::vector<uint8_t>>& tiles) {
  TIFF* tiff = CreateThreeSampleTiff(path, width, height, PHOTOMETRIC_YCBCR, COMPRESSION_JPEG);
  ASSERT_NE(tiff, nullptr);
  TIFFSetField(tiff, TIFFTAG_YCBCRSUBSAMPLING, 2, 2);
  TIFFSetField(tiff, TIFFTAG_TILEWIDTH, side);
  TIFFSetField(tiff, TIFFTAG_TILELENGTH, side);
  for (size_t i = 0; i < tiles.size(); ++i) {
    ASSERT_GT(TIFFWriteRawTile(tiff, static_cast<uint32_t>(i), const_cast<uint8_t*>(tiles[i].data()),
                               static_cast<tmsize_t>(tiles[i].size())),
              0);
  }
  TIFFClose(tiff);
}

// Every full tile of a YCbCr JPEG TIFF is stored as the source's stream with the shared tables
// (and a JFIF segment) put after its SOI, byte for byte, and shows exactly OpenSlide's colours;
// edge tiles are encoded; --reencode encodes them all. The tiles are 240 x 240, as Aperio's.
TEST(Import, YCbCrJpegTilesPassThroughByteForByte) {
  TempDir dir;
  const uint32_t side = 240, width = 1100, height = 600;  // 4 x 2 full tiles, 7 edge tiles
  const RgbImage img = MakeSyntheticImage(width, height, Pattern::kTissue, 21);
  const std::string in = dir.File("ycc.tif"), out = dir.File("ycc.qrx");
  WriteJpegTiff(in, img, side, 85);
  RunResult r = RunQrx(dir, "create '" + in + "' '" + out + "' --regions whole --mag 20 --mpp 0.5 --threads 2");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(TilesLine(r.out), "tiles: 8 passed through, 7 encoded (7 edge tiles cut to the picture)");
  EXPECT_EQ(RunQrx(dir, "verify '" + out + "'").status, 0);
  const Json info = ParseJson(RunQrx(dir, "info '" + out + "' --json").out);
  EXPECT_EQ(info["scanner"]["manufacturer"].text, "Acme Optics");
  EXPECT_EQ(info["scanner"]["model"].text, "SlideScan 9");
  EXPECT_EQ(info["scanner"]["serial"].text, "");
  EXPECT_EQ(info["scanner"]["software"].text, "acquire 2.1");

  // The oracle: libtiff's raw tiles and tables, joined by hand.
  TIFF* tiff = TIFFOpen(in.c_str(), "r");
  ASSERT_NE(tiff, nullptr);
  uint32_t tablesLength = 0;
  const uint8_t* tables = nullptr;
  ASSERT_EQ(TIFFGetField(tiff, TIFFTAG_JPEGTABLES, &tablesLength, &tables), 1);
  ASSERT_GT(tablesLength, 4u);
  for (uint32_t ty = 0; ty + side <= height; ty += side) {
    for (uint32_t tx = 0; tx + side <= width; tx += side) {
      std::vector<uint8_t> raw(1 << 20);
      const tmsize_t n = TIFFReadRawTile(tiff, TIFFComputeTile(tiff, tx, ty, 0, 0), raw.data(), raw.size());
      ASSERT_GT(n, 2);
      std::vector<uint8_t> expected = {0xFF, 0xD8};
      expected.insert(expected.end(), kJfif.begin(), kJfif.end());
      expected.insert(expected.end(), tables + 2, tables + tablesLength - 2);
      expected.insert(expected.end(), raw.begin() + 2, raw.begin() + n);
      EXPECT_EQ(StoredTile(out, tx, ty), expected) << "tile at " << tx << ", " << ty;
    }
  }
  TIFFClose(tiff);
  // Colours of the copied tiles: exactly OpenSlide's read of the source (both decode with
  // libjpeg's rounding); the encoded edge tiles within the JPEG loss.
  const RgbImage copied = StoredRegion(out, 0, 0, 4 * side, 2 * side);
  EXPECT_EQ(copied.pixels, OpenSlideRegion(in, 0, 0, 4 * side, 2 * side).pixels);
  EXPECT_GT(Psnr(StoredRegion(out, 0, 2 * side, width, height - 2 * side),
                 OpenSlideRegion(in, 0, 2 * side, width, height - 2 * side)),
            38.0);

  // The encoded edge tiles take the copied tiles' 4:2:0, so that the level has one chroma layout.
  const std::vector<uint8_t> edge = StoredTile(out, 4 * side, 0);
  qrx_tool::TileCodec codec;
  QrxJpegHeader meta{};
  ASSERT_EQ(codec.ReadHeader(edge.data(), static_cast<uint32_t>(edge.size()), &meta), 0u);
  EXPECT_EQ(meta.width, width - 4 * side);
  EXPECT_EQ(meta.sampling, QRX_SAMPLING_420);

  r = RunQrx(dir, "create '" + in + "' '" + dir.File("re.qrx") + "' --regions whole --mag 20 --mpp 0.5 --reencode");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(TilesLine(r.out), "tiles: 0 passed through, 15 encoded (--reencode)");
  EXPECT_NE(StoredTile(dir.File("re.qrx"), 0, 0), StoredTile(out, 0, 0));
  // A tile size other than the source's cannot copy.
  r = RunQrx(dir, "create '" + in + "' '" + dir.File("t.qrx") + "' --mag 20 --mpp 0.5 --tile-size 64");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(TilesLine(r.out).find("--tile-size differs from the source's tiles of 240 x 240"), std::string::npos);
}

// qrx create tells the writer how its tiles are coded: what it encodes them with, or the source's
// coding when it passes the source's tiles through. The file records it for every level, and the
// levels the writer builds carry it (read back from their tiles' tables by the tool's exact
// estimator, not the codec's).
TEST(Import, TheTilesCodingIsRecordedForEveryLevelAndCarriedToTheBuiltOnes) {
  TempDir dir;
  const RgbImage img = MakeSyntheticImage(1100, 600, Pattern::kTissue, 23);
  WritePpm(dir.File("in.ppm"), img, false);
  WriteJpegTiff(dir.File("ycc.tif"), img, 240, 77);
  const struct {
    const char* input;
    const char* options;
    uint32_t quality;
    uint32_t sampling;
  } cases[] = {
      {"in.ppm", " --quality 83 --subsampling 420", 83, QRX_SAMPLING_420},
      {"in.ppm", "", QRX_DEFAULT_TILE_QUALITY, QRX_SAMPLING_444},
      {"ycc.tif", "", 77, QRX_SAMPLING_420},  // passed through: the source's coding
      {"ycc.tif", " --reencode --quality 64 --subsampling 422", 64, QRX_SAMPLING_422},
  };
  for (const auto& c : cases) {
    const std::string what = std::string(c.input) + c.options;
    const std::string out = dir.File("coded.qrx");
    const RunResult r = RunQrx(
        dir, "create '" + dir.File(c.input) + "' '" + out + "' --regions whole --mag 20 --mpp 0.5 --quiet" + c.options);
    ASSERT_EQ(r.status, 0) << what << r.err;
    QrxFormatFileObj* fp = GetQrxReader(out.c_str());
    ASSERT_NE(fp, nullptr) << what;
    uint32_t levels = 0;
    EXPECT_EQ(QrxGetLayerNum(fp, &levels), 0u);
    EXPECT_GE(levels, 3u) << what;
    for (uint32_t level = 0; level < levels; ++level) {
      QrxLevelCoding coding{};
      ASSERT_EQ(QrxGetLevelCoding(fp, level, &coding), 0u) << what << " level " << level;
      EXPECT_EQ(coding.quality, c.quality) << what << " level " << level;
      EXPECT_EQ(coding.sampling, c.sampling) << what << " level " << level;
      EXPECT_EQ(coding.source, level == 0 ? QRX_CODING_RECORDED_STATED : QRX_CODING_RECORDED_BUILT) << what;
      if (level == 0) continue;
      QrxTileRecord first{};
      uint32_t count = 0;
      ASSERT_EQ(QrxGetTileRecords(fp, level, &first, 1, &count), 0u);
      ASSERT_EQ(count, 1u);
      QrxImageInfo tile{};
      ASSERT_EQ(QrxReadStoredTile(fp, level, first.x, first.y, &tile), 0u);
      KrelStreamCoding stored;
      EXPECT_TRUE(KrelReadStreamCoding(tile.data, tile.dataLen, &stored)) << what << " level " << level;
      QrxDestroyImage(&tile);
      EXPECT_EQ(stored.quality, c.quality) << what << " level " << level;
      EXPECT_EQ(stored.samplingFactor, c.sampling) << what << " level " << level;
    }
    DestroyQrxReader(fp);
    // info shows the record as the levels' coding, not as one of the private entries.
    const Json info = ParseJson(RunQrx(dir, "info '" + out + "' --json").out);
    ASSERT_EQ(info["levels"].items.size(), levels) << what;
    EXPECT_EQ(info["levels"][0]["quality"].U(), c.quality) << what;
    EXPECT_EQ(info["levels"][0]["coding"].text, "stated") << what;
    EXPECT_EQ(info["levels"][levels - 1]["quality"].U(), c.quality) << what;
    EXPECT_EQ(info["levels"][levels - 1]["coding"].text, "built") << what;
    ASSERT_EQ(info["private"].items.size(), 1u) << what;
    EXPECT_EQ(info["private"][0]["uid_hex"].text, "0xFF000001") << what;
  }
}

// Streams that must not be copied: each falls back to decoding and encoding, the rest are copied
// unchanged (complete streams with their own JFIF segment and tables), and the summary counts both.
TEST(Import, StreamsTheContainerCannotTakeAreEncoded) {
  TempDir dir;
  const uint32_t side = 64;
  const RgbImage img = MakeSyntheticImage(4 * side, 2 * side, Pattern::kPhoto, 5);
  std::vector<std::vector<uint8_t>> tiles;
  for (uint32_t ty = 0; ty < img.height; ty += side) {
    for (uint32_t tx = 0; tx < img.width; tx += side) tiles.push_back(RefEncode(Crop(img, tx, ty, side, side), 90, 7));
  }
  // Tile 1: component ids R, G, B (coded without the colour transform), in the frame and the scan.
  for (size_t i = 0; i + 1 < tiles[1].size(); ++i) {
    if (tiles[1][i] == 0xFF && (tiles[1][i + 1] == 0xC0 || tiles[1][i + 1] == 0xDA)) {
      const bool frame = tiles[1][i + 1] == 0xC0;
      const size_t first = i + (frame ? 10 : 5), step = frame ? 3 : 2;
      for (int c = 0; c < 3; ++c) tiles[1][first + c * step] = static_cast<uint8_t>("RGB"[c]);
    }
  }
  // Tile 5: a comment longer than the container's decoder takes (libjpeg passes it over).
  std::vector<uint8_t> comment = {0xFF, 0xFE, 0x00, 0x2A};
  comment.resize(comment.size() + 40, 'c');
  tiles[5].insert(tiles[5].begin() + 2, comment.begin(), comment.end());
  const std::string in = dir.File("raw.tif"), out = dir.File("raw.qrx");
  WriteRawJpegTiff(in, img.width, img.height, side, tiles);
  RunResult r = RunQrx(dir, "create '" + in + "' '" + out + "' --regions whole --mag 20 --mpp 0.5");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(TilesLine(r.out),
            "tiles: 6 passed through, 2 encoded (1 coded as RGB without the colour transform; 1 streams the "
            "container's decoder refuses)");
  EXPECT_EQ(RunQrx(dir, "verify '" + out + "'").status, 0);
  for (size_t i = 0; i < tiles.size(); ++i) {
    const std::vector<uint8_t> stored = StoredTile(out, static_cast<uint32_t>(i % 4) * side, (i / 4) * side);
    EXPECT_EQ(stored == tiles[i], i != 1 && i != 5) << "tile " << i;
  }
}

// Why the Aperio sample cannot pass through: its tiles (photometric RGB) are R, G and B coded as
// they stand. Read so, a tile is exactly OpenSlide's picture; read as YCbCr, as every reader of
// the container reads its tiles, it is another picture altogether.
TEST(Import, AperioTilesAreRgbCoded) {
  const std::string path = SlidePath("cmu-1-small-region.svs");
  TIFF* tiff = TIFFOpen(path.c_str(), "r");
  ASSERT_NE(tiff, nullptr);
  uint16_t photometric = 0;
  uint32_t tablesLength = 0;
  const uint8_t* tables = nullptr;
  ASSERT_EQ(TIFFGetField(tiff, TIFFTAG_PHOTOMETRIC, &photometric), 1);
  EXPECT_EQ(photometric, PHOTOMETRIC_RGB);
  ASSERT_EQ(TIFFGetField(tiff, TIFFTAG_JPEGTABLES, &tablesLength, &tables), 1);
  const std::vector<uint8_t> sharedTables(tables, tables + tablesLength);  // libtiff's copy goes with the handle
  const uint32_t x = 4 * 240, y = 5 * 240;                                 // tile 54, inside the tissue
  std::vector<uint8_t> tile(1 << 20);
  const tmsize_t n = TIFFReadRawTile(tiff, TIFFComputeTile(tiff, x, y, 0, 0), tile.data(), tile.size());
  TIFFClose(tiff);
  ASSERT_GT(n, 2);
  tile.resize(static_cast<size_t>(n));
  std::vector<uint8_t> stream;
  ASSERT_TRUE(qrx_tool::MergeJpegTables(sharedTables, tile, &stream));
  const RgbImage source = OpenSlideRegion(path, x, y, 240, 240);
  RgbImage asRgb, asYcc;
  ASSERT_TRUE(RefDecodeRgbCoded(stream, &asRgb));
  EXPECT_EQ(asRgb.pixels, source.pixels);
  ASSERT_TRUE(RefDecode(stream, &asYcc));  // the JFIF segment merged in says YCbCr
  EXPECT_LT(Psnr(asYcc, source), 20.0);
}

// The verdicts on stream shapes, one marker changed at a time from a plain baseline stream.
TEST(Import, StreamVerdicts) {
  using qrx_tool::StreamVerdict;
  const std::vector<uint8_t> base = RefEncode(MakeSyntheticImage(32, 32, Pattern::kPhoto, 1), 80, 3);
  size_t sof = 0;
  while (!(base[sof] == 0xFF && base[sof + 1] == 0xC0)) ++sof;
  const auto changed = [&](size_t at, uint8_t value) {
    std::vector<uint8_t> s = base;
    s[at] = value;
    return s;
  };
  std::vector<uint8_t> adobe = base;
  const uint8_t app14[] = {0xFF, 0xEE, 0x00, 0x0E, 'A', 'd', 'o', 'b', 'e', 0, 100, 0, 0, 0, 0, 0};
  adobe.insert(adobe.begin() + 2, std::begin(app14), std::end(app14));
  std::vector<uint8_t> adobeYcc = adobe;
  adobeYcc[2 + 15] = 1;
  const struct {
    const char* name;
    std::vector<uint8_t> stream;
    StreamVerdict verdict;
  } cases[] = {
      {"baseline 4:2:2", base, StreamVerdict::kCopyable},
      {"Adobe transform 1", adobeYcc, StreamVerdict::kCopyable},
      {"Adobe transform 0", adobe, StreamVerdict::kRgbCoded},
      {"progressive", changed(sof + 1, 0xC2), StreamVerdict::kNotBaseline},
      {"12-bit", changed(sof + 4, 12), StreamVerdict::kNotBaseline},
      {"luma 1x2", changed(sof + 11, 0x12), StreamVerdict::kOtherLayout},
      {"chroma 2x1", changed(sof + 14, 0x21), StreamVerdict::kOtherLayout},
      {"no SOI", changed(1, 0xD9), StreamVerdict::kMalformed},
      {"cut in the frame header", std::vector<uint8_t>(base.begin(), base.begin() + sof + 8),
       StreamVerdict::kMalformed},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(qrx_tool::InspectJpegStream(c.stream.data(), c.stream.size()), c.verdict) << c.name;
  }
  // Hostile bytes: every cut of a stream and of its tables is judged or refused, never read past
  // (the sanitizer build watches). The markers are judged up to the scan header: a cut before
  // its end is malformed, one after it (inside the coded data) is left to the decoder's check.
  size_t scanEnd = 0;
  while (!(base[scanEnd] == 0xFF && base[scanEnd + 1] == 0xDA)) ++scanEnd;
  scanEnd += 2 + ((base[scanEnd + 2] << 8) | base[scanEnd + 3]);
  std::vector<uint8_t> merged;
  for (size_t n = 0; n <= base.size(); ++n) {
    const std::vector<uint8_t> cut(base.begin(), base.begin() + n);
    EXPECT_EQ(qrx_tool::InspectJpegStream(cut.data(), cut.size()),
              n < scanEnd ? StreamVerdict::kMalformed : StreamVerdict::kCopyable)
        << n;
    if (qrx_tool::MergeJpegTables(cut, base, &merged)) {
      EXPECT_GE(merged.size(), base.size()) << n;
    }
    if (qrx_tool::MergeJpegTables({}, cut, &merged)) {
      // libjpeg's JFIF segment ends at byte 20; a stream cut before has none, and gets one.
      EXPECT_EQ(merged.size(), n >= 20 ? n : n + kJfif.size()) << n;
    }
  }
  // The Aperio sample is refused at the directory: its photometric is RGB.
  std::string reason;
  EXPECT_EQ(qrx_tool::TiffJpegTiles::Open(SlidePath("cmu-1-small-region.svs"), 2220, 2967, &reason), nullptr);
  EXPECT_EQ(reason, "the tiles are RGB-coded JPEG (TIFF photometric RGB)");
}

}  // namespace
