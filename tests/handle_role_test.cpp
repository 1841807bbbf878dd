// Handles of the wrong role: a reader handle given to a writer function, or a writer handle given
// to a reader function, is refused with one line on standard error and a code of the interface
// (kind 0xFD) before anything is done; both destroy functions release a handle of either role.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "qrx_sdk.h"
#include "support/slide_fixture.h"
#include "support/temp_dir.h"
#include "support/written_slide.h"
#include "utils/qrx_error.h"

namespace {

constexpr uint32_t kModuleApi = 0xA4;
constexpr uint32_t kKindState = 0xFD;
constexpr uint8_t kUntouched = 0x5A;

// The configuration WriteSlide gives a 600 x 400 slide of 256-pixel tiles.
QrxConfigInfo SlideConfig() {
  QrxConfigInfo cfg{};
  cfg.tileWidth = 256;
  cfg.tileHeight = 256;
  cfg.imageWidth = 600;
  cfg.imageHeight = 400;
  cfg.scanRatio = 40.0f;
  cfg.downsamplingRatio = 2.0f;
  cfg.mpp = 0.25f;
  return cfg;
}

SlideRecipe Recipe() {
  SlideRecipe recipe;
  recipe.imageWidth = 600;
  recipe.imageHeight = 400;
  recipe.rois = {RoiInfo{0, 0, 600, 400}};
  return recipe;
}

// Writes the tiles of `slide` to a configured writer; the first code that is not 0.
uint32_t WriteTiles(QrxFormatFileObj* writer, const WrittenSlide& slide) {
  for (const SlideTile& s : slide.tiles0) {
    const QrxImageInfo info{
        s.x, s.y, s.w, s.h, const_cast<uint8_t*>(s.jpeg.data()), static_cast<uint32_t>(s.jpeg.size()), 0};
    const uint32_t ret = QrxWriteImageSingle(writer, &info);
    if (ret != 0) {
      return ret;
    }
  }
  return 0;
}

// The RGB pixels of every level of the slide at `path`, level after level; empty when it cannot
// be read.
std::vector<uint8_t> AllLevelPixels(const std::string& path) {
  std::vector<uint8_t> all;
  QrxFormatFileObj* fp = GetQrxReader(path.c_str());
  uint32_t levels = 0;
  if (fp == nullptr || QrxGetLayerNum(fp, &levels) != 0) {
    DestroyQrxReader(fp);
    return {};
  }
  for (uint32_t level = 0; level < levels; ++level) {
    QrxLevelInfo info{};
    std::vector<uint8_t> px;
    if (QrxGetLevelInfo(fp, level, &info) == 0) {
      px.resize(static_cast<size_t>(info.width) * info.height * 3);
    }
    if (px.empty() ||
        QrxReadRegionPixels(fp, level, 0, 0, info.width, info.height, QRX_PIXEL_RGB, px.data(), info.width * 3) != 0) {
      DestroyQrxReader(fp);
      return {};
    }
    all.insert(all.end(), px.begin(), px.end());
  }
  DestroyQrxReader(fp);
  return all;
}

std::string Ptr(const void* p) {
  char buf[64];
  snprintf(buf, sizeof(buf), "%p", p);
  return buf;
}

// Every record and buffer a refused call could write, filled with one byte before each call.
struct Outputs {
  QrxScannerInfo scanner;
  QrxConfigInfo cfg;
  QrxImageInfo img;
  QrxPrivateInfo priv;
  QrxLevelInfo level;
  QrxTileRecord records[2];
  RoiInfo rois[2];
  uint32_t count;
  uint8_t pixels[8 * 8 * 4];
};

// A written slide open for reading, and a fresh writer on another file.
class HandleRoleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(WriteSlide(dir_.File("slide.qrx"), Recipe(), &slide_), "");
    reader_ = GetQrxReader(dir_.File("slide.qrx").c_str());
    ASSERT_NE(reader_, nullptr);
    writer_ = GetQrxWriter(dir_.File("new.qrx").c_str(), 2);
    ASSERT_NE(writer_, nullptr);
  }
  void TearDown() override {
    DestroyQrxReader(reader_);
    DestroyQrxWriter(writer_);
  }

  TempDir dir_;
  WrittenSlide slide_;
  QrxFormatFileObj* reader_ = nullptr;
  QrxFormatFileObj* writer_ = nullptr;
};

struct RoleCase {
  const char* name;
  bool wantsWriter;  // a writer function, called with the reader; else a reader function, with the writer
  std::function<uint32_t(QrxFormatFileObj*, Outputs&)> call;
};

}  // namespace

