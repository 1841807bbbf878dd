// The down-sampling pipeline end to end: tiles fed from several caller threads in any order give
// every tile of every level exactly once and the same bytes as a single-threaded run; filler
// tiles complete unscanned blocks; a task failure stops the writer; regions may be added while
// tasks run. QRX_THREADED_TEST: this file also runs under ThreadSanitizer.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "kernelsdk/file_common.h"
#include "kernelsdk/file_encode.h"
#include "kernelsdk/qrx_tags.h"
#include "qrx_sdk.h"
#include "support/libjpeg_ref.h"
#include "support/log_capture.h"
#include "support/slide_fixture.h"
#include "support/synthetic_image.h"
#include "support/temp_dir.h"

namespace {

struct Region {
  uint32_t x, y, w, h;
};

// 512-pixel tiles at ratio 2: blocks of 2048 (4 x 4 tiles) producing two levels each.
constexpr uint32_t kTile = 512;
constexpr uint32_t kImageW = 4200;
constexpr uint32_t kImageH = 2200;
const Region kRegionA{0, 0, 4200, 1000};    // 3 x 1 blocks, the last 104 pixels wide
const Region kRegionB{0, 1200, 2100, 900};  // 2 x 1 blocks

QrxConfigInfo PipelineConfig() {
  QrxConfigInfo cfg{};
  cfg.tileWidth = kTile;
  cfg.tileHeight = kTile;
  cfg.imageWidth = kImageW;
  cfg.imageHeight = kImageH;
  cfg.scanRatio = 20.0f;
  cfg.downsamplingRatio = 2.0f;
  cfg.mpp = 0.5f;
  return cfg;
}

const RgbImage& Picture() {
  static const RgbImage picture = MakeSyntheticImage(kImageW, kImageH, Pattern::kPhoto, 21);
  return picture;
}

const std::vector<SlideTile>& TilesOf(const Region& r) {
  static std::map<std::tuple<uint32_t, uint32_t>, std::vector<SlideTile>> cache;
  static std::mutex mutex;
  std::lock_guard<std::mutex> lock(mutex);
  auto& tiles = cache[{r.x, r.y}];
  if (tiles.empty()) {
    tiles = CutTiles(Picture(), r.x, r.y, r.w, r.h, kTile, kTile, 85);
  }
  return tiles;
}

uint32_t Write(QrxFormatFileObj* fp, const SlideTile& t) {
  QrxImageInfo info{t.x, t.y, t.w, t.h, const_cast<uint8_t*>(t.jpeg.data()), static_cast<uint32_t>(t.jpeg.size()), 0};
  return QrxWriteImageSingle(fp, &info);
}

uint64_t CeilDiv(uint64_t a, uint64_t b) { return (a + b - 1) / b; }

// Every tile rectangle a frame must hold: each region projected (each value rounded up per
// level) and cut on the tile grid.
std::multiset<std::tuple<uint32_t, uint32_t, uint32_t, uint32_t>> ExpectedTiles(const std::vector<Region>& regions,
                                                                                uint32_t frame, uint32_t tile) {
  std::multiset<std::tuple<uint32_t, uint32_t, uint32_t, uint32_t>> out;
  for (const auto& r : regions) {
    uint64_t x = r.x, y = r.y, w = r.w, h = r.h;
    for (uint32_t f = 0; f < frame; ++f) {
      x = CeilDiv(x, 2);
      y = CeilDiv(y, 2);
      w = CeilDiv(w, 2);
      h = CeilDiv(h, 2);
    }
    for (uint64_t ty = 0; ty < h; ty += tile) {
      for (uint64_t tx = 0; tx < w; tx += tile) {
        out.insert({static_cast<uint32_t>(x + tx), static_cast<uint32_t>(y + ty),
                    static_cast<uint32_t>(std::min<uint64_t>(tile, w - tx)),
                    static_cast<uint32_t>(std::min<uint64_t>(tile, h - ty))});
      }
    }
  }
  return out;
}

using TileMap = std::map<std::tuple<uint32_t, uint32_t, uint32_t>, std::vector<uint8_t>>;  // frame, x, y

// Every frame's tile list covers exactly its grid; returns the bytes of every tile by position.
TileMap CheckCoverage(const ParsedContainer& file, const std::vector<Region>& regions) {
  TileMap tiles;
  for (uint32_t f = 0; f < file.frameTiles.size(); ++f) {
    SCOPED_TRACE("frame " + std::to_string(f));
    std::multiset<std::tuple<uint32_t, uint32_t, uint32_t, uint32_t>> got;
    for (const FileTile& t : file.frameTiles[f]) {
      got.insert({t.x, t.y, t.w, t.h});
      tiles[{f, t.x, t.y}] = file.TileBytes(t);
    }
    EXPECT_EQ(got, ExpectedTiles(regions, f, kTile));
  }
  return tiles;
}

class Pipeline : public testing::Test {
 protected:
  std::string Path(const std::string& name) { return dir_.File(name); }
  TempDir dir_;
};

}  // namespace

