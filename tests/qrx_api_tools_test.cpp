// The exported slide functions of the tools family (QrxGetSourceInfo, QrxReadSourceBytes,
// QrxGetSlideLayout, QrxGetLevelLayout, QrxGetPrivateTags) on a slide written by the library's writer: the identity
// is the file's own (stat), the raw bytes are the file's bytes, and the stored tiles lie inside
// the pixel data where the tile index says.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "qrx_sdk.h"
#include "support/temp_dir.h"
#include "support/written_slide.h"
#include "utils/qrx_error.h"

namespace {

constexpr uint32_t kModuleTools = 0xAA;

class QrxApiToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.File("slide.qrx");
    SlideRecipe recipe;
    recipe.imageWidth = 700;
    recipe.imageHeight = 500;
    recipe.rois = {RoiInfo{0, 0, 300, 260}, RoiInfo{400, 100, 300, 400}};
    WrittenSlide written;
    ASSERT_EQ(WriteSlide(path_, recipe, &written,
                         {{0xFF000009u, "nine"}, {QRX_UID_SOURCE_NOTE, "source=a.tif"}, {0xFF000002u, ""}}),
              "");
    fp_ = GetQrxReader(path_.c_str());
    ASSERT_NE(fp_, nullptr);
  }
  void TearDown() override { DestroyQrxReader(fp_); }

  TempDir dir_;
  std::string path_;
  QrxFormatFileObj* fp_ = nullptr;
};

