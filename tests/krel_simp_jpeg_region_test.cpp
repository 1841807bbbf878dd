// The decoder with libjpeg's up-sampling rounding against the system libjpeg (accurate integer
// DCT, fancy up-sampling, default settings), both kernel tables, on synthetic pictures and on
// real H&E tiles, for 4:4:4, 4:2:2 and 4:2:0 streams of odd sizes; and the region decode against
// the whole decode cut to the rectangle and against the system libjpeg, its argument checks, and
// that it reads no entropy-coded data below the rows it needs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "imagekernels/krel_simp_jpeg.h"
#include "imagekernels/krel_simp_jpeg_pri_decode.h"
#include "imagekernels/krel_simplify.h"
#include "support/libjpeg_raw.h"
#include "support/libjpeg_ref.h"
#include "support/synthetic_image.h"
#include "utils/qrx_error.h"

namespace {
// The kernel tables this processor runs: the scalar one always, the AVX2 one where present.
std::vector<const KrelJpegDecodeKernels*> KernelTables() {
  std::vector<const KrelJpegDecodeKernels*> tables = {KrelJpegDecodeKernelsScalar()};
  if (KrelJpegDecodeKernelsAvx2() != nullptr) tables.push_back(KrelJpegDecodeKernelsAvx2());
  return tables;
}

// A whole decode by the control on its own sub-pool with the given kernels and rounding.
uint32_t DecodeWith(const std::vector<uint8_t>& jpeg, const KrelJpegDecodeKernels* kernels,
                    KrelUpsampleRounding rounding, RgbImage* out) {
  static std::vector<uint8_t> subPoolBuffer(kKrelDecodeSubPoolSize);
  KrelSimpMemMgr subPool(subPoolBuffer.data(), kKrelDecodeSubPoolSize);
  KrelSimpJpegDecodeCtrlMgr ctrl(&subPool);
  ctrl.SetKernels(kernels);
  ctrl.SetUpsampleRounding(rounding);
  ctrl.SetStream(jpeg.data(), static_cast<uint32_t>(jpeg.size()));
  KrelSimpJpegMeta meta;
  QRX_RETURN_IF_ERROR(ctrl.KrelParseHeader());
  QRX_RETURN_IF_ERROR(ctrl.KrelGetImageInfoNew(&meta));
  out->width = meta.width;
  out->height = meta.height;
  out->pixels.assign(static_cast<size_t>(meta.width) * meta.height * 3, 0);
  KrelSimpImage image;
  image.data = out->pixels.data();
  image.bufLen = static_cast<uint32_t>(out->pixels.size());
  ctrl.SetImage(&image);
  QRX_RETURN_IF_ERROR(ctrl.KrelJpegStartDecomp());
  return ctrl.KrelParseHeader();
}

// Position of the first differing pixel as text, or "" when the pictures are equal.
std::string FirstDifference(const RgbImage& expected, const RgbImage& got) {
  if (expected.width != got.width || expected.height != got.height) return "sizes differ";
  for (size_t i = 0; i < expected.pixels.size(); i++) {
    if (expected.pixels[i] != got.pixels[i]) {
      const size_t pixel = i / 3;
      return "pixel (" + std::to_string(pixel % expected.width) + ", " + std::to_string(pixel / expected.width) +
             ") channel " + std::to_string(i % 3) + ": expected " + std::to_string(expected.pixels[i]) + " got " +
             std::to_string(got.pixels[i]);
    }
  }
  return "";
}

// ---- Real tissue: tiles of an H&E slide (tests/data/README.md) ----

std::vector<uint8_t> ReadTestData(const std::string& name) {
  std::string path = __FILE__;
  path = path.substr(0, path.rfind('/') + 1) + "data/" + name;
  std::vector<uint8_t> bytes;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    uint8_t chunk[65536];
    size_t n = 0;
    while ((n = std::fread(chunk, 1, sizeof(chunk), f)) > 0) bytes.insert(bytes.end(), chunk, chunk + n);
    std::fclose(f);
  }
  return bytes;
}