TEST_F(HandleRoleTest, EveryFunctionRefusesAHandleOfTheOtherRoleWithoutEffect) {
  static const uint8_t jpeg[8] = {0xFF, 0xD8, 0, 0, 0, 0, 0xFF, 0xD9};
  const SlideTile& t = slide_.tiles0.front();
  const QrxImageInfo tile{t.x, t.y, t.w, t.h, const_cast<uint8_t*>(t.jpeg.data()), static_cast<uint32_t>(t.jpeg.size()),
                          0};
  const QrxConfigInfo cfg = SlideConfig();
  QrxPrivateInfo priv{};
  priv.uid = 0xFF000001u;
  priv.data = const_cast<uint8_t*>(jpeg);
  priv.length = sizeof(jpeg);
  QrxScannerInfo scanner{};
  std::strcpy(scanner.manufacturer, "maker");
  const RoleCase cases[] = {
      {"QrxWriteEquipInfo", true, [&](QrxFormatFileObj* fp, Outputs&) { return QrxWriteEquipInfo(fp, &scanner); }},
      {"QrxWriteLabelImg", true, [&](QrxFormatFileObj* fp, Outputs&) { return QrxWriteLabelImg(fp, 1, 1, 8, jpeg); }},
      {"QrxWritePrevImg", true, [&](QrxFormatFileObj* fp, Outputs&) { return QrxWritePrevImg(fp, 1, 1, 8, jpeg); }},
      {"QrxWriteThumbImg", true, [&](QrxFormatFileObj* fp, Outputs&) { return QrxWriteThumbImg(fp, 1, 1, 8, jpeg); }},
      {"QrxSetScanConfig", true, [&](QrxFormatFileObj* fp, Outputs&) { return QrxSetScanConfig(fp, &cfg); }},
      {"QrxAddRoiInfo", true, [&](QrxFormatFileObj* fp, Outputs&) { return QrxAddRoiInfo(fp, 0, 0, 600, 400); }},
      {"QrxWriteImageSingle", true, [&](QrxFormatFileObj* fp, Outputs&) { return QrxWriteImageSingle(fp, &tile); }},
      // No tile at all: the handle is refused before the count is looked at.
      {"QrxWriteImageMulti", true, [&](QrxFormatFileObj* fp, Outputs&) { return QrxWriteImageMulti(fp, 0, &tile); }},
      {"QrxWritePrivateInfo", true, [&](QrxFormatFileObj* fp, Outputs&) { return QrxWritePrivateInfo(fp, &priv); }},
      {"QrxFlushFile", true, [&](QrxFormatFileObj* fp, Outputs&) { return QrxFlushFile(fp); }},
      {"QrxStopWrite", true, [&](QrxFormatFileObj* fp, Outputs&) { return QrxStopWrite(fp); }},
      {"QrxReadScannerInfo", false,
       [](QrxFormatFileObj* fp, Outputs& o) { return QrxReadScannerInfo(fp, &o.scanner); }},
      {"QrxReadConfig", false, [](QrxFormatFileObj* fp, Outputs& o) { return QrxReadConfig(fp, &o.cfg); }},
      {"QrxGetLayerNum", false, [](QrxFormatFileObj* fp, Outputs& o) { return QrxGetLayerNum(fp, &o.count); }},
      {"QrxReadImg", false, [](QrxFormatFileObj* fp, Outputs& o) { return QrxReadImg(fp, &o.img, 40.0f); }},
      {"QrxGetRoiNum", false, [](QrxFormatFileObj* fp, Outputs& o) { return QrxGetRoiNum(fp, &o.count); }},
      {"QrxGetRoiInfos", false, [](QrxFormatFileObj* fp, Outputs& o) { return QrxGetRoiInfos(fp, o.rois, 2); }},
      {"QrxReadLabel", false, [](QrxFormatFileObj* fp, Outputs& o) { return QrxReadLabel(fp, &o.img); }},
      {"QrxReadPreview", false, [](QrxFormatFileObj* fp, Outputs& o) { return QrxReadPreview(fp, &o.img); }},
      {"QrxReadThumb", false, [](QrxFormatFileObj* fp, Outputs& o) { return QrxReadThumb(fp, &o.img); }},
      {"QrxReadPrivateInfo", false, [](QrxFormatFileObj* fp, Outputs& o) { return QrxReadPrivateInfo(fp, &o.priv); }},
      {"QrxGetLevelInfo", false, [](QrxFormatFileObj* fp, Outputs& o) { return QrxGetLevelInfo(fp, 0, &o.level); }},
      {"QrxGetTileRecords", false,
       [](QrxFormatFileObj* fp, Outputs& o) { return QrxGetTileRecords(fp, 0, o.records, 2, &o.count); }},
      {"QrxReadStoredTile", false,
       [](QrxFormatFileObj* fp, Outputs& o) { return QrxReadStoredTile(fp, 0, 0, 0, &o.img); }},
      {"QrxReadRegionPixels", false,
       [](QrxFormatFileObj* fp, Outputs& o) {
         return QrxReadRegionPixels(fp, 0, 0, 0, 8, 8, QRX_PIXEL_RGBA, o.pixels, 8 * 4);
       }},
      {"QrxSetTileCacheLimit", false, [](QrxFormatFileObj* fp, Outputs&) { return QrxSetTileCacheLimit(fp, 0); }},
  };
  QrxConfigInfo before{};
  ASSERT_EQ(QrxReadConfig(reader_, &before), 0u);
  Outputs expected;
  std::memset(&expected, kUntouched, sizeof(expected));
  for (const RoleCase& c : cases) {
    SCOPED_TRACE(c.name);
    QrxFormatFileObj* wrong = c.wantsWriter ? reader_ : writer_;
    Outputs out;
    std::memset(&out, kUntouched, sizeof(out));
    testing::internal::CaptureStderr();
    const uint32_t code = c.call(wrong, out);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(QrxErrModule(code), kModuleApi);
    EXPECT_EQ(QrxErrKind(code), kKindState);
    EXPECT_EQ(err, "check handle role error! fp=" + Ptr(wrong) +
                       (c.wantsWriter ? " is a reader handle, a writer" : " is a writer handle, a reader") +
                       " is expected\n");
    EXPECT_EQ(std::memcmp(&out, &expected, sizeof(out)), 0);
  }
  // The reader answers as before: the refused writer calls stored and stopped nothing.
  QrxConfigInfo after{};
  ASSERT_EQ(QrxReadConfig(reader_, &after), 0u);
  EXPECT_EQ(std::memcmp(&before, &after, sizeof(before)), 0);
  uint32_t layers = 0;
  EXPECT_EQ(QrxGetLayerNum(reader_, &layers), 0u);
  EXPECT_GE(layers, 2u);
  // The writer still writes the whole slide: the refused reader calls left it open and unconfigured,
  // and every level it builds has the pixels of the same slide written without them.
  ASSERT_EQ(QrxSetScanConfig(writer_, &cfg), 0u);
  ASSERT_EQ(QrxAddRoiInfo(writer_, 0, 0, 600, 400), 0u);
  ASSERT_EQ(WriteTiles(writer_, slide_), 0u);
  ASSERT_EQ(QrxFlushFile(writer_), 0u);
  const std::vector<uint8_t> written = AllLevelPixels(dir_.File("new.qrx"));
  ASSERT_FALSE(written.empty());
  EXPECT_EQ(written, AllLevelPixels(dir_.File("slide.qrx")));
}

