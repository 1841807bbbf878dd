// The writer: pyramid geometry, regions and their grids, tile ingestion, metadata, the bytes of
// a written file, and failures of the file, of tasks and of calls made out of order.
// QRX_THREADED_TEST: the writer runs its tasks on worker threads, so this file also runs under
// ThreadSanitizer.
#include "kernelsdk/file_encode.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "kernelsdk/file_common.h"
#include "kernelsdk/pyramid_geometry.h"
#include "kernelsdk/qrx_tags.h"
#include "qrx_sdk.h"
#include "support/libjpeg_ref.h"
#include "support/log_capture.h"
#include "support/slide_fixture.h"
#include "support/synthetic_image.h"
#include "support/temp_dir.h"
#include "utils/qrx_crc32.h"
#include "utils/qrx_error.h"

namespace {

uint32_t Kind(uint32_t code) { return code & 0xFFu; }
uint32_t Module(uint32_t code) { return code >> 24; }

QrxConfigInfo Config(uint32_t tw, uint32_t th, uint32_t iw, uint32_t ih, float ratio = 2.0f) {
  QrxConfigInfo cfg{};
  cfg.tileWidth = tw;
  cfg.tileHeight = th;
  cfg.imageWidth = iw;
  cfg.imageHeight = ih;
  cfg.scanRatio = 40.0f;
  cfg.downsamplingRatio = ratio;
  cfg.mpp = 0.25f;
  return cfg;
}

// A writer handle released at the end of the scope.
struct Writer {
  explicit Writer(const std::string& path, uint32_t parallel = 2)
      : fp(static_cast<QrxWriter*>(GetQrxWriter(path.c_str(), parallel))) {}
  ~Writer() {
    if (fp != nullptr) {
      DestroyQrxWriter(fp);
    }
  }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;
  QrxWriter* fp;
};

QrxImageInfo TileRecord(const SlideTile& t) {
  QrxImageInfo info{};
  info.x = t.x;
  info.y = t.y;
  info.width = t.w;
  info.height = t.h;
  info.data = const_cast<uint8_t*>(t.jpeg.data());
  info.dataLen = static_cast<uint32_t>(t.jpeg.size());
  return info;
}

uint32_t WriteTiles(QrxFormatFileObj* fp, const std::vector<SlideTile>& tiles) {
  for (const auto& t : tiles) {
    const QrxImageInfo info = TileRecord(t);
    const uint32_t ret = QrxWriteImageSingle(fp, &info);
    if (ret != 0) {
      return ret;
    }
  }
  return 0;
}

std::vector<uint8_t> SmallJpeg(uint32_t w, uint32_t h, uint32_t seed) {
  return RefEncode(MakeSyntheticImage(w, h, Pattern::kPhoto, seed), 85, 7);
}

uint64_t CeilDiv(uint64_t a, uint64_t b) { return (a + b - 1) / b; }

// The scanner strings of the written-file tests.
QrxScannerInfo AcmeScanner() {
  QrxScannerInfo scanner{};
  strcpy(scanner.manufacturer, "Acme");
  strcpy(scanner.modelName, "Model-7");
  strcpy(scanner.serialNumber, "SN123");
  strcpy(scanner.softwareVersion, "1.2.3");
  return scanner;
}

}  // namespace

// ======== pyramid geometry ========

TEST(Geometry, DownSampleBlockGrowsUntilItsPictureExceedsTenMegabytes) {
  const struct {
    uint32_t tile;
    float ratio;
    uint32_t block;
    uint32_t times;
  } cases[] = {{256, 2.0f, 2048, 3},  {256, 4.0f, 4096, 2}, {512, 2.0f, 2048, 2},
               {1024, 2.0f, 2048, 1}, {32, 2.0f, 2048, 6},  {100, 2.0f, 3200, 5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tile);
    const pyramid::DownSampleBlock g =
        pyramid::ComputeDownSampleBlock(c.tile, c.tile, static_cast<uint32_t>(c.ratio)).value();
    EXPECT_EQ(g.width, c.block);
    EXPECT_EQ(g.height, c.block);
    EXPECT_EQ(g.times, c.times);
    // Reference: the smallest r^k tile square whose RGB picture exceeds 0x9FFFFF bytes.
    const uint64_t side = static_cast<uint64_t>(c.tile) * static_cast<uint64_t>(std::pow(c.ratio, c.times));
    EXPECT_GT(side * side * 3, 0x9FFFFFu);
    EXPECT_LE((side / static_cast<uint64_t>(c.ratio)) * (side / static_cast<uint64_t>(c.ratio)) * 3,
              c.times == 1 ? UINT64_MAX : 0x9FFFFFu);
  }
}

TEST(Geometry, FrameCountsAndSizesOfAConfiguration) {
  const struct {
    uint32_t iw, ih, tile;
    float ratio;
    uint32_t frames;
    std::vector<std::pair<uint32_t, uint32_t>> sizes;  // first frames' sizes
  } cases[] = {
      {8192,
       4096,
       256,
       2.0f,
       7,
       {{8192, 4096}, {4096, 2048}, {2048, 1024}, {1024, 512}, {512, 256}, {256, 128}, {128, 64}}},
      {8192, 4096, 256, 4.0f, 5, {{8192, 4096}, {2048, 1024}, {512, 256}, {128, 64}, {32, 16}}},
      {256, 256, 256, 2.0f, 1, {{256, 256}}},
      {257, 256, 256, 2.0f, 4, {{257, 256}, {129, 128}, {65, 64}, {33, 32}}},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.iw) + "x" + std::to_string(c.ih));
    Writer w(dir.File("geometry.qrx"));
    const QrxConfigInfo cfg = Config(c.tile, c.tile, c.iw, c.ih, c.ratio);
    ASSERT_EQ(QrxSetScanConfig(w.fp, &cfg), 0u);
    const ScanResult& result = w.fp->scanResults.back();
    ASSERT_EQ(result.images.size(), 1u);
    const auto& frames = result.images[0].frames;
    ASSERT_EQ(frames.size(), c.frames);
    uint64_t scale = 1;
    for (uint32_t i = 0; i < c.frames; ++i) {
      EXPECT_EQ(frames[i].frameId, i);
      EXPECT_EQ(frames[i].frameWidth, c.sizes[i].first);
      EXPECT_EQ(frames[i].frameHeight, c.sizes[i].second);
      EXPECT_FLOAT_EQ(frames[i].frameRatio, 40.0f / static_cast<float>(scale));
      scale *= static_cast<uint64_t>(c.ratio);
    }
    EXPECT_EQ(w.fp->offsetType, 64u);
  }
}

TEST(Geometry, ConfigurationIsCompletedWithTheLibrarysOwnValues) {
  TempDir dir;
  Writer w(dir.File("config.qrx"));
  QrxConfigInfo cfg = Config(256, 256, 8192, 4096, 2.0005f);
  cfg.downsamplingMode = 77;  // ignored
  ASSERT_EQ(QrxSetScanConfig(w.fp, &cfg), 0u);
  ASSERT_EQ(QrxSetScanConfig(w.fp, &cfg), 0u);
  ASSERT_EQ(w.fp->scanResults.size(), 2u);
  for (uint32_t i = 0; i < 2; ++i) {
    const QrxScanConfig& c = w.fp->scanResults[i].config;
    EXPECT_EQ(c.scanMode, 0u);
    EXPECT_EQ(c.downsamplingMode, 12u);
    EXPECT_EQ(c.compressMethod, 12u);
    EXPECT_EQ(c.fillColor.r, 255);
    EXPECT_EQ(c.fillColor.g, 255);
    EXPECT_EQ(c.fillColor.b, 255);
    EXPECT_EQ(c.scanId, i);
    EXPECT_EQ(c.downsamplingRatio, 2.0f);  // an accepted ratio is taken as exactly 2
    EXPECT_EQ(c.downsamplingWidth, 2048u);
    EXPECT_EQ(c.downSampTimes, 3u);
    EXPECT_FALSE(c.scanTime.empty());
    ASSERT_EQ(w.fp->scanResults[i].images.size(), 1u);
    EXPECT_EQ(w.fp->scanResults[i].images[0].imagePositionZ, i);
    EXPECT_EQ(w.fp->scanResults[i].images[0].channelNum, 3u);
  }
}

// The scale of a high frame passes 32 bits with 1 x 1 tiles on the largest image; it is computed
// in 64 bits, so every frame has its true size.
TEST(Geometry, LargestScalesKeepFrameSizesRight) {
  TempDir dir;
  Writer w(dir.File("scale.qrx"));
  // 27 halvings, rounded up to whole bands of 10 levels: 31 frames, the top one reduced 2^30 times.
  const QrxConfigInfo cfg = Config(1, 4, 134217728, 4);
  ASSERT_EQ(QrxSetScanConfig(w.fp, &cfg), 0u);
  const auto& frames = w.fp->scanResults.back().images[0].frames;
  ASSERT_EQ(w.fp->scanResults.back().config.downSampTimes, 10u);
  ASSERT_EQ(frames.size(), 31u);
  for (uint32_t i = 0; i < frames.size(); ++i) {
    const uint64_t scale = 1ull << i;
    EXPECT_EQ(frames[i].frameWidth, CeilDiv(134217728ull, scale)) << i;
    EXPECT_GT(frames[i].frameRatio, 0.0f);
  }
  EXPECT_EQ(frames.back().frameWidth, 1u);
}