TEST_F(Pipeline, RandomOrderFromFourThreadsEqualsScanOrderFromOne) {
  const std::vector<Region> regions = {kRegionA, kRegionB};
  std::vector<SlideTile> all = TilesOf(kRegionA);
  all.insert(all.end(), TilesOf(kRegionB).begin(), TilesOf(kRegionB).end());
  const QrxConfigInfo cfg = PipelineConfig();

  const std::string serialPath = Path("serial.qrx");
  {
    QrxFormatFileObj* fp = GetQrxWriter(serialPath.c_str(), 1);
    ASSERT_NE(fp, nullptr);
    ASSERT_EQ(QrxSetScanConfig(fp, &cfg), 0u);
    for (const auto& r : regions) ASSERT_EQ(QrxAddRoiInfo(fp, r.x, r.y, r.w, r.h), 0u);
    for (const auto& t : all) ASSERT_EQ(Write(fp, t), 0u);
    ASSERT_EQ(QrxFlushFile(fp), 0u);
    DestroyQrxWriter(fp);
  }
  const std::string parallelPath = Path("parallel.qrx");
  {
    QrxFormatFileObj* fp = GetQrxWriter(parallelPath.c_str(), 4);
    ASSERT_NE(fp, nullptr);
    ASSERT_EQ(QrxSetScanConfig(fp, &cfg), 0u);
    for (const auto& r : regions) ASSERT_EQ(QrxAddRoiInfo(fp, r.x, r.y, r.w, r.h), 0u);
    std::vector<SlideTile> shuffled = all;
    std::mt19937 rng(7);
    std::shuffle(shuffled.begin(), shuffled.end(), rng);
    std::atomic<size_t> next{0};
    std::atomic<int> failures{0};
    std::vector<std::thread> callers;
    for (int i = 0; i < 4; ++i) {
      callers.emplace_back([&] {
        for (size_t k = next++; k < shuffled.size(); k = next++) {
          if (Write(fp, shuffled[k]) != 0) failures++;
        }
      });
    }
    for (auto& c : callers) c.join();
    EXPECT_EQ(failures.load(), 0);
    ASSERT_EQ(QrxFlushFile(fp), 0u);
    DestroyQrxWriter(fp);
  }
  ParsedContainer serial, parallel;
  ASSERT_EQ(ParseContainer(serialPath, &serial), "");
  ASSERT_EQ(ParseContainer(parallelPath, &parallel), "");
  ASSERT_EQ(serial.frameTiles.size(), 5u);
  ASSERT_EQ(parallel.frameTiles.size(), 5u);
  const TileMap a = CheckCoverage(serial, regions);
  const TileMap b = CheckCoverage(parallel, regions);
  EXPECT_TRUE(a == b) << "tiles differ between the serial and the parallel run";

  // Each level resembles the original picture shrunk by the same factor.
  for (uint32_t f = 1; f < 5; ++f) {
    const uint32_t scale = 1u << f;
    const uint32_t w = static_cast<uint32_t>(CeilDiv(kRegionA.w, scale));
    const uint32_t h = static_cast<uint32_t>(CeilDiv(kRegionA.h, scale));
    RgbImage level;
    level.width = w;
    level.height = h;
    level.pixels.assign(static_cast<size_t>(w) * h * 3, 0);
    for (const auto& [key, jpeg] : a) {
      if (std::get<0>(key) != f || std::get<2>(key) >= h) continue;
      RgbImage tile;
      ASSERT_TRUE(RefDecode(jpeg, &tile));
      for (uint32_t y = 0; y < tile.height; ++y) {
        std::copy_n(tile.Row(y), static_cast<size_t>(tile.width) * 3,
                    level.Row(std::get<2>(key) + y) + static_cast<size_t>(std::get<1>(key)) * 3);
      }
    }
    RgbImage reference;
    reference.width = w;
    reference.height = h;
    reference.pixels.resize(static_cast<size_t>(w) * h * 3);
    for (uint32_t y = 0; y < h; ++y) {
      for (uint32_t x = 0; x < w; ++x) {
        for (int c = 0; c < 3; ++c) {
          uint32_t sum = 0, n = 0;
          for (uint32_t dy = 0; dy < scale && y * scale + dy < kRegionA.h; ++dy) {
            for (uint32_t dx = 0; dx < scale && x * scale + dx < kRegionA.w; ++dx) {
              sum += Picture().Row(y * scale + dy)[(x * scale + dx) * 3 + c];
              n++;
            }
          }
          reference.Row(y)[x * 3 + c] = static_cast<uint8_t>((sum + n / 2) / n);
        }
      }
    }
    EXPECT_GT(Psnr(level, reference), 24.0) << "frame " << f;
  }
}

