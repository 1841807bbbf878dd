// The DeepZoom mapping of the qrx tool (tools/qrx/deepzoom.h): the pyramid geometry against the
// table openslide.deepzoom gives (tests/dzi/deepzoom_geometry_cases.txt, which the Python test
// checks against openslide-python itself), and the tiles of written slides: stored tiles passed
// through byte for byte, white where nothing is stored, damaged stored tiles named or drawn white.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "qrx_sdk.h"
#include "support/libjpeg_ref.h"
#include "support/temp_dir.h"
#include "support/written_slide.h"
#include "tools/qrx/deepzoom.h"
#include "tools/qrx/web_assets.h"

namespace {

using qrx_tool::DeepZoomFailure;
using qrx_tool::DeepZoomGeometry;
using qrx_tool::DeepZoomScratch;
using qrx_tool::DeepZoomSlide;
using qrx_tool::DeepZoomTile;
using qrx_tool::DeepZoomTileKind;

// Checks the DeepZoom pyramid in two steps: first the bare geometry, compared with a table read
// from a text file, then the tiles made from slides that the fixture writes and opens afresh for
// each test. A tile is either a stored stream passed through, a computed picture or plain white,
// and the tests decide which to expect from the level and the cell. The damage test rewrites the
// slide file on disk, so it must close the fixture's reader and open a new one before making
// tiles. The last test looks at the viewer page and the files built in for it.
struct GeometryCase {
  uint32_t width = 0, height = 0, tile = 0;
  std::vector<std::vector<uint32_t>> levels;  // width, height, cols, rows; coarsest first
};

// Each line holds the width, height and tile size, a bar, then comma-separated levels of four
// numbers. A line "5 3 256 | 1 1 1 1, 3 2 1 1" would give one case with two levels. A file that
// can't be opened yields an empty list, not an error.
std::vector<GeometryCase> ReadGeometryCases() {
  std::vector<GeometryCase> cases;
  std::ifstream in(QRX_DEEPZOOM_CASES);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    GeometryCase c;
    std::istringstream head(line.substr(0, line.find('|')));
    head >> c.width >> c.height >> c.tile;
    std::istringstream rest(line.substr(line.find('|') + 1));
    std::string level;
    while (std::getline(rest, level, ',')) {
      std::istringstream numbers(level);
      std::vector<uint32_t> v(4);
      numbers >> v[0] >> v[1] >> v[2] >> v[3];
      c.levels.push_back(v);
    }
    cases.push_back(c);
  }
  return cases;
}

TEST(DeepZoomGeometry, LevelsAndTileGridsAreThoseOfOpenSlideDeepZoom) {
  const std::vector<GeometryCase> cases = ReadGeometryCases();
  // Without this an unreadable table would let the loop below pass with nothing compared.
  ASSERT_GE(cases.size(), 10u) << QRX_DEEPZOOM_CASES;
  for (const GeometryCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height) + " in " + std::to_string(c.tile));
    const auto g = DeepZoomGeometry::Of(c.width, c.height, c.tile);
    ASSERT_TRUE(g.has_value());
    ASSERT_EQ(g->LevelCount(), c.levels.size());
    uint64_t tiles = 0;
    for (uint32_t l = 0; l < g->LevelCount(); ++l) {
      const qrx_tool::TileGrid& grid = g->Level(l);
      EXPECT_EQ((std::vector<uint32_t>{grid.Area().w, grid.Area().h, grid.Cols(), grid.Rows()}), c.levels[l])
          << "level " << l;
      tiles += grid.CellCount();
    }
    EXPECT_EQ(g->TileCount(), tiles);
    // Levels run from coarsest to finest, so the last one is the slide at full resolution.
    EXPECT_EQ(g->Downsample(g->LevelCount() - 1), 1u);
  }
  // A side or a tile size of zero has no pyramid, and the result is empty instead of a division by
  // zero.
  EXPECT_FALSE(DeepZoomGeometry::Of(0, 5, 256).has_value());
  EXPECT_FALSE(DeepZoomGeometry::Of(5, 5, 0).has_value());
}

TEST(DeepZoomGeometry, DziDocumentStatesTileSizeOverlapAndSize) {
  const std::string xml = DeepZoomGeometry::Of(5376, 4096, 240)->DziXml();
  EXPECT_NE(xml.find("TileSize=\"240\""), std::string::npos) << xml;
  EXPECT_NE(xml.find("Overlap=\"0\""), std::string::npos) << xml;
  EXPECT_NE(xml.find("Format=\"jpeg\""), std::string::npos) << xml;
  EXPECT_NE(xml.find("<Size Width=\"5376\" Height=\"4096\"/>"), std::string::npos) << xml;
}