// Every configuration the writer accepts gives a file the reader opens: at the limit the reader
// applies to the pyramid (the factor of the top level within 32 bits) the file is written, opened
// and read back; one step past it the configuration is refused at once.
TEST(Geometry, WriterAcceptsExactlyWhatTheReaderOpens) {
  const struct {
    const char* name;
    QrxConfigInfo cfg;
    uint32_t levels;      // of the written file; 0: refused at configuration time
    const char* refusal;  // the log line of the refusal
  } cases[] = {
      {"ratio 2, 25 levels", Config(1, 64, 16777216, 64), 25, nullptr},
      {"ratio 2, 33 levels", Config(1, 64, 33554432, 64), 0,
       "image 33554432x64 with tiles 1x64 needs 33 levels, more than a reader takes (top factor above 4294967295)!"},
      {"ratio 2, 31 levels, the most a 2^27 image reaches", Config(1, 4, 134217728, 4), 31, nullptr},
      {"ratio 2, 34 levels", Config(1, 1, 134217728, 134217728), 0,
       "image 134217728x134217728 with tiles 1x1 needs 34 levels, more than a reader takes (top factor above "
       "4294967295)!"},
      {"ratio 4, 16 levels, top factor 4^15", Config(1, 4, 4194304, 4, 4.0f), 16, nullptr},
      {"ratio 4, 17 levels, top factor 4^16", Config(1, 64, 33554432, 64, 4.0f), 0,
       "image 33554432x64 with tiles 1x64 needs 17 levels, more than a reader takes (top factor above "
       "4294967295)!"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.File("limit.qrx");
    {
      Writer w(path);
      ASSERT_NE(w.fp, nullptr);
      ScopedLogCapture log;
      const uint32_t code = QrxSetScanConfig(w.fp, &c.cfg);
      if (c.levels == 0) {
        EXPECT_EQ(Module(code), 0xA0u);
        EXPECT_EQ(Kind(code), 0xFCu);
        EXPECT_EQ(log.Count("ERROR", c.refusal), 1u);
        EXPECT_TRUE(w.fp->scanResults.empty());
        continue;
      }
      ASSERT_EQ(code, 0u);
      // A region of four tiles at the corner.
      const uint32_t rw = std::min(c.cfg.imageWidth, c.cfg.tileWidth * 4);
      const uint32_t rh = c.cfg.tileHeight;
      ASSERT_EQ(QrxAddRoiInfo(w.fp, 0, 0, rw, rh), 0u);
      const RgbImage picture = MakeSyntheticImage(rw, rh, Pattern::kGradient, 3);
      ASSERT_EQ(WriteTiles(w.fp, CutTiles(picture, 0, 0, rw, rh, c.cfg.tileWidth, c.cfg.tileHeight, 60)), 0u);
      ASSERT_EQ(QrxFlushFile(w.fp), 0u);
    }
    QrxFormatFileObj* reader = nullptr;
    ASSERT_EQ(GetQrxReaderEx(path.c_str(), &reader), 0u);
    uint32_t levels = 0;
    EXPECT_EQ(QrxGetLayerNum(reader, &levels), 0u);
    EXPECT_EQ(levels, c.levels);
    // The full-resolution region reads back as libjpeg decodes its tiles, and the top level reads.
    const uint32_t rw = std::min(c.cfg.imageWidth, c.cfg.tileWidth * 4);
    const uint32_t rh = c.cfg.tileHeight;
    const RgbImage picture = MakeSyntheticImage(rw, rh, Pattern::kGradient, 3);
    std::vector<uint8_t> got(static_cast<size_t>(rw) * rh * 3);
    EXPECT_EQ(QrxReadRegionPixels(reader, 0, 0, 0, rw, rh, QRX_PIXEL_RGB, got.data(), rw * 3u), 0u);
    for (const SlideTile& t : CutTiles(picture, 0, 0, rw, rh, c.cfg.tileWidth, c.cfg.tileHeight, 60)) {
      RgbImage decoded;
      ASSERT_TRUE(RefDecode(t.jpeg, &decoded));
      for (uint32_t y = 0; y < t.h; ++y) {
        ASSERT_EQ(0, memcmp(decoded.Row(y), got.data() + (static_cast<size_t>(t.y + y) * rw + t.x) * 3, t.w * 3u))
            << "tile " << t.x << "," << t.y << " row " << y;
      }
    }
    uint8_t top[3] = {0, 0, 0};
    EXPECT_EQ(QrxReadRegionPixels(reader, levels - 1, 0, 0, 1, 1, QRX_PIXEL_RGB, top, 3), 0u);
    DestroyQrxReader(reader);
  }
}

TEST(Geometry, InvalidConfigurationsAreRefusedWithTheirMessage) {
  const struct {
    QrxConfigInfo cfg;
    const char* message;
  } cases[] = {
      {Config(256, 256, 1000, 1000, 2.01f), "only support downSamplingRatio 2:1 or 4:1, but got 2.0:1"},
      {Config(256, 256, 1000, 1000, 3.0f), "only support downSamplingRatio 2:1 or 4:1, but got 3.0:1"},
      {[] {
         QrxConfigInfo c = Config(256, 256, 1000, 1000);
         c.scanRatio = 0.0f;
         return c;
       }(),
       "scanRatio(0.00) error!"},
      {Config(0, 256, 1000, 1000), "tileWidth(0) or tileHeight(256) invalid!"},
      {Config(256, 65537, 100000, 100000), "tileWidth(256) or tileHeight(65537) invalid!"},
      {Config(256, 256, 0, 1000), "imageWidth(0) or imageHeight(1000) invalid!"},
      {Config(256, 256, 1000, 134217729), "imageWidth(1000) or imageHeight(134217729) invalid!"},
      {Config(256, 512, 1000, 300), "tile scale is large than image scale!"},
  };
  TempDir dir;
  Writer w(dir.File("invalid.qrx"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    ScopedLogCapture log;
    const uint32_t code = QrxSetScanConfig(w.fp, &c.cfg);
    EXPECT_EQ(Module(code), 0xA0u);
    EXPECT_EQ(Kind(code), 0xFCu);
    EXPECT_EQ(log.Count("ERROR", c.message), 1u);
    EXPECT_TRUE(w.fp->scanResults.empty());
    EXPECT_EQ(w.fp->offsetType, 0u);
    EXPECT_EQ(w.fp->timeCostStat.apiSetConfigCost.count, 0u);
  }
  const QrxConfigInfo ok = Config(256, 256, 1000, 1000, 4.0005f);
  EXPECT_EQ(QrxSetScanConfig(w.fp, &ok), 0u);
}

// ======== regions of interest ========

TEST(Regions, TouchingRegionsCollideAndSeparateOnesAreAccepted) {
  TempDir dir;
  Writer w(dir.File("roi.qrx"));
  const QrxConfigInfo cfg = Config(256, 256, 8192, 8192);
  ASSERT_EQ(QrxSetScanConfig(w.fp, &cfg), 0u);
  ASSERT_EQ(QrxAddRoiInfo(w.fp, 0, 0, 1000, 1000), 0u);
  ScopedLogCapture log;
  const uint32_t code = QrxAddRoiInfo(w.fp, 1000, 0, 500, 500);
  EXPECT_EQ(Module(code), 0xA0u);
  EXPECT_EQ(Kind(code), 0xFDu);
  EXPECT_TRUE(log.Has("ERROR",
                      "input roi[1000, 0] (W=500, h=500) and roi[0, 0] => [1000, 1000] (W=1000, H=1000) "
                      "has intersections!"));
  EXPECT_EQ(Kind(QrxAddRoiInfo(w.fp, 0, 1000, 10, 10)), 0xFDu);  // touches the bottom edge
  EXPECT_EQ(QrxAddRoiInfo(w.fp, 1001, 0, 500, 500), 0u);
  EXPECT_EQ(w.fp->scanResults.back().images[0].frames[0].frameRois.size(), 2u);
}

TEST(Regions, GridOfARegionWiderThanTwoBlocks) {
  TempDir dir;
  Writer w(dir.File("grid.qrx"));
  const QrxConfigInfo cfg = Config(256, 256, 8192, 8192);
  ASSERT_EQ(QrxSetScanConfig(w.fp, &cfg), 0u);
  ASSERT_EQ(QrxAddRoiInfo(w.fp, 0, 0, 5000, 3000), 0u);
  const auto& frames = w.fp->scanResults.back().images[0].frames;
  const FrameRoi& f0 = frames[0].frameRois[0];
  EXPECT_EQ(f0.blocksPerRow, 3u);
  ASSERT_EQ(f0.samples.size(), 6u);
  const SampleAsyncInfo& b = *f0.samples[2];  // row 0, column 2
  EXPECT_EQ(b.x, 4096u);
  EXPECT_EQ(b.y, 0u);
  EXPECT_EQ(b.w, 904u);
  EXPECT_EQ(b.h, 2048u);
  ASSERT_EQ(b.tiles.size(), 4u * 8u);
  EXPECT_EQ(b.tiles[3]->w, 136u);
  EXPECT_EQ(b.tiles[3]->x, 4096u + 768u);
  EXPECT_EQ(b.tiles[2]->w, 256u);
  const SampleAsyncInfo& bottom = *f0.samples[3];  // row 1, column 0
  EXPECT_EQ(bottom.y, 2048u);
  EXPECT_EQ(bottom.h, 952u);
  const FrameRoi& f1 = frames[1].frameRois[0];
  EXPECT_EQ(f1.x, 0u);
  EXPECT_EQ(f1.w, 2500u);
  EXPECT_EQ(f1.h, 1500u);
  EXPECT_EQ(f1.blocksPerRow, 2u);
  EXPECT_EQ(f1.samples.size(), 2u);
}

TEST(Regions, ProjectionRoundsEachValueUpPerFrame) {
  TempDir dir;
  Writer w(dir.File("proj.qrx"));
  const QrxConfigInfo cfg = Config(256, 256, 8192, 8192);
  ASSERT_EQ(QrxSetScanConfig(w.fp, &cfg), 0u);
  ASSERT_EQ(QrxAddRoiInfo(w.fp, 3, 5, 10, 10), 0u);
  ASSERT_EQ(QrxAddRoiInfo(w.fp, 100, 100, 50, 50), 0u);
  const auto& frames = w.fp->scanResults.back().images[0].frames;
  const Rect expected[] = {{3, 5, 10, 10}, {2, 3, 5, 5}, {1, 2, 3, 3}};
  for (uint32_t f = 0; f < 3; ++f) {
    const FrameRoi& r = frames[f].frameRois[0];
    EXPECT_EQ(r.x, expected[f].x);
    EXPECT_EQ(r.y, expected[f].y);
    EXPECT_EQ(r.w, expected[f].w);
    EXPECT_EQ(r.h, expected[f].h);
  }
  for (const auto& frame : frames) {
    ASSERT_EQ(frame.frameRois.size(), 2u);
    for (const auto& block : frame.frameRois[1].samples) {
      EXPECT_EQ(block->roiIdx, 1u);
    }
    for (const auto& block : frame.frameRois[0].samples) {
      EXPECT_EQ(block->roiIdx, 0u);
    }
  }
}

// Reference check of every grid: in each frame, the slots of a region's blocks tile the region's
// projection exactly (no gap, no overlap), no slot exceeds a tile or leaves its block, and each
// block's slots lie row-major on the tile grid.
TEST(Regions, SlotsTileEveryProjectionExactly) {
  const struct {
    uint32_t tile;
    float ratio;
    RoiInfo roi;
  } cases[] = {{256, 2.0f, {0, 0, 5000, 3000}},
               {256, 2.0f, {77, 1333, 4099, 2049}},
               {256, 4.0f, {1000, 9, 9000, 300}},
               {100, 2.0f, {5, 5, 3300, 3199}},
               {512, 2.0f, {1, 1, 1, 1}},
               {256, 2.0f, {4096, 2048, 2048, 2048}},
               // At the coordinate limit: rounding x + 3 up in 32 bits would wrap frame 1's x to 0.
               {256, 4.0f, {0xFFFFFFFDu, 0, 2, 16}}};
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(Rect(c.roi.startX, c.roi.startY, c.roi.width, c.roi.height).ToString());
    Writer w(dir.File("cover.qrx"), 1);
    const QrxConfigInfo cfg = Config(c.tile, c.tile, 20000, 20000, c.ratio);
    ASSERT_EQ(QrxSetScanConfig(w.fp, &cfg), 0u);
    ASSERT_EQ(QrxAddRoiInfo(w.fp, c.roi.startX, c.roi.startY, c.roi.width, c.roi.height), 0u);
    const uint32_t r = static_cast<uint32_t>(c.ratio);
    uint64_t x = c.roi.startX, y = c.roi.startY, rw = c.roi.width, rh = c.roi.height;
    const QrxScanConfig& conf = w.fp->scanResults.back().config;
    for (const auto& frame : w.fp->scanResults.back().images[0].frames) {
      const FrameRoi& fr = frame.frameRois[0];
      ASSERT_EQ(fr.x, x);
      ASSERT_EQ(fr.y, y);
      ASSERT_EQ(fr.w, rw);
      ASSERT_EQ(fr.h, rh);
      ASSERT_EQ(fr.samples.size(), CeilDiv(rw, conf.downsamplingWidth) * CeilDiv(rh, conf.downsamplingHeight));
      uint64_t area = 0;
      std::set<std::pair<uint32_t, uint32_t>> corners;
      for (size_t bi = 0; bi < fr.samples.size(); ++bi) {
        const SampleAsyncInfo& b = *fr.samples[bi];
        EXPECT_EQ(b.x, x + (bi % fr.blocksPerRow) * conf.downsamplingWidth);
        EXPECT_EQ(b.y, y + (bi / fr.blocksPerRow) * conf.downsamplingHeight);
        const uint32_t cols = static_cast<uint32_t>(CeilDiv(b.w, c.tile));
        ASSERT_EQ(b.tiles.size(), cols * CeilDiv(b.h, c.tile));
        for (size_t si = 0; si < b.tiles.size(); ++si) {
          const QrxJpegInfo& s = *b.tiles[si];
          EXPECT_EQ(s.x, b.x + (si % cols) * c.tile);
          EXPECT_EQ(s.y, b.y + (si / cols) * c.tile);
          EXPECT_LE(s.w, c.tile);
          EXPECT_LE(s.h, c.tile);
          EXPECT_LE(s.x + s.w, b.x + b.w);
          EXPECT_LE(s.y + s.h, b.y + b.h);
          EXPECT_GE(s.x, x);
          EXPECT_LE(s.x + s.w, x + rw);
          EXPECT_LE(s.y + s.h, y + rh);
          EXPECT_TRUE(corners.insert({s.x, s.y}).second);
          EXPECT_EQ(s.data, nullptr);
          area += static_cast<uint64_t>(s.w) * s.h;
        }
      }
      EXPECT_EQ(area, rw * rh);
      x = CeilDiv(x, r);
      y = CeilDiv(y, r);
      rw = CeilDiv(rw, r);
      rh = CeilDiv(rh, r);
    }
  }
}

TEST(Regions, RefusedRegionsLeaveTheImageUnchanged) {
  TempDir dir;
  Writer w(dir.File("refused.qrx"));
  {
    ScopedLogCapture log;
    EXPECT_EQ(Kind(QrxAddRoiInfo(w.fp, 0, 0, 10, 10)), 0xFDu);
    EXPECT_TRUE(log.Has("ERROR", "no scan result found!"));
  }
  const QrxConfigInfo cfg = Config(256, 256, 8192, 8192);
  ASSERT_EQ(QrxSetScanConfig(w.fp, &cfg), 0u);
  {
    ScopedLogCapture log;
    EXPECT_EQ(Kind(w.fp->AddRoiInfoForImage(1, RoiInfo{0, 0, 10, 10})), 0xFDu);
    EXPECT_TRUE(log.Has("ERROR", "imageId is out of range!"));
  }
  // A right edge past the largest coordinate would wrap the collision test and the block grid.
  EXPECT_EQ(Kind(QrxAddRoiInfo(w.fp, 0xFFFFFF00u, 0, 0x200, 10)), 0xFCu);
  // A region far larger than any image would allocate billions of slots.
  EXPECT_EQ(Kind(QrxAddRoiInfo(w.fp, 0, 0, 0x7FFFFFFFu, 0x7FFFFFFFu)), 0xFCu);
  for (const auto& frame : w.fp->scanResults.back().images[0].frames) {
    EXPECT_TRUE(frame.frameRois.empty());
  }
}

// A reader takes no frame of more tiles than its list limit: a region that would bring frame 0
// one tile past it, counted with the regions already added, is refused before its grids exist.
TEST(Regions, RegionPastTheReadersTileListIsRefused) {
  TempDir dir;
  Writer w(dir.File("tiles.qrx"));
  const QrxConfigInfo cfg = Config(1, 1, 4096, 4096);
  ASSERT_EQ(QrxSetScanConfig(w.fp, &cfg), 0u);
  ASSERT_EQ(QrxAddRoiInfo(w.fp, 0, 0, 36, 31), 0u);  // 1116 tiles
  // 3238 x 3238 = 10484644 more: 10485760 in all, one past 0x9FFFFF.
  ScopedLogCapture log;
  const uint32_t code = QrxAddRoiInfo(w.fp, 40, 0, 3238, 3238);
  EXPECT_EQ(Module(code), 0xA0u);
  EXPECT_EQ(Kind(code), 0xFCu);
  EXPECT_TRUE(log.Has("ERROR",
                      "input roi[40, 0] => [3278, 3238] (W=3238, H=3238) brings frame(0) to 10485760 tiles, more "
                      "than a reader takes(10485759)!"));
  for (const auto& frame : w.fp->scanResults.back().images[0].frames) {
    EXPECT_EQ(frame.frameRois.size(), 1u);
  }
}

// ======== tile ingestion ========

class TileIngestion : public testing::Test {
 protected:
  void SetUp() override {
    writer_ = std::make_unique<Writer>(dir_.File("tiles.qrx"), 1);
    const QrxConfigInfo cfg = Config(256, 256, 2000, 2000);
    ASSERT_EQ(QrxSetScanConfig(writer_->fp, &cfg), 0u);
    // One region of 2 x 2 blocks' worth of area, with a 100-pixel-wide right column.
    ASSERT_EQ(QrxAddRoiInfo(writer_->fp, 0, 0, 612, 512), 0u);
    picture_ = MakeSyntheticImage(700, 600, Pattern::kPhoto, 3);
  }
  std::vector<uint8_t> Jpeg(uint32_t x, uint32_t y, uint32_t w, uint32_t h) {
    return RefEncode(Crop(picture_, x, y, w, h), 90, 7);
  }
  uint32_t Write(uint32_t x, uint32_t y, uint32_t w, uint32_t h, const std::vector<uint8_t>& jpeg) {
    QrxImageInfo info{x, y, w, h, const_cast<uint8_t*>(jpeg.data()), static_cast<uint32_t>(jpeg.size()), 0};
    return QrxWriteImageSingle(writer_->fp, &info);
  }
  QrxJpegInfo& Slot(size_t i) {
    return *writer_->fp->scanResults.back().images[0].frames[0].frameRois[0].samples[0]->tiles[i];
  }

  TempDir dir_;
  std::unique_ptr<Writer> writer_;
  RgbImage picture_;
};

TEST_F(TileIngestion, RefusedTilesLogTheirReasonAndKeepNothing) {
  const std::vector<uint8_t> good = Jpeg(0, 0, 256, 256);
  const std::vector<uint8_t> five = {0xFF, 0xD8, 0x00, 0xFF, 0xD9};
  const std::vector<uint8_t> one = {0xFF};
  const std::vector<uint8_t> notEnd = {0xFF, 0xD8, 1, 2, 3, 4, 5, 0xFF, 0xD8};
  const std::vector<uint8_t> wide = RefEncode(MakeSyntheticImage(300, 256, Pattern::kFlat, 1), 80, 7);
  const struct {
    const char* name;
    uint32_t x, y, w, h;
    const std::vector<uint8_t>* jpeg;
    uint32_t kind;
    const char* message;
  } cases[] = {
      {"five bytes", 0, 0, 256, 256, &five, 0xFC, "input image is not jpeg! start: FF D8, end: FF, D9"},
      {"one byte", 0, 0, 256, 256, &one, 0xFC, "input image is not jpeg! start: FF 00, end: 00, FF"},
      {"no end marker", 0, 0, 256, 256, &notEnd, 0xFC, "input image is not jpeg! start: FF D8, end: FF, D8"},
      {"outside every region", 768, 0, 256, 256, &good, 0xFC, "cannot find any roi contains input!"},
      {"on the right edge", 612, 0, 256, 256, &good, 0xFC, "cannot find any roi contains input!"},
      {"off the tile grid", 128, 0, 256, 256, &good, 0xFC,
       "invalid input tile position, tile(128,0), roi(0,0), config(256,256)!"},
      {"wider than a tile", 0, 0, 300, 256, &wide, 0xFC,
       "Unsupport input[W=300, H=256]! expect tile input[W=256, H=256]."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedLogCapture log;
    const uint32_t code = Write(c.x, c.y, c.w, c.h, *c.jpeg);
    EXPECT_EQ(Module(code), 0xA0u);
    EXPECT_EQ(Kind(code), c.kind);
    EXPECT_EQ(log.Count("ERROR", c.message), 1u);
  }
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(Slot(i).data, nullptr);
  }
  // Six bytes pass the marker test and are judged by the size reader, whose code comes back.
  const std::vector<uint8_t> six = {0xFF, 0xD8, 0x00, 0x00, 0xFF, 0xD9};
  ScopedLogCapture log;
  const uint32_t code = Write(0, 0, 256, 256, six);
  EXPECT_NE(code, 0u);
  EXPECT_NE(Module(code), 0xA0u);
  const auto lines = log.Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().message, "get input jpeg dim error! ret = " + std::to_string(static_cast<int>(code)));
}

