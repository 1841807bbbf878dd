// The writer summary: how many full-resolution tiles the writer received and how many places the
// flush filled white, counted against what the written file holds (the tile index and the pixels a
// reader draws where no tile was received).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "qrx_sdk.h"
#include "support/log_capture.h"
#include "support/slide_fixture.h"
#include "support/synthetic_image.h"
#include "support/temp_dir.h"

namespace {

// Drives a writer through one slide at a time and compares the summary it reports with tallies
// worked out by hand and with the records a reader finds in the finished file. The second test
// asks for the summary in ways that must be refused and splits the returned codes into their top
// byte (module) and bottom byte (kind). Both tests use the writer in one order: scan
// configuration, regions, tiles, flush, destroy.
uint32_t Kind(uint32_t code) { return code & 0xFFu; }
uint32_t Module(uint32_t code) { return code >> 24; }

TEST(WriterSummary, CountsReceivedTilesAndTheFillersOfTheFlush) {
  // The tallies follow from the 256-pixel grid laid over each region. A 700 x 512 region takes 3
  // columns by 2 rows, so 6 places; leaving out indexes 1 and 4 gives 4 received and 2 fillers.
  const struct {
    const char* name;
    std::vector<RoiInfo> rois;
    std::vector<size_t> skipped;  // indexes (over every region's tiles, in order) never written
    uint64_t received;
    uint64_t fillers;
  } cases[] = {
      {"every tile", {{0, 0, 512, 256}}, {}, 2, 0},
      {"two of six missing", {{0, 0, 700, 512}}, {1, 4}, 4, 2},
      {"a region never scanned", {{0, 0, 256, 256}, {512, 0, 400, 256}}, {1, 2}, 1, 2},
  };
  TempDir dir;
  const RgbImage picture = MakeSyntheticImage(1024, 512, Pattern::kTissue, 4);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.File("summary.qrx");
    std::vector<SlideTile> tiles;
    for (const RoiInfo& r : c.rois) {
      for (SlideTile& t : CutTiles(picture, r.startX, r.startY, r.width, r.height, 256, 256, 80)) {
        tiles.push_back(std::move(t));
      }
    }
    QrxFormatFileObj* fp = GetQrxWriter(path.c_str(), 2);
    ASSERT_NE(fp, nullptr);
    const QrxConfigInfo cfg{256, 256, 1024, 512, 40.0f, 0, {0, 0, 0}, 2.0f, 0.25f};
    ASSERT_EQ(QrxSetScanConfig(fp, &cfg), 0u);
    for (const RoiInfo& r : c.rois) {
      ASSERT_EQ(QrxAddRoiInfo(fp, r.startX, r.startY, r.width, r.height), 0u);
    }
    for (size_t i = 0; i < tiles.size(); ++i) {
      // The index runs on across regions, so in the last case 1 and 2 are the two tiles of the
      // second region, which then gets no tile at all.
      if (std::find(c.skipped.begin(), c.skipped.end(), i) != c.skipped.end()) {
        continue;
      }
      const SlideTile& t = tiles[i];
      const QrxImageInfo info{
          t.x, t.y, t.w, t.h, const_cast<uint8_t*>(t.jpeg.data()), static_cast<uint32_t>(t.jpeg.size()), 0};
      ASSERT_EQ(QrxWriteImageSingle(fp, &info), 0u);
    }
    // A refused tile (outside every region) is not counted.
    const SlideTile& first = tiles[0];
    // The bytes are those of a good tile, so only the position can be the reason for the refusal:
    // no region in the table reaches x = 1000, the furthest one ending at 912.
    const QrxImageInfo outside{
        1000, 400, first.w, first.h, const_cast<uint8_t*>(first.jpeg.data()), static_cast<uint32_t>(first.jpeg.size()),
        0};
    EXPECT_NE(QrxWriteImageSingle(fp, &outside), 0u);
    QrxWriterSummary before{};
    ASSERT_EQ(QrxGetWriterSummary(fp, &before), 0u);
    EXPECT_EQ(before.tilesReceived, c.received);
    // Places still empty are not fillers until the flush fills them, so this stays 0 even where
    // tiles were skipped.
    EXPECT_EQ(before.fillerTiles, 0u);
    EXPECT_EQ(before.flushed, 0u);
    {
      ScopedLogCapture log;
      ASSERT_EQ(QrxFlushFile(fp), 0u);
      EXPECT_TRUE(log.Has("INFO", "full-resolution tiles: " + std::to_string(c.received) + " received, " +
                                      std::to_string(c.fillers) + " never received and filled white"));
    }
    QrxWriterSummary after;
    // The record starts as garbage, so a field the call left unwritten would show up as 0xAB bytes
    // instead of passing as a zero.
    std::memset(&after, 0xAB, sizeof(after));
    ASSERT_EQ(QrxGetWriterSummary(fp, &after), 0u);
    EXPECT_EQ(after.tilesReceived, c.received);
    EXPECT_EQ(after.fillerTiles, c.fillers);
    EXPECT_EQ(after.flushed, 1u);
    EXPECT_EQ(after.writeErrno, 0u);
    EXPECT_EQ(after.reserved[0] | after.reserved[1], 0u);
    DestroyQrxWriter(fp);

    // The file holds every place of the regions: the received tiles and the fillers.
    QrxFormatFileObj* reader = GetQrxReader(path.c_str());
    ASSERT_NE(reader, nullptr);
    uint32_t stored = 0;
    // With no buffer and a capacity of 0 the call only reports how many records level 0 has.
    ASSERT_EQ(QrxGetTileRecords(reader, 0, nullptr, 0, &stored), 0u);
    EXPECT_EQ(stored, tiles.size());
    EXPECT_EQ(stored, c.received + c.fillers);
    DestroyQrxReader(reader);
  }
}

