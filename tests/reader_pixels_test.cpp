// The pixel and tile functions of the interface: record layouts and argument checks (their lines,
// codes, and that nothing is written on a refusal); level geometry, tile records and stored tiles
// of writer-made slides against an independent walk of the written file; region pixels against
// the system libjpeg's decode of the stored tiles, in every format, with padded strides, white
// and alpha 0 where no tile is stored, with the tile cache on and off.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "qrx_sdk.h"
#include "support/hand_built_slide.h"
#include "support/libjpeg_ref.h"
#include "support/log_capture.h"
#include "support/slide_fixture.h"
#include "support/temp_dir.h"
#include "support/written_slide.h"
#include "utils/qrx_error.h"

// ---- record layouts (64-bit Linux) ----

static_assert(sizeof(QrxLevelInfo) == 48, "QrxLevelInfo is 48 bytes");
static_assert(offsetof(QrxLevelInfo, magnification) == 4 && offsetof(QrxLevelInfo, downsample) == 8, "level scale");
static_assert(offsetof(QrxLevelInfo, width) == 16 && offsetof(QrxLevelInfo, tileWidth) == 24, "level sizes");
static_assert(offsetof(QrxLevelInfo, tileCount) == 32 && offsetof(QrxLevelInfo, bytes) == 40, "level tiles");
static_assert(sizeof(QrxTileRecord) == 32, "QrxTileRecord is 32 bytes");
static_assert(offsetof(QrxTileRecord, offset) == 16 && offsetof(QrxTileRecord, bytes) == 24, "tile stream");
static_assert(offsetof(QrxTileRecord, reserved) == 28, "tile reserved");

namespace {

constexpr uint32_t kModuleApi = 0xA4;
constexpr uint32_t kModulePixels = 0xA5;
constexpr uint64_t kDefaultCacheLimit = 64ull << 20;

uint64_t CeilDiv(uint64_t a, uint64_t b) { return (a + b - 1) / b; }

// A reader on the hand-built slide: two levels, one 600 x 400 region.
class PixelApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const HandBuiltSlide slide = MakeHandBuiltSlide();
    const std::string path = dir_.File("slide.qrx");
    WriteAllBytes(path, std::vector<unsigned char>(slide.bytes.begin(), slide.bytes.end()));
    fp_ = GetQrxReader(path.c_str());
    ASSERT_NE(fp_, nullptr);
  }
  void TearDown() override { DestroyQrxReader(fp_); }

  TempDir dir_;
  QrxFormatFileObj* fp_ = nullptr;
};

struct ArgCase {
  const char* name;
  std::function<uint32_t(QrxFormatFileObj*)> call;
  const char* line;  // a part of the standard-error line that names the refused argument
};