TEST_F(TileIngestion, RepeatedTileIsRefusedAndTheFirstStays) {
  const auto first = Jpeg(256, 0, 256, 256);
  ASSERT_EQ(Write(256, 0, 256, 256, first), 0u);
  const auto second = Jpeg(0, 0, 256, 256);
  ScopedLogCapture log;
  EXPECT_EQ(Kind(Write(256, 0, 256, 256, second)), 0xFCu);
  EXPECT_TRUE(log.Has("ERROR", "repeated input jpeg!"));
  ASSERT_NE(Slot(1).data, nullptr);
  EXPECT_EQ(0, memcmp(Slot(1).data.get(), first.data(), first.size()));
  EXPECT_EQ(Slot(1).jpegLen, first.size());
}

TEST_F(TileIngestion, TileSmallerThanItsSlotIsPaddedWithWhite) {
  // The record claims 256 x 256; the JPEG is 240 x 256.
  const auto narrow = Jpeg(0, 0, 240, 256);
  ScopedLogCapture log;
  ASSERT_EQ(Write(0, 0, 256, 256, narrow), 0u);
  EXPECT_TRUE(log.Has("WARN", "input tileInfo: [W=256, H=256], but jpeg data realInfo: [W=240, H=256]"));
  EXPECT_TRUE(log.Has("WARN",
                      "input jpeg [0, 0] => [240, 256] (W=240, H=256) is not equal to expect [0, 0] => "
                      "[256, 256] (W=256, H=256)."));
  RgbImage stored;
  ASSERT_TRUE(RefDecode(Slot(0).data.get(), Slot(0).jpegLen, &stored));
  ASSERT_EQ(stored.width, 256u);
  ASSERT_EQ(stored.height, 256u);
  const RgbImage left = Crop(stored, 0, 0, 232, 256);
  RgbImage original;
  ASSERT_TRUE(RefDecode(narrow, &original));
  EXPECT_GT(Psnr(left, Crop(original, 0, 0, 232, 256)), 25.0);
  for (uint32_t y = 0; y < 256; ++y) {
    for (uint32_t x = 244; x < 256; ++x) {
      EXPECT_GE(stored.Row(y)[x * 3 + 1], 245) << x << "," << y;
    }
  }
}