TEST_F(QrxApiToolsTest, ArgumentChecksPrintTheirLineAndReturnKindFC) {
  QrxSourceInfo source{};
  QrxSlideLayout layout{};
  QrxLevelLayout level{};
  uint32_t levels = 0;
  ASSERT_EQ(QrxGetLayerNum(fp_, &levels), 0u);
  QrxPrivateInfo entries[4] = {};
  uint32_t count = 7;
  std::vector<uint8_t> buffer(16, 0);
  const uint64_t size = ReadAllBytes(path_).size();
  struct Case {
    const char* name;
    std::function<uint32_t()> call;
    std::string line;
  };
  const Case cases[] = {
      {"SourceFp", [&] { return QrxGetSourceInfo(nullptr, &source); }, "check input param error! fp=(nil), info=0x"},
      {"SourceInfo", [&] { return QrxGetSourceInfo(fp_, nullptr); }, ", info=(nil)\n"},
      {"ReadFp", [&] { return QrxReadSourceBytes(nullptr, 0, buffer.data(), 4); },
       "check input param error! fp=(nil), buffer=0x"},
      {"ReadBuffer", [&] { return QrxReadSourceBytes(fp_, 0, nullptr, 4); }, ", buffer=(nil)\n"},
      {"ReadPastEnd", [&] { return QrxReadSourceBytes(fp_, size - 3, buffer.data(), 4); },
       "check input param error! offset=" + std::to_string(size - 3) + ", length=4, size=" + std::to_string(size) +
           "\n"},
      {"ReadOffsetPastEnd", [&] { return QrxReadSourceBytes(fp_, size + 1, buffer.data(), 0); },
       "check input param error! offset=" + std::to_string(size + 1) + ", length=0"},
      {"ReadWrapping", [&] { return QrxReadSourceBytes(fp_, 8, buffer.data(), UINT64_MAX - 4); },
       "check input param error! offset=8, length=" + std::to_string(UINT64_MAX - 4)},
      {"LayoutFp", [&] { return QrxGetSlideLayout(nullptr, &layout); }, "check input param error! fp=(nil), layout=0x"},
      {"Layout", [&] { return QrxGetSlideLayout(fp_, nullptr); }, ", layout=(nil)\n"},
      {"LevelLayoutFp", [&] { return QrxGetLevelLayout(nullptr, 0, &level); },
       "check input param error! fp=(nil), info=0x"},
      {"LevelLayout", [&] { return QrxGetLevelLayout(fp_, 0, nullptr); }, ", info=(nil)\n"},
      {"LevelLayoutLevel", [&] { return QrxGetLevelLayout(fp_, levels, &level); },
       "check input param error! level=" + std::to_string(levels) + ", layerNum=" + std::to_string(levels) + "\n"},
      {"BlockWidth", [&] { return QrxGetDownsamplingBlock(256, 256, 2, nullptr, &count); },
       "check input param error! blockWidth=(nil), blockHeight=0x"},
      {"BlockHeight", [&] { return QrxGetDownsamplingBlock(256, 256, 2, &count, nullptr); }, ", blockHeight=(nil)\n"},
      {"BlockTile", [&] { return QrxGetDownsamplingBlock(0, 256, 2, &count, &count); },
       "check input param error! tileWidth=0, tileHeight=256, ratio=2\n"},
      {"BlockRatio", [&] { return QrxGetDownsamplingBlock(256, 256, 3, &count, &count); },
       "check input param error! tileWidth=256, tileHeight=256, ratio=3\n"},
      {"TagsFp", [&] { return QrxGetPrivateTags(nullptr, entries, 4, &count); },
       "check input param error! fp=(nil), count=0x"},
      {"TagsCount", [&] { return QrxGetPrivateTags(fp_, entries, 4, nullptr); }, ", count=(nil)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::internal::CaptureStderr();
    const uint32_t ret = c.call();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(QrxErrModule(ret), kModuleTools);
    EXPECT_EQ(QrxErrKind(ret), 0xFCu);
    EXPECT_NE(err.find(c.line), std::string::npos) << err;
  }
  EXPECT_EQ(source.size, 0u);
  EXPECT_EQ(layout.pixelDataLength, 0u);
  EXPECT_EQ(level.frameWidth, 0u);
  EXPECT_EQ(count, 7u);
  EXPECT_EQ(entries[0].uid, 0u);
  EXPECT_EQ(buffer, std::vector<uint8_t>(16, 0));
}

TEST_F(QrxApiToolsTest, IdentityIsTheOpenedFilesEvenAfterThePathIsReplaced) {
  struct stat before {};
  ASSERT_EQ(stat(path_.c_str(), &before), 0);
  // The path now names another file; the handle still reads (and identifies) the one it opened.
  WriteAllBytes(dir_.File("other"), {1, 2, 3});
  ASSERT_EQ(rename(dir_.File("other").c_str(), path_.c_str()), 0);
  QrxSourceInfo info;
  memset(&info, 0xFF, sizeof(info));
  ASSERT_EQ(QrxGetSourceInfo(fp_, &info), 0u);
  EXPECT_EQ(info.kind, static_cast<uint32_t>(QRX_SOURCE_FILE));
  EXPECT_EQ(info.reserved0, 0u);
  EXPECT_EQ(info.size, static_cast<uint64_t>(before.st_size));
  EXPECT_EQ(info.device, static_cast<uint64_t>(before.st_dev));
  EXPECT_EQ(info.inode, static_cast<uint64_t>(before.st_ino));
  EXPECT_EQ(info.modifiedNs, int64_t{before.st_mtim.tv_sec} * 1000000000 + before.st_mtim.tv_nsec);
  EXPECT_EQ(info.etag[0], '\0');
}

TEST_F(QrxApiToolsTest, RawReadsAreTheFilesBytes) {
  const std::vector<unsigned char> file = ReadAllBytes(path_);
  ASSERT_GT(file.size(), 1000u);
  struct Range {
    uint64_t offset, length;
  };
  const Range ranges[] = {{0, file.size()}, {0, 1}, {file.size() - 1, 1}, {123, 777}, {file.size(), 0}};
  for (const Range& r : ranges) {
    SCOPED_TRACE(std::to_string(r.offset) + "+" + std::to_string(r.length));
    std::vector<uint8_t> got(r.length + 1, 0xEE);
    ASSERT_EQ(QrxReadSourceBytes(fp_, r.offset, got.data(), r.length), 0u);
    EXPECT_TRUE(std::equal(got.begin(), got.end() - 1, file.begin() + static_cast<std::ptrdiff_t>(r.offset)));
    EXPECT_EQ(got.back(), 0xEE);  // nothing past `length`
  }
}

// Every stored tile of every level lies inside the pixel data, and its raw bytes there are the
// stream QrxReadStoredTile gives.
TEST_F(QrxApiToolsTest, StoredTilesLieInThePixelData) {
  QrxSlideLayout layout;
  memset(&layout, 0xFF, sizeof(layout));
  ASSERT_EQ(QrxGetSlideLayout(fp_, &layout), 0u);
  for (uint32_t r : layout.reserved) EXPECT_EQ(r, 0u);
  EXPECT_EQ(layout.privateCount, 3u);
  EXPECT_GT(layout.blockWidth, 0u);
  EXPECT_EQ(layout.blockWidth % 256, 0u);
  EXPECT_EQ(layout.blockHeight % 256, 0u);
  uint32_t blockWidth = 0, blockHeight = 0;  // what the writer used, asked without a handle
  ASSERT_EQ(QrxGetDownsamplingBlock(256, 256, 2, &blockWidth, &blockHeight), 0u);
  EXPECT_EQ(blockWidth, layout.blockWidth);
  EXPECT_EQ(blockHeight, layout.blockHeight);
  uint32_t levels = 0;
  ASSERT_EQ(QrxGetLayerNum(fp_, &levels), 0u);
  uint64_t tiles = 0, bytes = 0, storedBytes = 0;
  for (uint32_t level = 0; level < levels; ++level) {
    uint32_t count = 0;
    ASSERT_EQ(QrxGetTileRecords(fp_, level, nullptr, 0, &count), 0u);
    std::vector<QrxTileRecord> records(count);
    ASSERT_EQ(QrxGetTileRecords(fp_, level, records.data(), count, &count), 0u);
    for (const QrxTileRecord& t : records) {
      ASSERT_GE(t.offset, layout.pixelDataOffset);
      ASSERT_LE(t.offset + t.bytes, layout.pixelDataOffset + layout.pixelDataLength);
      std::vector<uint8_t> raw(t.bytes);
      ASSERT_EQ(QrxReadSourceBytes(fp_, t.offset, raw.data(), t.bytes), 0u);
      QrxImageInfo stored{};
      ASSERT_EQ(QrxReadStoredTile(fp_, level, t.x, t.y, &stored), 0u);
      EXPECT_EQ(raw, std::vector<uint8_t>(stored.data, stored.data + stored.dataLen));
      QrxDestroyImage(&stored);
      bytes += t.bytes;
    }
    tiles += count;
    // The frame: the whole picture at the level's scale; at least the tiles of the index.
    QrxLevelInfo info{};
    ASSERT_EQ(QrxGetLevelInfo(fp_, level, &info), 0u);
    QrxLevelLayout stored;
    memset(&stored, 0xFF, sizeof(stored));
    ASSERT_EQ(QrxGetLevelLayout(fp_, level, &stored), 0u);
    EXPECT_EQ(stored.level, level);
    EXPECT_EQ(stored.reserved, 0u);
    const uint32_t scale = static_cast<uint32_t>(info.downsample);
    EXPECT_EQ(stored.frameWidth, (700 + scale - 1) / scale);
    EXPECT_EQ(stored.frameHeight, (500 + scale - 1) / scale);
    EXPECT_GE(stored.tileCount, count);
    EXPECT_GE(stored.bytes, info.bytes);
    storedBytes += stored.bytes;
  }
  EXPECT_GT(tiles, 4u);
  EXPECT_LE(bytes, layout.pixelDataLength);
  EXPECT_LE(storedBytes, layout.pixelDataLength);
}

TEST_F(QrxApiToolsTest, PrivateTagsAreListedByTagWithTheirLengths) {
  uint32_t count = 0;
  ASSERT_EQ(QrxGetPrivateTags(fp_, nullptr, 0, &count), 0u);
  EXPECT_EQ(count, 3u);
  QrxPrivateInfo entries[4];
  memset(entries, 0xFF, sizeof(entries));
  ASSERT_EQ(QrxGetPrivateTags(fp_, entries, 4, &count), 0u);
  ASSERT_EQ(count, 3u);
  const uint32_t tags[] = {QRX_UID_SOURCE_NOTE, 0xFF000002u, 0xFF000009u};
  const uint32_t lengths[] = {12, 0, 4};
  for (uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(entries[i].uid, tags[i]);
    EXPECT_EQ(entries[i].length, lengths[i]);
    EXPECT_EQ(entries[i].data, nullptr);
    EXPECT_EQ(entries[i].padding0 | entries[i].padding1, 0u);
  }
  EXPECT_EQ(entries[3].uid, 0xFFFFFFFFu);  // past the count: untouched
  ASSERT_EQ(QrxGetPrivateTags(fp_, entries, 1, &count), 0u);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(entries[0].uid, QRX_UID_SOURCE_NOTE);
  QrxPrivateInfo note{};
  note.uid = QRX_UID_SOURCE_NOTE;
  ASSERT_EQ(QrxReadPrivateInfo(fp_, &note), 0u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(note.data), note.length), "source=a.tif");
  QrxDestroyPrivateInfo(&note);
}