// ---- tiles of written slides ----

struct SlideCase {
  // Becomes the suffix of the test name, so it must be unique and hold only letters, digits and
  // underscores.
  const char* name;
  float ratio;
  uint32_t tile;
  uint32_t width, height;
  std::vector<RoiInfo> rois;
};

// In both slides the first region starts on a multiple of the 128-pixel tile and the second does
// not (700 / 128 is not whole). The first therefore supplies tiles that can be passed through, the
// second forces computed ones, and the gap around them gives white.
const SlideCase kSlides[] = {
    {"ratio2_off_grid", 2.0f, 128, 1400, 1000, {{0, 0, 520, 390}, {700, 300, 650, 610}}},
    {"ratio4_off_grid", 4.0f, 128, 1500, 1100, {{0, 128, 600, 500}, {700, 650, 640, 400}}},
};

class DeepZoomSlideTest : public ::testing::TestWithParam<SlideCase> {
 protected:
  void SetUp() override {
    const SlideCase& c = GetParam();
    SlideRecipe recipe;
    recipe.tile = c.tile;
    recipe.ratio = c.ratio;
    recipe.imageWidth = c.width;
    recipe.imageHeight = c.height;
    recipe.rois = c.rois;
    path_ = dir_.File("slide.qrx");
    // WriteSlide answers with an error text, so the empty string is success.
    ASSERT_EQ(WriteSlide(path_, recipe, &written_), "");
    reader_ = GetQrxReader(path_.c_str());
    ASSERT_NE(reader_, nullptr);
  }
  void TearDown() override {
    // The reader is null when SetUp stopped early or when a test failed to open the file again.
    if (reader_ != nullptr) DestroyQrxReader(reader_);
  }
  // Copies the stream out before the SDK's buffer is released, so the result outlives the call.
  // The position is in pixels of the given level, not in tiles.
  std::vector<uint8_t> Stored(uint32_t level, uint32_t x, uint32_t y) {
    QrxImageInfo info{};
    EXPECT_EQ(QrxReadStoredTile(reader_, level, x, y, &info), 0u);
    std::vector<uint8_t> bytes(info.data, info.data + info.dataLen);
    QrxDestroyImage(&info);
    return bytes;
  }

  TempDir dir_;
  std::string path_;
  WrittenSlide written_;
  QrxFormatFileObj* reader_ = nullptr;
};

TEST_P(DeepZoomSlideTest, WholeStoredTilesPassThroughAndEveryTileIsItsSize) {
  std::string error;
  const auto slide = DeepZoomSlide::Open(reader_, &error);
  ASSERT_NE(slide, nullptr) << error;
  const DeepZoomGeometry& g = slide->Geometry();
  QrxLevelInfo base{};
  ASSERT_EQ(QrxGetLevelInfo(reader_, 0, &base), 0u);
  EXPECT_EQ(g.Width(), base.width);
  EXPECT_EQ(g.Height(), base.height);
  EXPECT_EQ(g.TileSize(), GetParam().tile);
  DeepZoomScratch scratch;
  DeepZoomTile tile;
  DeepZoomFailure failure;
  // Indexed by the numeric value of the tile kind, so the three kinds must stay numbered 0 to 2.
  uint32_t counts[3] = {0, 0, 0};
  for (uint32_t l = 0; l < g.LevelCount(); ++l) {
    const auto stored = slide->CoincidingStoredLevel(l);
    const qrx_tool::TileGrid& grid = g.Level(l);
    for (uint32_t row = 0; row < grid.Rows(); ++row) {
      for (uint32_t col = 0; col < grid.Cols(); ++col) {
        SCOPED_TRACE("level " + std::to_string(l) + " tile " + std::to_string(col) + "_" + std::to_string(row));
        // The false asks for a failure on a damaged source instead of a white patch, so an
        // unexpected bad tile stops the test.
        ASSERT_TRUE(slide->MakeTile(l, col, row, false, &scratch, &tile, &failure)) << failure.what;
        ++counts[static_cast<int>(tile.kind)];
        const qrx_tool::Rect cell = grid.Cell(col, row);
        if (tile.kind == DeepZoomTileKind::kPassedThrough) {
          ASSERT_TRUE(stored.has_value());
          // The cell's corner in the DeepZoom level is used directly as the corner in the stored
          // level, which holds because the two levels coincide.
          EXPECT_EQ(tile.jpeg, Stored(*stored, cell.x, cell.y));
        }
        RgbImage decoded;
        ASSERT_TRUE(RefDecode(tile.jpeg, &decoded));
        EXPECT_EQ(decoded.width, cell.w);
        EXPECT_EQ(decoded.height, cell.h);
        if (tile.kind == DeepZoomTileKind::kWhite) {
          // The tile has been through JPEG, so near white is accepted instead of exactly 255.
          for (uint8_t v : decoded.pixels) ASSERT_GE(v, 250);
        }
      }
    }
  }
  // Level 0 and every stored level of ratio 2 have whole tiles on the grid of the first region.
  EXPECT_GT(counts[static_cast<int>(DeepZoomTileKind::kPassedThrough)], 10u);
  EXPECT_GT(counts[static_cast<int>(DeepZoomTileKind::kComputed)], 5u);
  EXPECT_GT(counts[static_cast<int>(DeepZoomTileKind::kWhite)], 0u);
}

