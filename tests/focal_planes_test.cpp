// Focal planes (a z-stack) through the exported functions: a three-plane stack, each plane a
// different blur of one picture, written with the planes interleaved as a scanner takes them.
// Oracles: each plane written alone as an ordinary slide by the same writer (every level, byte
// for byte: the single-plane pyramid is checked against the reference reduction elsewhere), and
// libjpeg's decode of the caller's tiles for the plane's pixels. Then the calls' refusals, and a
// writer killed mid-stack recovered plane by plane from its journal.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "qrx_sdk.h"
#include "support/libjpeg_ref.h"
#include "support/slide_fixture.h"
#include "support/synthetic_image.h"
#include "support/temp_dir.h"

namespace {

constexpr uint32_t kTile = 256;
constexpr uint32_t kW = 2048;
constexpr uint32_t kH = 1024;
// Two regions, the second off the tile grid of the image.
const RoiInfo kRegions[] = {{0, 0, 1024, 1024}, {1280, 256, 700, 700}};
constexpr uint32_t kPositions[] = {0, 2, 5};
constexpr float kDistances[] = {0.0f, 1.5f, 3.75f};
constexpr size_t kPlanes = 3;

uint32_t Kind(uint32_t code) { return code & 0xFFu; }
uint32_t Module(uint32_t code) { return code >> 24; }

// A box blur of radius `r` (0: the picture itself), edges clamped.
RgbImage Blur(const RgbImage& in, int r) {
  RgbImage out = in;
  if (r == 0) return out;
  for (uint32_t y = 0; y < in.height; ++y) {
    for (uint32_t x = 0; x < in.width; ++x) {
      for (int c = 0; c < 3; ++c) {
        int sum = 0, n = 0;
        for (int dy = -r; dy <= r; ++dy) {
          const int yy = static_cast<int>(y) + dy;
          if (yy < 0 || yy >= static_cast<int>(in.height)) continue;
          for (int dx = -r; dx <= r; ++dx) {
            const int xx = static_cast<int>(x) + dx;
            if (xx < 0 || xx >= static_cast<int>(in.width)) continue;
            sum += in.Row(static_cast<uint32_t>(yy))[xx * 3 + c];
            ++n;
          }
        }
        out.Row(y)[x * 3 + c] = static_cast<uint8_t>((sum + n / 2) / n);
      }
    }
  }
  return out;
}

// The stack: per plane, the tiles of every region in order.
const std::vector<std::vector<SlideTile>>& Stack() {
  static const std::vector<std::vector<SlideTile>> stack = [] {
    const RgbImage picture = MakeSyntheticImage(kW, kH, Pattern::kPhoto, 11);
    std::vector<std::vector<SlideTile>> planes;
    for (int blur : {0, 2, 5}) {
      const RgbImage plane = Blur(picture, blur);
      std::vector<SlideTile> tiles;
      for (const RoiInfo& r : kRegions) {
        std::vector<SlideTile> cut = CutTiles(plane, r.startX, r.startY, r.width, r.height, kTile, kTile, 88, 3);
        tiles.insert(tiles.end(), cut.begin(), cut.end());
      }
      planes.push_back(std::move(tiles));
    }
    return planes;
  }();
  return stack;
}

QrxConfigInfo Config() {
  QrxConfigInfo cfg{};
  cfg.tileWidth = kTile;
  cfg.tileHeight = kTile;
  cfg.imageWidth = kW;
  cfg.imageHeight = kH;
  cfg.scanRatio = 40.0f;
  cfg.downsamplingRatio = 2.0f;
  cfg.mpp = 0.25f;
  return cfg;
}

QrxImageInfo Record(const SlideTile& t) {
  return QrxImageInfo{t.x, t.y, t.w, t.h, const_cast<uint8_t*>(t.jpeg.data()), static_cast<uint32_t>(t.jpeg.size()), 0};
}

std::vector<QrxFocalPlane> PlaneList() {
  std::vector<QrxFocalPlane> planes;
  // Given out of order: the writer keeps them by position.
  for (size_t p : {2u, 0u, 1u}) planes.push_back(QrxFocalPlane{kPositions[p], kDistances[p]});
  return planes;
}

// Sets up a writer of the stack: planes, configuration, regions.
void StartStack(QrxFormatFileObj* w) {
  const std::vector<QrxFocalPlane> planes = PlaneList();
  ASSERT_EQ(QrxSetFocalPlanes(w, static_cast<uint32_t>(planes.size()), planes.data()), 0u);
  const QrxConfigInfo cfg = Config();
  ASSERT_EQ(QrxSetScanConfig(w, &cfg), 0u);
  for (const RoiInfo& r : kRegions) ASSERT_EQ(QrxAddRoiInfo(w, r.startX, r.startY, r.width, r.height), 0u);
}

// Writes tiles [from, to) of every plane, interleaved: all planes of one place, then the next.
void WriteInterleaved(QrxFormatFileObj* w, size_t from, size_t to) {
  for (size_t i = from; i < to; ++i) {
    for (size_t p = 0; p < kPlanes; ++p) {
      const QrxImageInfo info = Record(Stack()[p][i]);
      // Plane 0 also through the function that knows nothing of planes.
      const uint32_t code =
          p == 0 && i % 2 == 0 ? QrxWriteImageSingle(w, &info) : QrxWriteImageToPlane(w, kPositions[p], &info);
      ASSERT_EQ(code, 0u) << "plane " << p << " tile " << i;
    }
  }
}

void WriteStack(const std::string& path) {
  QrxFormatFileObj* w = GetQrxWriter(path.c_str(), 2);
  ASSERT_NE(w, nullptr);
  StartStack(w);
  WriteInterleaved(w, 0, Stack()[0].size());
  ASSERT_EQ(QrxFlushFile(w), 0u);
  DestroyQrxWriter(w);
}

// Plane `p` alone, as an ordinary slide.
void WriteSinglePlane(const std::string& path, size_t p) {
  QrxFormatFileObj* w = GetQrxWriter(path.c_str(), 2);
  ASSERT_NE(w, nullptr);
  const QrxConfigInfo cfg = Config();
  ASSERT_EQ(QrxSetScanConfig(w, &cfg), 0u);
  for (const RoiInfo& r : kRegions) ASSERT_EQ(QrxAddRoiInfo(w, r.startX, r.startY, r.width, r.height), 0u);
  for (const SlideTile& t : Stack()[p]) {
    const QrxImageInfo info = Record(t);
    ASSERT_EQ(QrxWriteImageSingle(w, &info), 0u);
  }
  ASSERT_EQ(QrxFlushFile(w), 0u);
  DestroyQrxWriter(w);
}

using LevelTiles = std::map<std::pair<uint32_t, uint32_t>, std::vector<uint8_t>>;

// Every stored tile of `level` of the plane at `position` (of the first image when `position`
// is negative, through the functions that name no plane).
LevelTiles TilesOf(QrxFormatFileObj* r, int64_t position, uint32_t level) {
  LevelTiles out;
  const bool named = position >= 0;
  const uint32_t z = named ? static_cast<uint32_t>(position) : 0;
  uint32_t count = 0;
  EXPECT_EQ(
      named ? QrxGetPlaneTileRecords(r, z, level, nullptr, 0, &count) : QrxGetTileRecords(r, level, nullptr, 0, &count),
      0u);
  std::vector<QrxTileRecord> records(count);
  EXPECT_EQ(named ? QrxGetPlaneTileRecords(r, z, level, records.data(), count, &count)
                  : QrxGetTileRecords(r, level, records.data(), count, &count),
            0u);
  for (const QrxTileRecord& rec : records) {
    QrxImageInfo tile{};
    EXPECT_EQ(named ? QrxReadPlaneStoredTile(r, z, level, rec.x, rec.y, &tile)
                    : QrxReadStoredTile(r, level, rec.x, rec.y, &tile),
              0u);
    if (tile.data != nullptr) out[{rec.x, rec.y}] = std::vector<uint8_t>(tile.data, tile.data + tile.dataLen);
    QrxDestroyImage(&tile);
  }
  return out;
}

uint32_t Levels(QrxFormatFileObj* r) {
  uint32_t levels = 0;
  EXPECT_EQ(QrxGetLayerNum(r, &levels), 0u);
  return levels;
}

// The stack file's planes against the planes written alone, every level byte for byte.
void ExpectPlanesAsWrittenAlone(const std::string& stackPath, const TempDir& dir) {
  QrxFormatFileObj* stack = GetQrxReader(stackPath.c_str());
  ASSERT_NE(stack, nullptr);
  for (size_t p = 0; p < kPlanes; ++p) {
    SCOPED_TRACE("plane at position " + std::to_string(kPositions[p]));
    const std::string alonePath = dir.File("alone" + std::to_string(p) + ".qrx");
    WriteSinglePlane(alonePath, p);
    QrxFormatFileObj* alone = GetQrxReader(alonePath.c_str());
    ASSERT_NE(alone, nullptr);
    ASSERT_EQ(Levels(stack), Levels(alone));
    for (uint32_t level = 0; level < Levels(alone); ++level) {
      const LevelTiles want = TilesOf(alone, -1, level);
      EXPECT_FALSE(want.empty());
      EXPECT_TRUE(TilesOf(stack, kPositions[p], level) == want) << "level " << level;
    }
    DestroyQrxReader(alone);
  }
  DestroyQrxReader(stack);
}

}  // namespace