TEST_F(TileIngestion, FullTileForANarrowEdgeSlotIsCropped) {
  const auto full = Jpeg(512, 0, 256, 256);  // the edge slot is 100 pixels wide
  ASSERT_EQ(Write(512, 0, 256, 256, full), 0u);
  QrxJpegInfo& slot = Slot(2);
  ASSERT_EQ(slot.w, 100u);
  RgbImage stored, original;
  ASSERT_TRUE(RefDecode(slot.data.get(), slot.jpegLen, &stored));
  ASSERT_TRUE(RefDecode(full, &original));
  EXPECT_EQ(stored.width, 100u);
  EXPECT_EQ(stored.height, 256u);
  EXPECT_GT(Psnr(stored, Crop(original, 0, 0, 100, 256)), 25.0);
}

TEST_F(TileIngestion, FirstTileWritesTheLeadingEntriesEvenWhenRefused) {
  const std::vector<uint8_t> bad = {1, 2, 3};
  ASSERT_NE(Write(0, 0, 256, 256, bad), 0u);
  EXPECT_FALSE(writer_->fp->attachedImagesPending);
  EXPECT_GT(writer_->fp->pixelDataStart, 128u);
  EXPECT_EQ(writer_->fp->tileCount, 1);
}

// ======== a written file, byte by byte ========

class SmallFile : public testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.File("small.qrx");
    picture_ = MakeSyntheticImage(600, 300, Pattern::kTissue, 11);
    tiles_ = CutTiles(picture_, 0, 0, 600, 300, 256, 256, 80);
    label_ = SmallJpeg(40, 20, 1);
    preview_ = SmallJpeg(60, 30, 2);
    thumb_ = SmallJpeg(30, 15, 3);
  }

  void Write(bool pictures) {
    Writer w(path_, 2);
    ASSERT_NE(w.fp, nullptr);
    const QrxScannerInfo scanner = AcmeScanner();
    ASSERT_EQ(QrxWriteEquipInfo(w.fp, &scanner), 0u);
    const QrxConfigInfo cfg = Config(256, 256, 600, 300);
    ASSERT_EQ(QrxSetScanConfig(w.fp, &cfg), 0u);
    ASSERT_EQ(QrxAddRoiInfo(w.fp, 0, 0, 600, 300), 0u);
    if (pictures) {
      ASSERT_EQ(QrxWriteLabelImg(w.fp, 40, 20, static_cast<uint32_t>(label_.size()), label_.data()), 0u);
      ASSERT_EQ(QrxWritePrevImg(w.fp, 60, 30, static_cast<uint32_t>(preview_.size()), preview_.data()), 0u);
    }
    ASSERT_EQ(WriteTiles(w.fp, tiles_), 0u);
    if (pictures) {
      // Pictures may come after the first tile too.
      ASSERT_EQ(QrxWriteThumbImg(w.fp, 30, 15, static_cast<uint32_t>(thumb_.size()), thumb_.data()), 0u);
      const uint8_t hello[] = {'h', 'e', 'l', 'l', 'o'};
      QrxPrivateInfo priv{0xFF000001u, 0, const_cast<uint8_t*>(hello), 5, 0};
      ASSERT_EQ(QrxWritePrivateInfo(w.fp, &priv), 0u);
    }
    ASSERT_EQ(QrxFlushFile(w.fp), 0u);
    EXPECT_TRUE(w.fp->privateInfos.empty());
    for (const auto& slot : w.fp->attachedImages) {
      EXPECT_EQ(slot.data, nullptr);
    }
  }

  TempDir dir_;
  std::string path_;
  RgbImage picture_;
  std::vector<SlideTile> tiles_;
  std::vector<uint8_t> label_, preview_, thumb_;
};

TEST_F(SmallFile, HeaderAndRootEntriesInTheirOrder) {
  ScopedLogCapture log;
  Write(true);
  ParsedContainer file;
  ASSERT_EQ(ParseContainer(path_, &file), "");
  // The size in the final line leaves out the private entries, written after it was taken.
  EXPECT_TRUE(log.Has("INFO", "Flush all file data success, fileName(" + path_ + "), fileSize(" +
                                  std::to_string(file.bytes.size() - (22 + 5)) + ")"));
  EXPECT_TRUE(log.Has("DEBUG", "flush scanResult at: " + std::to_string(file.scanResultOffset)));
  const auto& b = file.bytes;
  const uint8_t signature[] = {0x4D, 0x45, 0x44, 0x49, 0x43, 0, 0, 0};
  EXPECT_EQ(0, memcmp(b.data(), signature, 8));
  EXPECT_EQ(b[12], 0x40);
  EXPECT_EQ(b[13], 0x00);
  for (size_t i : {8, 9, 10, 11}) EXPECT_EQ(b[i], 0) << i;
  for (size_t i = 14; i < 30; ++i) EXPECT_EQ(b[i], 0) << i;
  for (size_t i = 38; i < 128; ++i) EXPECT_EQ(b[i], 0) << i;

  const std::vector<uint32_t> order = {kUidEquipment,       kUidAttachedImage, kUidAttachedImage, kUidAttachedImage,
                                       kUidMultiScanResult, kUidSpecimen,      0xFF000001};
  ASSERT_EQ(file.roots.size(), order.size());
  for (size_t i = 0; i < order.size(); ++i) {
    EXPECT_EQ(file.roots[i].node.uid, order[i]) << i;
  }
  EXPECT_EQ(file.roots[0].pos, 128u);
  EXPECT_EQ(file.scanResultOffset, file.roots[4].pos);

  // The pixel-data entry: 22 bytes right before the pixel data, count 1, the whole length.
  const uint8_t* ph = &b[file.pixelStart - 22];
  const uint8_t tag[] = {0x03, 0x00, 0x01, 0x00, 0x02, 0x00};
  EXPECT_EQ(0, memcmp(ph, tag, 6));
  EXPECT_EQ(file.pixelCount, 1u);
  EXPECT_EQ(file.pixelLength, file.scanResultOffset - file.pixelStart);
  EXPECT_EQ(file.pixelStart - 22, file.roots[3].pos + 22 + file.roots[3].node.length);

  const DataEntryNode& equip = file.roots[0].node;
  ASSERT_EQ(equip.children.size(), 4u);
  EXPECT_EQ(ValueStr(equip.children[0]), "Acme");
  EXPECT_EQ(ValueStr(equip.children[1]), "Model-7");
  EXPECT_EQ(ValueStr(equip.children[2]), "SN123");
  EXPECT_EQ(ValueStr(equip.children[3]), "1.2.3");

  const DataEntryNode& priv = file.roots[6].node;
  EXPECT_EQ(priv.dt, DT_BYTES);
  EXPECT_EQ(priv.count, 5u);
  EXPECT_EQ(ValueStr(priv), "hello");
  // Nothing follows the last entry.
  EXPECT_EQ(file.roots[6].pos + 22 + 5, b.size());
}

TEST_F(SmallFile, PictureSlotsPointAtTheirBytes) {
  Write(true);
  ParsedContainer file;
  ASSERT_EQ(ParseContainer(path_, &file), "");
  const std::vector<uint8_t>* pictures[] = {&label_, &preview_, &thumb_};
  const uint32_t sizes[][2] = {{40, 20}, {60, 30}, {30, 15}};
  uint64_t tileEnd = 0;
  for (const auto& frame : file.frameTiles) {
    for (const auto& t : frame) {
      tileEnd = std::max(tileEnd, t.offset + t.length);
    }
  }
  uint64_t expectedOffset = tileEnd;
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const DataEntryNode& slot = file.roots[1 + i].node;
    const std::vector<uint32_t> tags =
        i == 0 ? std::vector<uint32_t>{kUidAddiImageType,  kUidAddiWidth,      kUidAddiHeight,
                                       kUidAddiDataOffset, kUidAddiDataLength, kUidAddiBarcode}
               : std::vector<uint32_t>{kUidAddiImageType, kUidAddiWidth, kUidAddiHeight, kUidAddiDataOffset,
                                       kUidAddiDataLength};
    ASSERT_EQ(slot.children.size(), tags.size());
    for (size_t k = 0; k < tags.size(); ++k) {
      EXPECT_EQ(slot.children[k].uid, tags[k]) << QrxTagText(tags[k]);
    }
    EXPECT_EQ(slot.children[0].value[0], i);
    EXPECT_EQ(ValueU32(slot.children[1]), sizes[i][0]);
    EXPECT_EQ(ValueU32(slot.children[2]), sizes[i][1]);
    const uint64_t offset = ValueU64(slot.children[3]);
    const uint64_t length = ValueU64(slot.children[4]);
    EXPECT_EQ(offset, expectedOffset);
    ASSERT_EQ(length, pictures[i]->size());
    EXPECT_EQ(0, memcmp(&file.bytes[file.pixelStart + offset], pictures[i]->data(), length));
    expectedOffset += length;
    if (i == 0) {
      EXPECT_EQ(slot.children[5].length, 0u);  // the barcode, always present in the label slot
    }
  }
  EXPECT_EQ(file.pixelStart + expectedOffset, file.scanResultOffset);
}