// The URL as messages show it: no credentials, query or fragment; cut to the capacity, always
// terminated; nothing written when an argument is refused.
TEST(QrxApiToolsUrl, MessagesShowTheUrlWithoutSecrets) {
  const struct {
    const char* url;
    size_t cap;
    const char* shown;
  } cases[] = {
      {"https://user:secret@example.org:8443/slides/a.qrx?X-Sig=abc#frag", 256,
       "https://example.org:8443/slides/a.qrx"},
      {"http://example.org/a.qrx", 256, "http://example.org/a.qrx"},
      {"http://example.org/a.qrx", 8, "http://"},
      {"not a url", 256, "(url)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    std::vector<char> out(c.cap + 1, 'Z');
    ASSERT_EQ(QrxUrlForMessages(c.url, out.data(), c.cap), 0u);
    EXPECT_STREQ(out.data(), c.shown);
    EXPECT_EQ(out[c.cap], 'Z');
  }
  char out[4] = {'Z', 'Z', 'Z', 'Z'};
  const struct {
    const char* url;
    char* out;
    size_t cap;
    const char* line;
  } refused[] = {{nullptr, out, 4, "check input param error! url=(nil), out=0x"},
                 {"http://h/", nullptr, 4, ", out=(nil), outCap=4\n"},
                 {"http://h/", out, 0, ", outCap=0\n"}};
  for (const auto& r : refused) {
    SCOPED_TRACE(r.line);
    testing::internal::CaptureStderr();
    const uint32_t ret = QrxUrlForMessages(r.url, r.out, r.cap);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(QrxErrModule(ret), kModuleTools);
    EXPECT_EQ(QrxErrKind(ret), 0xFCu);
    EXPECT_NE(err.find(r.line), std::string::npos) << err;
    EXPECT_EQ(out[0], 'Z');
  }
}

TEST(QrxApiToolsWriter, AWriterHandleReadsNoSlide) {
  TempDir dir;
  QrxFormatFileObj* writer = GetQrxWriter(dir.File("w.qrx").c_str(), 1);
  ASSERT_NE(writer, nullptr);
  QrxSourceInfo source{};
  QrxSlideLayout layout{};
  QrxLevelLayout level{};
  uint32_t count = 0;
  uint8_t byte = 0;
  const uint32_t codes[] = {QrxGetSourceInfo(writer, &source), QrxReadSourceBytes(writer, 0, &byte, 1),
                            QrxGetSlideLayout(writer, &layout), QrxGetPrivateTags(writer, nullptr, 0, &count),
                            QrxGetLevelLayout(writer, 0, &level)};
  for (const uint32_t code : codes) {
    EXPECT_EQ(QrxErrModule(code), kModuleTools);
    EXPECT_EQ(QrxErrKind(code), 0xFDu);
  }
  DestroyQrxWriter(writer);
}

}  // namespace