TEST(FocalPlanes, AnInterleavedStackHoldsEveryPlaneAsIfWrittenAlone) {
  TempDir dir;
  const std::string path = dir.File("stack.qrx");
  WriteStack(path);
  ExpectPlanesAsWrittenAlone(path, dir);

  QrxFormatFileObj* r = GetQrxReader(path.c_str());
  ASSERT_NE(r, nullptr);
  // The planes, by position, with the distances given.
  uint32_t count = 0;
  ASSERT_EQ(QrxGetFocalPlanes(r, nullptr, 0, &count), 0u);
  ASSERT_EQ(count, kPlanes);
  QrxFocalPlane planes[kPlanes] = {};
  ASSERT_EQ(QrxGetFocalPlanes(r, planes, kPlanes, &count), 0u);
  for (size_t p = 0; p < kPlanes; ++p) {
    EXPECT_EQ(planes[p].position, kPositions[p]);
    EXPECT_EQ(planes[p].distanceUm, kDistances[p]);
  }
  // The functions that name no plane read plane 0, at every level.
  for (uint32_t level = 0; level < Levels(r); ++level) {
    EXPECT_TRUE(TilesOf(r, -1, level) == TilesOf(r, 0, level)) << "level " << level;
  }
  // A plane's pixels are libjpeg's decode of the caller's tiles (IJG rounding).
  for (size_t p = 0; p < kPlanes; ++p) {
    for (size_t i : {size_t{0}, size_t{5}, Stack()[p].size() - 1}) {
      const SlideTile& t = Stack()[p][i];
      RgbImage want;
      ASSERT_TRUE(RefDecode(t.jpeg, &want));
      std::vector<uint8_t> got(static_cast<size_t>(t.w) * t.h * 3);
      ASSERT_EQ(QrxReadPlaneRegionPixels(r, kPositions[p], 0, t.x, t.y, t.w, t.h, QRX_PIXEL_RGB, got.data(), t.w * 3u),
                0u);
      EXPECT_TRUE(got == want.pixels) << "plane " << p << " tile " << i;
    }
  }
  // Different planes hold different pixels (the blurs), so no plane was read for another.
  EXPECT_FALSE(TilesOf(r, kPositions[0], 0) == TilesOf(r, kPositions[1], 0));
  DestroyQrxReader(r);

  // A slide written without planes has one, at position 0, with no distance.
  const std::string plain = dir.File("alone0.qrx");
  QrxFormatFileObj* one = GetQrxReader(plain.c_str());
  ASSERT_NE(one, nullptr);
  QrxFocalPlane only{};
  ASSERT_EQ(QrxGetFocalPlanes(one, &only, 1, &count), 0u);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(only.position, 0u);
  EXPECT_TRUE(std::isnan(only.distanceUm));
  DestroyQrxReader(one);
}