TEST_P(DeepZoomSlideTest, TwoThreadsOverOneHandleMakeTheSameTiles) {
  std::string error;
  const auto slide = DeepZoomSlide::Open(reader_, &error);
  ASSERT_NE(slide, nullptr) << error;
  const DeepZoomGeometry& g = slide->Geometry();
  // Each call has its own scratch, tile and failure; only the slide and its reader are shared
  // between the threads. The result is handed over at the very end, so a failed tile leaves the
  // output empty and the comparisons below fail.
  auto makeAll = [&](bool reverse, std::vector<std::vector<uint8_t>>* out) {
    DeepZoomScratch scratch;
    DeepZoomTile tile;
    DeepZoomFailure failure;
    std::vector<std::vector<uint8_t>> tiles;
    for (uint32_t l = 0; l < g.LevelCount(); ++l) {
      for (uint32_t i = 0; i < g.Level(l).CellCount(); ++i) {
        // Reversal is within a level: with 4 cells the order is 3, 2, 1, 0, while the levels
        // themselves still run upwards.
        const uint32_t k = reverse ? static_cast<uint32_t>(g.Level(l).CellCount()) - 1 - i : i;
        if (!slide->MakeTile(l, k % g.Level(l).Cols(), k / g.Level(l).Cols(), false, &scratch, &tile, &failure)) {
          return;
        }
        tiles.push_back(tile.jpeg);
      }
    }
    *out = tiles;
  };
  std::vector<std::vector<uint8_t>> a, b, c;
  std::thread t1(makeAll, false, &a);
  std::thread t2(makeAll, true, &b);
  t1.join();
  t2.join();
  makeAll(false, &c);
  ASSERT_EQ(c.size(), g.TileCount());
  EXPECT_EQ(a, c);
  ASSERT_EQ(b.size(), c.size());
  // The reversed run holds the same tiles in another order, so the two are compared as multisets,
  // which still count repeated white tiles.
  std::multiset<std::vector<uint8_t>> sa(a.begin(), a.end()), sb(b.begin(), b.end());
  EXPECT_EQ(sa, sb);
}