// Every refusal prints its check line, returns module 0xA4 kind 0xFC and writes nothing: not to
// the caller's records, not to the count, not to a byte of the pixel buffer.
TEST_F(PixelApiTest, BadArgumentsPrintTheirCheckLineReturnKindFCAndWriteNothing) {
  constexpr uint8_t kCanary = 0x5A;
  QrxLevelInfo info;
  QrxTileRecord records[4];
  QrxImageInfo tile;
  uint32_t count;
  std::vector<uint8_t> out(4096);
  std::memset(&info, kCanary, sizeof(info));
  std::memset(records, kCanary, sizeof(records));
  std::memset(&tile, kCanary, sizeof(tile));
  std::memset(&count, kCanary, sizeof(count));
  std::memset(out.data(), kCanary, out.size());
  uint8_t* px = out.data();
  const ArgCase cases[] = {
      {"LevelInfoFp", [&](QrxFormatFileObj*) { return QrxGetLevelInfo(nullptr, 0, &info); },
       "check input param error! fp=(nil), info=0x"},
      {"LevelInfo", [&](QrxFormatFileObj* fp) { return QrxGetLevelInfo(fp, 0, nullptr); }, ", info=(nil)\n"},
      {"LevelInfoLevel", [&](QrxFormatFileObj* fp) { return QrxGetLevelInfo(fp, 2, &info); },
       "check input param error! level=2, layerNum=2\n"},
      {"LevelInfoHugeLevel", [&](QrxFormatFileObj* fp) { return QrxGetLevelInfo(fp, UINT32_MAX, &info); },
       "check input param error! level=4294967295, layerNum=2\n"},
      {"TileRecordsFp", [&](QrxFormatFileObj*) { return QrxGetTileRecords(nullptr, 0, records, 4, &count); },
       "check input param error! fp=(nil), count=0x"},
      {"TileRecordsCount", [&](QrxFormatFileObj* fp) { return QrxGetTileRecords(fp, 0, records, 4, nullptr); },
       ", count=(nil)\n"},
      {"TileRecordsLevel", [&](QrxFormatFileObj* fp) { return QrxGetTileRecords(fp, 2, records, 4, &count); },
       "check input param error! level=2, layerNum=2\n"},
      {"TileCountLevel", [&](QrxFormatFileObj* fp) { return QrxGetTileRecords(fp, 7, nullptr, 0, &count); },
       "check input param error! level=7, layerNum=2\n"},
      {"StoredTileFp", [&](QrxFormatFileObj*) { return QrxReadStoredTile(nullptr, 0, 0, 0, &tile); },
       "check input param error! fp=(nil), tile=0x"},
      {"StoredTile", [&](QrxFormatFileObj* fp) { return QrxReadStoredTile(fp, 0, 0, 0, nullptr); }, ", tile=(nil)\n"},
      {"StoredTileLevel", [&](QrxFormatFileObj* fp) { return QrxReadStoredTile(fp, 2, 0, 0, &tile); },
       "check input param error! level=2, layerNum=2\n"},
      {"PixelsFp", [&](QrxFormatFileObj*) { return QrxReadRegionPixels(nullptr, 0, 0, 0, 8, 8, 0, px, 24); },
       "check input param error! fp=(nil), out=0x"},
      {"PixelsOut", [&](QrxFormatFileObj* fp) { return QrxReadRegionPixels(fp, 0, 0, 0, 8, 8, 0, nullptr, 24); },
       ", out=(nil)\n"},
      {"PixelsLevel", [&](QrxFormatFileObj* fp) { return QrxReadRegionPixels(fp, 2, 0, 0, 8, 8, 0, px, 24); },
       "check input param error! level=2, layerNum=2\n"},
      {"PixelsFormat", [&](QrxFormatFileObj* fp) { return QrxReadRegionPixels(fp, 0, 0, 0, 8, 8, 3, px, 32); },
       "check input param error! pixelFormat=3\n"},
      {"PixelsHugeFormat",
       [&](QrxFormatFileObj* fp) { return QrxReadRegionPixels(fp, 0, 0, 0, 8, 8, 0x80000001u, px, 32); },
       "check input param error! pixelFormat=2147483649\n"},
      {"PixelsStrideRgb", [&](QrxFormatFileObj* fp) { return QrxReadRegionPixels(fp, 0, 0, 0, 8, 8, 0, px, 23); },
       "check input param error! width=8, height=8, stride=23\n"},
      {"PixelsStrideBgra", [&](QrxFormatFileObj* fp) { return QrxReadRegionPixels(fp, 0, 0, 0, 8, 1, 2, px, 31); },
       "check input param error! width=8, height=1, stride=31\n"},
      // stride x (height - 1) passes 2^64.
      {"PixelsOverflow",
       [&](QrxFormatFileObj* fp) { return QrxReadRegionPixels(fp, 0, 0, 0, 8, 3, 0, px, SIZE_MAX / 2 + 1); },
       "check input param error! width=8, height=3, stride=9223372036854775808\n"},
      // 65536 x 8193 RGBA pixels: 2^31 + 2^18 bytes.
      {"PixelsBeyond2G",
       [&](QrxFormatFileObj* fp) { return QrxReadRegionPixels(fp, 0, 0, 0, 65536, 8193, 1, px, 262144); },
       "check input param error! width=65536, height=8193, stride=262144\n"},
      // Exactly 2^31 bytes pass the size check and stop at the level check.
      {"Pixels2GIsTheLimit",
       [&](QrxFormatFileObj* fp) { return QrxReadRegionPixels(fp, 9, 0, 0, 16384, 32768, 2, px, 65536); },
       "check input param error! level=9, layerNum=2\n"},
      {"CacheFp", [&](QrxFormatFileObj*) { return QrxSetTileCacheLimit(nullptr, 0); },
       "check input param error! fp=(nil)\n"},
  };
  for (const ArgCase& c : cases) {
    SCOPED_TRACE(c.name);
    testing::internal::CaptureStderr();
    const uint32_t ret = c.call(fp_);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(QrxErrModule(ret), kModuleApi);
    EXPECT_EQ(QrxErrKind(ret), 0xFCu);
    EXPECT_NE(err.find(c.line), std::string::npos) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  }
  const auto untouched = [&](const void* p, size_t n) {
    const uint8_t* b = static_cast<const uint8_t*>(p);
    return std::all_of(b, b + n, [&](uint8_t v) { return v == kCanary; });
  };
  EXPECT_TRUE(untouched(&info, sizeof(info)));
  EXPECT_TRUE(untouched(records, sizeof(records)));
  EXPECT_TRUE(untouched(&tile, sizeof(tile)));
  EXPECT_TRUE(untouched(&count, sizeof(count)));
  EXPECT_TRUE(untouched(out.data(), out.size()));
}

// Zero-sized rectangles are no error and write nothing; a null record list asks for the count.
TEST_F(PixelApiTest, EmptyRectanglesWriteNothingAndNullRecordsCount) {
  std::vector<uint8_t> out(64, 0x5A);
  EXPECT_EQ(QrxReadRegionPixels(fp_, 0, 10, 10, 0, 5, QRX_PIXEL_RGB, out.data(), 0), 0u);
  EXPECT_EQ(QrxReadRegionPixels(fp_, 1, 10, 10, 5, 0, QRX_PIXEL_BGRA, out.data(), 0), 0u);
  EXPECT_EQ(std::count(out.begin(), out.end(), 0x5A), 64);
  uint32_t count = 0;
  ASSERT_EQ(QrxGetTileRecords(fp_, 0, nullptr, 0, &count), 0u);
  EXPECT_EQ(count, 6u);  // 3 x 2 tiles of 256 over 600 x 400
  QrxTileRecord record;
  std::memset(&record, 0x5A, sizeof(record));
  ASSERT_EQ(QrxGetTileRecords(fp_, 0, &record, 0, &count), 0u);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(record.reserved, 0x5A5A5A5Au);
  EXPECT_EQ(QrxSetTileCacheLimit(fp_, 0), 0u);
  EXPECT_EQ(QrxSetTileCacheLimit(fp_, UINT64_MAX), 0u);
}