TEST(FocalPlanes, RefusalsOfTheWriterAndTheReader) {
  TempDir dir;
  const QrxFocalPlane good[] = {{0, 0.0f}, {1, 1.0f}};
  const QrxFocalPlane noZero[] = {{1, 0.0f}, {2, 1.0f}};
  const QrxFocalPlane twice[] = {{0, 0.0f}, {3, 1.0f}, {3, 2.0f}};
  std::vector<QrxFocalPlane> tooMany(QRX_MAX_FOCAL_PLANES + 1);
  for (uint32_t i = 0; i < tooMany.size(); ++i) tooMany[i].position = i;
  const struct {
    const char* name;
    uint32_t count;
    const QrxFocalPlane* planes;
    uint32_t module;
    uint32_t kind;
  } cases[] = {
      {"no plane at position 0", 2, noZero, 0xA0, 0xFC},
      {"a position twice", 3, twice, 0xA0, 0xFC},
      {"no planes", 0, good, 0xA4, 0xFC},
      {"a null list", 2, nullptr, 0xA4, 0xFC},
      {"more than the limit", static_cast<uint32_t>(tooMany.size()), tooMany.data(), 0xA4, 0xFC},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QrxFormatFileObj* w = GetQrxWriter(dir.File("refused.qrx").c_str(), 1);
    ASSERT_NE(w, nullptr);
    const uint32_t code = QrxSetFocalPlanes(w, c.count, c.planes);
    EXPECT_EQ(Module(code), c.module) << std::hex << code;
    EXPECT_EQ(Kind(code), c.kind) << std::hex << code;
    DestroyQrxWriter(w);
  }

  // After the configuration the planes can no longer change; a plane not configured takes no tile.
  QrxFormatFileObj* w = GetQrxWriter(dir.File("late.qrx").c_str(), 1);
  ASSERT_NE(w, nullptr);
  ASSERT_EQ(QrxSetFocalPlanes(w, 2, good), 0u);
  const QrxConfigInfo cfg = Config();
  ASSERT_EQ(QrxSetScanConfig(w, &cfg), 0u);
  EXPECT_EQ(Kind(QrxSetFocalPlanes(w, 2, good)), 0xFDu);
  ASSERT_EQ(QrxAddRoiInfo(w, 0, 0, kTile, kTile), 0u);
  const QrxImageInfo tile = Record(Stack()[0][0]);
  EXPECT_EQ(Kind(QrxWriteImageToPlane(w, 7, &tile)), 0xFCu);
  EXPECT_EQ(QrxWriteImageToPlane(w, 1, &tile), 0u);
  EXPECT_EQ(QrxWriteImageSingle(w, &tile), 0u);
  ASSERT_EQ(QrxFlushFile(w), 0u);
  DestroyQrxWriter(w);

  // The reader: a position that is no plane, a level beyond the pyramid, a writer handle.
  QrxFormatFileObj* r = GetQrxReader(dir.File("late.qrx").c_str());
  ASSERT_NE(r, nullptr);
  QrxLevelInfo info{};
  EXPECT_EQ(QrxGetPlaneLevelInfo(r, 1, 0, &info), 0u);
  uint32_t code = QrxGetPlaneLevelInfo(r, 7, 0, &info);
  EXPECT_EQ(Module(code), 0xA4u);
  EXPECT_EQ(Kind(code), 0xFCu);
  code = QrxGetPlaneLevelInfo(r, 1, Levels(r), &info);
  EXPECT_EQ(Kind(code), 0xFCu);
  uint8_t pixel[3];
  EXPECT_EQ(Kind(QrxReadPlaneRegionPixels(r, 9, 0, 0, 0, 1, 1, QRX_PIXEL_RGB, pixel, 3)), 0xFCu);
  DestroyQrxReader(r);
  QrxFormatFileObj* writer = GetQrxWriter(dir.File("w.qrx").c_str(), 1);
  uint32_t count = 0;
  EXPECT_EQ(Kind(QrxGetFocalPlanes(writer, nullptr, 0, &count)), 0xFDu);
  DestroyQrxWriter(writer);
}