TEST_F(SmallFile, ScanResultTreeAndTileEntries) {
  Write(true);
  ParsedContainer file;
  ASSERT_EQ(ParseContainer(path_, &file), "");
  const FileRoot& results = file.roots[4];
  ASSERT_EQ(results.node.children.size(), 1u);
  const DataEntryNode& result = results.node.children[0];
  ASSERT_EQ(result.children.size(), 2u);
  EXPECT_EQ(result.children[0].uid, kUidScanConfig);
  EXPECT_EQ(result.children[1].uid, kUidMultiImage);

  const DataEntryNode& config = result.children[0];
  const std::vector<uint32_t> configTags = {kUidScanId,
                                            kUidScanTime,
                                            kUidScanDuration,
                                            kUidScanMode,
                                            kUidCompressMethod,
                                            kUidDownsamplingMode,
                                            kUidDownsamplingRatio,
                                            kUidTileWidth,
                                            kUidTileHeight,
                                            kUidDownsamplingWidth,
                                            kUidDownsamplingHeight,
                                            kUidScanRatio,
                                            kUidMpp};
  ASSERT_EQ(config.children.size(), configTags.size());
  for (size_t k = 0; k < configTags.size(); ++k) {
    EXPECT_EQ(config.children[k].uid, configTags[k]) << QrxTagText(configTags[k]);
  }
  // The scan-mode entry, byte by byte.
  const uint8_t scanMode[] = {0x04, 0x00, 0x05, 0x00, 0x01, 0x00,        // tag halves, type
                              1,    0,    0,    0,    0,    0,    0, 0,  // count
                              4,    0,    0,    0,    0,    0,    0, 0,  // length
                              0,    0,    0,    0};                      // the mode's four bytes
  EXPECT_EQ(0, memcmp(&file.bytes[file.PosOf(results, config.children[3])], scanMode, sizeof(scanMode)));
  EXPECT_EQ(ValueU32(config.children[0]), 0u);
  EXPECT_FALSE(ValueStr(config.children[1]).empty());
  EXPECT_EQ(config.children[4].value[0], 12);
  EXPECT_EQ(config.children[5].value[0], 12);
  EXPECT_EQ(ValueF32(config.children[6]), 2.0f);
  EXPECT_EQ(ValueU32(config.children[7]), 256u);
  EXPECT_EQ(ValueU32(config.children[9]), 2048u);
  EXPECT_EQ(ValueF32(config.children[11]), 40.0f);
  EXPECT_EQ(ValueF32(config.children[12]), 0.25f);

  const DataEntryNode& image = result.children[1].children.at(0);
  const std::vector<uint32_t> imageTags = {kUidImageId,  kUidChannelNum, kUidImagePositionZ,  kUidImageReserved,
                                           kUidMultiRoi, kUidMultiFrame, kUidMultiSampleBlock};
  ASSERT_EQ(image.children.size(), imageTags.size());
  for (size_t k = 0; k < imageTags.size(); ++k) {
    EXPECT_EQ(image.children[k].uid, imageTags[k]) << QrxTagText(imageTags[k]);
  }
  const DataEntryNode& roi = image.children[4].children.at(0);
  EXPECT_EQ(ValueU32(roi.children.at(0)), 600u);
  EXPECT_EQ(ValueU32(roi.children.at(1)), 300u);
  EXPECT_EQ(ValueU32(roi.children.at(2)), 0u);
  const DataEntryNode& block = image.children[6].children.at(0);
  EXPECT_EQ(ValueU32(block.children.at(0)), 600u);
  EXPECT_EQ(ValueU32(block.children.at(1)), 300u);
  EXPECT_EQ(ValueU32(block.children.at(2)), 3u);  // frames produced from the block

  // Frames: 600 x 300 halves twice before it fits a tile; a band of 3 gives 4 frames.
  const uint32_t widths[] = {600, 300, 150, 75}, heights[] = {300, 150, 75, 38}, counts[] = {6, 2, 1, 1};
  ASSERT_EQ(file.frameTiles.size(), 4u);
  const DataEntryNode& frames = image.children[5];
  for (uint32_t f = 0; f < 4; ++f) {
    SCOPED_TRACE(f);
    const DataEntryNode& frame = frames.children[f];
    EXPECT_EQ(ValueU32(frame.children.at(0)), f);
    EXPECT_EQ(ValueF32(frame.children.at(1)), 40.0f / static_cast<float>(1u << f));
    EXPECT_EQ(ValueU32(frame.children.at(2)), widths[f]);
    EXPECT_EQ(ValueU32(frame.children.at(3)), heights[f]);
    ASSERT_EQ(file.frameTiles[f].size(), counts[f]);
    std::set<std::pair<uint32_t, uint32_t>> seen;
    for (const FileTile& t : file.frameTiles[f]) {
      // The raw tile entry: 22-byte header, then 36 value bytes ending in four zero bytes.
      const uint8_t* e = &file.bytes[t.entryPos];
      const uint8_t tileHeader[] = {0x02, 0x00, 0x25, 0x00, 0x0F, 0x00, 7, 0, 0, 0, 0,
                                    0,    0,    0,    36,   0,    0,    0, 0, 0, 0, 0};
      EXPECT_EQ(0, memcmp(e, tileHeader, sizeof(tileHeader)));
      EXPECT_EQ(t.reserved, 0u);
      const std::vector<uint8_t> jpeg = file.TileBytes(t);
      ASSERT_GE(jpeg.size(), 4u);
      EXPECT_EQ(jpeg[0], 0xFF);
      EXPECT_EQ(jpeg[1], 0xD8);
      EXPECT_EQ(jpeg[jpeg.size() - 2], 0xFF);
      EXPECT_EQ(jpeg.back(), 0xD9);
      EXPECT_EQ(t.x % 256, 0u);
      EXPECT_EQ(t.y % 256, 0u);
      EXPECT_EQ(t.w, std::min(256u, widths[f] - t.x));
      EXPECT_EQ(t.h, std::min(256u, heights[f] - t.y));
      EXPECT_TRUE(seen.insert({t.x, t.y}).second);
      RgbImage decoded;
      ASSERT_TRUE(RefDecode(jpeg, &decoded));
      EXPECT_EQ(decoded.width, t.w);
      EXPECT_EQ(decoded.height, t.h);
    }
  }
  // Frame-0 tiles are stored exactly as given.
  for (const FileTile& t : file.frameTiles[0]) {
    const auto it =
        std::find_if(tiles_.begin(), tiles_.end(), [&](const SlideTile& s) { return s.x == t.x && s.y == t.y; });
    ASSERT_NE(it, tiles_.end());
    EXPECT_EQ(file.TileBytes(t), it->jpeg);
  }
}

TEST_F(SmallFile, SpecimenIsWrittenInFullWithEmptyValues) {
  Write(true);
  ParsedContainer file;
  ASSERT_EQ(ParseContainer(path_, &file), "");
  const DataEntryNode& specimen = file.roots[5].node;
  const std::vector<std::pair<uint32_t, uint16_t>> expected = {
      {kUidSlideNo, DT_STRING},          {kUidSampleType, DT_UINT16},  {kUidSampleName, DT_STRING},
      {kUidMaterialPosition, DT_UINT32}, {kUidSlideType, DT_UINT8},    {kUidAntibodyType, DT_STRING},
      {kUidPathologyNo, DT_STRING},      {kUidSubspecialty, DT_UINT8}, {kUidPatientId, DT_STRING},
      {kUidPatientName, DT_STRING},      {kUidPatientSex, DT_UINT8},   {kUidDateOfBirth, DT_STRING},
      {kUidCardType, DT_UINT8},          {kUidCardNo, DT_STRING},      {kUidSendHospital, DT_STRING},
      {kUidSendDepartment, DT_STRING},   {kUidSendTime, DT_STRING},    {kUidInpatientNo, DT_STRING},
      {kUidOutpatientNo, DT_STRING},     {kUidPatientArea, DT_STRING}, {kUidBedNo, DT_STRING}};
  ASSERT_EQ(specimen.children.size(), 21u);
  for (size_t i = 0; i < expected.size(); ++i) {
    const DataEntryNode& c = specimen.children[i];
    SCOPED_TRACE(QrxTagText(expected[i].first));
    EXPECT_EQ(c.uid, expected[i].first);
    EXPECT_EQ(c.dt, expected[i].second);
    if (c.dt == DT_STRING) {
      EXPECT_EQ(c.length, 0u);
    } else {
      for (uint64_t k = 0; k < c.length; ++k) {
        EXPECT_EQ(c.value[k], 0);
      }
    }
  }
}

TEST_F(SmallFile, WithoutPicturesTheSlotsAreEmptyAndPointAtTheEndOfTheTiles) {
  Write(false);
  ParsedContainer file;
  ASSERT_EQ(ParseContainer(path_, &file), "");
  const uint64_t end = file.scanResultOffset - file.pixelStart;
  for (int i = 0; i < 3; ++i) {
    const DataEntryNode& slot = file.roots[1 + i].node;
    EXPECT_EQ(ValueU32(slot.children[1]), 0u);
    EXPECT_EQ(ValueU32(slot.children[2]), 0u);
    EXPECT_EQ(ValueU64(slot.children[3]), end);
    EXPECT_EQ(ValueU64(slot.children[4]), 0u);
  }
}

// The written file read back through the reader's exported functions.
TEST_F(SmallFile, ReaderReadsTheWrittenFileBack) {
  Write(true);
  QrxFormatFileObj* reader = GetQrxReader(path_.c_str());
  ASSERT_NE(reader, nullptr);
  uint32_t layers = 0;
  EXPECT_EQ(QrxGetLayerNum(reader, &layers), 0u);
  EXPECT_EQ(layers, 4u);
  QrxConfigInfo cfg{};
  ASSERT_EQ(QrxReadConfig(reader, &cfg), 0u);
  EXPECT_EQ(cfg.tileWidth, 256u);
  EXPECT_EQ(cfg.imageWidth, 600u);
  EXPECT_EQ(cfg.imageHeight, 300u);
  EXPECT_EQ(cfg.downsamplingRatio, 2.0f);
  EXPECT_EQ(cfg.scanRatio, 40.0f);
  RoiInfo roi{};
  ASSERT_EQ(QrxGetRoiInfos(reader, &roi, 1), 0u);
  EXPECT_EQ(roi.width, 600u);
  EXPECT_EQ(roi.height, 300u);
  QrxScannerInfo scanner{};
  ASSERT_EQ(QrxReadScannerInfo(reader, &scanner), 0u);
  EXPECT_STREQ(scanner.modelName, "Model-7");

  QrxImageInfo label{};
  ASSERT_EQ(QrxReadLabel(reader, &label), 0u);
  EXPECT_EQ(label.width, 40u);
  ASSERT_EQ(label.dataLen, label_.size());
  EXPECT_EQ(0, memcmp(label.data, label_.data(), label_.size()));
  QrxDestroyImage(&label);
  QrxPrivateInfo priv{0xFF000001u, 0, nullptr, 0, 0};
  ASSERT_EQ(QrxReadPrivateInfo(reader, &priv), 0u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(priv.data), priv.length), "hello");
  QrxDestroyPrivateInfo(&priv);

  // A request that is exactly one stored tile returns its bytes as given.
  QrxImageInfo tile{256, 0, 256, 256, nullptr, 0, 0};
  ASSERT_EQ(QrxReadImg(reader, &tile, 40.0f), 0u);
  ASSERT_EQ(tile.dataLen, tiles_[1].jpeg.size());
  EXPECT_EQ(0, memcmp(tile.data, tiles_[1].jpeg.data(), tile.dataLen));
  QrxDestroyImage(&tile);
  // A whole level-1 region is assembled from its tiles and resembles the picture shrunk by two.
  QrxImageInfo half{0, 0, 300, 150, nullptr, 0, 0};
  ASSERT_EQ(QrxReadImg(reader, &half, 20.0f), 0u);
  RgbImage decoded;
  ASSERT_TRUE(RefDecode(half.data, half.dataLen, &decoded));
  QrxDestroyImage(&half);
  ASSERT_EQ(decoded.width, 300u);
  ASSERT_EQ(decoded.height, 150u);
  RgbImage shrunk;
  shrunk.width = 300;
  shrunk.height = 150;
  shrunk.pixels.resize(300 * 150 * 3);
  for (uint32_t y = 0; y < 150; ++y) {
    for (uint32_t x = 0; x < 300; ++x) {
      for (int c = 0; c < 3; ++c) {
        const uint32_t sum = picture_.Row(2 * y)[6 * x + c] + picture_.Row(2 * y)[6 * x + 3 + c] +
                             picture_.Row(2 * y + 1)[6 * x + c] + picture_.Row(2 * y + 1)[6 * x + 3 + c];
        shrunk.Row(y)[3 * x + c] = static_cast<uint8_t>((sum + 2) / 4);
      }
    }
  }
  EXPECT_GT(Psnr(decoded, shrunk), 28.0);
  DestroyQrxReader(reader);
}

// ======== metadata ========

