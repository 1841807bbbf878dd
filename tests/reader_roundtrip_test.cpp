// Round trips: files written through the writer's exported functions are read back through the
// reader's. Levels, the configuration with its completed image size, the regions, the scanner
// strings, private entries and the three pictures come back as written; exact tiles of frame 0
// come back byte for byte; regions at every magnification match the source picture shrunk by the
// pyramid's rule (the rounded mean of 2 x 2 pixels at each sampled position) within the JPEG loss,
// and are white outside the regions and beyond their edges.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "qrx_sdk.h"
#include "support/libjpeg_ref.h"
#include "support/synthetic_image.h"
#include "support/temp_dir.h"

namespace {

struct RoundTripCase {
  const char* name;
  uint32_t tile;
  float ratio;
  uint32_t imageWidth, imageHeight;
  std::vector<RoiInfo> rois;
  std::vector<std::pair<uint32_t, uint32_t>> omitted;  // frame-0 tiles (roi index, slot index) not written
  uint32_t expectedLayers;
};

// One step of the pyramid: output pixel (i, j) is the rounded mean of the source pixels at
// columns s, s + 1 and rows t, t + 1 with s = floor((i + 0.5) f - 0.5), clamped to the picture.
RgbImage Shrink(const RgbImage& src, uint32_t f) {
  RgbImage out;
  out.width = (src.width + f - 1) / f;
  out.height = (src.height + f - 1) / f;
  out.pixels.resize(static_cast<size_t>(out.width) * out.height * 3);
  auto pos = [f](uint32_t i) { return static_cast<int64_t>(std::floor((i + 0.5) * f - 0.5)); };
  for (uint32_t j = 0; j < out.height; ++j) {
    const int64_t t0 = std::clamp<int64_t>(pos(j), 0, src.height - 1);
    const int64_t t1 = std::clamp<int64_t>(pos(j) + 1, 0, src.height - 1);
    for (uint32_t i = 0; i < out.width; ++i) {
      const int64_t s0 = std::clamp<int64_t>(pos(i), 0, src.width - 1);
      const bool right = s0 + 1 < src.width;
      for (int c = 0; c < 3; ++c) {
        const uint32_t a = src.Row(t0)[s0 * 3 + c], cc = src.Row(t1)[s0 * 3 + c];
        if (right) {
          const uint32_t b = src.Row(t0)[(s0 + 1) * 3 + c], d = src.Row(t1)[(s0 + 1) * 3 + c];
          out.Row(j)[i * 3 + c] = static_cast<uint8_t>((a + b + cc + d + 2) >> 2);
        } else {
          out.Row(j)[i * 3 + c] = static_cast<uint8_t>((a + cc + 1) >> 1);
        }
      }
    }
  }
  return out;
}

uint32_t CeilDiv(uint32_t a, uint32_t b) { return (a + b - 1) / b; }

void Paint(RgbImage& img, uint32_t x, uint32_t y, uint32_t w, uint32_t h, uint8_t v) {
  for (uint32_t r = y; r < std::min(y + h, img.height); ++r) {
    for (uint32_t c = x; c < std::min(x + w, img.width); ++c) {
      std::memset(img.Row(r) + c * 3, v, 3);
    }
  }
}

std::vector<uint8_t> ReadRegion(QrxFormatFileObj* fp, uint32_t x, uint32_t y, uint32_t w, uint32_t h, float scale,
                                uint32_t* code) {
  QrxImageInfo img{};
  img.x = x;
  img.y = y;
  img.width = w;
  img.height = h;
  *code = QrxReadImg(fp, &img, scale);
  std::vector<uint8_t> out;
  if (*code == 0) out.assign(img.data, img.data + img.dataLen);
  QrxDestroyImage(&img);
  return out;
}

class RoundTrip : public ::testing::TestWithParam<RoundTripCase> {
 protected:
  void WriteSlide() {
    const RoundTripCase& c = GetParam();
    source_ = MakeSyntheticImage(c.imageWidth, c.imageHeight, Pattern::kTissue, 21);
    path_ = dir_.File("slide.qrx");
    QrxFormatFileObj* fp = GetQrxWriter(path_.c_str(), 2);
    ASSERT_NE(fp, nullptr);
    QrxScannerInfo scanner{};
    std::memcpy(scanner.manufacturer, "Maker Inc.", 10);
    std::memset(scanner.modelName, 'M', 256);  // exactly 256 characters
    std::memcpy(scanner.serialNumber, "SN-0001", 7);
    std::memcpy(scanner.softwareVersion, "9.8.7", 5);
    ASSERT_EQ(QrxWriteEquipInfo(fp, &scanner), 0u);
    QrxConfigInfo cfg{};
    cfg.tileWidth = c.tile;
    cfg.tileHeight = c.tile;
    cfg.imageWidth = c.imageWidth;
    cfg.imageHeight = c.imageHeight;
    cfg.scanRatio = 40.0f;
    cfg.downsamplingRatio = c.ratio;
    cfg.mpp = 0.25f;
    ASSERT_EQ(QrxSetScanConfig(fp, &cfg), 0u);
    for (const RoiInfo& r : c.rois) {
      ASSERT_EQ(QrxAddRoiInfo(fp, r.startX, r.startY, r.width, r.height), 0u);
    }
    label_ = RefEncode(MakeSyntheticImage(120, 60, Pattern::kEdges, 1), 90, 3);
    preview_ = RefEncode(MakeSyntheticImage(200, 90, Pattern::kPhoto, 2), 90, 3);
    thumb_ = RefEncode(MakeSyntheticImage(64, 48, Pattern::kGradient, 3), 90, 3);
    ASSERT_EQ(QrxWriteLabelImg(fp, 120, 60, static_cast<uint32_t>(label_.size()), label_.data()), 0u);
    ASSERT_EQ(QrxWritePrevImg(fp, 200, 90, static_cast<uint32_t>(preview_.size()), preview_.data()), 0u);
    ASSERT_EQ(QrxWriteThumbImg(fp, 64, 48, static_cast<uint32_t>(thumb_.size()), thumb_.data()), 0u);
    privates_ = {{0xFF000000u, {1, 2, 3}}, {0xFFFF0001u, std::vector<uint8_t>(1000, 0x5C)}};
    for (auto& p : privates_) {
      QrxPrivateInfo info{};
      info.uid = p.first;
      info.data = p.second.data();
      info.length = static_cast<uint32_t>(p.second.size());
      ASSERT_EQ(QrxWritePrivateInfo(fp, &info), 0u);
    }
    // Frame-0 tiles of every region, each exactly its slot's size; omitted ones become white
    // filler tiles in the file and in the source.
    const std::set<std::pair<uint32_t, uint32_t>> omitted(c.omitted.begin(), c.omitted.end());
    for (uint32_t k = 0; k < c.rois.size(); ++k) {
      const RoiInfo& r = c.rois[k];
      const uint32_t cols = CeilDiv(r.width, c.tile), rows = CeilDiv(r.height, c.tile);
      for (uint32_t row = 0; row < rows; ++row) {
        for (uint32_t col = 0; col < cols; ++col) {
          const uint32_t x = r.startX + col * c.tile, y = r.startY + row * c.tile;
          const uint32_t w = std::min(c.tile, r.width - col * c.tile), h = std::min(c.tile, r.height - row * c.tile);
          if (omitted.count({k, row * cols + col}) != 0) {
            Paint(source_, x, y, w, h, 255);
            continue;
          }
          std::vector<uint8_t> jpeg = RefEncode(Crop(source_, x, y, w, h), 92, 3);
          QrxImageInfo tile{x, y, w, h, jpeg.data(), static_cast<uint32_t>(jpeg.size()), 0};
          ASSERT_EQ(QrxWriteImageSingle(fp, &tile), 0u);
          stored_.push_back({x, y, w, h, std::move(jpeg)});
        }
      }
    }
    ASSERT_EQ(QrxFlushFile(fp), 0u);
    DestroyQrxWriter(fp);
  }