// ======== writer-made slides ========

struct SlideCase {
  const char* name;
  SlideRecipe recipe;
};
void PrintTo(const SlideCase& c, std::ostream* os) { *os << c.name; }

// Ratio 2 and 4; regions side by side (their tile rows interleave), one above another, at odd
// origins and with edge tiles cut short.
const SlideCase kSlides[] = {
    {"Ratio2ThreeRegions",
     {256, 2.0f, 1600, 1300, {{0, 0, 700, 500}, {800, 100, 700, 1000}, {0, 600, 500, 600}}, 90, 3}},
    {"Ratio4TwoRegions", {256, 4.0f, 2200, 1700, {{0, 0, 1000, 700}, {1300, 900, 900, 800}}, 90, 3}},
    {"Ratio2OddOrigins", {128, 2.0f, 900, 700, {{33, 17, 401, 299}, {480, 301, 390, 377}}, 90, 7}},
};

class WrittenSlideTest : public ::testing::TestWithParam<SlideCase> {
 protected:
  void SetUp() override {
    path_ = dir_.File("slide.qrx");
    ASSERT_EQ(WriteSlide(path_, GetParam().recipe, &slide_), "");
    ASSERT_EQ(ParseContainer(path_, &file_), "");
    fp_ = GetQrxReader(path_.c_str());
    ASSERT_NE(fp_, nullptr);
    ASSERT_EQ(QrxGetLayerNum(fp_, &levels_), 0u);
    ASSERT_EQ(levels_, file_.frameTiles.size());
    ASSERT_GT(levels_, 1u);
  }
  void TearDown() override { DestroyQrxReader(fp_); }

  // The file's tile entries of a level, by y, then x.
  std::vector<FileTile> TilesByRow(uint32_t level) const {
    std::vector<FileTile> tiles = file_.frameTiles[level];
    std::sort(tiles.begin(), tiles.end(),
              [](const FileTile& a, const FileTile& b) { return std::tie(a.y, a.x) < std::tie(b.y, b.x); });
    return tiles;
  }

  TempDir dir_;
  std::string path_;
  WrittenSlide slide_;
  ParsedContainer file_;
  QrxFormatFileObj* fp_ = nullptr;
  uint32_t levels_ = 0;
};

TEST_P(WrittenSlideTest, LevelGeometryIsThePyramidTheWriterMade) {
  const SlideRecipe& recipe = GetParam().recipe;
  uint64_t scale = 1;
  for (uint32_t level = 0; level < levels_; ++level, scale *= static_cast<uint64_t>(recipe.ratio)) {
    SCOPED_TRACE(level);
    QrxLevelInfo info;
    std::memset(&info, 0x5A, sizeof(info));
    ASSERT_EQ(QrxGetLevelInfo(fp_, level, &info), 0u);
    EXPECT_EQ(info.level, level);
    EXPECT_FLOAT_EQ(info.magnification, 40.0f / static_cast<float>(scale));
    EXPECT_EQ(info.downsample, static_cast<double>(scale));
    // The canvas reaches the far edges of the regions, each projected by rounding up.
    uint64_t width = 0, height = 0;
    for (const RoiInfo& r : recipe.rois) {
      width = std::max(width, CeilDiv(r.startX, scale) + CeilDiv(r.width, scale));
      height = std::max(height, CeilDiv(r.startY, scale) + CeilDiv(r.height, scale));
    }
    EXPECT_EQ(info.width, width);
    EXPECT_EQ(info.height, height);
    EXPECT_EQ(info.tileWidth, recipe.tile);
    EXPECT_EQ(info.tileHeight, recipe.tile);
    uint64_t bytes = 0;
    for (const FileTile& t : file_.frameTiles[level]) bytes += t.length;
    EXPECT_EQ(info.tileCount, file_.frameTiles[level].size());
    EXPECT_EQ(info.bytes, bytes);
    EXPECT_EQ(info.reserved, 0u);
    // The magnification is the one QrxReadImg takes for this level.
    QrxImageInfo img{0, 0, 8, 8, nullptr, 0, 0};
    ASSERT_EQ(QrxReadImg(fp_, &img, info.magnification), 0u);
    QrxDestroyImage(&img);
  }
}