TEST_F(Pipeline, FillerTilesCompleteUnscannedBlocks) {
  const std::string path = Path("filler.qrx");
  const auto& tiles = TilesOf(kRegionA);
  std::set<std::pair<uint32_t, uint32_t>> skipped;
  ScopedLogCapture log;
  {
    QrxFormatFileObj* fp = GetQrxWriter(path.c_str(), 2);
    ASSERT_NE(fp, nullptr);
    const QrxConfigInfo cfg = PipelineConfig();
    ASSERT_EQ(QrxSetScanConfig(fp, &cfg), 0u);
    ASSERT_EQ(QrxAddRoiInfo(fp, kRegionA.x, kRegionA.y, kRegionA.w, kRegionA.h), 0u);
    for (size_t i = 0; i < tiles.size(); ++i) {
      if (i % 3 == 1) {
        skipped.insert({tiles[i].x, tiles[i].y});
        continue;
      }
      ASSERT_EQ(Write(fp, tiles[i]), 0u);
    }
    ASSERT_EQ(QrxFlushFile(fp), 0u);
    DestroyQrxWriter(fp);
  }
  size_t fillLines = 0;
  for (const auto& line : log.Lines()) {
    if (line.level == "WARN" && line.message.rfind("fill white jpeg at ", 0) == 0) fillLines++;
  }
  EXPECT_EQ(fillLines, skipped.size());
  ParsedContainer file;
  ASSERT_EQ(ParseContainer(path, &file), "");
  const TileMap all = CheckCoverage(file, {kRegionA});
  for (const FileTile& t : file.frameTiles[0]) {
    RgbImage decoded;
    ASSERT_TRUE(RefDecode(file.TileBytes(t), &decoded));
    EXPECT_EQ(decoded.width, t.w);
    EXPECT_EQ(decoded.height, t.h);
    if (skipped.count({t.x, t.y}) != 0) {
      EXPECT_GE(*std::min_element(decoded.pixels.begin(), decoded.pixels.end()), 250) << t.x << "," << t.y;
    } else {
      const auto it =
          std::find_if(tiles.begin(), tiles.end(), [&](const SlideTile& s) { return s.x == t.x && s.y == t.y; });
      ASSERT_NE(it, tiles.end());
      EXPECT_EQ(file.TileBytes(t), it->jpeg);
    }
  }
}

// A tile whose header is fine but whose picture data is cut short passes ingestion and fails in
// its block's task; the failure then stops every later tile call and the flush.
TEST_F(Pipeline, TileThatFailsOnlyInItsTaskStopsTheWriter) {
  const auto& tiles = TilesOf(kRegionA);
  std::vector<uint8_t> broken = tiles[1].jpeg;
  size_t sos = 0;
  for (size_t i = 0; i + 1 < broken.size(); ++i) {
    if (broken[i] == 0xFF && broken[i + 1] == 0xDA) {
      sos = i;
      break;
    }
  }
  ASSERT_GT(sos, 0u);
  broken.resize(sos + 40);
  broken.push_back(0xFF);
  broken.push_back(0xD9);

  auto* fp = static_cast<QrxWriter*>(GetQrxWriter(Path("broken.qrx").c_str(), 2));
  ASSERT_NE(fp, nullptr);
  const QrxConfigInfo cfg = PipelineConfig();
  ASSERT_EQ(QrxSetScanConfig(fp, &cfg), 0u);
  ASSERT_EQ(QrxAddRoiInfo(fp, kRegionA.x, kRegionA.y, kRegionA.w, kRegionA.h), 0u);
  // The block's task may fail before the last tile call returns: the log is taken from here on.
  ScopedLogCapture log;
  // The first block: columns 0..3 of both tile rows.
  for (const auto& t : tiles) {
    if (t.x >= 2048) continue;
    if (t.x == tiles[1].x && t.y == tiles[1].y) {
      SlideTile bad = t;
      bad.jpeg = broken;
      ASSERT_EQ(Write(fp, bad), 0u);
    } else {
      ASSERT_EQ(Write(fp, t), 0u);
    }
  }
  const uint32_t flush = QrxFlushFile(fp);
  EXPECT_NE(flush, 0u);
  EXPECT_EQ(fp->failedCnt.load(), 1);
  bool logged = false;
  for (const auto& line : log.Lines()) {
    if (line.level == "ERROR" &&
        line.message.rfind("krel simplify failed! ret=" + std::to_string(static_cast<int>(flush)) + ",", 0) == 0) {
      logged = true;
    }
  }
  EXPECT_TRUE(logged);
  EXPECT_EQ(Write(fp, tiles[3]) & 0xFFu, 0xFDu);
  EXPECT_TRUE(log.Has("ERROR", "return error because of failedCnt(1) > 0"));
  EXPECT_NE(QrxFlushFile(fp), 0u);  // and so does a second flush
  DestroyQrxWriter(fp);
}