TEST(Metadata, PrivateEntriesAreCheckedAndReplacedPicturesWarn) {
  TempDir dir;
  const std::string path = dir.File("meta.qrx");
  const auto first = SmallJpeg(64, 32, 5);
  const auto second = SmallJpeg(48, 24, 6);
  {
    Writer w(path);
    uint8_t bytes[] = {9, 8, 7};
    QrxPrivateInfo low{0xFEFFFFFFu, 0, bytes, 3, 0};
    QrxPrivateInfo ok{0xFF000000u, 0, bytes, 3, 0};
    QrxPrivateInfo dup{0xFF000000u, 0, bytes, 1, 0};
    QrxPrivateInfo empty{0xFFFFFFFFu, 0, bytes, 0, 0};
    {
      ScopedLogCapture log;
      EXPECT_EQ(Kind(QrxWritePrivateInfo(w.fp, &low)), 0xFCu);
      EXPECT_TRUE(log.Has("ERROR", "invalid uid! uid must be in range [0xFF000000, 0xFFFFFFFF]"));
      EXPECT_EQ(log.Lines().back().func, "CheckPrivateInfoValid");
    }
    EXPECT_EQ(QrxWritePrivateInfo(w.fp, &ok), 0u);
    {
      ScopedLogCapture log;
      EXPECT_EQ(Kind(QrxWritePrivateInfo(w.fp, &dup)), 0xFDu);
      EXPECT_TRUE(log.Has("ERROR", "this uid(FF00, 0000) is already exist!"));
    }
    EXPECT_EQ(QrxWritePrivateInfo(w.fp, &empty), 0u);
    bytes[0] = 1;  // the stored copy is independent of the caller's buffer

    ASSERT_EQ(QrxWritePrevImg(w.fp, 64, 32, static_cast<uint32_t>(first.size()), first.data()), 0u);
    {
      ScopedLogCapture log;
      ASSERT_EQ(QrxWritePrevImg(w.fp, 48, 24, static_cast<uint32_t>(second.size()), second.data()), 0u);
      EXPECT_TRUE(log.Has(
          "WARN", "PREVIEW_IMAGE is exist! old image width=64, height=32, dataLen=" + std::to_string(first.size())));
    }
    const QrxConfigInfo cfg = Config(256, 256, 256, 256);
    ASSERT_EQ(QrxSetScanConfig(w.fp, &cfg), 0u);
    ASSERT_EQ(QrxAddRoiInfo(w.fp, 0, 0, 256, 256), 0u);
    const auto tiles = CutTiles(MakeSyntheticImage(256, 256, Pattern::kTissue, 2), 0, 0, 256, 256, 256, 256, 80);
    ASSERT_EQ(WriteTiles(w.fp, tiles), 0u);
    ASSERT_EQ(QrxFlushFile(w.fp), 0u);
  }
  ParsedContainer file;
  ASSERT_EQ(ParseContainer(path, &file), "");
  const FileRoot* a = file.Root(0xFF000000u);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(ValueStr(a->node), std::string("\x09\x08\x07", 3));
  const FileRoot* e = file.Root(0xFFFFFFFFu);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->node.count, 0u);
  EXPECT_EQ(e->node.length, 0u);
  const DataEntryNode& preview = file.roots[2].node;
  EXPECT_EQ(ValueU32(preview.children[1]), 48u);
  ASSERT_EQ(ValueU64(preview.children[4]), second.size());
  EXPECT_EQ(0, memcmp(&file.bytes[file.pixelStart + ValueU64(preview.children[3])], second.data(), second.size()));
  // A single-frame scan: its block produces nothing, only its own tile is written.
  ASSERT_EQ(file.frameTiles.size(), 1u);
  EXPECT_EQ(file.frameTiles[0].size(), 1u);
}

TEST(Metadata, EquipmentReachesTheFileOnlyWhenSetBeforeTheFirstTile) {
  TempDir dir;
  const std::string path = dir.File("equip.qrx");
  {
    Writer w(path);
    QrxScannerInfo info{};
    memset(info.modelName, 'M', sizeof(info.modelName));  // 256 characters, no terminating zero
    strcpy(info.manufacturer, "Before");
    ASSERT_EQ(QrxWriteEquipInfo(w.fp, &info), 0u);
    const QrxConfigInfo cfg = Config(256, 256, 512, 256);
    ASSERT_EQ(QrxSetScanConfig(w.fp, &cfg), 0u);
    ASSERT_EQ(QrxAddRoiInfo(w.fp, 0, 0, 512, 256), 0u);
    const auto tiles = CutTiles(MakeSyntheticImage(512, 256, Pattern::kTissue, 4), 0, 0, 512, 256, 256, 256, 80);
    ASSERT_EQ(WriteTiles(w.fp, {tiles[0]}), 0u);
    strcpy(info.manufacturer, "After");
    ASSERT_EQ(QrxWriteEquipInfo(w.fp, &info), 0u);
    ASSERT_EQ(WriteTiles(w.fp, {tiles[1]}), 0u);
    ASSERT_EQ(QrxFlushFile(w.fp), 0u);
  }
  ParsedContainer file;
  ASSERT_EQ(ParseContainer(path, &file), "");
  const DataEntryNode& equip = file.roots[0].node;
  EXPECT_EQ(ValueStr(equip.children[0]), "Before");
  EXPECT_EQ(ValueStr(equip.children[1]), std::string(256, 'M'));
}

// The slot entries are rewritten in place at the flush; a slot whose text grew after the first
// tile would overwrite the entry after it, so the flush refuses it.
TEST(Metadata, SlotTextChangedAfterTheFirstTileIsRefused) {
  TempDir dir;
  Writer w(dir.File("text.qrx"));
  const QrxConfigInfo cfg = Config(256, 256, 256, 256);
  ASSERT_EQ(QrxSetScanConfig(w.fp, &cfg), 0u);
  ASSERT_EQ(QrxAddRoiInfo(w.fp, 0, 0, 256, 256), 0u);
  const auto tiles = CutTiles(MakeSyntheticImage(256, 256, Pattern::kTissue, 2), 0, 0, 256, 256, 256, 256, 80);
  ASSERT_EQ(WriteTiles(w.fp, tiles), 0u);
  const auto label = SmallJpeg(40, 20, 1);
  QrxAttachedImageInfo info(LABEL_IMAGE);
  info.width = 40;
  info.height = 20;
  info.dataLength = label.size();
  info.barcodeValue = "SLIDE-42";
  ASSERT_EQ(w.fp->SetAttachedImage(info, label.data()), 0u);
  ScopedLogCapture log;
  EXPECT_EQ(Kind(QrxFlushFile(w.fp)), 0xFDu);
  EXPECT_TRUE(log.Has("ERROR", "LABEL_IMAGE entry changed its size since the first tile!"));
}

// ======== the exported functions' forwarding ========

TEST(WriterCalls, MultiTileCallStopsAtTheFirstFailure) {
  TempDir dir;
  Writer w(dir.File("multi.qrx"));
  const QrxConfigInfo cfg = Config(256, 256, 768, 256);
  ASSERT_EQ(QrxSetScanConfig(w.fp, &cfg), 0u);
  ASSERT_EQ(QrxAddRoiInfo(w.fp, 0, 0, 768, 256), 0u);
  const auto tiles = CutTiles(MakeSyntheticImage(768, 256, Pattern::kTissue, 9), 0, 0, 768, 256, 256, 256, 80);
  QrxImageInfo records[3] = {TileRecord(tiles[0]), TileRecord(tiles[1]), TileRecord(tiles[2])};
  EXPECT_EQ(QrxWriteImageMulti(w.fp, 0, records), 0u);
  EXPECT_EQ(w.fp->tileCount, 0);
  records[1].x = 100;  // off the grid
  const uint32_t code = QrxWriteImageMulti(w.fp, 3, records);
  EXPECT_EQ(Kind(code), 0xFCu);
  EXPECT_EQ(Module(code), 0xA0u);
  EXPECT_EQ(w.fp->tileCount, 2);  // the third tile was not offered
  // A tile of exactly 0x200000 bytes passes the interface check and is judged by the writer.
  std::vector<uint8_t> big(0x200000, 0);
  QrxImageInfo info{0, 0, 256, 256, big.data(), 0x200000, 0};
  EXPECT_EQ(Module(QrxWriteImageSingle(w.fp, &info)), 0xA0u);
}

// ======== failures and calls out of order ========

TEST(WriterState, FlushWithoutTilesStopTwiceAndCallsAfterStop) {
  TempDir dir;
  const std::string path = dir.File("state.qrx");
  const auto tiles = CutTiles(MakeSyntheticImage(512, 512, Pattern::kTissue, 8), 0, 0, 512, 512, 256, 256, 80);
  {
    Writer w(path);
    const QrxConfigInfo cfg = Config(256, 256, 4096, 4096);
    ASSERT_EQ(QrxSetScanConfig(w.fp, &cfg), 0u);
    ASSERT_EQ(QrxAddRoiInfo(w.fp, 0, 0, 512, 512), 0u);
    {
      ScopedLogCapture log;
      EXPECT_EQ(Kind(QrxFlushFile(w.fp)), 0xFDu);
      EXPECT_TRUE(log.Has("ERROR", "you must write at least one tile!"));
    }
    ASSERT_EQ(WriteTiles(w.fp, {tiles[0], tiles[1]}), 0u);
    EXPECT_EQ(QrxStopWrite(w.fp), 0u);
    EXPECT_TRUE(w.fp->scanResults.empty());
    EXPECT_EQ(Kind(QrxStopWrite(w.fp)), 0xFDu);
    EXPECT_EQ(Kind(QrxFlushFile(w.fp)), 0xFDu);
    const QrxImageInfo t = TileRecord(tiles[2]);
    EXPECT_EQ(Kind(QrxWriteImageSingle(w.fp, &t)), 0xFDu);
    EXPECT_EQ(Kind(QrxSetScanConfig(w.fp, &cfg)), 0xFDu);
    EXPECT_EQ(Kind(QrxAddRoiInfo(w.fp, 0, 0, 10, 10)), 0xFDu);
  }
  // The abandoned file keeps a zero header.
  const auto bytes = ReadAllBytes(path);
  ASSERT_GT(bytes.size(), 128u);
  for (size_t i = 0; i < 128; ++i) {
    ASSERT_EQ(bytes[i], 0) << i;
  }
}

TEST(WriterState, DestroyWithoutFlushLeavesAZeroHeaderAndSecondFlushIsRefused) {
  TempDir dir;
  const auto tiles = CutTiles(MakeSyntheticImage(512, 256, Pattern::kTissue, 8), 0, 0, 512, 256, 256, 256, 80);
  const std::string unflushed = dir.File("unflushed.qrx");
  {
    Writer w(unflushed);
    const QrxConfigInfo cfg = Config(256, 256, 512, 256);
    ASSERT_EQ(QrxSetScanConfig(w.fp, &cfg), 0u);
    ASSERT_EQ(QrxAddRoiInfo(w.fp, 0, 0, 512, 256), 0u);
    ASSERT_EQ(WriteTiles(w.fp, tiles), 0u);  // the only block completes and its task runs
  }
  const auto bytes = ReadAllBytes(unflushed);
  ASSERT_GT(bytes.size(), 128u);
  EXPECT_EQ(std::count(bytes.begin(), bytes.begin() + 128, 0), 128);

  Writer w(dir.File("twice.qrx"));
  const QrxConfigInfo cfg = Config(256, 256, 512, 256);
  ASSERT_EQ(QrxSetScanConfig(w.fp, &cfg), 0u);
  ASSERT_EQ(QrxAddRoiInfo(w.fp, 0, 0, 512, 256), 0u);
  ASSERT_EQ(WriteTiles(w.fp, tiles), 0u);
  ASSERT_EQ(QrxFlushFile(w.fp), 0u);
  EXPECT_EQ(Kind(QrxFlushFile(w.fp)), 0xFDu);
  const QrxImageInfo t = TileRecord(tiles[0]);
  EXPECT_EQ(Kind(QrxWriteImageSingle(w.fp, &t)), 0xFDu);
}