const char* const kSlideTiles[] = {"cmu1_level0_tile054.jpg", "cmu1_level0_tile065.jpg", "cmu1_level0_tile105.jpg"};

// ---- IJG rounding: bit-identical to the system libjpeg ----

struct PictureCase {
  std::string name;
  RgbImage picture;
};

// Synthetic pictures of odd and even sizes (narrow ones too, where the up-sampler replicates
// instead of filtering), and crops of the real tiles at odd sizes and offsets.
std::vector<PictureCase> Pictures() {
  std::vector<PictureCase> cases;
  const uint32_t sizes[][2] = {{1, 1},   {2, 2},   {3, 3},   {4, 7},     {5, 40},    {17, 9},   {33, 17},
                               {63, 65}, {100, 3}, {3, 100}, {241, 239}, {256, 256}, {1000, 24}};
  const Pattern patterns[] = {Pattern::kPhoto, Pattern::kNoise, Pattern::kEdges, Pattern::kTissue, Pattern::kGradient};
  int n = 0;
  for (const auto& s : sizes) {
    const Pattern p = patterns[n % 5];
    cases.push_back(
        {"synthetic_" + std::to_string(s[0]) + "x" + std::to_string(s[1]) + "_p" + std::to_string(static_cast<int>(p)),
         MakeSyntheticImage(s[0], s[1], p, 77 + n)});
    n++;
  }
  for (const char* name : kSlideTiles) {
    RgbImage tile;
    if (!RefDecodeRgbCoded(ReadTestData(name), &tile)) {
      ADD_FAILURE() << "tests/data/" << name << " missing or unreadable";
      continue;
    }
    cases.push_back({std::string(name) + "_whole", tile});
    cases.push_back({std::string(name) + "_crop", Crop(tile, 3, 5, 237, 229)});
  }
  return cases;
}

TEST(DecodeIjgRounding, BitIdenticalToSystemLibjpegForEverySamplingAndKernelTable) {
  for (const PictureCase& c : Pictures()) {
    for (int factor : {1, 3, 7}) {
      for (int quality : {70, 95}) {
        const std::vector<uint8_t> jpeg = RefEncode(c.picture, quality, factor);
        RgbImage expected;
        ASSERT_TRUE(RefDecode(jpeg, &expected)) << c.name;
        for (const KrelJpegDecodeKernels* kernels : KernelTables()) {
          RgbImage ours;
          ASSERT_EQ(DecodeWith(jpeg, kernels, KrelUpsampleRounding::IJG, &ours), QRX_OK) << c.name;
          ASSERT_EQ(FirstDifference(expected, ours), "")
              << c.name << " factor " << factor << " quality " << quality << " kernels " << kernels->name;
        }
      }
    }
  }
}

// The two roundings agree where nothing is up-sampled and differ where chroma is filtered: the
// parameter reaches the filters of both kernel tables.
TEST(DecodeIjgRounding, FormatRoundingDiffersOnlyWhereChromaIsFiltered) {
  const RgbImage picture = MakeSyntheticImage(64, 48, Pattern::kTissue, 5);
  for (int factor : {1, 3, 7}) {
    const std::vector<uint8_t> jpeg = RefEncode(picture, 90, factor);
    for (const KrelJpegDecodeKernels* kernels : KernelTables()) {
      RgbImage format, ijg;
      ASSERT_EQ(DecodeWith(jpeg, kernels, KrelUpsampleRounding::FORMAT, &format), QRX_OK);
      ASSERT_EQ(DecodeWith(jpeg, kernels, KrelUpsampleRounding::IJG, &ijg), QRX_OK);
      if (factor == 1) {
        EXPECT_EQ(format.pixels, ijg.pixels) << kernels->name;
      } else {
        EXPECT_NE(format.pixels, ijg.pixels) << "factor " << factor << " kernels " << kernels->name;
      }
    }
  }
}

// ---- Region decode ----

constexpr uint8_t kGuard = 0xA7;

struct Rect {
  uint32_t x, y, w, h;
};