  struct StoredTile {
    uint32_t x, y, w, h;
    std::vector<uint8_t> jpeg;
  };

  TempDir dir_;
  std::string path_;
  RgbImage source_;
  std::vector<uint8_t> label_, preview_, thumb_;
  std::vector<std::pair<uint32_t, std::vector<uint8_t>>> privates_;
  std::vector<StoredTile> stored_;
};

TEST_P(RoundTrip, MetadataPicturesAndPrivateEntriesComeBackAsWritten) {
  ASSERT_NO_FATAL_FAILURE(WriteSlide());
  const RoundTripCase& c = GetParam();
  QrxFormatFileObj* fp = GetQrxReader(path_.c_str());
  ASSERT_NE(fp, nullptr);
  uint32_t layers = 0;
  ASSERT_EQ(QrxGetLayerNum(fp, &layers), 0u);
  EXPECT_EQ(layers, c.expectedLayers);

  QrxConfigInfo cfg;
  ASSERT_EQ(QrxReadConfig(fp, &cfg), 0u);
  EXPECT_EQ(cfg.tileWidth, c.tile);
  EXPECT_EQ(cfg.tileHeight, c.tile);
  uint32_t extentW = 0, extentH = 0;
  for (const RoiInfo& r : c.rois) {
    extentW = std::max(extentW, r.startX + r.width);
    extentH = std::max(extentH, r.startY + r.height);
  }
  EXPECT_EQ(cfg.imageWidth, extentW);  // completed from the regions, not stored
  EXPECT_EQ(cfg.imageHeight, extentH);
  EXPECT_FLOAT_EQ(cfg.scanRatio, 40.0f);
  EXPECT_FLOAT_EQ(cfg.downsamplingRatio, c.ratio);
  EXPECT_FLOAT_EQ(cfg.mpp, 0.25f);

  uint32_t roiNum = 0;
  ASSERT_EQ(QrxGetRoiNum(fp, &roiNum), 0u);
  ASSERT_EQ(roiNum, c.rois.size());
  std::vector<RoiInfo> rois(roiNum);
  ASSERT_EQ(QrxGetRoiInfos(fp, rois.data(), roiNum), 0u);
  for (size_t k = 0; k < rois.size(); ++k) {
    EXPECT_EQ(std::memcmp(&rois[k], &c.rois[k], sizeof(RoiInfo)), 0) << k;
  }

  QrxScannerInfo scanner;
  ASSERT_EQ(QrxReadScannerInfo(fp, &scanner), 0u);
  EXPECT_STREQ(scanner.manufacturer, "Maker Inc.");
  EXPECT_EQ(std::string(scanner.modelName, 256), std::string(256, 'M'));
  EXPECT_STREQ(scanner.serialNumber, "SN-0001");
  EXPECT_STREQ(scanner.softwareVersion, "9.8.7");

  for (const auto& p : privates_) {
    QrxPrivateInfo info{};
    info.uid = p.first;
    ASSERT_EQ(QrxReadPrivateInfo(fp, &info), 0u);
    EXPECT_EQ(std::vector<uint8_t>(info.data, info.data + info.length), p.second);
    QrxDestroyPrivateInfo(&info);
  }

  struct Pic {
    uint32_t (*read)(QrxFormatFileObj*, QrxImageInfo*);
    const std::vector<uint8_t>* bytes;
    uint32_t w, h;
  } pics[] = {{QrxReadLabel, &label_, 120, 60}, {QrxReadPreview, &preview_, 200, 90}, {QrxReadThumb, &thumb_, 64, 48}};
  for (const Pic& p : pics) {
    for (int attempt = 0; attempt < 2; ++attempt) {  // the second read comes from the cache
      QrxImageInfo img{};
      ASSERT_EQ(p.read(fp, &img), 0u);
      EXPECT_EQ(img.width, p.w);
      EXPECT_EQ(img.height, p.h);
      EXPECT_EQ(std::vector<uint8_t>(img.data, img.data + img.dataLen), *p.bytes);
      QrxDestroyImage(&img);
    }
  }
  DestroyQrxReader(fp);
}

TEST_P(RoundTrip, FrameZeroTilesComeBackByteForByte) {
  ASSERT_NO_FATAL_FAILURE(WriteSlide());
  QrxFormatFileObj* fp = GetQrxReader(path_.c_str());
  ASSERT_NE(fp, nullptr);
  for (const StoredTile& t : stored_) {
    uint32_t code = 1;
    const std::vector<uint8_t> got = ReadRegion(fp, t.x, t.y, t.w, t.h, 40.0f, &code);
    ASSERT_EQ(code, 0u) << t.x << "," << t.y;
    EXPECT_EQ(got, t.jpeg) << t.x << "," << t.y;
  }
  DestroyQrxReader(fp);
}

TEST_P(RoundTrip, RegionsAtEveryMagnificationMatchTheShrunkSource) {
  ASSERT_NO_FATAL_FAILURE(WriteSlide());
  const RoundTripCase& c = GetParam();
  QrxFormatFileObj* fp = GetQrxReader(path_.c_str());
  ASSERT_NE(fp, nullptr);
  const uint32_t r = static_cast<uint32_t>(c.ratio);
  constexpr uint32_t kMargin = 40;
  // levels[f][k]: region k shrunk to frame f, placed at (x, y) of the frame.
  struct Placed {
    uint32_t x, y;
    RgbImage picture;
  };
  std::vector<std::vector<Placed>> levels(c.expectedLayers);
  for (const RoiInfo& roi : c.rois) {
    RgbImage level = Crop(source_, roi.startX, roi.startY, roi.width, roi.height);
    uint32_t scale = 1;
    for (uint32_t f = 0; f < c.expectedLayers; ++f) {
      if (f > 0) {
        level = Shrink(level, r);
        scale *= r;
      }
      levels[f].push_back({CeilDiv(roi.startX, scale), CeilDiv(roi.startY, scale), level});
    }
  }
  for (uint32_t f = 0; f < c.expectedLayers; ++f) {
    const float magnification = 40.0f / static_cast<float>(static_cast<uint32_t>(std::pow(r, f)));
    for (size_t k = 0; k < c.rois.size(); ++k) {
      SCOPED_TRACE(testing::Message() << "roi " << k << " frame " << f);
      // The region of the frame plus a margin beyond its right and bottom edges; other regions
      // under that rectangle are drawn as well.
      const Placed& own = levels[f][k];
      const uint32_t x = own.x, y = own.y;
      const uint32_t w = own.picture.width + kMargin, h = own.picture.height + kMargin;
      uint32_t code = 1;
      const std::vector<uint8_t> jpeg = ReadRegion(fp, x, y, w, h, magnification, &code);
      ASSERT_EQ(code, 0u);
      RgbImage got;
      ASSERT_TRUE(RefDecode(jpeg, &got));
      ASSERT_EQ(got.width, w);
      ASSERT_EQ(got.height, h);
      RgbImage want;
      want.width = w;
      want.height = h;
      want.pixels.assign(static_cast<size_t>(w) * h * 3, 255);
      std::vector<uint8_t> nearRegion(static_cast<size_t>(w) * h, 0);
      for (const Placed& p : levels[f]) {
        for (uint32_t row = 0; row < h; ++row) {
          for (uint32_t col = 0; col < w; ++col) {
            const int64_t u = static_cast<int64_t>(x) + col - p.x, v = static_cast<int64_t>(y) + row - p.y;
            if (u >= -8 && v >= -8 && u < p.picture.width + 8 && v < p.picture.height + 8) {
              nearRegion[static_cast<size_t>(row) * w + col] = 1;
            }
            if (u >= 0 && v >= 0 && u < p.picture.width && v < p.picture.height) {
              std::memcpy(want.Row(row) + col * 3, p.picture.Row(static_cast<uint32_t>(v)) + u * 3, 3);
            }
          }
        }
      }
      // Textured content: the pyramid's rule scores 36 dB and more here, a rule sampling one
      // pixel off scores below 33 dB.
      EXPECT_GT(Psnr(got, want), 33.0);
      // Away from every region (past the blur of its edge) the picture is white.
      for (uint32_t row = 0; row < h; ++row) {
        for (uint32_t col = 0; col < w; ++col) {
          if (nearRegion[static_cast<size_t>(row) * w + col] == 0) {
            ASSERT_GE(got.Row(row)[col * 3 + 1], 240) << col << "," << row;
          }
        }
      }
    }
  }
  DestroyQrxReader(fp);
}

const RoundTripCase kCases[] = {
    {"OneRegionRatio2", 256, 2.0f, 1500, 1100, {{0, 0, 1500, 1100}}, {}, 4},
    {"TwoRegionsPartialRatio4", 256, 4.0f, 2200, 1700, {{0, 0, 1000, 700}, {1300, 900, 900, 800}}, {{0, 1}, {1, 5}}, 3},
    {"Tile512OddOrigin", 512, 2.0f, 1200, 1000, {{101, 51, 999, 899}}, {}, 3},
    {"SingleFrame", 256, 2.0f, 256, 256, {{0, 0, 256, 256}}, {}, 1},
};

INSTANTIATE_TEST_SUITE_P(Slides, RoundTrip, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<RoundTripCase>& info) { return info.param.name; });

}  // namespace