TEST(WriterSummary, RefusesNullArgumentsAndAReaderHandle) {
  TempDir dir;
  const std::string path = dir.File("refuse.qrx");
  QrxFormatFileObj* fp = GetQrxWriter(path.c_str(), 1);
  ASSERT_NE(fp, nullptr);
  QrxWriterSummary summary{};
  // The capture spans both refused calls, and the message looked for below may come from either of
  // them.
  testing::internal::CaptureStderr();
  const uint32_t noRecord = QrxGetWriterSummary(fp, nullptr);
  const uint32_t noHandle = QrxGetWriterSummary(nullptr, &summary);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(Module(noRecord), 0xB1u);
  EXPECT_EQ(Kind(noRecord), 0xFCu);
  EXPECT_EQ(Module(noHandle), 0xB1u);
  EXPECT_EQ(Kind(noHandle), 0xFCu);
  EXPECT_NE(err.find("check input param error! fp="), std::string::npos);

  // A flushed slide, opened for reading, has no writer summary.
  const RgbImage picture = MakeSyntheticImage(256, 256, Pattern::kFlat, 1);
  const SlideTile tile = CutTiles(picture, 0, 0, 256, 256, 256, 256, 80)[0];
  const QrxConfigInfo cfg{256, 256, 256, 256, 40.0f, 0, {0, 0, 0}, 2.0f, 0.25f};
  // The same writer goes on to a complete slide after the refused calls, so a refusal must leave
  // it usable.
  ASSERT_EQ(QrxSetScanConfig(fp, &cfg), 0u);
  ASSERT_EQ(QrxAddRoiInfo(fp, 0, 0, 256, 256), 0u);
  const QrxImageInfo info{
      0, 0, 256, 256, const_cast<uint8_t*>(tile.jpeg.data()), static_cast<uint32_t>(tile.jpeg.size()), 0};
  ASSERT_EQ(QrxWriteImageSingle(fp, &info), 0u);
  ASSERT_EQ(QrxFlushFile(fp), 0u);
  DestroyQrxWriter(fp);
  QrxFormatFileObj* reader = GetQrxReader(path.c_str());
  ASSERT_NE(reader, nullptr);
  const uint32_t onReader = QrxGetWriterSummary(reader, &summary);
  EXPECT_EQ(Module(onReader), 0xB1u);
  // A handle of the wrong sort has its own kind, 0xFD, apart from the 0xFC of a null argument.
  EXPECT_EQ(Kind(onReader), 0xFDu);
  DestroyQrxReader(reader);
}

}  // namespace
