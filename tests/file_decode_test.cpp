// The reader on hand-built files: header and root entries in the three widths, the parsers'
// strictness and tolerance, the tile index, region reading, attached pictures, private entries,
// and the hostile-file guards (lengths, short values, tile grids, oversized or undersized tiles).
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

// clang-format off
#include <jpeglib.h>
// clang-format on

#include "kernelsdk/data_entry.h"
#include "kernelsdk/file_common.h"
#include "kernelsdk/file_decode.h"
#include "kernelsdk/qrx_tags.h"
#include "kernelsdk/region_draw.h"
#include "support/container_builder.h"
#include "support/hand_built_slide.h"
#include "support/libjpeg_ref.h"
#include "support/synthetic_image.h"
#include "support/temp_dir.h"
#include "utils/qrx_error.h"
#include "utils/qrx_log.h"

namespace {
using namespace entry;

// Error codes split into a module and a kind. Tests compare both halves, so a refusal that comes
// from the wrong layer fails a test even when the kind is right.
constexpr uint32_t kModuleDecode = 0xA1;
constexpr uint32_t kModuleSchema = 0xA8;

// Captures the log lines written while it lives.
class LogCapture {
 public:
  // The log goes to an unnamed temporary file, so the logger's real output path is exercised. A
  // second capture made while one is alive takes the output over, and its end sets the log file to
  // null instead of giving it back to the first, so captures must not be nested.
  LogCapture() : file_(tmpfile()) { QrxSetLogFile(file_); }
  ~LogCapture() {
    // Detach the logger before closing the file, or the next log line would be written to a closed
    // stream.
    QrxSetLogFile(nullptr);
    fclose(file_);
  }
  // Rereads the whole log from the start, so a capture can be queried repeatedly while logging
  // goes on. The loop must run until fread returns 0: that leaves the position at the end for the
  // next log line, and C allows writing after reading without a seek only once end of file was
  // met.
  std::string Text() const {
    fflush(file_);
    std::string text;
    rewind(file_);
    char buf[4096];
    size_t n = 0;
    while ((n = fread(buf, 1, sizeof(buf), file_)) > 0) {
      text.append(buf, n);
    }
    return text;
  }
  bool Has(const std::string& s) const { return Text().find(s) != std::string::npos; }

 private:
  FILE* file_;
};

// The code's module and kind, for assertions that read well.
struct Code {
  // Comparing the halves as one value lets a single EXPECT_EQ check both, and the stream operator
  // prints them by name when it fails.
  uint32_t module;
  uint32_t kind;
  bool operator==(const Code& o) const { return module == o.module && kind == o.kind; }
};
Code Split(uint32_t code) { return Code{QrxErrModule(code), QrxErrKind(code)}; }
std::ostream& operator<<(std::ostream& os, const Code& c) {
  return os << std::hex << "module 0x" << c.module << " kind 0x" << c.kind;
}

// A reader handle decoded from bytes written to a file.
struct Decoded {
  // The reader exists whatever ret says, so a test can inspect what a failed decode left behind.
  std::unique_ptr<QrxReader> fp;
  uint32_t ret = 0;
};

// Later region and picture reads go back to the file on disk. Callers therefore declare the
// TempDir before the Decoded, which makes the directory outlive the reader.
Decoded DecodeBytes(const TempDir& dir, const std::vector<uint8_t>& bytes, const std::string& name = "slide.qrx") {
  const std::string path = dir.File(name);
  WriteAllBytes(path, bytes);
  Decoded d;
  d.fp = std::make_unique<QrxReader>();
  d.ret = d.fp->DecodeQrxFormatFile(path);
  return d;
}

// Builds equipment, pixel data, scan results and specimen, in that order. The pixel data is 1024
// filler bytes and no JPEG, so these files serve checks of the index and of refusals made before
// decoding; tests that need pixels use MakeHandBuiltSlide instead.
std::vector<uint8_t> FileWith(uint16_t offsetType, const std::vector<BuiltRoi>& rois,
                              const std::vector<BuiltFrame>& frames, uint32_t tile = 256, float ratio = 2.0f) {
  ContainerBuilder b(offsetType);
  b.Add(SeqOf(kUidEquipment, Str(kUidManufacturer, "maker"), Str(kUidModelName, "model")));
  b.AddPixelData(std::vector<uint8_t>(1024, 0xAB));
  b.MarkScanResult();
  b.Add(ScanResultsEntry(ScanConfigEntry(tile, tile, ratio), ImageEntry(rois, frames)));
  b.Add(SeqOf(kUidSpecimen, Str(kUidSlideNo, "S-1")));
  return b.Build();
}

const std::vector<BuiltRoi> kOneRoi = {{0, 0, 512, 256}};
// Tiles are x, y, width, height, offset and length, with offsets counted from the start of the
// pixel data. The three byte ranges join up: 0 to 100, 100 to 220 and 220 to 300. Frame 1 is frame
// 0 halved, 512 x 256 becoming 256 x 128, which fits the default ratio of 2.
const std::vector<BuiltFrame> kTwoFrames = {
    {0, 40.0f, 512, 256, {{0, 0, 256, 256, 0, 100}, {256, 0, 256, 256, 100, 120}}},
    {1, 20.0f, 256, 128, {{0, 0, 256, 128, 220, 80}}},
};

// Reads a region through ReadRegion with a buffer sized as the exported function sizes it.
struct RegionResult {
  // An empty jpeg does not by itself mean failure: a read can return 0 with no bytes, as the
  // missing-tile test shows. Check ret first.
  uint32_t ret = 0;
  std::vector<uint8_t> jpeg;
};

// The image id is fixed at 0; tests that need another one call ReadRegion directly.
RegionResult ReadRegionOf(QrxReader& fp, uint32_t x, uint32_t y, uint32_t w, uint32_t h, float scale,
                          uint32_t scanId = 0) {
  QrxImageInfo req{};
  req.x = x;
  req.y = y;
  req.width = w;
  req.height = h;
  // dataLen goes in as the capacity and comes back as the length of the JPEG. For 256 x 256 the
  // capacity is 196608 bytes of pixels plus 16384 spare, 212992 in all. The sum is done in 32
  // bits, so keep test regions small.
  req.dataLen = w * h * 3 + 0x4000;
  req.data = static_cast<uint8_t*>(QrxMalloc(req.dataLen));
  RegionResult r;
  r.ret = ReadRegion(fp, req, scale, scanId, 0);
  if (r.ret == 0) {
    // Copy before the buffer is freed below. The free runs on failure too, because the request
    // buffer belongs to the caller on both paths.
    r.jpeg.assign(req.data, req.data + req.dataLen);
  }
  QrxFree(req.data);
  return r;
}

// ======== header and root entries ========

TEST(DecodeHeader, AllThreeEntryWidthsDecodeToTheSameIndex) {
  // The width changes how entry lengths are stored, not what they mean, so the same expectations
  // hold for the three files. Slots are in row order, which puts the tile at x = 256 into slot 1.
  // The builder is given no region for frame 1; its 256 x 128 comes from halving the 512 x 256
  // region.
  for (uint16_t width : {16, 32, 64}) {
    SCOPED_TRACE(width);
    TempDir dir;
    Decoded d = DecodeBytes(dir, FileWith(width, kOneRoi, kTwoFrames));
    ASSERT_EQ(d.ret, 0u);
    EXPECT_EQ(d.fp->offsetType, width);
    ASSERT_EQ(d.fp->scanResults.size(), 1u);
    const ImageInfo& image = d.fp->scanResults[0].images.at(0);
    ASSERT_EQ(image.frames.size(), 2u);
    const FrameRoi& roi0 = image.frames[0].frameRois.at(0);
    ASSERT_EQ(roi0.roiTiles.size(), 2u);
    EXPECT_EQ(roi0.roiTiles[1].offset, 100u);
    EXPECT_EQ(roi0.roiTiles[1].jpegLen, 120u);
    const FrameRoi& roi1 = image.frames[1].frameRois.at(0);
    EXPECT_EQ(roi1.w, 256u);
    EXPECT_EQ(roi1.h, 128u);
    ASSERT_EQ(roi1.roiTiles.size(), 1u);
    EXPECT_EQ(roi1.roiTiles[0].offset, 220u);
    EXPECT_EQ(d.fp->equipmentInfo.modelName, "model");
    EXPECT_EQ(d.fp->specimenInfo.slideNo, "S-1");
    // The pixel data of the builder starts right after its entry header.
    EXPECT_EQ(d.fp->pixelEntry.pixeLen, 1024u);
  }
}

// Each text in messages must appear in the log, in any order.
struct BrokenFileCase {
  const char* name;
  std::vector<uint8_t> bytes;
  Code code;
  std::vector<std::string> messages;
};

// Takes the bytes by value, so the good file it is handed stays intact for the next case. A
// position past the end throws instead of writing out of bounds.
std::vector<uint8_t> Mutated(std::vector<uint8_t> bytes, size_t pos, uint8_t value) {
  bytes.at(pos) = value;
  return bytes;
}

// drop must not exceed the size, since the unsigned subtraction would wrap.
std::vector<uint8_t> Truncated(std::vector<uint8_t> bytes, size_t drop) {
  bytes.resize(bytes.size() - drop);
  return bytes;
}

// A header with no root entry behind it is refused: the reader needs at least one entry.
std::vector<uint8_t> HeaderOnly() {
  ContainerBuilder b(64);
  return b.Build();
}

// A file whose only entry declares a value far longer than the file.
std::vector<uint8_t> HugeDeclaredEntry(uint16_t width) {
  ContainerBuilder b(width);
  DataEntryNode hdr;
  hdr.uid = kUidEquipment;
  hdr.dt = DT_SEQUENCE;
  // Each length is close to the limit of its width, except for the 64-bit one, which is 2^40 to go
  // beyond 32 bits. The messages expected for these files name 65520, 4294967280 and, for the
  // 64-bit file, 4294967295 instead of 2^40. All of them report retLen=16, the zero bytes added
  // below.
  hdr.length = width == 64 ? (1ull << 40) : width == 32 ? 0xFFFFFFF0u : 0xFFF0u;
  std::vector<uint8_t> raw(DataEntryNode::GetDeHdrSize(width));
  hdr.SerializeHdr(width, raw.data());
  b.AddBytes(raw);
  b.AddBytes(std::vector<uint8_t>(16, 0));
  return b.Build();
}

// A sequence whose only child declares more bytes than the sequence holds.
std::vector<uint8_t> ChildOverrunsParent() {
  // The parent is complete in the file, so reading it succeeds and the fault shows up only when
  // the children are built from its value. That is why this case expects module 0xA3 and not the
  // decoder's own module.
  ContainerBuilder b(64);
  std::vector<uint8_t> raw(22 + 22 + 4, 0);
  DataEntryNode parent;
  parent.uid = kUidEquipment;
  parent.dt = DT_SEQUENCE;
  parent.count = 1;
  // 26 is the child's 22-byte header plus the 4 value bytes that follow it.
  parent.length = 26;
  parent.SerializeHdr(64, raw.data());
  DataEntryNode child;
  child.uid = kUidManufacturer;
  child.dt = DT_STRING;
  child.count = 1;
  child.length = 9;  // 4 bytes follow
  child.SerializeHdr(64, raw.data() + 22);
  b.AddBytes(raw);
  return b.Build();
}

// Position 12 holds the low byte of the entry width and position 5 the byte that ends the
// signature. EntryHeaderCut keeps 138 bytes, the 128-byte file header and 10 of the 22 bytes of
// the first entry header. The newline in its message matters: a cut header ends the line there,
// while a cut value goes on with readLen.
std::vector<BrokenFileCase> BrokenFileCases() {
  const std::vector<uint8_t> good = FileWith(64, kOneRoi, kTwoFrames);
  std::vector<uint8_t> shortSignature = {'M', 'E', 'D', 'I', 'C'};
  return {
      {"OffsetType0", Mutated(good, 12, 0), {kModuleDecode, 0xFC}, {"offsetType=0 error!"}},
      {"OffsetType8", Mutated(good, 12, 8), {kModuleDecode, 0xFC}, {"offsetType=8 error!"}},
      {"OffsetType48", Mutated(good, 12, 48), {kModuleDecode, 0xFC}, {"offsetType=48 error!"}},
      {"OffsetType128", Mutated(good, 12, 128), {kModuleDecode, 0xFC}, {"offsetType=128 error!"}},
      {"SignatureNotTerminated", Mutated(good, 5, 'X'), {kModuleDecode, 0xFC}, {"check signature failed!"}},
      {"SignatureWrongLetter", Mutated(good, 0, 'N'), {kModuleDecode, 0xFC}, {"check signature failed!"}},
      {"ShorterThanSignature", shortSignature, {kModuleDecode, 0xFC}, {"check signature failed!"}},
      {"HeaderOnly", HeaderOnly(), {kModuleDecode, 0xFE}, {"file is broken!\n", "read root entry failed!"}},
      {"EntryHeaderCut", Truncated(good, good.size() - 128 - 10), {kModuleDecode, 0xFE}, {"file is broken!\n"}},
      {"LastEntryValueCut",
       Truncated(good, 3),
       {kModuleDecode, 0xFE},
       {"file is broken! readLen=", "read root entry failed!"}},
      {"HugeEntry64", HugeDeclaredEntry(64), {kModuleDecode, 0xFE}, {"file is broken! readLen=4294967295, retLen=16"}},
      {"HugeEntry32", HugeDeclaredEntry(32), {kModuleDecode, 0xFE}, {"file is broken! readLen=4294967280, retLen=16"}},
      {"HugeEntry16", HugeDeclaredEntry(16), {kModuleDecode, 0xFE}, {"file is broken! readLen=65520, retLen=16"}},
      {"ChildOverrunsParent",
       ChildOverrunsParent(),
       {0xA3, 0xFC},
       {"value left is not enough!", "build entry node failed!"}},
  };
}

// Directory and capture are made anew for each case, so a message left by an earlier file cannot
// satisfy a later one.
TEST(DecodeHeader, BrokenFilesAreRefusedWithTheirCodeAndMessage) {
  for (const BrokenFileCase& c : BrokenFileCases()) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    LogCapture log;
    Decoded d = DecodeBytes(dir, c.bytes);
    EXPECT_EQ(Split(d.ret), c.code);
    for (const std::string& m : c.messages) {
      EXPECT_TRUE(log.Has(m)) << "missing: " << m << "\n" << log.Text();
    }
  }
}