TEST_P(DeepZoomSlideTest, DamagedStoredTileIsNamedOrDrawnWhite) {
  // Break the header of one whole level-0 tile of the first region, on the DeepZoom grid.
  const uint32_t t = GetParam().tile;
  // One tile in from the region's corner, which is whole in both slides: (128, 128) for ratio 2
  // and (128, 256) for ratio 4.
  const uint32_t x = GetParam().rois[0].startX + t, y = GetParam().rois[0].startY + t;
  std::vector<QrxTileRecord> records(1024);
  uint32_t count = 0;
  ASSERT_EQ(QrxGetTileRecords(reader_, 0, records.data(), 1024, &count), 0u);
  // Zero stands for "not found" and is ruled out before the file is changed.
  uint64_t offset = 0;
  for (uint32_t i = 0; i < count; ++i) {
    if (records[i].x == x && records[i].y == y) offset = records[i].offset;
  }
  ASSERT_NE(offset, 0u);
  DestroyQrxReader(reader_);
  std::vector<unsigned char> bytes = ReadAllBytes(path_);
  for (int i = 0; i < 16; ++i) bytes[offset + i] = 0;
  WriteAllBytes(path_, bytes);
  reader_ = GetQrxReader(path_.c_str());
  ASSERT_NE(reader_, nullptr);

  std::string error;
  const auto slide = DeepZoomSlide::Open(reader_, &error);
  ASSERT_NE(slide, nullptr) << error;
  const DeepZoomGeometry& g = slide->Geometry();
  const uint32_t top = g.LevelCount() - 1;
  DeepZoomScratch scratch;
  DeepZoomTile tile;
  DeepZoomFailure failure;
  // At full resolution the passed-through tile itself; one level down, with ratio 4 (no stored
  // level there), a computed tile reading it. With ratio 2 that level is stored, made before the
  // damage, and sound.
  const uint32_t col = x / t, row = y / t;
  std::vector<std::tuple<uint32_t, uint32_t, uint32_t>> reading{{top, col, row}};
  // Halving the column and row gives the parent cell: tile 1_2 at full resolution lies in 0_1 one
  // level down.
  if (!slide->CoincidingStoredLevel(top - 1)) reading.emplace_back(top - 1, col / 2, row / 2);
  ASSERT_EQ(slide->KindOf(top, col, row), DeepZoomTileKind::kPassedThrough);
  for (const auto& [level, c, r] : reading) {
    SCOPED_TRACE("level " + std::to_string(level));
    EXPECT_FALSE(slide->MakeTile(level, c, r, false, &scratch, &tile, &failure));
    EXPECT_TRUE(failure.damagedSource);
    // Failures name the stored tile in the file's own numbering, where 0 is full resolution,
    // whichever DeepZoom level was asked for.
    EXPECT_EQ(failure.tile.level, 0u);
    EXPECT_EQ(failure.tile.x, x);
    EXPECT_EQ(failure.tile.y, y);
    EXPECT_NE(failure.code, 0u);
    // The same request with true succeeds: the bad source is drawn white and listed with the tile.
    ASSERT_TRUE(slide->MakeTile(level, c, r, true, &scratch, &tile, &failure)) << failure.what;
    ASSERT_EQ(tile.damaged.size(), 1u);
    EXPECT_EQ(tile.damaged[0].x, x);
    RgbImage decoded;
    ASSERT_TRUE(RefDecode(tile.jpeg, &decoded));
  }
  EXPECT_EQ(reading.size(), GetParam().ratio == 4.0f ? 2u : 1u);
}

INSTANTIATE_TEST_SUITE_P(Slides, DeepZoomSlideTest, ::testing::ValuesIn(kSlides),
                         [](const ::testing::TestParamInfo<SlideCase>& info) { return info.param.name; });

}  // namespace

namespace {

// ---- the viewer page ----

TEST(ViewerPage, SlideBlockIsFilledAndNoNameCanCloseTheScript) {
  const std::string page = qrx_tool::ViewerPage("{\"name\": \"a</script><script>alert(1)</script><!--\"}");
  ASSERT_FALSE(page.empty());
  EXPECT_EQ(page.find("alert(1)</script>"), std::string::npos);
  EXPECT_EQ(page.find("<!--\"}"), std::string::npos);
  const std::string open = "<script type=\"application/json\" id=\"qrx-slide\">";
  const size_t start = page.find(open);
  ASSERT_NE(start, std::string::npos);
  // The first closing tag after the block's opening must be the block's own, so a name that closed
  // it early would shorten the text compared next.
  const size_t end = page.find("</script>", start);
  EXPECT_EQ(page.substr(start + open.size(), end - start - open.size()),
            "{\"name\": \"a\\u003c/script>\\u003cscript>alert(1)\\u003c/script>\\u003c!--\"}");
  // Everything the page loads is built in.
  for (const char* path : {"viewer.js", "viewer.css", "openseadragon/openseadragon.min.js",
                           "openseadragon/images/zoomin_rest.png", "openseadragon/images/home_rest.png"}) {
    const qrx_tool::EmbeddedFile* f = qrx_tool::FindWebFile(path);
    ASSERT_NE(f, nullptr) << path;
    EXPECT_GT(f->size, 0u) << path;
  }
  EXPECT_EQ(qrx_tool::FindWebFile("../index.html"), nullptr);
  EXPECT_STREQ(qrx_tool::WebContentType("openseadragon/images/home_rest.png"), "image/png");
  EXPECT_STREQ(qrx_tool::WebContentType("index.html"), "text/html; charset=utf-8");
}

}  // namespace