// A second scan configuration starts a second scan result whose image (at position 1) the tile
// functions cannot address; the tiles given to the first scan are still all written, and both
// scans are completed with filler tiles at the flush.
TEST(WriterState, SecondScanConfigurationKeepsTheFirstScansTiles) {
  TempDir dir;
  const std::string path = dir.File("two_scans.qrx");
  const auto tiles = CutTiles(MakeSyntheticImage(512, 256, Pattern::kPhoto, 8), 0, 0, 512, 256, 256, 256, 80);
  {
    Writer w(path);
    const QrxConfigInfo cfg = Config(256, 256, 512, 256);
    ASSERT_EQ(QrxSetScanConfig(w.fp, &cfg), 0u);
    ASSERT_EQ(QrxAddRoiInfo(w.fp, 0, 0, 512, 256), 0u);
    ASSERT_EQ(WriteTiles(w.fp, {tiles[0]}), 0u);  // its block stays open
    ASSERT_EQ(QrxSetScanConfig(w.fp, &cfg), 0u);
    ASSERT_EQ(QrxAddRoiInfo(w.fp, 0, 0, 256, 256), 0u);
    {
      ScopedLogCapture log;
      EXPECT_EQ(Kind(WriteTiles(w.fp, {tiles[1]})), 0xFCu);
      EXPECT_TRUE(log.Has("ERROR", "can not find data stream imageIdx!"));
    }
    ASSERT_EQ(QrxFlushFile(w.fp), 0u);
  }
  ParsedContainer file;
  ASSERT_EQ(ParseContainer(path, &file), "");
  ASSERT_EQ(file.frameTiles.size(), 4u);
  ASSERT_EQ(file.frameTiles[0].size(), 2u);  // the given tile and one filler
  bool given = false;
  for (const FileTile& t : file.frameTiles[0]) {
    given = given || file.TileBytes(t) == tiles[0].jpeg;
  }
  EXPECT_TRUE(given);
  for (uint32_t f = 1; f < 4; ++f) {
    EXPECT_EQ(file.frameTiles[f].size(), 1u);
  }
  const DataEntryNode& results = file.Root(kUidMultiScanResult)->node;
  ASSERT_EQ(results.children.size(), 2u);
  const DataEntryNode& image1 = results.children[1].children.at(1).children.at(0);
  EXPECT_EQ(ValueU32(*Child(image1, kUidImagePositionZ)), 1u);  // imagePositionZ
  const DataEntryNode* frames1 = Child(image1, kUidMultiFrame);
  ASSERT_NE(frames1, nullptr);
  ASSERT_EQ(frames1->children.size(), 4u);
  for (const auto& frame : frames1->children) {
    EXPECT_EQ(Child(frame, kUidMultiTile)->children.size(), 1u);  // filler tiles and what they shrink to
  }
  QrxFormatFileObj* reader = GetQrxReader(path.c_str());
  EXPECT_NE(reader, nullptr);
  DestroyQrxReader(reader);
}

namespace {

// A stream that accepts `budget` bytes and then fails every write; seeks fail once `seekBudget`
// seeks were made. Bytes go to memory.
struct FailingStream {
  std::vector<char> data;
  uint64_t pos = 0;
  uint64_t budget = 0;
  uint64_t written = 0;
  int seekBudget = 1 << 30;
};

ssize_t FsWrite(void* cookie, const char* buf, size_t size) {
  auto* s = static_cast<FailingStream*>(cookie);
  if (s->written + size > s->budget) {
    errno = ENOSPC;
    return -1;
  }
  if (s->data.size() < s->pos + size) s->data.resize(s->pos + size);
  memcpy(s->data.data() + s->pos, buf, size);
  s->pos += size;
  s->written += size;
  return static_cast<ssize_t>(size);
}

int FsSeek(void* cookie, off64_t* offset, int whence) {
  auto* s = static_cast<FailingStream*>(cookie);
  if (s->seekBudget-- <= 0) {
    errno = EIO;
    return -1;
  }
  const int64_t base = whence == SEEK_SET   ? 0
                       : whence == SEEK_CUR ? static_cast<int64_t>(s->pos)
                                            : static_cast<int64_t>(s->data.size());
  s->pos = static_cast<uint64_t>(base + *offset);
  *offset = static_cast<off64_t>(s->pos);
  return 0;
}

int FsClose(void*) { return 0; }

// Replaces the writer's file by a failing stream holding the 128 header bytes already written.
FILE* InjectFailingStream(QrxFormatFileObj* fp, FailingStream* stream) {
  cookie_io_functions_t io{nullptr, FsWrite, FsSeek, FsClose};
  FILE* f = fopencookie(stream, "wb+", io);
  setvbuf(f, nullptr, _IONBF, 0);  // every write reaches the stream at once
  fclose(fp->file);
  fp->file = f;
  stream->data.assign(128, 0);
  stream->pos = 128;
  return f;
}

// Writes a 2 x 1 block region whose tiles complete their block at once.
void FeedOneBlock(QrxFormatFileObj* fp, const std::vector<SlideTile>& tiles) {
  const QrxConfigInfo cfg = Config(256, 256, 512, 256);
  ASSERT_EQ(QrxSetScanConfig(fp, &cfg), 0u);
  ASSERT_EQ(QrxAddRoiInfo(fp, 0, 0, 512, 256), 0u);
  ASSERT_EQ(WriteTiles(fp, tiles), 0u);
}

}  // namespace

TEST(WriterFailures, FullDiskFailsTheTaskLaterTilesAndTheFlush) {
  Writer w("/dev/full", 2);
  ASSERT_NE(w.fp, nullptr);
  const QrxConfigInfo cfg = Config(256, 256, 1024, 256);
  ASSERT_EQ(QrxSetScanConfig(w.fp, &cfg), 0u);
  ASSERT_EQ(QrxAddRoiInfo(w.fp, 0, 0, 1024, 256), 0u);
  // Noisy tiles are large enough that their block's write cannot be buffered.
  const auto tiles = CutTiles(MakeSyntheticImage(1024, 256, Pattern::kNoise, 1), 0, 0, 1024, 256, 256, 256, 95);
  ScopedLogCapture log;  // from the tiles on: the task may meet the full device before the flush
  ASSERT_EQ(WriteTiles(w.fp, tiles), 0u);
  const uint32_t flush = QrxFlushFile(w.fp);
  EXPECT_EQ(Module(flush), 0xA0u);
  // The device is full: named as such, by the flush and by every later tile call.
  EXPECT_TRUE(Kind(flush) == 0xFFu || Kind(flush) == 0xFEu) << std::hex << flush;
  EXPECT_EQ(w.fp->failedCnt.load(), 1);
  EXPECT_TRUE(log.Has("ERROR", "unload cached frame failed!"));
  EXPECT_TRUE(log.Has("ERROR", "no space left on device!"));
  const QrxImageInfo t = TileRecord(tiles[0]);
  ScopedLogCapture log2;
  EXPECT_EQ(Kind(QrxWriteImageSingle(w.fp, &t)), 0xFDu);
  EXPECT_TRUE(log2.Has("ERROR", "return error because of failedCnt(1) > 0"));
  EXPECT_TRUE(log2.Has("ERROR", "no space left on device!"));
  // The caller learns why without reading the log.
  QrxWriterSummary summary;
  ASSERT_EQ(QrxGetWriterSummary(w.fp, &summary), 0u);
  EXPECT_EQ(summary.writeErrno, static_cast<uint32_t>(ENOSPC));
  EXPECT_EQ(summary.flushed, 0u);
}

TEST(WriterFailures, ShortWriteInATaskIsCountedAndReported) {
  TempDir dir;
  Writer w(dir.File("short.qrx"), 1);
  FailingStream stream;
  stream.budget = 4096;  // the leading entries fit, the block's tiles do not
  InjectFailingStream(w.fp, &stream);
  const auto tiles = CutTiles(MakeSyntheticImage(512, 256, Pattern::kPhoto, 2), 0, 0, 512, 256, 256, 256, 90);
  FeedOneBlock(w.fp, tiles);
  ScopedLogCapture log;
  const uint32_t flush = QrxFlushFile(w.fp);
  EXPECT_EQ(Module(flush), 0xA0u);
  EXPECT_EQ(Kind(flush), 0xFFu);  // the stream's write fails with ENOSPC (named in the log)
  EXPECT_EQ(w.fp->failedCnt.load(), 1);
  EXPECT_TRUE(
      log.Has("ERROR", "return error because of failedCnt(1) > 0, ret=" + std::to_string(static_cast<int>(flush))));
}

TEST(WriterFailures, ShortWriteOrFailedSeekInTheFinalFlushIsReported) {
  const auto tiles = CutTiles(MakeSyntheticImage(512, 256, Pattern::kPhoto, 2), 0, 0, 512, 256, 256, 256, 90);
  // The bytes the same file takes without failures (the scan time's text may differ by a digit or
  // two from run to run, so the budgets below stay clear of that).
  TempDir dir;
  uint64_t fullSize = 0;
  {
    Writer w(dir.File("full.qrx"), 1);
    FailingStream stream;
    stream.budget = UINT64_MAX / 2;
    InjectFailingStream(w.fp, &stream);
    FeedOneBlock(w.fp, tiles);
    ASSERT_EQ(QrxFlushFile(w.fp), 0u);
    fullSize = stream.written;
  }
  const struct {
    const char* name;
    uint64_t budget;
    int seeks;
    uint32_t kind;
    int err;  // a write fails with ENOSPC, a seek with EIO: the summary names which
  } cases[] = {{"the header, written last", fullSize - 64, 1 << 30, 0xFFu, ENOSPC},
               {"scan results", fullSize - 200, 1 << 30, 0xFFu, ENOSPC},
               {"first seek of the flush", UINT64_MAX / 2, 0, 0xFFu, EIO}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Writer w(dir.File("flush.qrx"), 1);
    FailingStream stream;
    stream.budget = c.budget;
    InjectFailingStream(w.fp, &stream);
    FeedOneBlock(w.fp, tiles);
    ASSERT_EQ(w.fp->FlushScanResult(), 0u);  // every task has finished
    stream.seekBudget = c.seeks;
    const uint32_t flush = w.fp->FlushQrxFormatFile();
    EXPECT_EQ(Module(flush), 0xA0u);
    EXPECT_EQ(Kind(flush), c.kind);
    EXPECT_EQ(w.fp->failedCnt.load(), 0);
    QrxWriterSummary summary;
    ASSERT_EQ(QrxGetWriterSummary(w.fp, &summary), 0u);
    EXPECT_EQ(summary.writeErrno, static_cast<uint32_t>(c.err));
    // The file is not complete, so a second flush cannot make it so.
    EXPECT_EQ(Kind(QrxFlushFile(w.fp)), 0xFDu);
  }
}