// A missing file gives the same code as a broken one, so the message is what tells them apart.
TEST(DecodeHeader, MissingFileFailsToOpen) {
  TempDir dir;
  LogCapture log;
  QrxReader fp;
  EXPECT_EQ(Split(fp.DecodeQrxFormatFile(dir.File("absent.qrx"))), (Code{kModuleDecode, 0xFE}));
  EXPECT_TRUE(log.Has("open file failed!"));
}

// The next entry would start about a megabyte further on, past the end of the file. The reader
// takes this as the end of the entries and succeeds with what it has; the scan results behind the
// pixel data are not seen, and the declared length is kept as it stands.
TEST(DecodeHeader, PixelDataLongerThanTheFileEndsDecodingAfterIt) {
  ContainerBuilder b(64);
  b.Add(SeqOf(kUidEquipment, Str(kUidModelName, "model")));
  b.AddPixelData(std::vector<uint8_t>(64, 1), /*declaredLength=*/1 << 20);
  b.Add(ScanResultsEntry(ScanConfigEntry(256, 256, 2.0f), ImageEntry(kOneRoi, kTwoFrames)));
  TempDir dir;
  Decoded d = DecodeBytes(dir, b.Build());
  ASSERT_EQ(d.ret, 0u);
  EXPECT_EQ(d.fp->equipmentInfo.modelName, "model");
  EXPECT_TRUE(d.fp->scanResults.empty());
  EXPECT_EQ(d.fp->pixelEntry.pixeLen, 1u << 20);
}

// With the pixel data at offset p, p plus 2^64 - 2 wraps to p - 2, inside the entry's own header.
// Following that offset would send the reader backwards to parse bytes it has already passed, so
// it stops there. The equipment name stays empty because that entry is not reached.
TEST(DecodeHeader, PixelDataLengthThatWrapsTheOffsetStopsDecoding) {
  ContainerBuilder b(64);
  b.AddPixelData(std::vector<uint8_t>(8, 1), /*declaredLength=*/UINT64_MAX - 1);
  b.Add(SeqOf(kUidEquipment, Str(kUidModelName, "model")));
  TempDir dir;
  Decoded d = DecodeBytes(dir, b.Build());
  ASSERT_EQ(d.ret, 0u);
  EXPECT_TRUE(d.fp->equipmentInfo.modelName.empty());
}

// Here the tile index is parsed before the start of the pixel data is known. This works because
// tile offsets stay relative in the index; the absolute start is held apart in pixelEntry.
TEST(DecodeHeader, PixelDataMayStandAnywhereAndOffsetsCountFromIt) {
  ContainerBuilder b(32);
  b.Add(ScanResultsEntry(ScanConfigEntry(256, 256, 2.0f), ImageEntry(kOneRoi, kTwoFrames)));
  const uint64_t start = b.AddPixelData(std::vector<uint8_t>(400, 7));
  TempDir dir;
  Decoded d = DecodeBytes(dir, b.Build());
  ASSERT_EQ(d.ret, 0u);
  EXPECT_EQ(d.fp->pixelEntry.fileOffset, start);
}

// A private entry of length 0 is kept as a present entry, not dropped, so its uid also counts when
// repeats are looked for.
TEST(DecodeHeader, UnknownRootEntriesBecomePrivateAndARepeatIsRefused) {
  ContainerBuilder b(64);
  b.Add(ScanResultsEntry(ScanConfigEntry(256, 256, 2.0f), ImageEntry(kOneRoi, kTwoFrames)));
  b.Add(Raw(0xFF000000, DT_BYTES, {1, 2, 3}));
  b.Add(Raw(0x12345678, DT_BYTES, {}));
  {
    TempDir dir;
    Decoded d = DecodeBytes(dir, b.Build());
    ASSERT_EQ(d.ret, 0u);
    ASSERT_EQ(d.fp->privateInfos.count(0xFF000000), 1u);
    const PrivateInfo& p = *d.fp->privateInfos.at(0xFF000000);
    EXPECT_EQ(p.length, 3u);
    EXPECT_EQ(std::vector<uint8_t>(p.data.get(), p.data.get() + 3), (std::vector<uint8_t>{1, 2, 3}));
    ASSERT_EQ(d.fp->privateInfos.count(0x12345678), 1u);
    EXPECT_EQ(d.fp->privateInfos.at(0x12345678)->length, 0u);
  }
  // The same builder is extended and built again, so the second file is the first plus one
  // repeated uid. The repeat fails the whole decode instead of replacing the earlier value.
  b.Add(Raw(0xFF000000, DT_BYTES, {9}));
  TempDir dir;
  LogCapture log;
  Decoded d = DecodeBytes(dir, b.Build());
  EXPECT_EQ(Split(d.ret), (Code{kModuleDecode, 0xFD}));
  EXPECT_TRUE(log.Has("is repeated private info!"));
  EXPECT_TRUE(log.Has("read entry failed!"));
}

// ======== parsers of the scan results ========

// Parses a scan-result list with an ample budget; the log is captured by the caller.
uint32_t ParseScans(const DataEntryNode& node, std::deque<ScanResult>& scans) {
  // 2^40 bytes is far more than these trees need, so a refusal in a test using this helper comes
  // from the rule under test and not from the budget.
  QrxIndexBudget budget(1ull << 40);
  return ParseMultiScanResult(node, scans, budget);
}

DataEntryNode DefaultConfig() { return ScanConfigEntry(256, 256, 2.0f); }
DataEntryNode DefaultImage() { return ImageEntry(kOneRoi, kTwoFrames); }

// Ratio and size are plain labels here: the size stays 512 x 256 whatever the id. The grid of a
// frame follows from the regions, the configured ratio and the position of the frame, so tests can
// pass many frames without computing sizes.
DataEntryNode FrameEntry(uint32_t id, float ratio, std::vector<DataEntryNode> tiles) {
  return SeqOf(kUidFrame, U32(kUidFrameId, id), F32(kUidFrameRatio, ratio), U32(kUidFrameWidth, 512),
               U32(kUidFrameHeight, 256), Seq(kUidMultiTile, std::move(tiles)));
}

DataEntryNode RoiEntry(uint32_t x, uint32_t y, uint32_t w, uint32_t h) {
  return SeqOf(kUidRoi, U32(kUidRoiWidth, w), U32(kUidRoiHeight, h), U32(kUidRoiStartX, x), U32(kUidRoiStartY, y));
}

DataEntryNode ImageOf(DataEntryNode rois, DataEntryNode frames) {
  return SeqOf(kUidImage, U32(kUidImageId, 0), std::move(rois), std::move(frames));
}

// The lists are filled by push_back and moved on, which hands the subtree over without copying it;
// an initializer list can only be copied from.
DataEntryNode SimpleImageWithTile(DataEntryNode tile) {
  std::vector<DataEntryNode> tiles;
  tiles.push_back(std::move(tile));
  std::vector<DataEntryNode> frames;
  frames.push_back(FrameEntry(0, 40.0f, std::move(tiles)));
  return ImageOf(SeqOf(kUidMultiRoi, RoiEntry(0, 0, 512, 256)), Seq(kUidMultiFrame, std::move(frames)));
}

// build is a function, so each case parses a tree made for it alone. The message is checked on
// success as well, which is how the tolerant cases prove that the parser went through the odd
// part.
struct ParserCase {
  const char* name;
  DataEntryNode (*build)();
  uint32_t kind;  // 0: success
  const char* message;
  uint32_t module = kModuleDecode;
};