TEST_P(WrittenSlideTest, TileRecordsAreTheWrittenTilesRowByRow) {
  for (uint32_t level = 0; level < levels_; ++level) {
    SCOPED_TRACE(level);
    const std::vector<FileTile> want = TilesByRow(level);
    uint32_t count = 0;
    ASSERT_EQ(QrxGetTileRecords(fp_, level, nullptr, 0, &count), 0u);
    ASSERT_EQ(count, want.size());
    // Room for more than there are: exactly the level's tiles come back.
    std::vector<QrxTileRecord> records(count + 3);
    std::memset(records.data(), 0x5A, records.size() * sizeof(QrxTileRecord));
    ASSERT_EQ(QrxGetTileRecords(fp_, level, records.data(), count + 3, &count), 0u);
    ASSERT_EQ(count, want.size());
    for (size_t i = 0; i < want.size(); ++i) {
      const QrxTileRecord& r = records[i];
      const FileTile& t = want[i];
      ASSERT_EQ(std::make_tuple(r.x, r.y, r.width, r.height), std::make_tuple(t.x, t.y, t.w, t.h)) << i;
      EXPECT_EQ(r.offset, file_.pixelStart + t.offset) << i;
      EXPECT_EQ(r.bytes, t.length) << i;
      EXPECT_EQ(r.reserved, 0u) << i;
    }
    EXPECT_EQ(records[count].reserved, 0x5A5A5A5Au);  // nothing past the copied ones
    // A short array takes the first tiles of the same order.
    const uint32_t capacity = count / 2 + 1;
    std::vector<QrxTileRecord> first(capacity);
    uint32_t copied = 0;
    ASSERT_EQ(QrxGetTileRecords(fp_, level, first.data(), capacity, &copied), 0u);
    ASSERT_EQ(copied, std::min(capacity, count));
    EXPECT_EQ(std::memcmp(first.data(), records.data(), copied * sizeof(QrxTileRecord)), 0);
  }
}

TEST_P(WrittenSlideTest, StoredTilesAreTheFileBytes) {
  for (uint32_t level = 0; level < levels_; ++level) {
    SCOPED_TRACE(level);
    for (const FileTile& t : file_.frameTiles[level]) {
      QrxImageInfo tile;
      std::memset(&tile, 0x5A, sizeof(tile));
      ASSERT_EQ(QrxReadStoredTile(fp_, level, t.x, t.y, &tile), 0u) << t.x << "," << t.y;
      EXPECT_EQ(std::make_tuple(tile.x, tile.y, tile.width, tile.height), std::make_tuple(t.x, t.y, t.w, t.h));
      EXPECT_EQ(tile.reserved, 0u);
      EXPECT_EQ(std::vector<uint8_t>(tile.data, tile.data + tile.dataLen), file_.TileBytes(t));
      QrxDestroyImage(&tile);
    }
  }
  // Frame-0 tiles that fit their places are stored as they were given.
  for (const SlideTile& given : slide_.tiles0) {
    QrxImageInfo tile{};
    ASSERT_EQ(QrxReadStoredTile(fp_, 0, given.x, given.y, &tile), 0u);
    EXPECT_EQ(std::vector<uint8_t>(tile.data, tile.data + tile.dataLen), given.jpeg);
    QrxDestroyImage(&tile);
  }
}

// Positions where no tile starts: inside a tile, between regions, beyond the canvas.
TEST_P(WrittenSlideTest, NoStoredTileAtAPositionIsKindFD) {
  const SlideRecipe& recipe = GetParam().recipe;
  const RoiInfo& a = recipe.rois[0];
  const std::pair<uint32_t, uint32_t> positions[] = {{a.startX + 1, a.startY},
                                                     {a.startX, a.startY + recipe.tile / 2},
                                                     {a.startX + a.width + 2, a.startY},
                                                     {recipe.imageWidth + recipe.tile, 0},
                                                     {UINT32_MAX, UINT32_MAX}};
  for (const auto& [x, y] : positions) {
    SCOPED_TRACE(testing::Message() << x << "," << y);
    QrxImageInfo tile{};
    const uint32_t ret = QrxReadStoredTile(fp_, 0, x, y, &tile);
    EXPECT_EQ(QrxErrModule(ret), kModulePixels);
    EXPECT_EQ(QrxErrKind(ret), 0xFDu);
    EXPECT_EQ(tile.data, nullptr);
  }
}

// ======== region pixels ========

// A level's rectangle as libjpeg gives it: every stored tile of the file decoded by the system
// libjpeg (accurate integer DCT, fancy up-sampling) and cut to its place; white with alpha 0
// where no tile is. RGBA, rows back to back.
class LibjpegLevels {
 public:
  explicit LibjpegLevels(const ParsedContainer& file) : file_(file) {}