std::string RectText(const Rect& r) {
  return "(" + std::to_string(r.x) + ", " + std::to_string(r.y) + ") " + std::to_string(r.w) + "x" +
         std::to_string(r.h);
}

// A region decode by the control with the given kernels and rounding into rows `pad` bytes longer
// than the rectangle's; the padding and the bytes after the last row must keep the guard value.
struct RegionResult {
  uint32_t code = 0;
  RgbImage pixels;
  bool guardsKept = true;
};

RegionResult DecodeRegionWith(const std::vector<uint8_t>& jpeg, const KrelJpegDecodeKernels* kernels,
                              KrelUpsampleRounding rounding, const Rect& r, size_t pad = 5) {
  static std::vector<uint8_t> subPoolBuffer(kKrelDecodeSubPoolSize);
  KrelSimpMemMgr subPool(subPoolBuffer.data(), kKrelDecodeSubPoolSize);
  KrelSimpJpegDecodeCtrlMgr ctrl(&subPool);
  ctrl.SetKernels(kernels);
  ctrl.SetUpsampleRounding(rounding);
  ctrl.SetStream(jpeg.data(), static_cast<uint32_t>(jpeg.size()));
  RegionResult result;
  result.code = ctrl.KrelParseHeader();
  const size_t stride = size_t{3} * r.w + pad;
  std::vector<uint8_t> out(stride * r.h + 64, kGuard);
  if (result.code == QRX_OK) result.code = ctrl.KrelJpegDecodeRect(r.x, r.y, r.w, r.h, out.data(), stride);
  result.pixels.width = r.w;
  result.pixels.height = r.h;
  result.pixels.pixels.resize(size_t{3} * r.w * r.h);
  for (uint32_t row = 0; row < r.h; row++) {
    std::copy_n(out.data() + row * stride, size_t{3} * r.w, result.pixels.Row(row));
    result.guardsKept &= std::all_of(out.begin() + row * stride + 3 * r.w, out.begin() + (row + 1) * stride,
                                     [](uint8_t v) { return v == kGuard; });
  }
  result.guardsKept &= std::all_of(out.begin() + stride * r.h, out.end(), [](uint8_t v) { return v == kGuard; });
  return result;
}

const int kFactors[] = {1, 3, 7};
const KrelUpsampleRounding kBothRoundings[] = {KrelUpsampleRounding::FORMAT, KrelUpsampleRounding::IJG};

// Random rectangles of random-sized streams: every rectangle equals the whole decode (same
// kernels, same rounding) cut to it, and writes nothing outside its rows.
TEST(DecodeRegion, RandomRectanglesEqualTheWholeDecodeCutToThem) {
  std::mt19937 rng(20240611);
  for (int factor : kFactors) {
    for (int stream = 0; stream < 12; stream++) {
      // Mostly small pictures, some tall or wide ones with many MCU rows or columns.
      const uint32_t w = stream % 4 == 3 ? 200 + rng() % 400 : 1 + rng() % 120;
      const uint32_t h = stream % 4 == 2 ? 200 + rng() % 500 : 1 + rng() % 120;
      const RgbImage picture = MakeSyntheticImage(w, h, stream % 2 ? Pattern::kPhoto : Pattern::kNoise, stream);
      const std::vector<uint8_t> jpeg = RefEncode(picture, 60 + stream * 3, factor);
      for (const KrelJpegDecodeKernels* kernels : KernelTables()) {
        for (KrelUpsampleRounding rounding : kBothRoundings) {
          RgbImage whole;
          ASSERT_EQ(DecodeWith(jpeg, kernels, rounding, &whole), QRX_OK);
          for (int k = 0; k < 8; k++) {
            Rect r;
            r.x = rng() % w;
            r.y = rng() % h;
            r.w = 1 + rng() % (w - r.x);
            r.h = 1 + rng() % (h - r.y);
            const RegionResult got = DecodeRegionWith(jpeg, kernels, rounding, r);
            ASSERT_EQ(got.code, QRX_OK) << RectText(r);
            ASSERT_EQ(FirstDifference(Crop(whole, r.x, r.y, r.w, r.h), got.pixels), "")
                << w << "x" << h << " factor " << factor << " rect " << RectText(r) << " kernels " << kernels->name
                << " rounding " << static_cast<int>(rounding);
            ASSERT_TRUE(got.guardsKept) << RectText(r);
          }
        }
      }
    }
  }
}