DataEntryNode NotASequence() { return Raw(kUidMultiScanResult, DT_BYTES, {1, 2}); }
DataEntryNode ForeignScanResult() { return SeqOf(kUidMultiScanResult, SeqOf(0x00050003)); }
DataEntryNode ScanResultNotSequence() { return SeqOf(kUidMultiScanResult, Raw(kUidScanResult, DT_BYTES, {0})); }
// The image list is sound, so the missing configuration alone causes the refusal.
DataEntryNode NoConfiguration() {
  return SeqOf(kUidMultiScanResult, SeqOf(kUidScanResult, SeqOf(kUidMultiImage, DefaultImage())));
}
// The same parts as a normal scan result in reverse order. Order inside a scan result is free;
// only the absence of a configuration is an error.
DataEntryNode ConfigurationLast() {
  return SeqOf(kUidMultiScanResult, SeqOf(kUidScanResult, SeqOf(kUidMultiImage, DefaultImage()), DefaultConfig()));
}
DataEntryNode NoImageList() { return SeqOf(kUidMultiScanResult, SeqOf(kUidScanResult, DefaultConfig())); }
DataEntryNode ForeignImage() {
  return SeqOf(kUidMultiScanResult, SeqOf(kUidScanResult, DefaultConfig(), SeqOf(kUidMultiImage, SeqOf(kUidImageId))));
}
DataEntryNode Scan(DataEntryNode image) { return ScanResultsEntry(DefaultConfig(), std::move(image)); }
// The region list holds a bare width entry where a region is required. Unlike an unknown field
// inside a region, which is skipped, a wrong element in a list is refused.
DataEntryNode ForeignRoi() { return Scan(ImageOf(SeqOf(kUidMultiRoi, SeqOf(kUidRoiWidth)), Seq(kUidMultiFrame, {}))); }
DataEntryNode ForeignFrame() {
  return Scan(ImageOf(SeqOf(kUidMultiRoi, RoiEntry(0, 0, 512, 256)), SeqOf(kUidMultiFrame, SeqOf(kUidFrameId))));
}
DataEntryNode ForeignTile() { return Scan(SimpleImageWithTile(U32(0x00020026, 0))); }
// One byte less than the 36 that a tile needs.
DataEntryNode ShortTile() { return Scan(SimpleImageWithTile(Raw(kUidTile, DT_BYTES, std::vector<uint8_t>(35, 0)))); }
// The tile lies inside the region, but 100 is no multiple of the tile width 256, so it matches no
// slot and the file is refused.
DataEntryNode UnalignedTile() { return Scan(SimpleImageWithTile(Tile(100, 0, 256, 256, 0, 10))); }
// x = 600 is past the region's right edge at 512. Such a tile is dropped with a warning, in
// contrast to a misplaced tile inside a region.
DataEntryNode TileOutsideRois() { return Scan(SimpleImageWithTile(Tile(600, 0, 256, 256, 0, 10))); }
DataEntryNode ShortTileWidth() {
  return ScanResultsEntry(SeqOf(kUidScanConfig, Raw(kUidTileWidth, DT_UINT32, {0, 1, 0})), DefaultImage());
}
DataEntryNode ShortRatio() {
  return ScanResultsEntry(SeqOf(kUidScanConfig, Raw(kUidDownsamplingRatio, DT_FLOAT32, {0, 0})), DefaultImage());
}
// An 8-bit field needs one byte, so an empty value is the shortest possible failure for it.
DataEntryNode EmptyScanMode() {
  return ScanResultsEntry(SeqOf(kUidScanConfig, Raw(kUidScanMode, DT_UINT8, {})), DefaultImage());
}
// Tile sizes divide the region sizes when the grid is laid out, so zero has to be refused before
// that step.
DataEntryNode ZeroTileWidth() { return ScanResultsEntry(ScanConfigEntry(0, 256, 2.0f), DefaultImage()); }
DataEntryNode ZeroTileHeight() { return ScanResultsEntry(ScanConfigEntry(256, 0, 2.0f), DefaultImage()); }
DataEntryNode ShortRoiValue() {
  return Scan(ImageOf(SeqOf(kUidMultiRoi, SeqOf(kUidRoi, Raw(kUidRoiWidth, DT_UINT32, {1}))), Seq(kUidMultiFrame, {})));
}
// The region list may be empty here; parsing still reaches the frame and stops at its one-byte
// ratio.
DataEntryNode ShortFrameRatio() {
  return Scan(
      ImageOf(Seq(kUidMultiRoi, {}), SeqOf(kUidMultiFrame, SeqOf(kUidFrame, Raw(kUidFrameRatio, DT_FLOAT32, {1})))));
}
DataEntryNode ShortImageId() { return Scan(SeqOf(kUidImage, Raw(kUidImageId, DT_UINT32, {1, 2}))); }
// Indexes 4 and 5 are the region list and the frame list in the order in which ImageEntry lays out
// its children. If that helper changes its order, this code still compiles but puts the unknown
// fields somewhere else.
DataEntryNode UnknownUidsEverywhere() {
  DataEntryNode config = ScanConfigEntry(256, 256, 2.0f);
  config.children.push_back(U32(0x00040055, 1));
  DataEntryNode image = DefaultImage();
  image.children.push_back(U32(0x00020099, 1));
  image.children[4].children[0].children.push_back(U32(0x00020098, 1));  // a region
  image.children[5].children[0].children.push_back(U32(0x00020097, 1));  // a frame
  return ScanResultsEntry(std::move(config), std::move(image));
}
// Frame 0 has scale 1 whatever the ratio is. Frame 1 would get 0.5, so the message names frame 1.
DataEntryNode RatioBelowOne() { return ScanResultsEntry(ScanConfigEntry(256, 256, 0.5f), DefaultImage()); }
// A NaN compares false with everything, so a guard written as ratio below 1 would let it through.
// This case keeps the check written so that it catches NaN too.
DataEntryNode RatioNotFinite() {
  return ScanResultsEntry(ScanConfigEntry(256, 256, std::numeric_limits<float>::quiet_NaN()), DefaultImage());
}
// With frame 0 alone the ratio is not put to use, so the same 0.5 that fails above is accepted.
DataEntryNode RatioBelowOneSingleFrame() {
  std::vector<BuiltFrame> one = {kTwoFrames[0]};
  return ScanResultsEntry(ScanConfigEntry(256, 256, 0.5f), ImageEntry(kOneRoi, one));
}
// 0xFFFFFF00 + 0x200 is 0x100000100. In 32 bits the right edge would wrap to 0x100 and lie left of
// the region's start.
DataEntryNode RoiBeyondRange() {
  return Scan(ImageOf(SeqOf(kUidMultiRoi, RoiEntry(0xFFFFFF00u, 0, 0x200, 16)), Seq(kUidMultiFrame, {})));
}
DataEntryNode RatioOverflowingScale() {
  // 40 frames at ratio 2 would need a scale of 2^39.
  std::vector<DataEntryNode> frames;
  // Frame i has scale 2^i. Frame 31 still fits into 32 bits with 2^31, and frame 32 is the first
  // that does not, so the message names 32 and not the last frame.
  for (uint32_t i = 0; i < 40; ++i) {
    frames.push_back(FrameEntry(i, 40.0f, {}));
  }
  return Scan(ImageOf(SeqOf(kUidMultiRoi, RoiEntry(0, 0, 16, 16)), Seq(kUidMultiFrame, std::move(frames))));
}

// Messages are matched literally, odd spellings included, so this table and the log calls must
// change together. The last column names the layer that refuses: the default is the decoder, and
// kModuleSchema marks checks on the shape of single entries.
std::vector<ParserCase> ParserCases() {
  return {
      {"ListNotASequence", NotASequence, 0xFC, "multiScanResult entry dt is invalid!"},
      {"ForeignScanResult", ForeignScanResult, 0xFC, "multi scan result contains invalid child! uid=00050003"},
      {"ScanResultNotASequence", ScanResultNotSequence, 0xFC, "scanResult entry dt is invalid!"},
      {"NoConfiguration", NoConfiguration, 0xFC, "panic! no configuration in scan result!"},
      {"ConfigurationLast", ConfigurationLast, 0, "start parse scanResult(0)"},
      {"NoImageList", NoImageList, 0, "start parse scanResult(0)"},
      {"ForeignImage", ForeignImage, 0xFC, "multi image contains invalid child! uid=0002000B"},
      {"ForeignRoi", ForeignRoi, 0xFC, "multi roi contains invalid child! uid=00020013", kModuleSchema},
      {"ForeignFrame", ForeignFrame, 0xFC, "multi frame contains invalid child! uid=00020020", kModuleSchema},
      {"ForeignTile", ForeignTile, 0xFC, "multi tiles contains invalid child! uid=00020026", kModuleSchema},
      {"TileValue35Bytes", ShortTile, 0xFC, "entry value is too short! uid=0x00020025, length=35, need=36",
       kModuleSchema},
      {"TileOffTheGrid", UnalignedTile, 0xFC, "frameId[0] tile pisition[X=100, Y=0] is not aligned! \n"},
      {"TileOutsideEveryRoi", TileOutsideRois, 0, "does not match any roi!"},
      {"TileWidthThreeBytes", ShortTileWidth, 0xFC, "entry value is too short! uid=0x00040007, length=3, need=4",
       kModuleSchema},
      {"RatioTwoBytes", ShortRatio, 0xFC, "entry value is too short! uid=0x00060002, length=2, need=4", kModuleSchema},
      {"ScanModeEmpty", EmptyScanMode, 0xFC, "entry value is too short! uid=0x00040005, length=0, need=1",
       kModuleSchema},
      {"TileWidthZero", ZeroTileWidth, 0xFC, "tileWidth(0), tileHeight(256)", kModuleSchema},
      {"TileHeightZero", ZeroTileHeight, 0xFC, "tileWidth(256), tileHeight(0)", kModuleSchema},
      {"RoiValueOneByte", ShortRoiValue, 0xFC, "entry value is too short! uid=0x00020013, length=1, need=4",
       kModuleSchema},
      {"FrameRatioOneByte", ShortFrameRatio, 0xFC, "entry value is too short! uid=0x00020021, length=1, need=4",
       kModuleSchema},
      {"ImageIdTwoBytes", ShortImageId, 0xFC, "entry value is too short! uid=0x0002000B, length=2, need=4",
       kModuleSchema},
      {"UnknownUidsAreSkipped", UnknownUidsEverywhere, 0, "Unrecongnized uid(0x00020099)"},
      {"RatioBelowOne", RatioBelowOne, 0xFC, "gives no valid scale for frame(1)!"},
      {"RatioNotFinite", RatioNotFinite, 0xFC, "gives no valid scale for frame(1)!"},
      {"RatioBelowOneOneFrame", RatioBelowOneSingleFrame, 0, "start parse scanResult(0)"},
      {"RoiBeyondCoordinates", RoiBeyondRange, 0xFC, "is beyond the coordinate range!"},
      {"ScaleBeyond32Bits", RatioOverflowingScale, 0xFC, "gives no valid scale for frame(32)!"},
  };
}

// Successful cases are checked for a return value of 0 on its own, since success has no module to
// compare.
TEST(ParseScanResults, TableOfStrictAndTolerantCases) {
  for (const ParserCase& c : ParserCases()) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    std::deque<ScanResult> scans;
    const uint32_t ret = ParseScans(c.build(), scans);
    if (c.kind == 0) {
      EXPECT_EQ(ret, 0u);
    } else {
      EXPECT_EQ(Split(ret), (Code{c.module, c.kind}));
    }
    EXPECT_TRUE(log.Has(c.message)) << "missing: " << c.message << "\n" << log.Text();
  }
}

// The table above finds the tile sizes in the log for this case. This test pins down that those
// values do not come with an error line: the caller learns of the refusal from the code alone.
TEST(ParseScanResults, TileWidthZeroHasNoMessageOfItsOwn) {
  LogCapture log;
  std::deque<ScanResult> scans;
  EXPECT_NE(ParseScans(ZeroTileWidth(), scans), 0u);
  EXPECT_FALSE(log.Has("[ERROR]")) << log.Text();
}

// The configuration is read by two parsers, and a field that neither knows must be reported by the
// one responsible for its group: 0x0004 for part 1 and 0x0006 for part 2. These messages print the
// uid without leading zeros, unlike those for image fields.
TEST(ParseScanResults, UnknownUidWarningsNameTheirParser) {
  LogCapture log;
  std::deque<ScanResult> scans;
  DataEntryNode config = ScanConfigEntry(256, 256, 2.0f);
  config.children.push_back(U32(0x00040000, 1));
  config.children.push_back(U32(0x00060055, 1));
  ASSERT_EQ(ParseScans(ScanResultsEntry(std::move(config), DefaultImage()), scans), 0u);
  EXPECT_TRUE(log.Has("[ParseScanConfigPart1]Unrecongnized uid(0x40000)"));
  EXPECT_TRUE(log.Has("[ParseScanConfigPart2]Unrecongnized uid(0x60055)"));
}

TEST(ParseScanResults, ConfigurationAfterImagesStillShapesTheIndex) {
  std::deque<ScanResult> scans;
  // Tiles of 512: the 512-wide region has a single slot per row in frame 0.
  std::vector<BuiltFrame> frames = {{0, 40.0f, 512, 256, {{0, 0, 512, 256, 0, 100}}}};
  DataEntryNode node =
      SeqOf(kUidMultiScanResult,
            SeqOf(kUidScanResult, SeqOf(kUidMultiImage, ImageEntry(kOneRoi, frames)), ScanConfigEntry(512, 512, 2.0f)));
  // Had the index been built with the default tile width of 256 before the configuration was read,
  // the 512-wide region would show two slots per row. One slot proves that the configuration is
  // applied first, wherever it stands.
  ASSERT_EQ(ParseScans(node, scans), 0u);
  const FrameRoi& roi = scans[0].images[0].frames[0].frameRois[0];
  EXPECT_EQ(roi.tilesPerRow, 1u);
  EXPECT_EQ(roi.roiTiles.size(), 1u);
  EXPECT_EQ(scans[0].config.tileWidth, 512u);
}