  std::vector<uint8_t> Rgba(uint32_t level, uint64_t x, uint64_t y, uint32_t w, uint32_t h) {
    std::vector<uint8_t> out(static_cast<size_t>(w) * h * 4);
    for (size_t i = 0; i < out.size(); i += 4) {
      out[i] = out[i + 1] = out[i + 2] = 255;
      out[i + 3] = 0;
    }
    for (const FileTile& t : file_.frameTiles[level]) {
      const uint64_t x0 = std::max<uint64_t>(x, t.x), x1 = std::min<uint64_t>(x + w, uint64_t{t.x} + t.w);
      const uint64_t y0 = std::max<uint64_t>(y, t.y), y1 = std::min<uint64_t>(y + h, uint64_t{t.y} + t.h);
      if (x0 >= x1 || y0 >= y1) continue;
      const RgbImage& picture = Decoded(level, t);
      for (uint64_t yy = y0; yy < y1; ++yy) {
        for (uint64_t xx = x0; xx < x1; ++xx) {
          uint8_t* dst = &out[((yy - y) * w + (xx - x)) * 4];
          std::memcpy(dst, picture.Row(static_cast<uint32_t>(yy - t.y)) + (xx - t.x) * 3, 3);
          dst[3] = 255;
        }
      }
    }
    return out;
  }

 private:
  const RgbImage& Decoded(uint32_t level, const FileTile& t) {
    RgbImage& picture = decoded_[{level, t.x, t.y}];
    if (picture.pixels.empty()) {
      EXPECT_TRUE(RefDecode(file_.TileBytes(t), &picture));
      EXPECT_GE(picture.width, t.w);
      EXPECT_GE(picture.height, t.h);
    }
    return picture;
  }

  const ParsedContainer& file_;
  std::map<std::tuple<uint32_t, uint32_t, uint32_t>, RgbImage> decoded_;
};

// RGBA rows converted to a pixel format, `stride` bytes apart, with the padding left as `pad`.
std::vector<uint8_t> InFormat(const std::vector<uint8_t>& rgba, uint32_t w, uint32_t h, uint32_t format, size_t stride,
                              uint8_t pad) {
  const size_t bpp = format == QRX_PIXEL_RGB ? 3 : 4;
  std::vector<uint8_t> out(stride * (h - 1) + w * bpp, pad);
  for (uint32_t r = 0; r < h; ++r) {
    for (uint32_t c = 0; c < w; ++c) {
      const uint8_t* s = &rgba[(static_cast<size_t>(r) * w + c) * 4];
      uint8_t* d = &out[r * stride + c * bpp];
      const uint8_t px[3][4] = {{s[0], s[1], s[2], 0}, {s[0], s[1], s[2], s[3]}, {s[2], s[1], s[0], s[3]}};
      std::memcpy(d, px[format], bpp);
    }
  }
  return out;
}

std::vector<uint8_t> ReadPixels(QrxFormatFileObj* fp, uint32_t level, uint32_t x, uint32_t y, uint32_t w, uint32_t h,
                                uint32_t format, size_t stride, uint8_t pad, uint32_t* code) {
  const size_t bpp = format == QRX_PIXEL_RGB ? 3 : 4;
  std::vector<uint8_t> out(stride * (h - 1) + w * bpp, pad);
  *code = QrxReadRegionPixels(fp, level, x, y, w, h, format, out.data(), stride);
  return out;
}

// How far two pixel buffers differ, for a readable failure.
std::string Difference(const std::vector<uint8_t>& got, const std::vector<uint8_t>& want) {
  if (got.size() != want.size()) return "sizes " + std::to_string(got.size()) + " and " + std::to_string(want.size());
  size_t differing = 0;
  int worst = 0;
  size_t first = got.size();
  for (size_t i = 0; i < got.size(); ++i) {
    if (got[i] == want[i]) continue;
    if (differing++ == 0) first = i;
    worst = std::max(worst, std::abs(got[i] - want[i]));
  }
  return std::to_string(differing) + " bytes differ, by up to " + std::to_string(worst) + ", the first at byte " +
         std::to_string(first);
}

struct Rectangle {
  uint32_t x, y, w, h;
};

// Rectangles of a level: the whole canvas and beyond its right and bottom edges, one reaching in
// from far outside, and random ones (seeded) across the canvas and past its edges.
std::vector<Rectangle> Rectangles(const QrxLevelInfo& info, uint32_t seed, int random) {
  std::vector<Rectangle> out = {{0, 0, info.width + 37, info.height + 21},
                                {info.width - std::min(info.width, 50u), info.height / 3, 90, 70}};
  std::mt19937 rng(seed);
  for (int i = 0; i < random; ++i) {
    const uint32_t w = 1 + rng() % 300, h = 1 + rng() % 300;
    out.push_back(
        {static_cast<uint32_t>(rng() % (info.width + 20)), static_cast<uint32_t>(rng() % (info.height + 20)), w, h});
  }
  return out;
}

// A slide of two regions at ratio 2 whose frame-0 tiles have the sampling under test; the writer
// encodes the lower levels in the same sampling.
SlideRecipe PixelSlide(int factor) {
  return SlideRecipe{256, 2.0f, 1100, 900, {{0, 0, 600, 500}, {650, 300, 450, 600}}, 88, factor};
}