// 32 x 32 tiles make a block of 64 x 64 tiles, more than one task takes: the task fails, and so
// does every later tile call and the flush.
TEST(WriterFailures, BlockOfTooManyTilesFailsInItsTask) {
  TempDir dir;
  Writer w(dir.File("many.qrx"), 2);
  const QrxConfigInfo cfg = Config(32, 32, 4096, 2048);
  ASSERT_EQ(QrxSetScanConfig(w.fp, &cfg), 0u);
  ASSERT_EQ(w.fp->scanResults.back().config.downsamplingWidth, 2048u);
  ASSERT_EQ(QrxAddRoiInfo(w.fp, 0, 0, 2048, 2048), 0u);
  const auto flat = RefEncode(MakeSyntheticImage(32, 32, Pattern::kFlat, 1), 50, 7);
  ScopedLogCapture log;
  uint32_t ret = 0;
  for (uint32_t y = 0; y < 2048 && ret == 0; y += 32) {
    for (uint32_t x = 0; x < 2048 && ret == 0; x += 32) {
      QrxImageInfo info{x, y, 32, 32, const_cast<uint8_t*>(flat.data()), static_cast<uint32_t>(flat.size()), 0};
      ret = QrxWriteImageSingle(w.fp, &info);
    }
  }
  ASSERT_EQ(ret, 0u);  // the last tile completed the block and queued its task
  QrxImageInfo next{2048, 0, 32, 32, const_cast<uint8_t*>(flat.data()), static_cast<uint32_t>(flat.size()), 0};
  const uint32_t flush = QrxFlushFile(w.fp);
  EXPECT_EQ(Module(flush), 0xA0u);
  EXPECT_EQ(Kind(flush), 0xFDu);
  EXPECT_TRUE(log.Has("ERROR", "jpegNum(4096) is large than downSample maxJpegNum(2048)"));
  EXPECT_EQ(Kind(QrxWriteImageSingle(w.fp, &next)), 0xFDu);
  EXPECT_TRUE(log.Has("ERROR", "return error because of failedCnt(1) > 0"));
}

// ======== byte identity of a written file ========

namespace {

// A slide written from fixed inputs gives the same file from one version of the writer to the
// next. The values were recorded from the writer before its record tags, pyramid geometry and
// handle state were each gathered in one place; a change meant to alter the bytes records them
// anew. The scan time, the one value that depends on the moment of writing, is masked.
struct FixedSlideCase {
  const char* name;
  float ratio;
  uint32_t inputCrc;  // CRC-32C of every tile and picture stream handed to the writer, in order
  uint64_t fileSize;  // the file with its scan times masked
  uint32_t fileCrc;   // CRC-32C of that file
};

void PrintTo(const FixedSlideCase& c, std::ostream* os) { *os << c.name; }

constexpr char kMaskedScanTime[] = "<scan time>";

uint64_t GetLe64(const std::vector<uint8_t>& b, uint64_t pos) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | b[pos + i];
  return v;
}

void PutLe64(std::vector<uint8_t>& b, uint64_t pos, uint64_t v) {
  for (int i = 0; i < 8; ++i) b[pos + i] = static_cast<uint8_t>(v >> (8 * i));
}

// The writer's scan-time text: "YYYY-MM-DD HH:MM:SS." and the milliseconds in one to three digits.
bool IsScanTimeText(const std::string& text) {
  const std::string shape = "dddd-dd-dd dd:dd:dd.";
  if (text.size() < shape.size() + 1 || text.size() > shape.size() + 3) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char want = i < shape.size() ? shape[i] : 'd';
    const bool ok = want == 'd' ? std::isdigit(static_cast<unsigned char>(text[i])) != 0 : text[i] == want;
    if (!ok) return false;
  }
  return true;
}

// The file with the value of every scan-time entry replaced by kMaskedScanTime, and the length
// fields of that entry and of the configuration, scan result and scan-result list around it set
// to match; every other byte as written. An empty string on success, else what is wrong.
std::string MaskScanTimes(const ParsedContainer& file, std::vector<uint8_t>* out) {
  if (file.offsetType != 64) return "offset type " + std::to_string(file.offsetType);
  constexpr uint64_t kLengthPos = 14;  // of the length field in a 64-bit entry header
  constexpr uint64_t kHeaderSize = 22;
  const uint64_t maskLen = sizeof(kMaskedScanTime) - 1;
  const FileRoot* results = file.Root(kUidMultiScanResult);
  if (results == nullptr) return "no scan results";
  *out = file.bytes;
  std::vector<std::pair<uint64_t, uint64_t>> values;  // position and length of each scan time's value
  for (const DataEntryNode& result : results->node.children) {
    const DataEntryNode* config = Child(result, kUidScanConfig);
    const DataEntryNode* time = config == nullptr ? nullptr : Child(*config, kUidScanTime);
    if (time == nullptr) return "a scan result without a scan time";
    if (!IsScanTimeText(ValueStr(*time))) return "scan time \"" + ValueStr(*time) + "\"";
    for (const DataEntryNode* node : {&results->node, &result, config, time}) {
      const uint64_t at = file.PosOf(*results, *node) + kLengthPos;
      PutLe64(*out, at, GetLe64(*out, at) - time->length + maskLen);
    }
    values.emplace_back(file.PosOf(*results, *time) + kHeaderSize, time->length);
  }
  // From the last value to the first, so that earlier positions stay valid.
  for (auto it = values.rbegin(); it != values.rend(); ++it) {
    const auto begin = out->begin() + static_cast<std::ptrdiff_t>(it->first);
    out->erase(begin, begin + static_cast<std::ptrdiff_t>(it->second));
    out->insert(out->begin() + static_cast<std::ptrdiff_t>(it->first), kMaskedScanTime, kMaskedScanTime + maskLen);
  }
  return "";
}

class FixedSlide : public testing::TestWithParam<FixedSlideCase> {};

// Two regions: the first 700 x 500 (edge column 188 wide, edge row 244 high) with one slot left
// empty for a filler tile and one slot given a smaller tile that is padded; the second 300 x 100,
// whose 44-pixel edge slot is given a full-width tile that is cropped. One worker, so the tasks
// write in the order they were queued.
TEST_P(FixedSlide, WritesTheBytesItWroteBefore) {
  const FixedSlideCase& c = GetParam();
  const RgbImage picture = MakeSyntheticImage(1100, 700, Pattern::kTissue, 31);
  std::vector<SlideTile> tiles = CutTiles(picture, 0, 0, 700, 500, 256, 256, 80);
  ASSERT_EQ(tiles.size(), 6u);
  tiles.erase(tiles.begin() + 1);  // (256, 0) stays empty
  SlideTile& small = tiles[3];     // the slot (256, 256) of 256 x 244
  ASSERT_EQ(small.x, 256u);
  ASSERT_EQ(small.y, 256u);
  small.w = 200;
  small.h = 200;
  small.jpeg = RefEncode(Crop(picture, 256, 256, 200, 200), 80, 7);
  std::vector<SlideTile> second = CutTiles(picture, 800, 600, 300, 100, 256, 256, 80);
  ASSERT_EQ(second.size(), 2u);
  second[1].w = 256;  // the slot (1056, 600) is 44 wide
  second[1].jpeg = RefEncode(MakeSyntheticImage(256, 100, Pattern::kPhoto, 32), 80, 7);
  tiles.insert(tiles.end(), second.begin(), second.end());
  const std::vector<uint8_t> label = SmallJpeg(40, 20, 33);
  const std::vector<uint8_t> preview = SmallJpeg(60, 30, 34);
  const std::vector<uint8_t> thumb = SmallJpeg(30, 15, 35);

  // The inputs come from the system's libjpeg: when they change, the file cannot be compared.
  uint32_t inputCrc = 0;
  {
    std::vector<uint8_t> all;
    for (const auto& t : tiles) all.insert(all.end(), t.jpeg.begin(), t.jpeg.end());
    for (const auto* p : {&label, &preview, &thumb}) all.insert(all.end(), p->begin(), p->end());
    inputCrc = QrxCrc32(all.data(), all.size());
  }
  ASSERT_EQ(inputCrc, c.inputCrc) << "the input streams changed (libjpeg?): record the values anew, with the "
                                     "writer as it was, 0x"
                                  << std::hex << inputCrc;

  TempDir dir;
  const std::string path = dir.File("fixed.qrx");
  {
    Writer w(path, 1);
    ASSERT_NE(w.fp, nullptr);
    const QrxScannerInfo scanner = AcmeScanner();
    ASSERT_EQ(QrxWriteEquipInfo(w.fp, &scanner), 0u);
    const QrxConfigInfo cfg = Config(256, 256, 1100, 700, c.ratio);
    ASSERT_EQ(QrxSetScanConfig(w.fp, &cfg), 0u);
    ASSERT_EQ(QrxAddRoiInfo(w.fp, 0, 0, 700, 500), 0u);
    ASSERT_EQ(QrxAddRoiInfo(w.fp, 800, 600, 300, 100), 0u);
    ASSERT_EQ(QrxWriteLabelImg(w.fp, 40, 20, static_cast<uint32_t>(label.size()), label.data()), 0u);
    ASSERT_EQ(QrxWritePrevImg(w.fp, 60, 30, static_cast<uint32_t>(preview.size()), preview.data()), 0u);
    ASSERT_EQ(WriteTiles(w.fp, tiles), 0u);
    ASSERT_EQ(QrxWriteThumbImg(w.fp, 30, 15, static_cast<uint32_t>(thumb.size()), thumb.data()), 0u);
    // Given out of tag order: they are written in tag order.
    const uint8_t textB[] = {'s', 'e', 'c', 'o', 'n', 'd'};
    const uint8_t textA[] = {'f', 'i', 'r', 's', 't'};
    QrxPrivateInfo privB{0xFF000002u, 0, const_cast<uint8_t*>(textB), sizeof(textB), 0};
    QrxPrivateInfo privA{0xFF000001u, 0, const_cast<uint8_t*>(textA), sizeof(textA), 0};
    ASSERT_EQ(QrxWritePrivateInfo(w.fp, &privB), 0u);
    ASSERT_EQ(QrxWritePrivateInfo(w.fp, &privA), 0u);
    ASSERT_EQ(QrxFlushFile(w.fp), 0u);
  }
  ParsedContainer file;
  ASSERT_EQ(ParseContainer(path, &file), "");
  std::vector<uint8_t> masked;
  ASSERT_EQ(MaskScanTimes(file, &masked), "");
  // The masked file is still a container whose lengths add up.
  const std::string maskedPath = dir.File("masked.qrx");
  WriteAllBytes(maskedPath, masked);
  ParsedContainer reparsed;
  ASSERT_EQ(ParseContainer(maskedPath, &reparsed), "");
  ASSERT_EQ(reparsed.roots.size(), file.roots.size());
  const DataEntryNode& config = reparsed.Root(kUidMultiScanResult)->node.children.at(0).children.at(0);
  EXPECT_EQ(ValueStr(*Child(config, kUidScanTime)), kMaskedScanTime);
  const uint32_t crc = QrxCrc32(masked.data(), masked.size());
  EXPECT_EQ(masked.size(), c.fileSize);
  EXPECT_EQ(crc, c.fileCrc) << "the written bytes changed: 0x" << std::hex << crc;
}

INSTANTIATE_TEST_SUITE_P(Writer, FixedSlide,
                         testing::Values(FixedSlideCase{"Ratio2", 2.0f, 0xE593CC1Fu, 44789, 0xE7238358u},
                                         FixedSlideCase{"Ratio4", 4.0f, 0xE593CC1Fu, 36688, 0x2E5F94CFu}),
                         [](const testing::TestParamInfo<FixedSlideCase>& info) { return info.param.name; });

}  // namespace