// The configuration carries nothing but its id and the image nothing at all, so the other values
// checked here come from the records' own defaults. An image without regions or frames parses
// without error.
TEST(ParseScanResults, NewRecordsTakeTheReaderDefaults) {
  std::deque<ScanResult> scans;
  ASSERT_EQ(ParseScans(ScanResultsEntry(SeqOf(kUidScanConfig, U32(kUidScanId, 7)), SeqOf(kUidImage)), scans), 0u);
  const QrxScanConfig& c = scans[0].config;
  EXPECT_EQ(c.scanId, 7u);
  EXPECT_EQ(c.scanMode, 4u);
  EXPECT_EQ(c.tileWidth, 256u);
  EXPECT_EQ(c.tileHeight, 256u);
  EXPECT_FLOAT_EQ(c.scanRatio, 40.0f);
  EXPECT_FLOAT_EQ(c.downsamplingRatio, 2.0f);
  const ImageInfo& image = scans[0].images.at(0);
  EXPECT_EQ(image.channelNum, 3u);
  EXPECT_EQ(image.planarConfiguration, 1);
  EXPECT_EQ(image.dataRepresentation, 1);
}

TEST(ParseScanResults, FieldsAreReadByTheirWidthAndSign) {
  std::deque<ScanResult> scans;
  // The scan mode value has four bytes, of which the first alone is read as a signed 8-bit number:
  // 0xFE is -2, which widens to 0xFFFFFFFE. The time string is built with an explicit length
  // because a plain literal would end at its zero byte.
  DataEntryNode config = SeqOf(kUidScanConfig, Raw(kUidScanMode, DT_UINT8, {0xFE, 1, 2, 3}), U8(kUidCompressMethod, 12),
                               Str(kUidScanTime, std::string("a\0b", 3)), F32(kUidMpp, 0.5f));
  DataEntryNode image = SeqOf(kUidImage, Raw(kUidPlanarConfiguration, DT_UINT8, {0x80}), U8(kUidDataRepresentation, 2));
  ASSERT_EQ(ParseScans(ScanResultsEntry(std::move(config), std::move(image)), scans), 0u);
  EXPECT_EQ(scans[0].config.scanMode, 0xFFFFFFFEu);  // first byte, sign-extended
  EXPECT_EQ(scans[0].config.compressMethod, 12);
  EXPECT_EQ(scans[0].config.scanTime, std::string("a\0b", 3));
  EXPECT_FLOAT_EQ(scans[0].config.mpp, 0.5f);
  // 0x80 in a signed 8-bit field is -128.
  EXPECT_EQ(scans[0].images[0].planarConfiguration, -128);
  EXPECT_EQ(scans[0].images[0].dataRepresentation, 2);
}

// The list starts with three records and the tree holds two, so parsing into a used list must
// shrink it and not append.
TEST(ParseScanResults, ListsAreResizedAndSurplusDropped) {
  std::deque<ScanResult> scans(3);
  DataEntryNode node =
      SeqOf(kUidMultiScanResult, SeqOf(kUidScanResult, DefaultConfig()), SeqOf(kUidScanResult, DefaultConfig()));
  ASSERT_EQ(ParseScans(node, scans), 0u);
  EXPECT_EQ(scans.size(), 2u);
}

// ======== the tile index ========

TEST(TileIndex, GridOfARegionAndItsProjectionOneFrameUp) {
  // A 1000 x 700 region at (100, 50), tiles of 256: frame 0 has 4 x 3 slots, frame 1 (S = 2)
  // a region at (50, 25) of 500 x 350 with 2 x 2 slots.
  std::vector<BuiltFrame> frames = {{0, 40.0f, 1100, 750, {{100, 50, 256, 256, 5, 6}}},
                                    {1, 20.0f, 550, 375, {{50, 25, 256, 256, 7, 8}}}};
  std::deque<ScanResult> scans;
  ASSERT_EQ(ParseScans(ScanResultsEntry(DefaultConfig(), ImageEntry({{100, 50, 1000, 700}}, frames)), scans), 0u);
  const FrameRoi& r0 = scans[0].images[0].frames[0].frameRois.at(0);
  EXPECT_EQ(r0.tilesPerRow, 4u);
  ASSERT_EQ(r0.roiTiles.size(), 12u);
  // Slots are cut to the region, not taken from the tile entries. Column 3 starts 768 into a
  // region 1000 wide and keeps 232 columns; row 2 starts 512 into a height of 700 and keeps 188.
  // Positions include the region's start at (100, 50).
  EXPECT_EQ(r0.roiTiles[3].x, 100u + 768);
  EXPECT_EQ(r0.roiTiles[3].w, 232u);
  EXPECT_EQ(r0.roiTiles[11].y, 50u + 512);
  EXPECT_EQ(r0.roiTiles[11].h, 188u);
  EXPECT_EQ(r0.roiTiles[0].jpegLen, 6u);
  // A slot that no tile filled keeps length 0, which is how readers recognize a missing tile.
  EXPECT_EQ(r0.roiTiles[1].jpegLen, 0u);
  const FrameRoi& r1 = scans[0].images[0].frames[1].frameRois.at(0);
  EXPECT_EQ(r1.x, 50u);
  EXPECT_EQ(r1.y, 25u);
  EXPECT_EQ(r1.w, 500u);
  EXPECT_EQ(r1.h, 350u);
  ASSERT_EQ(r1.roiTiles.size(), 4u);
  // In frame 1 the second column keeps 500 - 256 = 244 and the second row 350 - 256 = 94. The tile
  // size stays 256 in each frame; the region shrinks.
  EXPECT_EQ(r1.roiTiles[1].w, 244u);
  EXPECT_EQ(r1.roiTiles[3].h, 94u);
  EXPECT_EQ(r1.roiTiles[0].offset, 7u);
}

TEST(TileIndex, ProjectionRoundsEachValueUpAndRatioFourScalesBySixteen) {
  std::vector<BuiltFrame> frames = {{0, 40.0f, 0, 0, {{101, 3, 256, 256, 1, 1}}},
                                    {1, 10.0f, 0, 0, {{26, 1, 1, 1, 1, 1}}},
                                    {2, 2.5f, 0, 0, {{7, 1, 1, 1, 1, 1}}}};
  std::deque<ScanResult> scans;
  ASSERT_EQ(
      ParseScans(ScanResultsEntry(ScanConfigEntry(256, 256, 4.0f), ImageEntry({{101, 3, 257, 33}}, frames)), scans),
      0u);
  const auto& f = scans[0].images[0].frames;
  // Scale 4 turns 101, 3, 257 and 33 into 25.25, 0.75, 64.25 and 8.25, each rounded up. As start
  // and width are rounded apart, the right edge is 26 + 65 = 91, although 358 / 4 rounded up is
  // 90. Tile alignment in the frame depends on this rounding, so it must stay the same.
  EXPECT_EQ(f[1].frameRois[0].ToString(), Rect(26, 1, 65, 9).ToString());
  // The scale is the ratio raised to the frame's position, 4 x 4 = 16. Rounding starts again from
  // frame 0's values: 101 / 16 is 6.3 and becomes 7.
  EXPECT_EQ(f[2].frameRois[0].ToString(), Rect(7, 1, 17, 3).ToString());
}

TEST(TileIndex, TilePlacementByArithmeticAndLaterTileWins) {
  // Region 1024 x 1024 with 4 slots per row: the tile at dx = 256, dy = 512 lands in slot 9.
  std::vector<BuiltFrame> frames = {
      {0, 40.0f, 1024, 1024, {{256, 512, 256, 256, 11, 12}, {256, 512, 256, 256, 21, 22}}}};
  std::deque<ScanResult> scans;
  ASSERT_EQ(ParseScans(ScanResultsEntry(DefaultConfig(), ImageEntry({{0, 0, 1024, 1024}}, frames)), scans), 0u);
  const FrameRoi& roi = scans[0].images[0].frames[0].frameRois[0];
  // The slot is (512 / 256) x 4 + 256 / 256 = 9. Two tiles name it, and the second one's length of
  // 22 stands.
  for (size_t i = 0; i < roi.roiTiles.size(); ++i) {
    EXPECT_EQ(roi.roiTiles[i].jpegLen, i == 9 ? 22u : 0u) << i;
  }
  EXPECT_EQ(roi.roiTiles[9].offset, 21u);
  // The frame size adds up the stored tiles, 12 + 22, and so still counts the one that was
  // replaced.
  EXPECT_EQ(scans[0].images[0].frames[0].frameSize, 34u);
}

// Also right after a tile of the later region: the region of the previous tile is not taken
// when an earlier region overlaps it. Tiles alternating between disjoint regions each find theirs.
TEST(TileIndex, ATileBelongsToTheFirstRegionContainingIt) {
  // The first tile fits the wide second region alone. The second tile, at x = 512, lies in both
  // regions and must go to the first one, although the lookup has just used the other.
  std::vector<BuiltFrame> frames = {{0, 40.0f, 0, 0, {{0, 0, 256, 256, 5, 6}, {512, 0, 256, 256, 1, 2}}}};
  std::deque<ScanResult> scans;
  ASSERT_EQ(
      ParseScans(ScanResultsEntry(DefaultConfig(), ImageEntry({{512, 0, 256, 256}, {0, 0, 1024, 256}}, frames)), scans),
      0u);
  const auto& rois = scans[0].images[0].frames[0].frameRois;
  EXPECT_EQ(rois[0].roiTiles[0].jpegLen, 2u);
  EXPECT_EQ(rois[1].roiTiles[0].jpegLen, 6u);
  // Slot 2 of the wide region covers x = 512 as well and stays empty, so the tile was not stored
  // twice.
  EXPECT_EQ(rois[1].roiTiles[2].jpegLen, 0u);

  // The third tile returns to the first region after a visit to the second. It is 44 wide, what is
  // left of 300 after one tile of 256, and lands in slot 1.
  frames = {{0, 40.0f, 0, 0, {{0, 0, 256, 256, 1, 2}, {600, 0, 256, 256, 3, 4}, {256, 0, 44, 256, 5, 6}}}};
  scans.clear();
  ASSERT_EQ(
      ParseScans(ScanResultsEntry(DefaultConfig(), ImageEntry({{0, 0, 300, 256}, {600, 0, 256, 256}}, frames)), scans),
      0u);
  const auto& apart = scans[0].images[0].frames[0].frameRois;
  EXPECT_EQ(apart[0].roiTiles[0].jpegLen, 2u);
  EXPECT_EQ(apart[0].roiTiles[1].jpegLen, 6u);
  EXPECT_EQ(apart[1].roiTiles[0].jpegLen, 4u);
}

// With no region there is nothing to remember from the previous tile, so both tiles have to take
// the full lookup. Each gives its own warning and the parse still succeeds.
TEST(TileIndex, FrameWithoutRegionsLeavesEveryTileUnplaced) {
  LogCapture log;
  std::vector<BuiltFrame> frames = {{0, 40.0f, 0, 0, {{0, 0, 256, 256, 1, 2}, {256, 0, 256, 256, 3, 4}}}};
  std::deque<ScanResult> scans;
  ASSERT_EQ(ParseScans(ScanResultsEntry(DefaultConfig(), ImageEntry({}, frames)), scans), 0u);
  const std::string text = log.Text();
  size_t warnings = 0;
  for (size_t p = text.find("does not match any roi!"); p != std::string::npos;
       p = text.find("does not match any roi!", p + 1)) {
    ++warnings;
  }
  EXPECT_EQ(warnings, 2u);
}