class PixelTest : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    path_ = dir_.File("slide.qrx");
    ASSERT_EQ(WriteSlide(path_, PixelSlide(GetParam()), &slide_), "");
    ASSERT_EQ(ParseContainer(path_, &file_), "");
    fp_ = GetQrxReader(path_.c_str());
    ASSERT_NE(fp_, nullptr);
    ASSERT_EQ(QrxGetLayerNum(fp_, &levels_), 0u);
    ASSERT_EQ(levels_, 4u);
  }
  void TearDown() override { DestroyQrxReader(fp_); }

  QrxLevelInfo Info(uint32_t level) {
    QrxLevelInfo info{};
    EXPECT_EQ(QrxGetLevelInfo(fp_, level, &info), 0u);
    return info;
  }

  TempDir dir_;
  std::string path_;
  WrittenSlide slide_;
  ParsedContainer file_;
  QrxFormatFileObj* fp_ = nullptr;
  uint32_t levels_ = 0;
};

// Bit-identical to libjpeg for 4:4:4, 4:2:2 and 4:2:0 tiles at every level: with the cache on,
// with it off, and after QrxReadImg left its own decodes of the same tiles (the other rounding)
// in the cache.
TEST_P(PixelTest, PixelsAreWhatLibjpegDecodesFromTheStoredTiles) {
  LibjpegLevels libjpeg(file_);
  const uint64_t limits[] = {kDefaultCacheLimit, 0};
  for (uint32_t level = 0; level < levels_; ++level) {
    const QrxLevelInfo info = Info(level);
    for (const Rectangle& r : Rectangles(info, 7 + level, 10)) {
      SCOPED_TRACE(testing::Message() << "level " << level << " at " << r.x << "," << r.y << " " << r.w << "x" << r.h);
      const std::vector<uint8_t> want =
          InFormat(libjpeg.Rgba(level, r.x, r.y, r.w, r.h), r.w, r.h, QRX_PIXEL_RGBA, size_t{r.w} * 4, 0);
      QrxImageInfo img{r.x, r.y, r.w, r.h, nullptr, 0, 0};
      ASSERT_EQ(QrxReadImg(fp_, &img, info.magnification), 0u);
      QrxDestroyImage(&img);
      for (uint64_t limit : limits) {
        ASSERT_EQ(QrxSetTileCacheLimit(fp_, limit), 0u);
        uint32_t code = 1;
        const std::vector<uint8_t> got = ReadPixels(fp_, level, r.x, r.y, r.w, r.h, QRX_PIXEL_RGBA, r.w * 4, 0, &code);
        ASSERT_EQ(code, 0u);
        EXPECT_TRUE(got == want) << "cache limit " << limit << ": " << Difference(got, want);
      }
    }
  }
}

// The three formats carry the same pixels; alpha is 255 exactly under the stored tiles; rows are
// written `stride` bytes apart and the padding between them is not touched.
TEST_P(PixelTest, FormatsAndPaddedStridesCarryTheSamePixels) {
  for (uint32_t level = 0; level < levels_; ++level) {
    const QrxLevelInfo info = Info(level);
    for (const Rectangle& r : Rectangles(info, 31 + level, 4)) {
      SCOPED_TRACE(testing::Message() << "level " << level << " at " << r.x << "," << r.y << " " << r.w << "x" << r.h);
      uint32_t code = 1;
      const std::vector<uint8_t> rgb = ReadPixels(fp_, level, r.x, r.y, r.w, r.h, QRX_PIXEL_RGB, r.w * 3, 0, &code);
      ASSERT_EQ(code, 0u);
      // RGBA built from the RGB read and the tile rectangles of the file.
      std::vector<uint8_t> rgba(static_cast<size_t>(r.w) * r.h * 4);
      for (size_t i = 0; i < size_t{r.w} * r.h; ++i) {
        std::memcpy(&rgba[i * 4], &rgb[i * 3], 3);
        rgba[i * 4 + 3] = 0;
      }
      for (const FileTile& t : file_.frameTiles[level]) {
        for (uint64_t yy = std::max<uint64_t>(r.y, t.y); yy < std::min<uint64_t>(uint64_t{r.y} + r.h, t.y + t.h);
             ++yy) {
          for (uint64_t xx = std::max<uint64_t>(r.x, t.x); xx < std::min<uint64_t>(uint64_t{r.x} + r.w, t.x + t.w);
               ++xx) {
            rgba[((yy - r.y) * r.w + (xx - r.x)) * 4 + 3] = 255;
          }
        }
      }
      for (size_t i = 0; i < rgba.size(); i += 4) {
        if (rgba[i + 3] == 0) {
          ASSERT_EQ(rgba[i] & rgba[i + 1] & rgba[i + 2], 255) << "pixel " << i / 4 << " without a tile is not white";
        }
      }
      const uint32_t formats[] = {QRX_PIXEL_RGB, QRX_PIXEL_RGBA, QRX_PIXEL_BGRA};
      for (uint32_t format : formats) {
        const size_t stride = size_t{r.w} * (format == QRX_PIXEL_RGB ? 3 : 4) + 13;
        const std::vector<uint8_t> got = ReadPixels(fp_, level, r.x, r.y, r.w, r.h, format, stride, 0xA7, &code);
        ASSERT_EQ(code, 0u);
        const std::vector<uint8_t> want = InFormat(rgba, r.w, r.h, format, stride, 0xA7);
        EXPECT_TRUE(got == want) << "format " << format << ": " << Difference(got, want);
      }
    }
  }
}