// Every column range of one row and every row range of the full width, so that every way a window
// edge can fall against the MCU grid and the filters' neighbours is met. 34 and 18 pixels leave a
// last MCU column of one chroma sample (the window must reach back into the MCU before it).
TEST(DecodeRegion, EveryColumnRangeAndEveryRowRangeEqualTheWholeDecode) {
  for (const RgbImage& picture :
       {MakeSyntheticImage(41, 37, Pattern::kEdges, 9), MakeSyntheticImage(34, 19, Pattern::kNoise, 10),
        MakeSyntheticImage(18, 40, Pattern::kPhoto, 11)}) {
    for (int factor : kFactors) {
      const std::vector<uint8_t> jpeg = RefEncode(picture, 90, factor);
      for (const KrelJpegDecodeKernels* kernels : KernelTables()) {
        RgbImage whole;
        ASSERT_EQ(DecodeWith(jpeg, kernels, KrelUpsampleRounding::IJG, &whole), QRX_OK);
        std::vector<Rect> rects;
        for (uint32_t x = 0; x < picture.width; x++) {
          for (uint32_t w = 1; x + w <= picture.width; w++) rects.push_back({x, picture.height / 2, w, 1});
        }
        for (uint32_t y = 0; y < picture.height; y++) {
          for (uint32_t h = 1; y + h <= picture.height; h++) rects.push_back({0, y, picture.width, h});
        }
        for (const Rect& r : rects) {
          const RegionResult got = DecodeRegionWith(jpeg, kernels, KrelUpsampleRounding::IJG, r, 0);
          ASSERT_EQ(got.code, QRX_OK) << RectText(r);
          ASSERT_EQ(FirstDifference(Crop(whole, r.x, r.y, r.w, r.h), got.pixels), "")
              << picture.width << "x" << picture.height << " factor " << factor << " rect " << RectText(r)
              << " kernels " << kernels->name;
        }
      }
    }
  }
}

// In IJG rounding the rectangle holds the system libjpeg's pixels, on real tissue too; through the
// one-shot entry point, whose header query reports the stream's layout.
TEST(DecodeRegion, IjgRectanglesEqualSystemLibjpegThroughTheEntryPoint) {
  std::mt19937 rng(7);
  for (const PictureCase& c : Pictures()) {
    if (c.picture.width < 16 || c.picture.height < 16) continue;
    for (int factor : kFactors) {
      const std::vector<uint8_t> jpeg = RefEncode(c.picture, 70, factor);
      RgbImage expected;
      ASSERT_TRUE(RefDecode(jpeg, &expected));
      KrelJpegStreamInfo info;
      ASSERT_EQ(KrelJpegGetInfo(jpeg.data(), static_cast<uint32_t>(jpeg.size()), &info), QRX_OK);
      EXPECT_EQ(info.width, c.picture.width);
      EXPECT_EQ(info.height, c.picture.height);
      EXPECT_EQ(info.downSampleFactor, static_cast<uint32_t>(factor));
      std::vector<Rect> rects = {{0, 0, info.width, info.height}};
      for (int k = 0; k < 6; k++) {
        const uint32_t x = rng() % info.width;
        const uint32_t y = rng() % info.height;
        rects.push_back({x, y, 1 + static_cast<uint32_t>(rng() % (info.width - x)),
                         1 + static_cast<uint32_t>(rng() % (info.height - y))});
      }
      for (const Rect& r : rects) {
        const size_t stride = size_t{3} * r.w + 16;
        std::vector<uint8_t> out(stride * r.h);
        ASSERT_EQ(KrelJpegDecodeRect(jpeg.data(), static_cast<uint32_t>(jpeg.size()), r.x, r.y, r.w, r.h,
                                     KrelUpsampleRounding::IJG, out.data(), stride),
                  QRX_OK)
            << c.name << " " << RectText(r);
        RgbImage got;
        got.width = r.w;
        got.height = r.h;
        for (uint32_t row = 0; row < r.h; row++) {
          got.pixels.insert(got.pixels.end(), out.begin() + row * stride, out.begin() + row * stride + 3 * r.w);
        }
        ASSERT_EQ(FirstDifference(Crop(expected, r.x, r.y, r.w, r.h), got), "")
            << c.name << " factor " << factor << " rect " << RectText(r);
      }
    }
  }
}