TEST(TileIndex, RegionsWiderThanHalfTheCoordinateRangeStillPlaceTheirTiles) {
  // dx = 2^31 is positive; it must not be taken for a negative offset.
  const uint32_t far = 0x80000000u;
  std::vector<BuiltFrame> frames = {{0, 40.0f, 0, 0, {{far, 0, 256, 256, 1, 2}}}};
  std::deque<ScanResult> scans;
  QrxIndexBudget budget(1ull << 40);
  // Tiles 65536 wide keep the grid small: 0x80010000 / 0x10000 gives 32769 slots in one row. The
  // tile at 2^31 belongs in slot 32768, the last one.
  ASSERT_EQ(ParseMultiScanResult(
                ScanResultsEntry(ScanConfigEntry(0x10000, 256, 2.0f), ImageEntry({{0, 0, 0x80010000u, 256}}, frames)),
                scans, budget),
            0u);
  const FrameRoi& roi = scans[0].images[0].frames[0].frameRois[0];
  EXPECT_EQ(roi.roiTiles.at(far / 0x10000).jpegLen, 2u);
}

TEST(TileIndex, GridsThatCannotCorrespondToTheFileAreRefusedBeforeAllocating) {
  // A 65536 x 65536 region cut into 1 x 1 tiles needs 2^32 slots.
  std::vector<BuiltFrame> frames = {{0, 40.0f, 0, 0, {{0, 0, 1, 1, 0, 1}}}};
  // In 32 bits 65536 x 65536 wraps to 0 and would look like an empty grid. The slot count expected
  // in the message is 4294967296, which shows that the product is formed in 64 bits.
  DataEntryNode node = ScanResultsEntry(ScanConfigEntry(1, 1, 2.0f), ImageEntry({{0, 0, 65536, 65536}}, frames));
  {
    LogCapture log;
    std::deque<ScanResult> scans;
    QrxIndexBudget budget(1u << 20);
    EXPECT_EQ(Split(ParseMultiScanResult(node, scans, budget)), (Code{kModuleDecode, 0xFC}));
    EXPECT_TRUE(log.Has("needs 4294967296 slots, more than the file can hold!"));
  }
  // The budget is exact: a grid of 12 slots needs 12 tile entries' worth of file bytes besides
  // the projection of its region.
  std::vector<BuiltFrame> one = {{0, 40.0f, 0, 0, {{100, 50, 256, 256, 0, 1}}}};
  DataEntryNode small = ScanResultsEntry(DefaultConfig(), ImageEntry({{100, 50, 1000, 700}}, one));
  // The budget is charged for each region in each frame and for each slot. One frame, one region
  // and a 4 x 3 grid give one region charge plus 12 slot charges.
  const uint64_t need = QrxIndexBudget::kFrameRoiBytes + 12 * QrxIndexBudget::kMinTileEntryBytes;
  {
    std::deque<ScanResult> scans;
    QrxIndexBudget budget(need);
    EXPECT_EQ(ParseMultiScanResult(small, scans, budget), 0u);
    EXPECT_EQ(budget.bytesLeft, 0u);
  }
  {
    std::deque<ScanResult> scans;
    // One byte less must fail. Together with the case above, which ends at exactly 0, this fixes
    // the border from both sides.
    QrxIndexBudget budget(need - 1);
    EXPECT_NE(ParseMultiScanResult(small, scans, budget), 0u);
  }
}

// The regions have no area and so need no slots; a limit on slots alone would let them pass. 2000
// frames times 2000 regions still makes 4 million projected regions, and it is the charge per
// region that stops this.
TEST(TileIndex, ManyFramesTimesManyRegionsAreBoundedByTheFile) {
  std::vector<DataEntryNode> rois;
  for (uint32_t i = 0; i < 2000; ++i) {
    rois.push_back(RoiEntry(i * 4, 0, 0, 0));
  }
  std::vector<DataEntryNode> frames;
  for (uint32_t i = 0; i < 2000; ++i) {
    frames.push_back(FrameEntry(i, 40.0f, {}));
  }
  LogCapture log;
  std::deque<ScanResult> scans;
  QrxIndexBudget budget(1u << 20);
  EXPECT_NE(ParseMultiScanResult(
                ScanResultsEntry(ScanConfigEntry(256, 256, 1.0f),
                                 ImageOf(Seq(kUidMultiRoi, std::move(rois)), Seq(kUidMultiFrame, std::move(frames)))),
                scans, budget),
            0u);
  EXPECT_TRUE(log.Has("rois, more than the file can hold!"));
}

// ======== diagnostics pass ========

TEST(DecodeDiagnostics, ImageSizeIsTheExtentOfTheRegions) {
  std::vector<BuiltFrame> frames = {{0, 40.0f, 1700, 900, {{0, 0, 256, 256, 0, 10}}}};
  TempDir dir;
  LogCapture log;
  Decoded d = DecodeBytes(dir, FileWith(64, {{0, 0, 1000, 800}, {1200, 0, 500, 900}}, frames));
  ASSERT_EQ(d.ret, 0u);
  // The size runs from the origin to the furthest edges: 1200 + 500 = 1700 across and the larger
  // of 800 and 900 down. The gap between the regions counts as part of the image.
  EXPECT_EQ(d.fp->scanResults[0].config.imageWidth, 1700u);
  EXPECT_EQ(d.fp->scanResults[0].config.imageHeight, 900u);
  EXPECT_TRUE(log.Has("imageWidth(1700), imageHeight(900)."));
  EXPECT_TRUE(log.Has("roiIdx=1, [1200, 0] => [1700, 900] (W=500, H=900)"));
}

// The empty frame must be shown with an average tile size of 0, without dividing by its tile
// count, and fail the decode afterwards. A maintainer reading the log thus sees which frame is at
// fault.
TEST(DecodeDiagnostics, FrameWithoutTilesFailsAfterItIsShown) {
  std::vector<BuiltFrame> frames = {kTwoFrames[0], {1, 20.0f, 256, 128, {}}};
  TempDir dir;
  LogCapture log;
  Decoded d = DecodeBytes(dir, FileWith(64, kOneRoi, frames));
  EXPECT_EQ(Split(d.ret), (Code{kModuleDecode, 0xFC}));
  EXPECT_TRUE(log.Has("frame tileNum is zero!"));
  EXPECT_TRUE(log.Has("numTile(0), avgTileSize(0)"));
  EXPECT_TRUE(log.Has("roiIdx=0, [0, 0] => [256, 128] (W=256, H=128)"));
  EXPECT_TRUE(log.Has("decode failed!"));
}

// A scan without images decodes, so the queries have to cope with an empty image list. GetLayerNum
// must leave its output alone on failure; the 99 shows that nothing was written.
TEST(DecodeDiagnostics, ScanWithoutImagesKeepsSizeZero) {
  ContainerBuilder b(64);
  b.Add(SeqOf(kUidMultiScanResult, SeqOf(kUidScanResult, DefaultConfig())));
  TempDir dir;
  Decoded d = DecodeBytes(dir, b.Build());
  ASSERT_EQ(d.ret, 0u);
  EXPECT_EQ(d.fp->scanResults[0].config.imageWidth, 0u);
  uint32_t layers = 99;
  EXPECT_EQ(Split(d.fp->GetLayerNum(layers)), (Code{kModuleDecode, 0xFC}));
  EXPECT_EQ(layers, 99u);
  LogCapture log;
  EXPECT_EQ(Split(ReadRegionOf(*d.fp, 0, 0, 16, 16, 40.0f).ret), (Code{kModuleDecode, 0xFC}));
  EXPECT_TRUE(log.Has("imageId(0) is out of range! imageNum(0)"));
}

// ======== equipment, attached pictures, specimen, private entries ========

TEST(ParseMetadata, EquipmentStringsKeepZeroBytesAndUnknownChildrenAreSkipped) {
  LogCapture log;
  EquipmentInfo info;
  info.manufacturer = "old";
  // The model name has a zero byte in the middle and must keep its length of 3, so the parser has
  // to go by the entry's length and not by C string rules.
  ASSERT_EQ(ParseEquipment(SeqOf(kUidEquipment, Str(kUidModelName, std::string("m\0x", 3)), U32(0x00010009, 1)), info),
            0u);
  EXPECT_EQ(info.modelName, std::string("m\0x", 3));
  EXPECT_EQ(info.manufacturer, "old");  // a later entry overwrites only what it carries
  EXPECT_TRUE(info.serialNumber.empty());
  EXPECT_TRUE(log.Has("unrecognized entry at equipment:[0x00010009"));
  // A wrong entry type is refused here, while an unknown child in a proper sequence is merely
  // logged.
  EXPECT_EQ(Split(ParseEquipment(Raw(kUidEquipment, DT_STRING, {1}), info)), (Code{kModuleSchema, 0xFC}));
}

// The order is part of the contract: the picture type 0, 1 or 2 is used as the index into this
// list.
std::vector<QrxAttachedImageInfo> EmptySlots() {
  std::vector<QrxAttachedImageInfo> slots;
  slots.emplace_back(LABEL_IMAGE);
  slots.emplace_back(PREVIEW_IMAGE);
  slots.emplace_back(THUMBNAIL_IMAGE);
  return slots;
}

TEST(ParseMetadata, AttachedPicturesFillTheSlotOfTheirType) {
  std::vector<QrxAttachedImageInfo> slots = EmptySlots();
  ASSERT_EQ(ParseAddiImgEntry(AttachedImageEntry(2, 64, 32, 500, 77), slots), 0u);
  EXPECT_TRUE(slots[2].present);
  EXPECT_EQ(slots[2].dataOffset, 500u);
  EXPECT_EQ(slots[2].dataLength, 77u);
  EXPECT_EQ(slots[2].width, 64u);
  // Length 0: the slot stays absent.
  ASSERT_EQ(ParseAddiImgEntry(AttachedImageEntry(1, 64, 32, 0, 0), slots), 0u);
  EXPECT_FALSE(slots[1].present);
  // Type 0xFF (-1) and a missing type name no slot.
  ASSERT_EQ(ParseAddiImgEntry(AttachedImageEntry(0xFF, 64, 32, 0, 10), slots), 0u);
  // An entry without a type must not fall back to type 0, or it would overwrite the label slot.
  ASSERT_EQ(ParseAddiImgEntry(SeqOf(kUidAttachedImage, U64(kUidAddiDataLength, 10)), slots), 0u);
  EXPECT_FALSE(slots[0].present);
  // A later entry of the same type replaces the earlier one.
  ASSERT_EQ(ParseAddiImgEntry(AttachedImageEntry(2, 8, 8, 1, 2), slots), 0u);
  EXPECT_EQ(slots[2].dataLength, 2u);
  EXPECT_EQ(slots.size(), 3u);
}

// A sound type for slot 0 comes first, then one field that is too short. The slot must still be
// absent afterwards. Short fields are refused by the schema layer, whereas an entry that is no
// sequence is refused by the decoder.
TEST(ParseMetadata, AttachedPictureFieldsShorterThanTheirWidthAreRefused) {
  struct {
    uint32_t uid;
    std::vector<uint8_t> bytes;
  } cases[] = {{kUidAddiImageType, {}},
               {kUidAddiWidth, {1, 2, 3}},
               {kUidAddiDataOffset, {1, 2, 3, 4, 5, 6, 7}},
               {kUidAddiDataLength, {1}}};
  for (const auto& c : cases) {
    std::vector<QrxAttachedImageInfo> slots = EmptySlots();
    EXPECT_EQ(Split(ParseAddiImgEntry(SeqOf(kUidAttachedImage, U8(kUidAddiImageType, 0), Raw(c.uid, DT_BYTES, c.bytes)),
                                      slots)),
              (Code{kModuleSchema, 0xFC}))
        << std::hex << c.uid;
    EXPECT_FALSE(slots[0].present);
  }
  std::vector<QrxAttachedImageInfo> slots = EmptySlots();
  EXPECT_EQ(Split(ParseAddiImgEntry(Raw(kUidAttachedImage, DT_BYTES, {1}), slots)), (Code{kModuleDecode, 0xFC}));
}