// Far from the canvas, at the end of the coordinate range, there is nothing but white.
TEST_P(PixelTest, RectanglesOutsideTheCanvasAreWhiteWithAlphaZero) {
  const Rectangle far[] = {{UINT32_MAX - 9, UINT32_MAX - 4, 10, 5}, {2000, 0, 64, 64}, {0, 5000, 3, 3}};
  for (const Rectangle& r : far) {
    uint32_t code = 1;
    const std::vector<uint8_t> got = ReadPixels(fp_, 0, r.x, r.y, r.w, r.h, QRX_PIXEL_BGRA, r.w * 4, 0, &code);
    ASSERT_EQ(code, 0u);
    for (size_t i = 0; i < got.size(); i += 4) {
      ASSERT_EQ(std::make_tuple(got[i], got[i + 1], got[i + 2], got[i + 3]), std::make_tuple(255, 255, 255, 0));
    }
  }
}

// Whole-tile decoding (cache on) and decoding only what a rectangle needs (cache off) give the
// same pixels on random rectangles, whatever the cache holds meanwhile.
TEST_P(PixelTest, CacheOnAndOffGiveTheSamePixels) {
  const uint64_t limits[] = {0, kDefaultCacheLimit, 200000, 0};
  for (uint32_t level = 0; level < levels_; level += 2) {
    const QrxLevelInfo info = Info(level);
    for (const Rectangle& r : Rectangles(info, 53 + level, 12)) {
      SCOPED_TRACE(testing::Message() << "level " << level << " at " << r.x << "," << r.y << " " << r.w << "x" << r.h);
      std::vector<uint8_t> first;
      for (uint64_t limit : limits) {
        ASSERT_EQ(QrxSetTileCacheLimit(fp_, limit), 0u);
        uint32_t code = 1;
        const std::vector<uint8_t> got = ReadPixels(fp_, level, r.x, r.y, r.w, r.h, QRX_PIXEL_RGB, r.w * 3, 0, &code);
        ASSERT_EQ(code, 0u);
        if (first.empty()) first = got;
        EXPECT_TRUE(got == first) << "cache limit " << limit << ": " << Difference(got, first);
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Sampling, PixelTest, ::testing::Values(1, 3, 7),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return info.param == 1   ? std::string("Tiles444")
                                  : info.param == 3 ? std::string("Tiles422")
                                                    : std::string("Tiles420");
                         });

// A place of a region's grid without a stored tile is white with alpha 0 in the pixel read,
// holds no stored tile and no record, while QrxReadImg still refuses a region over it.
TEST(PixelMissingTile, APlaceWithoutATileIsWhiteWithAlphaZero) {
  HandBuiltSlideOptions opt;
  opt.missingTile = 4;  // (256, 256), 256 x 144
  const HandBuiltSlide slide = MakeHandBuiltSlide(opt);
  TempDir dir;
  const std::string path = dir.File("slide.qrx");
  WriteAllBytes(path, std::vector<unsigned char>(slide.bytes.begin(), slide.bytes.end()));
  QrxFormatFileObj* fp = GetQrxReader(path.c_str());
  ASSERT_NE(fp, nullptr);
  uint32_t code = 1;
  const std::vector<uint8_t> got = ReadPixels(fp, 0, 200, 200, 400, 200, QRX_PIXEL_RGBA, 1600, 0, &code);
  ASSERT_EQ(code, 0u);
  for (uint32_t yy = 200; yy < 400; ++yy) {
    for (uint32_t xx = 200; xx < 600; ++xx) {
      const uint8_t* p = &got[((yy - 200) * 400 + (xx - 200)) * 4];
      const bool missing = xx >= 256 && xx < 512 && yy >= 256;
      ASSERT_EQ(p[3], missing ? 0 : 255) << xx << "," << yy;
      if (missing) {
        ASSERT_EQ(p[0] & p[1] & p[2], 255) << xx << "," << yy;
      }
    }
  }
  QrxLevelInfo info{};
  ASSERT_EQ(QrxGetLevelInfo(fp, 0, &info), 0u);
  EXPECT_EQ(info.tileCount, 5u);
  uint32_t count = 0;
  ASSERT_EQ(QrxGetTileRecords(fp, 0, nullptr, 0, &count), 0u);
  EXPECT_EQ(count, 5u);
  QrxImageInfo tile{};
  EXPECT_EQ(QrxErrKind(QrxReadStoredTile(fp, 0, 256, 256, &tile)), 0xFDu);
  QrxImageInfo img{200, 200, 100, 100, nullptr, 0, 0};
  EXPECT_EQ(QrxErrKind(QrxReadImg(fp, &img, 40.0f)), 0xFEu);
  DestroyQrxReader(fp);
}

// A tile entry of 0 bytes where a tile is expected is damage, unlike a place never stored: the
// pixel read, the region read (also of exactly that tile) and the stored-tile read fail naming
// it, the tile index lists it with its 0 bytes, and the rest of the level still reads.
TEST(PixelZeroLengthTile, ARecordOfZeroBytesIsReportedAsDamage) {
  HandBuiltSlideOptions opt;
  opt.replacedTile = 4;  // (256, 256), 256 x 144, recorded with no bytes
  const HandBuiltSlide slide = MakeHandBuiltSlide(opt);
  TempDir dir;
  const std::string path = dir.File("slide.qrx");
  WriteAllBytes(path, std::vector<unsigned char>(slide.bytes.begin(), slide.bytes.end()));
  QrxFormatFileObj* fp = GetQrxReader(path.c_str());
  ASSERT_NE(fp, nullptr);
  ScopedLogCapture log;
  const char* damaged = "tile x=256, y=256 is recorded with 0 bytes: the file is damaged!";
  const struct {
    const char* name;
    std::function<uint32_t()> read;
    const char* message;
  } cases[] = {
      {"pixels over it",
       [&] {
         uint32_t code = 0;
         ReadPixels(fp, 0, 200, 200, 400, 200, QRX_PIXEL_RGBA, 1600, 0, &code);
         return code;
       },
       damaged},
      {"a region over it",
       [&] {
         QrxImageInfo img{200, 200, 100, 100, nullptr, 0, 0};
         const uint32_t code = QrxReadImg(fp, &img, 40.0f);
         QrxDestroyImage(&img);
         return code;
       },
       damaged},
      {"a region that is exactly the tile",
       [&] {
         QrxImageInfo img{256, 256, 256, 144, nullptr, 0, 0};
         const uint32_t code = QrxReadImg(fp, &img, 40.0f);
         QrxDestroyImage(&img);
         return code;
       },
       damaged},
      {"the stored tile",
       [&] {
         QrxImageInfo tile{};
         const uint32_t code = QrxReadStoredTile(fp, 0, 256, 256, &tile);
         QrxDestroyImage(&tile);
         return code;
       },
       "tile x=256, y=256 of level(0) is recorded with 0 bytes: the file is damaged!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = log.Count("ERROR", c.message);
    EXPECT_EQ(QrxErrKind(c.read()), 0xFEu);
    EXPECT_EQ(log.Count("ERROR", c.message), before + 1);
  }
  QrxLevelInfo info{};
  ASSERT_EQ(QrxGetLevelInfo(fp, 0, &info), 0u);
  EXPECT_EQ(info.tileCount, 6u);
  std::vector<QrxTileRecord> records(6);
  uint32_t count = 0;
  ASSERT_EQ(QrxGetTileRecords(fp, 0, records.data(), 6, &count), 0u);
  ASSERT_EQ(count, 6u);
  EXPECT_EQ(records[4].x, 256u);
  EXPECT_EQ(records[4].y, 256u);
  EXPECT_EQ(records[4].bytes, 0u);
  // Away from it the level reads as stored.
  uint32_t code = 1;
  ReadPixels(fp, 0, 0, 0, 256, 256, QRX_PIXEL_RGB, 768, 0, &code);
  EXPECT_EQ(code, 0u);
  DestroyQrxReader(fp);
}

// QrxReadImg draws every region under the rectangle, not only the one under its corner: the
// whole canvas of every level, read from (0, 0), shows every region's tiles (within the loss of
// its quality-90 encoding, and each stored
// tile's mean colour within 3 levels) as libjpeg decodes the file's stored tiles.
TEST_P(WrittenSlideTest, ReadImgOfAWholeLevelShowsEveryRegion) {
  LibjpegLevels libjpeg(file_);
  for (uint32_t level = 0; level < levels_; ++level) {
    SCOPED_TRACE(level);
    QrxLevelInfo info{};
    ASSERT_EQ(QrxGetLevelInfo(fp_, level, &info), 0u);
    QrxImageInfo img{0, 0, info.width, info.height, nullptr, 0, 0};
    ASSERT_EQ(QrxReadImg(fp_, &img, info.magnification), 0u);
    RgbImage got;
    ASSERT_TRUE(RefDecode(img.data, img.dataLen, &got));
    QrxDestroyImage(&img);
    RgbImage want;
    want.width = info.width;
    want.height = info.height;
    want.pixels = InFormat(libjpeg.Rgba(level, 0, 0, info.width, info.height), info.width, info.height, QRX_PIXEL_RGB,
                           size_t{info.width} * 3, 0);
    EXPECT_GT(Psnr(got, want), 30.0);
    for (const FileTile& t : file_.frameTiles[level]) {
      double sum[2][3] = {};
      for (uint32_t yy = t.y; yy < t.y + t.h; ++yy) {
        for (uint32_t xx = t.x; xx < t.x + t.w; ++xx) {
          for (int c = 0; c < 3; ++c) {
            sum[0][c] += got.Row(yy)[xx * 3 + c];
            sum[1][c] += want.Row(yy)[xx * 3 + c];
          }
        }
      }
      for (int c = 0; c < 3; ++c) {
        EXPECT_NEAR(sum[0][c] / (t.w * t.h), sum[1][c] / (t.w * t.h), 3.0) << "tile " << t.x << "," << t.y;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Slides, WrittenSlideTest, ::testing::ValuesIn(kSlides),
                         [](const ::testing::TestParamInfo<SlideCase>& info) { return info.param.name; });

}  // namespace