// The whole picture through the region entry point in FORMAT rounding is KrelJpegDecompress's
// picture: the decoder that serves the pyramid keeps its pixels.
TEST(DecodeRegion, WholePictureInFormatRoundingEqualsTheWholeDecompress) {
  const RgbImage picture = MakeSyntheticImage(240, 240, Pattern::kTissue, 3);
  for (int factor : kFactors) {
    const std::vector<uint8_t> jpeg = RefEncode(picture, 80, factor);
    std::vector<uint8_t> whole(picture.pixels.size());
    uint32_t wholeLen = static_cast<uint32_t>(whole.size());
    ASSERT_EQ(KrelJpegDecompress(jpeg.data(), static_cast<uint32_t>(jpeg.size()), whole.data(), &wholeLen), QRX_OK);
    std::vector<uint8_t> region(picture.pixels.size());
    ASSERT_EQ(KrelJpegDecodeRect(jpeg.data(), static_cast<uint32_t>(jpeg.size()), 0, 0, 240, 240,
                                 KrelUpsampleRounding::FORMAT, region.data(), 240 * 3),
              QRX_OK);
    EXPECT_EQ(region, whole) << "factor " << factor;
  }
}

// Arguments that name no rectangle of the picture, or rows too short for it, fail with kind 0xFC
// before any byte is written.
TEST(DecodeRegion, BadRectanglesFailBeforeWritingAnything) {
  const std::vector<uint8_t> jpeg = RefEncode(MakeSyntheticImage(50, 30, Pattern::kPhoto, 1), 80, 7);
  struct Case {
    const char* what;
    uint32_t x, y, w, h;
    size_t stride;
    bool nullOut;
  };
  const Case cases[] = {
      {"null output", 0, 0, 10, 10, 30, true},
      {"zero width", 0, 0, 0, 10, 30, false},
      {"zero height", 0, 0, 10, 0, 30, false},
      {"x at the width", 50, 0, 1, 1, 30, false},
      {"y at the height", 0, 30, 1, 1, 30, false},
      {"past the right edge", 45, 0, 6, 1, 30, false},
      {"past the bottom", 0, 25, 1, 6, 30, false},
      {"x plus width wraps", 10, 0, 0xFFFFFFF9u, 1, 30, false},
      {"y plus height wraps", 0, 10, 1, 0xFFFFFFF9u, 30, false},
      {"stride below a row", 0, 0, 10, 2, 29, false},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> out(4096, kGuard);
    const uint32_t code = KrelJpegDecodeRect(jpeg.data(), static_cast<uint32_t>(jpeg.size()), c.x, c.y, c.w, c.h,
                                             KrelUpsampleRounding::IJG, c.nullOut ? nullptr : out.data(), c.stride);
    EXPECT_EQ(QrxErrKind(code), QRX_KIND_INVALID) << c.what;
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](uint8_t v) { return v == kGuard; })) << c.what;
  }
  KrelJpegStreamInfo info;
  EXPECT_EQ(QrxErrKind(KrelJpegGetInfo(jpeg.data(), static_cast<uint32_t>(jpeg.size()), nullptr)), QRX_KIND_INVALID);
  EXPECT_EQ(QrxErrKind(KrelJpegGetInfo(nullptr, 10, &info)), QRX_KIND_INVALID);
}