// Specimen fields are more lenient than scan fields: a value that is too short is logged and the
// call still returns 0. The numbers test the widths: 513 is 0x0201 and needs both bytes, and 70000
// does not fit into 16 bits.
TEST(ParseMetadata, SpecimenPartsStoreTheirFieldsAndToleratePoorValues) {
  LogCapture log;
  SpecimenInfo s;
  EXPECT_EQ(ParseSpecimenField(Str(kUidSlideNo, "SL-9"), s), 0u);
  EXPECT_EQ(ParseSpecimenField(U16(kUidSampleType, 513), s), 0u);
  EXPECT_EQ(ParseSpecimenField(U32(kUidMaterialPosition, 70000), s), 0u);
  EXPECT_EQ(ParseSpecimenField(U8(kUidSlideType, 3), s), 0u);
  EXPECT_EQ(ParseSpecimenField(Raw(kUidSpecimen, DT_UINT8, {1}), s), 0u);
  EXPECT_EQ(ParseSpecimenField(U8(kUidCardType, 2), s), 0u);
  EXPECT_EQ(ParseSpecimenField(Raw(kUidPatientSex, DT_UINT8, {}), s), 0u);  // too short: kept
  EXPECT_EQ(ParseSpecimenField(Raw(kUidMaterialPosition, DT_UINT32, {1, 2}), s), 0u);
  EXPECT_EQ(ParseSpecimenField(Str(kUidBedNo, std::string("7\0B", 3)), s), 0u);
  EXPECT_EQ(ParseSpecimenField(Str(0x0008000F, "x"), s), 0u);
  EXPECT_EQ(s.slideNo, "SL-9");
  EXPECT_EQ(s.sampleType, 513u);
  // The two-byte value that came later for the same field was ignored, so the earlier 70000
  // remains.
  EXPECT_EQ(s.materialPosition, 70000u);
  EXPECT_EQ(s.slideType, 3u);
  EXPECT_EQ(s.cardType, 2u);
  EXPECT_EQ(s.patientSex, 0u);
  EXPECT_EQ(s.bedNo, std::string("7\0B", 3));
  EXPECT_TRUE(log.Has("[ParseSpecimenPart1]Slide No: SL-9"));
  EXPECT_TRUE(log.Has("[ParseSpecimenPart1]Sample Type: 513"));
  EXPECT_TRUE(log.Has("[ParseSpecimenPart1]Unrecongnized specimen uid(0x00070001)"));
  EXPECT_TRUE(log.Has("[ParseSpecimenPart3]Unrecongnized specimen uid(0x0008000F)"));
  EXPECT_TRUE(log.Has("specimen value is too short! uid=0x00080004, length=0"));
}

namespace {
// A file with one plain scan result and a specimen entry of these children.
std::vector<uint8_t> FileWithSpecimen(std::vector<DataEntryNode> children) {
  ContainerBuilder b(64);
  b.Add(ScanResultsEntry(DefaultConfig(), DefaultImage()));
  b.Add(Seq(kUidSpecimen, std::move(children)));
  return b.Build();
}
}  // namespace

// The values have to reach the structure in full and stay out of the log, where a mark of presence
// and the length take their place. A new patient field belongs in this list, since the test can
// find only the texts it knows.
TEST(ParseMetadata, PatientFieldsReachTheLogOnlyAsPresenceAndLength) {
  const std::vector<std::pair<uint32_t, std::string>> secrets = {
      {kUidPathologyNo, "PATH-31337"},    {kUidPatientId, "ID-4242424"},    {kUidPatientName, "Jane Q Doe"},
      {kUidDateOfBirth, "1970-02-03"},    {kUidCardNo, "CARD-99887"},       {kUidSendHospital, "St Elsewhere"},
      {kUidSendDepartment, "Oncology-7"}, {kUidSendTime, "2024-05-06"},     {kUidInpatientNo, "INP-55544"},
      {kUidOutpatientNo, "OUT-66655"},    {kUidPatientArea, "Ward-East-3"}, {kUidBedNo, "Bed-17B"}};
  std::vector<DataEntryNode> children;
  for (const auto& s : secrets) {
    children.push_back(Str(s.first, s.second));
  }
  children.push_back(U8(kUidPatientSex, 0x5A));  // patient sex
  TempDir dir;
  LogCapture log;
  Decoded d = DecodeBytes(dir, FileWithSpecimen(std::move(children)));
  ASSERT_EQ(d.ret, 0u);
  EXPECT_EQ(d.fp->specimenInfo.patientName, "Jane Q Doe");
  // 0x5A is 90, so the search below for 90 looks for the number as a log line would print it.
  EXPECT_EQ(d.fp->specimenInfo.patientSex, 0x5A);
  const std::string text = log.Text();
  for (const auto& s : secrets) {
    EXPECT_EQ(text.find(s.second), std::string::npos) << s.second;
  }
  EXPECT_NE(text.find("Patient Name: [present, length=10]"), std::string::npos);
  EXPECT_NE(text.find("Patient Sex: [present]"), std::string::npos);
  EXPECT_EQ(text.find("Patient Sex: 90"), std::string::npos);
}

// Every specimen field reaches the log under its own label, whichever of the three parts reads it.
TEST(ParseMetadata, EverySpecimenFieldIsLoggedUnderItsLabel) {
  const struct {
    uint32_t uid;
    uint16_t dt;
    const char* label;
  } fields[] = {{kUidSlideNo, DT_STRING, "Slide No"},
                {kUidSampleType, DT_UINT16, "Sample Type"},
                {kUidSampleName, DT_STRING, "Sample Name"},
                {kUidMaterialPosition, DT_UINT32, "Material Position"},
                {kUidSlideType, DT_UINT8, "Slide Type"},
                {kUidAntibodyType, DT_STRING, "Antibody Type"},
                {kUidPathologyNo, DT_STRING, "Pathology No"},
                {kUidSubspecialty, DT_UINT8, "Subspecialty"},
                {kUidPatientId, DT_STRING, "Patient ID"},
                {kUidPatientName, DT_STRING, "Patient Name"},
                {kUidPatientSex, DT_UINT8, "Patient Sex"},
                {kUidDateOfBirth, DT_STRING, "Date of Birth"},
                {kUidCardType, DT_UINT8, "Card Type"},
                {kUidCardNo, DT_STRING, "Card No"},
                {kUidSendHospital, DT_STRING, "Send Hospital"},
                {kUidSendDepartment, DT_STRING, "Send Department"},
                {kUidSendTime, DT_STRING, "Send Time"},
                {kUidInpatientNo, DT_STRING, "Inpatient No"},
                {kUidOutpatientNo, DT_STRING, "Outpatient No"},
                {kUidPatientArea, DT_STRING, "Patient Area"},
                {kUidBedNo, DT_STRING, "Bed No"}};
  std::vector<DataEntryNode> children;
  for (const auto& f : fields) {
    // The value is built in the width of its type, because a value that is too short would be
    // reported instead of logged under its label.
    children.push_back(f.dt == DT_STRING   ? Str(f.uid, "v")
                       : f.dt == DT_UINT8  ? U8(f.uid, 1)
                       : f.dt == DT_UINT16 ? U16(f.uid, 1)
                                           : U32(f.uid, 1));
  }
  TempDir dir;
  LogCapture log;
  Decoded d = DecodeBytes(dir, FileWithSpecimen(std::move(children)));
  ASSERT_EQ(d.ret, 0u);
  const std::string text = log.Text();
  for (const auto& f : fields) {
    // The bracket closes the parser name in front of the label. Searching for it as well ties the
    // match to the start of the label and keeps it from matching inside a longer one.
    EXPECT_NE(text.find(std::string("]") + f.label + ": "), std::string::npos) << f.label;
  }
  EXPECT_EQ(text.find("Unrecongnized specimen uid"), std::string::npos);
}

// The first node owns its buffer, so the map can take over the pointer without a copy. The node's
// pointer must then be null, or both would free the same memory. The view owns nothing and points
// to a local array, so its bytes have to be copied for the entry to outlive them.
TEST(ParseMetadata, PrivateEntryTakesTheRootBufferOverOrCopiesAView) {
  std::unordered_map<uint32_t, std::shared_ptr<PrivateInfo>> map;
  DataEntryNode owned = Raw(0xFF000001, DT_BYTES, {4, 5, 6});
  const uint8_t* buffer = owned.value;
  ASSERT_EQ(ParsePrivateInfo(owned, map), 0u);
  EXPECT_EQ(map.at(0xFF000001)->data.get(), buffer);
  EXPECT_EQ(owned.value, nullptr);
  // A view into another buffer is copied.
  uint8_t bytes[2] = {8, 9};
  DataEntryNode view;
  view.uid = 0xFF000002;
  view.dt = DT_BYTES;
  view.length = 2;
  view.value = bytes;
  view.ownsValue = false;
  ASSERT_EQ(ParsePrivateInfo(view, map), 0u);
  EXPECT_NE(map.at(0xFF000002)->data.get(), bytes);
  EXPECT_EQ(map.at(0xFF000002)->data[1], 9);
  EXPECT_EQ(Split(ParsePrivateInfo(view, map)), (Code{kModuleDecode, 0xFD}));
}

// ======== region reading on a hand-built slide ========

// The source picture cut to the request, white outside the picture.
RgbImage Expected(const RgbImage& src, uint32_t x, uint32_t y, uint32_t w, uint32_t h) {
  RgbImage out;
  out.width = w;
  out.height = h;
  out.pixels.assign(static_cast<size_t>(w) * h * 3, 255);
  // The loops end at the picture's edge and what they do not reach keeps the white fill. A corner
  // beyond the picture therefore gives a white result without a special case.
  for (uint32_t r = 0; r < h && y + r < src.height; ++r) {
    for (uint32_t c = 0; c < w && x + c < src.width; ++c) {
      std::memcpy(out.Row(r) + c * 3, src.Row(y + r) + (x + c) * 3, 3);
    }
  }
  return out;
}

class RegionReadTest : public ::testing::Test {
 protected:
  void Open(const HandBuiltSlideOptions& opt = {}) {
    slide_ = MakeHandBuiltSlide(opt);
    decoded_ = DecodeBytes(dir_, slide_.bytes);
    ASSERT_EQ(decoded_.ret, 0u);
  }
  // Valid after Open; until then there is no reader behind the pointer.
  QrxReader& fp() { return *decoded_.fp; }

  // Declared first and so destroyed last: the reader goes away before the directory that holds its
  // file.
  TempDir dir_;
  HandBuiltSlide slide_;
  Decoded decoded_;
};

TEST_F(RegionReadTest, ExactTileIsTheStoredStreamByteForByte) {
  Open();
  // The picture is 600 x 400 in three columns, so slot 5 is the second row's last column, 600 -
  // 512 = 88 wide and 400 - 256 = 144 high. A request that equals the cut slot gets the stored
  // stream without a decode and a new encode, which comparing bytes makes visible.
  for (auto [x, y, w, h, idx] : std::vector<std::array<uint32_t, 5>>{{256, 0, 256, 256, 1}, {512, 256, 88, 144, 5}}) {
    RegionResult r = ReadRegionOf(fp(), x, y, w, h, 40.0f);
    ASSERT_EQ(r.ret, 0u);
    EXPECT_EQ(r.jpeg, slide_.tiles0[idx]) << idx;
  }
}

struct RegionCase {
  uint32_t x, y, w, h;
  float scale;
};