// Either destroy function releases either role; a writer in the middle of a scan is stopped as
// DestroyQrxWriter stops it, so that both leave the same file behind.
TEST(HandleRoleRelease, EitherDestroyFunctionReleasesEitherRole) {
  TempDir dir;
  WrittenSlide slide;
  ASSERT_EQ(WriteSlide(dir.File("slide.qrx"), Recipe(), &slide), "");
  const std::vector<unsigned char> slideBytes = ReadAllBytes(dir.File("slide.qrx"));
  const QrxConfigInfo cfg = SlideConfig();
  const struct {
    const char* name;
    void (*destroy)(QrxFormatFileObj*);
    const char* warning;  // before the handle as text
  } cases[] = {
      {"DestroyQrxWriter", DestroyQrxWriter, ""},
      {"DestroyQrxReader", DestroyQrxReader, "warning! fp="},
  };
  std::vector<std::vector<unsigned char>> left;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.File(std::string(c.name) + ".qrx");
    // One worker: the tasks run, and write, in the order they were submitted.
    QrxFormatFileObj* writer = GetQrxWriter(path.c_str(), 1);
    ASSERT_NE(writer, nullptr);
    ASSERT_EQ(QrxSetScanConfig(writer, &cfg), 0u);
    ASSERT_EQ(QrxAddRoiInfo(writer, 0, 0, 600, 400), 0u);
    ASSERT_EQ(WriteTiles(writer, slide), 0u);
    testing::internal::CaptureStderr();
    c.destroy(writer);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, *c.warning == '\0' ? "" : c.warning + Ptr(writer) + " is a writer handle, released as one\n");
    left.push_back(ReadAllBytes(path));
  }
  ASSERT_GT(left[0].size(), 128u);
  EXPECT_EQ(left[0], left[1]);
  // A reader released through the writer's destroy function leaves its file as it was.
  QrxFormatFileObj* reader = GetQrxReader(dir.File("slide.qrx").c_str());
  ASSERT_NE(reader, nullptr);
  testing::internal::CaptureStderr();
  DestroyQrxWriter(reader);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "warning! fp=" + Ptr(reader) + " is a reader handle, released as one\n");
  EXPECT_EQ(ReadAllBytes(dir.File("slide.qrx")), slideBytes);
}