// A scanner killed in the middle of a stack: the journal brings back every plane's journaled
// tiles; with all tiles journaled, the recovered stack is the stack written in one go.
TEST(FocalPlanes, AStackCutShortIsRecoveredPlaneByPlane) {
  TempDir dir;
  const std::string path = dir.File("cut.qrx");
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    QrxFormatFileObj* w = GetQrxWriter(path.c_str(), 2);
    if (w == nullptr) _exit(3);
    if (QrxSetJournalInterval(w, 50) != 0) _exit(4);
    StartStack(w);
    WriteInterleaved(w, 0, Stack()[0].size());
    if (testing::Test::HasFailure()) _exit(5);
    usleep(800 * 1000);  // the syncer journals every completed block
    _exit(0);            // no flush: as if the power went
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  const std::string out = dir.File("recovered.qrx");
  QrxRecoverReport report{};
  ASSERT_EQ(QrxRecoverFile(path.c_str(), out.c_str(), &report), 0u);
  EXPECT_EQ(report.tilesRecovered, kPlanes * Stack()[0].size());
  EXPECT_EQ(report.tilesMissing, 0u);
  ExpectPlanesAsWrittenAlone(out, dir);
  QrxFormatFileObj* r = GetQrxReader(out.c_str());
  ASSERT_NE(r, nullptr);
  QrxFocalPlane planes[kPlanes] = {};
  uint32_t count = 0;
  ASSERT_EQ(QrxGetFocalPlanes(r, planes, kPlanes, &count), 0u);
  ASSERT_EQ(count, kPlanes);
  for (size_t p = 0; p < kPlanes; ++p) EXPECT_EQ(planes[p].distanceUm, kDistances[p]);
  DestroyQrxReader(r);
}