TEST_F(RegionReadTest, RegionsMatchTheSourceWithinJpegLossAndAreWhiteBeyondTheRegion) {
  Open();
  const RegionCase cases[] = {
      {1, 0, 256, 256, 40.0f},      // one pixel off a tile: decoded and re-encoded
      {100, 100, 300, 250, 40.0f},  // four tiles
      {512, 0, 256, 256, 40.0f},    // the narrow last column, wider than its slot
      {500, 300, 200, 200, 40.0f},  // beyond the right and bottom edges
      {0, 0, 600, 400, 40.0f},      // the whole frame
      {10, 10, 280, 180, 20.0f},    // frame 1
      {0, 0, 256, 200, 20.0005f},   // frame 1 as an exact tile, within the scale tolerance
  };
  // x, y, width and height are pixels of the frame that the scale selects, not of frame 0.
  for (const RegionCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.x << "," << c.y << " " << c.w << "x" << c.h << " @" << c.scale);
    RegionResult r = ReadRegionOf(fp(), c.x, c.y, c.w, c.h, c.scale);
    ASSERT_EQ(r.ret, 0u);
    RgbImage got;
    ASSERT_TRUE(RefDecode(r.jpeg, &got));
    ASSERT_EQ(got.width, c.w);
    ASSERT_EQ(got.height, c.h);
    const RgbImage& src = c.scale > 30.0f ? slide_.picture : slide_.half;
    // The floor: what libjpeg keeps of the same picture encoded once more at quality 90.
    const RgbImage want = Expected(src, c.x, c.y, c.w, c.h);
    RgbImage reference;
    ASSERT_TRUE(RefDecode(RefEncode(want, 90, 3), &reference));
    // The result may have been through JPEG twice, stored tile and new encode, and the reference
    // once. The 2 dB allow for that extra loss. Measuring against the reference, not a fixed
    // number, keeps the limit fair for pictures that compress badly.
    EXPECT_GT(Psnr(got, want), Psnr(reference, want) - 2.0);
    // Every pixel beyond the frame's region (past the blur of its edge) is white.
    for (uint32_t yy = 0; yy < c.h; ++yy) {
      for (uint32_t xx = 0; xx < c.w; ++xx) {
        // The first 8 columns and rows past the edge are left out, because JPEG works in 8 x 8
        // blocks and smears the edge into them. The limit is 240 and not 255 for the same loss.
        if (c.x + xx >= src.width + 8 || c.y + yy >= src.height + 8) {
          ASSERT_GE(got.Row(yy)[xx * 3], 240) << xx << "," << yy;
        }
      }
    }
  }
}

TEST_F(RegionReadTest, CornerOutsideEveryRegionGivesWhite) {
  Open();
  RegionResult r = ReadRegionOf(fp(), 700, 10, 64, 48, 40.0f);
  ASSERT_EQ(r.ret, 0u);
  RgbImage got;
  ASSERT_TRUE(RefDecode(r.jpeg, &got));
  // No picture edge lies in this request, so the limit can be tighter than in the tests that cross
  // one.
  for (uint8_t p : got.pixels) ASSERT_GE(p, 250);
}

// Every region under the rectangle is drawn, wherever its corner lies: in the picture's region
// (reaching over the gap into the dark region at x >= 700), in the gap between the two, and in
// the dark region.
TEST_F(RegionReadTest, EveryRegionUnderTheRectangleIsDrawn) {
  HandBuiltSlideOptions opt;
  opt.extraRois = {{700, 0, 256, 256}};
  Open(opt);
  struct Case {
    uint32_t x;
    uint32_t gapFrom, gapTo;   // columns of the request over the gap: white
    uint32_t darkFrom, width;  // columns from here to the end lie over the dark region
  };
  // For x = 500 the picture ends at column 100 and the dark region starts at column 200. White is
  // checked from 108 up to 192, 8 columns inside the gap on both sides, and dark from 216 + 8 =
  // 224. For x = 650 the gap ends at column 50, hence 42 and 58.
  const Case cases[] = {{500, 108, 192, 216, 400}, {650, 0, 42, 58, 120}, {710, 0, 0, 0, 64}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.x);
    RegionResult r = ReadRegionOf(fp(), c.x, 10, c.width, 64, 40.0f);
    ASSERT_EQ(r.ret, 0u);
    RgbImage got;
    ASSERT_TRUE(RefDecode(r.jpeg, &got));
    for (uint32_t yy = 0; yy < 64; ++yy) {
      for (uint32_t xx = c.gapFrom; xx < c.gapTo; ++xx) ASSERT_GE(got.Row(yy)[xx * 3 + 1], 240) << xx;
      for (uint32_t xx = c.darkFrom + 8; xx < c.width; ++xx) ASSERT_LT(got.Row(yy)[xx * 3 + 1], 16) << xx;
    }
  }
}

TEST_F(RegionReadTest, ScalesAndIndicesOutsideTheFileAreRefused) {
  Open();
  LogCapture log;
  // 20.0005 is accepted above as frame 1's scale of 20 and 20.002 is not, so the tolerance lies
  // between these two.
  EXPECT_EQ(Split(ReadRegionOf(fp(), 0, 0, 16, 16, 20.002f).ret), (Code{kModuleDecode, 0xFC}));
  EXPECT_TRUE(log.Has("Invalid scale: 20.002"));
  EXPECT_EQ(Split(ReadRegionOf(fp(), 0, 0, 16, 16, 40.0f, 1).ret), (Code{kModuleDecode, 0xFC}));
  EXPECT_TRUE(log.Has("scanId(1) is out of range! scanNum(1)"));
  // Built by hand because ReadRegionOf fixes the image id at 0 and also adds spare room to the
  // buffer.
  QrxImageInfo req{};
  req.width = 16;
  req.height = 16;
  req.dataLen = 16 * 16 * 3;
  req.data = static_cast<uint8_t*>(QrxMalloc(req.dataLen));
  EXPECT_EQ(Split(ReadRegion(fp(), req, 40.0f, 0, 1)), (Code{kModuleDecode, 0xFC}));
  EXPECT_TRUE(log.Has("imageId(1) is out of range! imageNum(1)"));
  // A buffer that cannot hold the canvas is refused instead of written past.
  req.dataLen = 16 * 16 * 3 - 1;
  EXPECT_EQ(Split(ReadRegion(fp(), req, 40.0f, 0, 0)), (Code{kModuleDecode, 0xFC}));
  QrxFree(req.data);
}

TEST_F(RegionReadTest, MissingTileFailsInARegionAndIsEmptyAsAnExactTile) {
  HandBuiltSlideOptions opt;
  opt.missingTile = 4;  // (256, 256)
  Open(opt);
  LogCapture log;
  // The rectangle runs from 200 to 300 both ways and so touches slots 0, 1, 3 and 4. One missing
  // tile fails the whole region and does not leave a hole in it.
  EXPECT_EQ(Split(ReadRegionOf(fp(), 200, 200, 100, 100, 40.0f).ret), (Code{kModuleDecode, 0xFE}));
  EXPECT_TRUE(log.Has("jpeg dataLen is 0! x=256, y=256"));
  // Asked for as an exact tile, the same slot succeeds with length 0. Callers have to look at the
  // length as well as the return value.
  RegionResult exact = ReadRegionOf(fp(), 256, 256, 256, 144, 40.0f);
  EXPECT_EQ(exact.ret, 0u);
  EXPECT_TRUE(exact.jpeg.empty());
}

struct HostileTileCase {
  // The tile's slot is 256 x 144, and each builder breaks one property of what is stored there. A
  // code of {0, 0} stands for any error, used where the decoding library may refuse first with a
  // code of its own.
  const char* name;
  std::vector<uint8_t> (*bytes)(const HandBuiltSlide&);
  uint64_t declaredLength;  // 0: the bytes' size
  Code code;
  const char* message;
};

// Tall enough for the slot but 200 wide, so only the width check can refuse it. The next builder
// is wide enough and 100 high, for the height check.
std::vector<uint8_t> NarrowTile(const HandBuiltSlide& s) { return RefEncode(Crop(s.picture, 0, 0, 200, 256), 95, 1); }
// Shares its name with the parser case builder above; in the table below, the type of the bytes
// field selects this one.
std::vector<uint8_t> ShortTile(const HandBuiltSlide& s) { return RefEncode(Crop(s.picture, 0, 0, 256, 100), 95, 1); }
// A one-component stream of a given size and grey level, encoded by libjpeg.
std::vector<uint8_t> EncodeGray(uint32_t width, uint32_t height, uint8_t level) {
  jpeg_compress_struct cinfo{};
  // The compressor keeps a pointer to this error manager, so both must live until the compressor
  // is destroyed.
  jpeg_error_mgr jerr{};
  cinfo.err = jpeg_std_error(&jerr);
  jpeg_create_compress(&cinfo);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&cinfo, &out, &size);
  cinfo.image_width = width;
  cinfo.image_height = height;
  cinfo.input_components = 1;
  cinfo.in_color_space = JCS_GRAYSCALE;
  // The defaults depend on the input colour space, so that has to be set first; the quality then
  // has to follow, or the defaults would overwrite it.
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, 90, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  std::vector<uint8_t> row(width, level);
  while (cinfo.next_scanline < height) {
    JSAMPROW r = row.data();
    jpeg_write_scanlines(&cinfo, &r, 1);
  }
  // Finishing flushes the last bytes and settles out and size, so the copy below must not be taken
  // earlier. libjpeg allocated the buffer and leaves it to the caller, hence the free.
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  std::vector<uint8_t> result(out, out + size);
  free(out);
  return result;
}

// Slot 4 is 256 x 144: a grey picture of 768 x 144 decodes to exactly the slot's byte count.
std::vector<uint8_t> GrayTile(const HandBuiltSlide&) { return EncodeGray(768, 144, 90); }
std::vector<uint8_t> NotAJpeg(const HandBuiltSlide&) { return std::vector<uint8_t>(500, 0x42); }
// A good stream padded with zeros to 196608 + 524288 + 1 = 720897 bytes, one more than the 720896
// of the tile buffer. Its length is the only thing wrong with it.
std::vector<uint8_t> HugeStored(const HandBuiltSlide& s) {
  std::vector<uint8_t> b = s.tiles0[4];
  b.resize(256 * 256 * 3 + 0x80000 + 1, 0);
  return b;
}
// The stored bytes are unchanged; the case declares them 700000 long. That is below the buffer's
// 720896, so the read gets past the size check and fails at the end of the file.
std::vector<uint8_t> TruncatedAtEnd(const HandBuiltSlide& s) { return s.tiles0[4]; }

TEST(RegionReadHostile, TilesThatDoNotFitTheirSlotOrBufferAreRefused) {
  // The one-component case aims at a check that counts bytes alone: 768 x 144 x 1 and 256 x 144 x
  // 3 are both 110592.
  const HostileTileCase cases[] = {
      {"NarrowerThanSlot", NarrowTile, 0, {kModuleDecode, 0xFC}, "decoded tile does not fit its slot!"},
      {"LowerThanSlot", ShortTile, 0, {kModuleDecode, 0xFC}, "decoded tile does not fit its slot!"},
      // The library's decoder refuses one-component streams itself; either refusal will do.
      {"OneComponent", GrayTile, 0, {0, 0}, ""},
      {"NotAJpeg", NotAJpeg, 0, {0, 0}, "jpeg decompress failed! ret="},
      {"LongerThanTheBuffer", HugeStored, 0, {kModuleDecode, 0xFE}, "is larger than the buffer(720896)!"},
      {"RunsPastTheFile", TruncatedAtEnd, 700000, {kModuleDecode, 0xFE}, "read file failed! expectLength 700000, got"},
  };
  for (const HostileTileCase& c : cases) {
    SCOPED_TRACE(c.name);
    const HandBuiltSlide base = MakeHandBuiltSlide();
    HandBuiltSlideOptions opt;
    opt.replacedTile = 4;
    opt.replacement = c.bytes(base);
    opt.replacedLength = c.declaredLength;
    HandBuiltSlide s = MakeHandBuiltSlide(opt);
    TempDir dir;
    Decoded d = DecodeBytes(dir, s.bytes);
    // The index does not look into the tiles, so the file opens normally and the refusal has to
    // come from the region read.
    ASSERT_EQ(d.ret, 0u);
    LogCapture log;
    // From 250 to 350 both ways the request crosses into slot 4 at (256, 256) without matching a
    // slot, which forces the replaced tile through the decoder.
    const RegionResult r = ReadRegionOf(*d.fp, 250, 250, 100, 100, 40.0f);
    if (c.code.module != 0) {
      EXPECT_EQ(Split(r.ret), c.code);
    } else {
      EXPECT_NE(r.ret, 0u);
    }
    EXPECT_TRUE(log.Has(c.message)) << log.Text();
  }
}