// Regions are added from one thread while another feeds tiles whose tasks look up the regions of
// higher levels: the region lists grow without disturbing the tasks.
TEST_F(Pipeline, RegionsAddedWhileTasksRun) {
  const std::string path = Path("grow.qrx");
  QrxFormatFileObj* fp = GetQrxWriter(path.c_str(), 2);
  ASSERT_NE(fp, nullptr);
  const QrxConfigInfo cfg = PipelineConfig();
  ASSERT_EQ(QrxSetScanConfig(fp, &cfg), 0u);
  ASSERT_EQ(QrxAddRoiInfo(fp, kRegionA.x, kRegionA.y, kRegionA.w, kRegionA.h), 0u);
  std::vector<Region> regions = {kRegionA};
  for (uint32_t i = 0; i < 12; ++i) {
    regions.push_back({i * 330, 1300, 300, 200 + i});
  }
  std::atomic<int> failures{0};
  std::thread feeder([&] {
    for (const auto& t : TilesOf(kRegionA)) {
      if (Write(fp, t) != 0) failures++;
    }
  });
  std::thread adder([&] {
    for (size_t i = 1; i < regions.size(); ++i) {
      if (QrxAddRoiInfo(fp, regions[i].x, regions[i].y, regions[i].w, regions[i].h) != 0) failures++;
      std::this_thread::yield();
    }
  });
  feeder.join();
  adder.join();
  EXPECT_EQ(failures.load(), 0);
  ASSERT_EQ(QrxFlushFile(fp), 0u);  // the added regions are filled with white
  DestroyQrxWriter(fp);
  ParsedContainer file;
  ASSERT_EQ(ParseContainer(path, &file), "");
  CheckCoverage(file, regions);
}

// A frame-0 block passes its top tile up the bands: with ten levels, the block writes levels
// 0 to 2 itself, level 3's block (one slot) completes at once and writes 3 to 5, and level 6's
// block writes 6 to 9, each after the one below.
TEST_F(Pipeline, OneBlockCascadesThroughEveryBand) {
  const std::string path = Path("cascade.qrx");
  QrxFormatFileObj* fp = GetQrxWriter(path.c_str(), 2);
  ASSERT_NE(fp, nullptr);
  QrxConfigInfo cfg = PipelineConfig();
  cfg.tileWidth = 256;
  cfg.tileHeight = 256;
  cfg.imageWidth = 65536;
  cfg.imageHeight = 65536;
  ASSERT_EQ(QrxSetScanConfig(fp, &cfg), 0u);
  ASSERT_EQ(QrxAddRoiInfo(fp, 0, 0, 2048, 2048), 0u);
  const auto tiles = CutTiles(MakeSyntheticImage(2048, 2048, Pattern::kTissue, 5), 0, 0, 2048, 2048, 256, 256, 80);
  for (const auto& t : tiles) ASSERT_EQ(Write(fp, t), 0u);
  ASSERT_EQ(QrxFlushFile(fp), 0u);
  DestroyQrxWriter(fp);
  ParsedContainer file;
  ASSERT_EQ(ParseContainer(path, &file), "");
  ASSERT_EQ(file.frameTiles.size(), 10u);
  const size_t counts[] = {64, 16, 4, 1, 1, 1, 1, 1, 1, 1};
  uint64_t previousEnd = 0;
  for (size_t f = 0; f < 10; ++f) {
    ASSERT_EQ(file.frameTiles[f].size(), counts[f]) << f;
    for (const auto& t : file.frameTiles[f]) {
      EXPECT_GE(t.offset, previousEnd) << "frame " << f << " written before the frame below it";
    }
    for (const auto& t : file.frameTiles[f]) previousEnd = std::max(previousEnd, t.offset + t.length);
  }
  // Only frame-0 blocks are listed with the image; the block produced three levels.
  const DataEntryNode& image = file.Root(kUidMultiScanResult)->node.children[0].children[1].children[0];
  const DataEntryNode* blocks = Child(image, kUidMultiSampleBlock);
  ASSERT_NE(blocks, nullptr);
  ASSERT_EQ(blocks->children.size(), 1u);
  EXPECT_EQ(ValueU32(*Child(blocks->children[0], kUidDownSampleTimes)), 3u);
}