// Entropy decoding stops after the rows the rectangle needs: a stream cut in its lower part still
// gives an upper rectangle exactly, while the whole decode and a rectangle reaching into the cut
// fail. A flaw after the data (a byte after the EOI) is seen only by a rectangle that reaches the
// last row, as by the whole decode.
TEST(DecodeRegion, DataBelowTheNeededRowsIsNotRead) {
  const RgbImage picture = MakeSyntheticImage(64, 256, Pattern::kNoise, 12);
  for (int factor : kFactors) {
    const std::vector<uint8_t> jpeg = RefEncode(picture, 90, factor);
    RgbImage whole;
    ASSERT_EQ(DecodeWith(jpeg, KrelJpegDecodeKernelsChosen(), KrelUpsampleRounding::IJG, &whole), QRX_OK);
    const size_t dataStart = jpeg.size() - SplitJpeg(jpeg).tail.size();
    std::vector<uint8_t> cut(jpeg.begin(), jpeg.begin() + dataStart + (jpeg.size() - dataStart) / 2);
    const Rect upper{5, 3, 50, 29};  // needs at most the first 48 rows
    const RegionResult top = DecodeRegionWith(cut, KrelJpegDecodeKernelsChosen(), KrelUpsampleRounding::IJG, upper);
    ASSERT_EQ(top.code, QRX_OK) << "factor " << factor;
    EXPECT_EQ(FirstDifference(Crop(whole, upper.x, upper.y, upper.w, upper.h), top.pixels), "");
    const Rect lower{5, 200, 50, 20};
    EXPECT_NE(DecodeRegionWith(cut, KrelJpegDecodeKernelsChosen(), KrelUpsampleRounding::IJG, lower).code, QRX_OK);
    RgbImage none;
    EXPECT_NE(DecodeWith(cut, KrelJpegDecodeKernelsChosen(), KrelUpsampleRounding::IJG, &none), QRX_OK);

    std::vector<uint8_t> trailing = jpeg;
    trailing.push_back(0x00);
    std::vector<uint8_t> out(picture.pixels.size());
    const auto decodeRect = [&](const Rect& r) {
      return KrelJpegDecodeRect(trailing.data(), static_cast<uint32_t>(trailing.size()), r.x, r.y, r.w, r.h,
                                KrelUpsampleRounding::IJG, out.data(), 3 * r.w);
    };
    EXPECT_EQ(decodeRect({0, 0, 64, 100}), QRX_OK);
    const uint32_t bottom = decodeRect({0, 200, 64, 56});
    uint32_t wholeLen = static_cast<uint32_t>(out.size());
    const uint32_t wholeCode =
        KrelJpegDecompress(trailing.data(), static_cast<uint32_t>(trailing.size()), out.data(), &wholeLen);
    EXPECT_NE(bottom, QRX_OK);
    EXPECT_EQ(bottom, wholeCode);
  }
}

// A coder that decodes rectangles again and again hands every block back to the caller's pool.
TEST(DecodeRegion, RepeatedRectanglesLeaveThePoolAsTheyFoundIt) {
  const std::vector<uint8_t> jpeg = RefEncode(MakeSyntheticImage(100, 90, Pattern::kPhoto, 2), 75, 7);
  std::vector<uint8_t> buffer(12u << 20);
  KrelSimpMemMgr pool(buffer.data(), static_cast<uint32_t>(buffer.size()));
  const uint64_t freeBefore = pool.GetUsefulBufSize();
  KrelSimpJpegCoder coder(&pool);
  std::vector<uint8_t> out(100 * 90 * 3);
  for (const Rect& r : {Rect{0, 0, 100, 90}, Rect{17, 33, 40, 20}, Rect{99, 89, 1, 1}}) {
    ASSERT_EQ(coder.KrelSimpDecodeJpegRect(jpeg.data(), static_cast<uint32_t>(jpeg.size()), r.x, r.y, r.w, r.h,
                                           KrelUpsampleRounding::IJG, out.data(), 3 * r.w),
              QRX_OK);
    EXPECT_EQ(pool.GetUsefulBufSize(), freeBefore) << RectText(r);
  }
}
}  // namespace