// An exact tile goes into the request buffer as stored, so a different limit applies than for
// decoding: 38016 + 16384 = 54400 bytes against a tile of 720897.
TEST(RegionReadHostile, ExactTileLongerThanTheRequestBufferIsRefused) {
  const HandBuiltSlide base = MakeHandBuiltSlide();
  HandBuiltSlideOptions opt;
  opt.replacedTile = 5;  // slot (512, 256, 88, 144): the request buffer holds 88 x 144 x 3 + 0x4000
  opt.replacement = HugeStored(base);
  HandBuiltSlide s = MakeHandBuiltSlide(opt);
  TempDir dir;
  Decoded d = DecodeBytes(dir, s.bytes);
  ASSERT_EQ(d.ret, 0u);
  LogCapture log;
  EXPECT_EQ(Split(ReadRegionOf(*d.fp, 512, 256, 88, 144, 40.0f).ret), (Code{kModuleDecode, 0xFE}));
  EXPECT_TRUE(log.Has("is larger than the request buffer"));
}

TEST(RegionReadHostile, TilesTheDecoderCouldNeverHoldAreRefusedBeforeBuffersAreTaken) {
  // 4096 x 4096 tiles: 48 MiB of pixels each, beyond the one-shot decoder's 30 MiB pool.
  std::vector<BuiltFrame> frames = {
      {0, 40.0f, 8192, 4096, {{0, 0, 4096, 4096, 0, 600}, {4096, 0, 4096, 4096, 0, 600}}}};
  TempDir dir;
  Decoded d = DecodeBytes(dir, FileWith(64, {{0, 0, 8192, 4096}}, frames, 4096));
  ASSERT_EQ(d.ret, 0u);
  LogCapture log;
  // The request lies inside one tile but does not match its slot, so the tile would have to be
  // decoded. The stored bytes are filler, so the size message also shows that the check comes
  // before any decoding.
  EXPECT_EQ(Split(ReadRegionOf(*d.fp, 1, 1, 64, 64, 40.0f).ret), (Code{kModuleDecode, 0xFC}));
  EXPECT_TRUE(log.Has("tile size 4096x4096 is too big!"));
}

// ======== attached pictures and private entries ========

TEST_F(RegionReadTest, AttachedPicturesAreReadOnceAndServedFromTheCache) {
  Open();
  QrxAttachedImageInfo image(THUMBNAIL_IMAGE);
  // Callers ask for the length first, allocate that much and then read; the read fills in width
  // and height itself.
  ASSERT_EQ(fp().GetThumbLen(), slide_.thumb.size());
  image.dataLength = fp().GetThumbLen();
  image.data = QrxAllocBuffer(image.dataLength);
  ASSERT_EQ(fp().ReadThumbnailImage(image), 0u);
  EXPECT_EQ(std::vector<uint8_t>(image.data.get(), image.data.get() + image.dataLength), slide_.thumb);
  EXPECT_EQ(image.width, 40u);
  EXPECT_EQ(image.height, 30u);
  // Overwrite the picture in the file: the second read must come from the cache.
  {
    std::vector<unsigned char> onDisk = ReadAllBytes(dir_.File("slide.qrx"));
    // Picture offsets count from the start of the pixel data, like tile offsets. Opening with r+b
    // changes the bytes in place and keeps the rest of the file.
    const uint64_t at = fp().pixelEntry.fileOffset + fp().attachedImages[2].dataOffset;
    FILE* f = fopen(dir_.File("slide.qrx").c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    fseek(f, static_cast<long>(at), SEEK_SET);
    const std::vector<uint8_t> zeros(slide_.thumb.size(), 0);
    fwrite(zeros.data(), 1, zeros.size(), f);
    fclose(f);
    (void)onDisk;
  }
  QrxAttachedImageInfo again(THUMBNAIL_IMAGE);
  again.dataLength = fp().GetThumbLen();
  again.data = QrxAllocBuffer(again.dataLength);
  ASSERT_EQ(fp().ReadThumbnailImage(again), 0u);
  EXPECT_EQ(std::vector<uint8_t>(again.data.get(), again.data.get() + again.dataLength), slide_.thumb);
}

// The two refusals have different kinds: 0xFD for a picture the file does not have and 0xFC for a
// buffer that cannot hold it.
TEST_F(RegionReadTest, AbsentPictureAndTooSmallBufferAreRefused) {
  Open();
  LogCapture log;
  EXPECT_EQ(fp().GetPrevLen(), 0u);
  QrxAttachedImageInfo prev(PREVIEW_IMAGE);
  prev.data = QrxAllocBuffer(1);
  EXPECT_EQ(Split(fp().ReadPreviewImage(prev)), (Code{kModuleDecode, 0xFD}));
  EXPECT_TRUE(log.Has("PREVIEW_IMAGE is not exist!"));
  QrxAttachedImageInfo label(LABEL_IMAGE);
  label.dataLength = slide_.label.size() - 1;
  label.data = QrxAllocBuffer(label.dataLength);
  EXPECT_EQ(Split(fp().ReadLabelImage(label)), (Code{kModuleDecode, 0xFC}));
  EXPECT_TRUE(log.Has("LABEL_IMAGE buffer is too small!"));
  // A refused read must leave the cache empty, so that a later call with a large enough buffer
  // starts from the file.
  EXPECT_EQ(fp().attachedImages[0].data, nullptr);
}

// The picture starts 10 bytes into 100 stored ones, so 90 of its declared 5000 can be read.
TEST(AttachedPictures, PictureRunningPastTheFileFailsAndIsNotCached) {
  // The pixel data, last in the file, is declared longer than it is; the thumbnail lies partly
  // beyond the end.
  ContainerBuilder b(64);
  b.Add(AttachedImageEntry(2, 40, 30, 10, 5000));
  b.Add(ScanResultsEntry(DefaultConfig(), DefaultImage()));
  b.AddPixelData(std::vector<uint8_t>(100, 1), 5000);
  TempDir dir;
  Decoded d = DecodeBytes(dir, b.Build());
  ASSERT_EQ(d.ret, 0u);
  EXPECT_EQ(d.fp->GetAttachedBytesInFile(THUMBNAIL_IMAGE), 90u);
  // The second round matters: if the first had left its partly filled buffer in the cache, the
  // second would succeed with wrong bytes.
  for (int attempt = 0; attempt < 2; ++attempt) {
    LogCapture log;
    QrxAttachedImageInfo image(THUMBNAIL_IMAGE);
    image.dataLength = d.fp->GetThumbLen();
    image.data = QrxAllocBuffer(image.dataLength);
    EXPECT_EQ(Split(d.fp->ReadThumbnailImage(image)), (Code{kModuleDecode, 0xFE}));
    EXPECT_TRUE(log.Has("read THUMBNAIL_IMAGE failed! dataLength=5000, readLen=90"));
    EXPECT_EQ(d.fp->attachedImages[2].data, nullptr);
  }
}

TEST(Queries, PrivateEntriesAreIndependentCopies) {
  ContainerBuilder b(64);
  b.Add(ScanResultsEntry(DefaultConfig(), DefaultImage()));
  b.Add(Raw(0xFF000000, DT_BYTES, {1, 2, 3, 4}));
  TempDir dir;
  Decoded d = DecodeBytes(dir, b.Build());
  ASSERT_EQ(d.ret, 0u);
  QrxPrivateInfo a{};
  a.uid = 0xFF000000;
  QrxPrivateInfo c = a;
  ASSERT_EQ(d.fp->ReadPrivateInfo(a), 0u);
  // Each read allocates its own copy, which the caller releases with QrxFree. Sharing one buffer
  // between the two would make the second release below a double free.
  ASSERT_EQ(d.fp->ReadPrivateInfo(c), 0u);
  ASSERT_EQ(a.length, 4u);
  EXPECT_NE(a.data, c.data);
  EXPECT_EQ(std::memcmp(a.data, c.data, 4), 0);
  QrxFree(a.data);
  QrxFree(c.data);
  LogCapture log;
  QrxPrivateInfo missing{};
  missing.uid = 0xFF000001;
  // The pointer starts out as something that must not be freed. The failed read has to reset it to
  // null, so a caller that releases it regardless does no harm.
  missing.data = reinterpret_cast<uint8_t*>(&missing);
  EXPECT_EQ(Split(d.fp->ReadPrivateInfo(missing)), (Code{kModuleDecode, 0xFC}));
  EXPECT_EQ(missing.data, nullptr);
  EXPECT_TRUE(log.Has("request private info, uid=(FF00, 0001)"));
  EXPECT_TRUE(log.Has("uid is not exist!"));
}

TEST(Queries, ConfigurationRegionsAndIndexChecks) {
  TempDir dir;
  Decoded d = DecodeBytes(dir, FileWith(64, {{0, 0, 512, 256}, {600, 0, 100, 100}}, kTwoFrames));
  ASSERT_EQ(d.ret, 0u);
  // The list starts with one blank element to show that regions are added behind it. Callers that
  // want the regions alone have to pass an empty list.
  std::vector<RoiInfo> rois(1);
  ASSERT_EQ(d.fp->GetRoiInfos(rois, 0, 0), 0u);
  ASSERT_EQ(rois.size(), 3u);  // appended to what the list held
  EXPECT_EQ(rois[2].startX, 600u);
  EXPECT_EQ(rois[2].width, 100u);
  LogCapture log;
  QrxScanConfig config;
  EXPECT_EQ(Split(d.fp->ReadScanConfiguration(config, 0, 1)), (Code{kModuleDecode, 0xFC}));
  EXPECT_TRUE(log.Has("imageId(1) is over than imageListSize(1)."));
  // The list passed here already holds three regions; the scan id is checked against one scan and
  // named in the message, as the image id was above.
  EXPECT_EQ(Split(d.fp->GetRoiInfos(rois, 2, 0)), (Code{kModuleDecode, 0xFC}));
  EXPECT_TRUE(log.Has("scanId(2) is over than scanResultSize(1)."));
  ASSERT_EQ(d.fp->ReadScanConfiguration(config, 0, 0), 0u);
  // 600 + 100 from the second region. Frame 0 declares a width of 512, so the size does not come
  // from the frames.
  EXPECT_EQ(config.imageWidth, 700u);
  uint32_t layers = 0;
  ASSERT_EQ(d.fp->GetLayerNum(layers), 0u);
  // Layers are the frames of the image, two in kTwoFrames.
  EXPECT_EQ(layers, 2u);
}

// ======== JPEG frame header ========

TEST(PeekJpeg, FrameHeaderOfLibjpegStreamsAndBrokenOnes) {
  const std::vector<uint8_t> jpeg = RefEncode(MakeSyntheticImage(37, 21, Pattern::kNoise, 1), 80, 3);
  uint32_t w = 0, h = 0, c = 0;
  ASSERT_TRUE(PeekJpegFrameHeader(jpeg.data(), static_cast<uint32_t>(jpeg.size()), w, h, c));
  EXPECT_EQ(w, 37u);
  EXPECT_EQ(h, 21u);
  EXPECT_EQ(c, 3u);
  // Every truncation either finds the same header or none; none reads past the length.
  for (uint32_t n = 0; n < 200 && n < jpeg.size(); ++n) {
    // The copy is exactly n bytes long, so a read past the given length leaves the allocation and
    // a memory checker can report it. Passing the full stream with a smaller n would hide that.
    std::vector<uint8_t> cut(jpeg.begin(), jpeg.begin() + n);
    uint32_t w2 = 0, h2 = 0, c2 = 0;
    if (PeekJpegFrameHeader(cut.data(), n, w2, h2, c2)) {
      EXPECT_EQ(w2, 37u);
    }
  }
  EXPECT_FALSE(PeekJpegFrameHeader(nullptr, 0, w, h, c));
  // Start of image followed directly by start of scan, and the data ends after the segment length.
  // The search has to give up at the scan, as a frame header must come before it.
  const uint8_t noFrame[] = {0xFF, 0xD8, 0xFF, 0xDA, 0x00, 0x08};
  EXPECT_FALSE(PeekJpegFrameHeader(noFrame, sizeof(noFrame), w, h, c));
}

}  // namespace
