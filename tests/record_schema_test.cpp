// The record schema: every record written by its builder and read back by its parser through
// the file's bytes, member by member at boundary values; the tile entry's bytes against a
// hand-written sequence; every field the tag list names is a row of exactly one record; and a
// value shorter than its tag's width is refused, or kept for the specimen.
#include "kernelsdk/record_schema.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "kernelsdk/data_entry.h"
#include "kernelsdk/qrx_tags.h"
#include "kernelsdk/record_builders.h"
#include "support/container_builder.h"
#include "utils/qrx_error.h"
#include "utils/qrx_file.h"

namespace {

constexpr uint32_t kModuleSchema = 0xA8;

// The node as the reader gets it: serialised in the writer's 64-bit header width, then parsed
// from the bytes. `storage` keeps the value buffer the children point into.
DataEntryNode ThroughBytes(const DataEntryNode& built) {
  constexpr uint32_t kWidth = 64;
  const uint32_t size = built.GetPersistLength(kWidth);
  EXPECT_NE(size, 0u);
  std::vector<uint8_t> bytes(size);
  uint64_t written = 0;
  EXPECT_EQ(built.SerializeToStr(kWidth, bytes.data(), bytes.size(), written), 0u);
  EXPECT_EQ(written, size);
  DataEntryNode node;
  const uint32_t header = node.DeserializeHdr(kWidth, bytes.data());
  if (node.length != 0) {
    node.value = static_cast<uint8_t*>(QrxMalloc(node.length));
    std::memcpy(node.value, bytes.data() + header, node.length);
    node.ownsValue = true;
  }
  EXPECT_EQ(DataEntryNode::BuildEntryNode(kWidth, node), 0u);
  return node;
}

uint32_t Bits(float f) {
  uint32_t b = 0;
  std::memcpy(&b, &f, sizeof(b));
  return b;
}

// A string with a zero byte inside and more bytes than a 16-bit length holds.
std::string LongString(char c) {
  std::string s(70000, c);
  s[1] = '\0';
  return s;
}

constexpr uint32_t kU32Max = std::numeric_limits<uint32_t>::max();
constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();

// ======== every record through builder, bytes and parser ========

auto Members(const EquipmentInfo& e) {
  return std::make_tuple(e.manufacturer, e.modelName, e.serialNumber, e.softwareVersion);
}

TEST(RecordRoundTrip, Equipment) {
  EquipmentInfo high;
  high.manufacturer = LongString('m');
  high.modelName = "model";
  high.serialNumber = std::string("s\0n", 3);
  high.softwareVersion = "1.2.3";
  const EquipmentInfo cases[] = {EquipmentInfo{}, high};
  for (const EquipmentInfo& in : cases) {
    EquipmentInfo out;
    out.modelName = "left over";  // an empty string is written and replaces it
    ASSERT_EQ(ParseEquipment(ThroughBytes(GetEntry(in)), out), 0u);
    EXPECT_EQ(Members(out), Members(in));
  }
}

auto Members(const QrxScanConfig& c) {
  return std::make_tuple(c.scanId, c.scanTime, c.scanDuration, c.scanMode, c.compressMethod, c.downsamplingMode,
                         Bits(c.downsamplingRatio), c.tileWidth, c.tileHeight, c.downsamplingWidth,
                         c.downsamplingHeight, Bits(c.scanRatio), Bits(c.mpp));
}

TEST(RecordRoundTrip, ScanConfiguration) {
  struct Case {
    const char* name;
    QrxScanConfig in;
    uint32_t modeRead;  // the scan mode is stored in four bytes but read from the first, signed
  };
  std::vector<Case> cases(3);
  cases[0].name = "Low";
  cases[0].in.scanMode = 0;
  cases[0].in.tileWidth = 1;
  cases[0].in.tileHeight = 1;
  cases[0].in.scanRatio = 0.0f;
  cases[0].in.downsamplingRatio = -0.0f;
  cases[0].modeRead = 0;
  cases[1].name = "High";
  QrxScanConfig& h = cases[1].in;
  h.scanId = kU32Max;
  h.scanTime = LongString('t');
  h.scanDuration = kU32Max - 1;
  h.scanMode = 127;
  h.compressMethod = 0xFF;
  h.downsamplingMode = 0xFE;
  h.downsamplingRatio = FLT_MAX;
  h.tileWidth = kU32Max - 2;
  h.tileHeight = kU32Max - 3;
  h.downsamplingWidth = kU32Max - 4;
  h.downsamplingHeight = kU32Max - 5;
  h.scanRatio = std::numeric_limits<float>::infinity();
  h.mpp = std::numeric_limits<float>::denorm_min();
  cases[1].modeRead = 127;
  cases[2].name = "ModeAbove127";
  cases[2].in.scanMode = 0x1C8;  // first byte 0xC8
  cases[2].modeRead = 0xFFFFFFC8u;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QrxScanConfig expected = c.in;
    expected.scanMode = c.modeRead;
    QrxScanConfig out;
    out.scanMode = 99;
    ASSERT_EQ(ParseScanConfig(ThroughBytes(GetEntry(c.in)), out), 0u);
    EXPECT_EQ(Members(out), Members(expected));
  }
}

auto Members(const QrxAttachedImageInfo& a) {
  return std::make_tuple(static_cast<int32_t>(a.imageType), a.width, a.height, a.dataOffset, a.dataLength,
                         a.barcodeValue, a.imageRemarks);
}

TEST(RecordRoundTrip, AttachedPictureWritesTheBarcodeOnlyForTheLabel) {
  struct Case {
    AttachedImageType type;
    uint32_t width;
    uint64_t offset;
    std::string remarks;
    std::string barcodeRead;
  } cases[] = {{LABEL_IMAGE, kU32Max, kU64Max, LongString('r'), "BC-1"},
               {LABEL_IMAGE, 0, 0, "", "BC-1"},
               {PREVIEW_IMAGE, 1, kU64Max - 1, "", ""},
               {THUMBNAIL_IMAGE, 7, 1, std::string("a\0b", 3), ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    QrxAttachedImageInfo in(c.type);
    in.width = c.width;
    in.height = c.width / 2;
    in.dataOffset = c.offset;
    in.dataLength = c.offset / 3;
    in.barcodeValue = "BC-1";
    in.imageRemarks = c.remarks;
    QrxAttachedImageInfo out(static_cast<AttachedImageType>(3));
    ASSERT_EQ(ParseAddiImg(ThroughBytes(GetEntry(in)), out), 0u);
    QrxAttachedImageInfo expected(c.type);
    expected.width = in.width;
    expected.height = in.height;
    expected.dataOffset = in.dataOffset;
    expected.dataLength = in.dataLength;
    expected.barcodeValue = c.barcodeRead;
    expected.imageRemarks = c.remarks;
    EXPECT_EQ(Members(out), Members(expected));
  }
}

auto Members(const Rect& r) { return std::make_tuple(r.x, r.y, r.w, r.h); }
auto Members(const QrxJpegInfo& t) { return std::make_tuple(t.x, t.y, t.w, t.h, t.offset, t.jpegLen, t.reserved); }
auto Members(const FrameInfo& f) {
  return std::make_tuple(f.frameId, Bits(f.frameRatio), f.frameWidth, f.frameHeight, f.tiles.size());
}
auto Members(const ImageInfo& i) {
  return std::make_tuple(i.imageId, i.channelNum, i.imagePositionZ, Bits(i.imageReserved), i.frames.size());
}

// An image of two frames; frame 0 carries the regions, each frame two tiles.
ImageInfo ImageWith(uint32_t v) {
  ImageInfo image;
  image.imageId = v;
  image.channelNum = v ^ 1;
  image.imagePositionZ = v ^ 2;
  image.imageReserved = v == 0 ? 0.0f : -FLT_MIN;
  image.frames.resize(2);
  for (uint32_t f = 0; f < 2; ++f) {
    FrameInfo& frame = image.frames[f];
    frame.frameId = v == 0 ? f : v - f;
    frame.frameRatio = v == 0 ? 0.0f : FLT_MAX / static_cast<float>(f + 1);
    frame.frameWidth = v ^ (4 + f);
    frame.frameHeight = v ^ (8 + f);
    for (uint32_t t = 0; t < 2; ++t) {
      QrxJpegInfo tile(v ^ t, v ^ (t + 16), v ^ (t + 32), v ^ (t + 48));
      tile.offset = v == 0 ? 0 : kU64Max - t;
      tile.jpegLen = v ^ (t + 64);
      tile.reserved = 0;  // the writer writes the reserved word as 0 whatever the record holds
      frame.tiles.push_back(std::move(tile));
    }
  }
  image.frames[0].frameRois.emplace_back(v, v ^ 3, v ^ 5, v ^ 6);
  image.frames[0].frameRois.emplace_back(0, v, v, 0);
  return image;
}

TEST(RecordRoundTrip, ImageWithItsRegionsFramesAndTiles) {
  for (const uint32_t v : {0u, kU32Max}) {
    SCOPED_TRACE(v);
    const ImageInfo in = ImageWith(v);
    ImageInfo out;
    std::vector<Rect> rois;
    ASSERT_EQ(ParseImageFields(ThroughBytes(GetEntry(in)), out, rois), 0u);
    EXPECT_EQ(Members(out), Members(in));
    ASSERT_EQ(rois.size(), 2u);
    for (size_t k = 0; k < rois.size(); ++k) {
      EXPECT_EQ(Members(rois[k]), Members(in.frames[0].frameRois[k]));
    }
    for (size_t f = 0; f < out.frames.size(); ++f) {
      EXPECT_EQ(Members(out.frames[f]), Members(in.frames[f]));
      for (size_t t = 0; t < out.frames[f].tiles.size(); ++t) {
        EXPECT_EQ(Members(out.frames[f].tiles[t]), Members(in.frames[f].tiles[t]));
      }
    }
    // Read only, never written: they keep the reader's defaults.
    EXPECT_EQ(out.planarConfiguration, 1);
    EXPECT_EQ(out.dataRepresentation, 1);
  }
}

TEST(RecordRoundTrip, TileReservedWordIsWrittenAsZero) {
  QrxJpegInfo in(1, 2, 3, 4);
  in.reserved = 0xDEADBEEF;
  FrameInfo frame;
  frame.tiles.push_back(in.CopyWithoutData());
  FrameInfo out;
  ASSERT_EQ(ParseFrameInfo(ThroughBytes(GetEntry(frame)), out), 0u);
  ASSERT_EQ(out.tiles.size(), 1u);
  EXPECT_EQ(out.tiles[0].reserved, 0u);
  EXPECT_EQ(out.tiles[0].h, 4u);
}

TEST(RecordRoundTrip, SampleBlock) {
  for (const uint32_t v : {0u, kU32Max}) {
    SampleAsyncInfo in(v, v ^ 1, v ^ 2, v ^ 3);
    in.downSampleTimes = v ^ 4;
    SampleAsyncInfo out(9, 9, 9, 9);
    out.downSampleTimes = 9;
    ASSERT_EQ(ParseSampleBlock(ThroughBytes(GetEntry(in)), out), 0u);
    EXPECT_EQ(Members(static_cast<const Rect&>(out)), Members(static_cast<const Rect&>(in)));
    EXPECT_EQ(out.downSampleTimes, in.downSampleTimes);
  }
}

auto Members(const SpecimenInfo& s) {
  return std::make_tuple(s.slideNo, s.sampleType, s.sampleName, s.materialPosition, s.slideType, s.antibodyType,
                         s.pathologyNo, s.subspecialty, s.patientId, s.patientName, s.patientSex, s.dateOfBirth,
                         s.cardType, s.cardNo, s.sendHospital, s.sendDepartment, s.sendTime, s.inpatientNo,
                         s.outpatientNo, s.patientArea, s.bedNo);
}

TEST(RecordRoundTrip, Specimen) {
  SpecimenInfo high;
  high.slideNo = LongString('a');
  high.sampleType = 0xFFFF;
  high.sampleName = "b";
  high.materialPosition = kU32Max;
  high.slideType = 0xFF;
  high.antibodyType = "c";
  high.pathologyNo = "d";
  high.subspecialty = 0xFE;
  high.patientId = "e";
  high.patientName = std::string("f\0g", 3);
  high.patientSex = 0xFD;
  high.dateOfBirth = "h";
  high.cardType = 0xFC;
  high.cardNo = "i";
  high.sendHospital = "j";
  high.sendDepartment = "k";
  high.sendTime = "l";
  high.inpatientNo = "m";
  high.outpatientNo = "n";
  high.patientArea = "o";
  high.bedNo = "p";
  const SpecimenInfo cases[] = {SpecimenInfo{}, high};
  for (const SpecimenInfo& in : cases) {
    const DataEntryNode node = ThroughBytes(GetEntry(in));
    SpecimenInfo out;
    out.sampleType = 7;
    out.bedNo = "left over";
    for (const DataEntryNode& child : node.children) {
      EXPECT_EQ(ParseSpecimenField(child, out), 0u);
    }
    EXPECT_EQ(Members(out), Members(in));
  }
}

// ======== the tile entry's bytes ========

TEST(TileEntry, BytesAreTheLittleEndianWordsInTheirOrder) {
  QrxJpegInfo tile(0x11121314, 0x21222324, 0x31323334, 0x41424344);
  tile.offset = 0x5152535455565758;
  tile.jpegLen = 0x61626364;
  tile.reserved = 0x71727374;
  const uint8_t expected[kQrxTileEntryLen] = {
      0x34, 0x33, 0x32, 0x31,                          // w
      0x44, 0x43, 0x42, 0x41,                          // h
      0x58, 0x57, 0x56, 0x55, 0x54, 0x53, 0x52, 0x51,  // offset
      0x64, 0x63, 0x62, 0x61, 0x00, 0x00, 0x00, 0x00,  // length
      0x14, 0x13, 0x12, 0x11,                          // x
      0x24, 0x23, 0x22, 0x21,                          // y
      0x00, 0x00, 0x00, 0x00,                          // reserved, written as 0
  };
  uint8_t value[kQrxTileEntryLen];
  std::memset(value, 0xEE, sizeof(value));
  EncodeTileEntry(tile, value);
  EXPECT_EQ(std::vector<uint8_t>(value, value + sizeof(value)), std::vector<uint8_t>(expected, expected + 36));

  uint8_t stored[kQrxTileEntryLen];
  std::memcpy(stored, expected, sizeof(stored));
  stored[20] = 0x99;  // a length beyond 32 bits keeps its low word
  stored[32] = 0x74;  // the reserved word of another writer is read
  QrxJpegInfo read;
  DecodeTileEntry(stored, read);
  EXPECT_EQ(Members(read), std::make_tuple(0x11121314u, 0x21222324u, 0x31323334u, 0x41424344u,
                                           uint64_t{0x5152535455565758}, 0x61626364u, 0x74u));
}

// ======== the schema and the tag list ========

// Every row of every record's table, with the record's tag.
struct Row {
  uint32_t record;
  uint32_t uid;
  QrxShortValue onShort;
};

template <typename R>
void AddRows(const QrxRecordSchema<R>& schema, std::vector<Row>& rows) {
  for (const QrxFieldRow<R>& row : schema) {
    rows.push_back(Row{schema.uid, row.uid, row.onShort});
  }
}

std::vector<Row> AllRows() {
  std::vector<Row> rows;
  AddRows(kEquipmentSchema, rows);
  AddRows(kAttachedImageSchema, rows);
  AddRows(kScanConfigSchema, rows);
  AddRows(kImageSchema, rows);
  AddRows(kRoiSchema, rows);
  AddRows(kFrameSchema, rows);
  AddRows(kSampleBlockSchema, rows);
  AddRows(kSpecimenSchema, rows);
  return rows;
}

// A tag the list names is either a field of exactly one record or one of the entries that
// structure the file (records, lists, tiles, pixel data), which are written and read by hand.
TEST(RecordSchema, EveryFieldOfTheTagListIsARowOfExactlyOneRecord) {
  const std::set<uint32_t> structure = {
      kUidEquipment,  kUidAttachedImage, kUidMultiImage,       kUidImage,       kUidMultiRoi,  kUidRoi,
      kUidMultiFrame, kUidFrame,         kUidMultiSampleBlock, kUidSampleBlock, kUidMultiTile, kUidTile,
      kUidPixelData,  kUidScanConfig,    kUidMultiScanResult,  kUidScanResult,  kUidSpecimen};
  const std::vector<Row> rows = AllRows();
  const uint32_t listed[] = {
#define QRX_TAG_UID(name, tag, type, text) tag,
      QRX_TAG_LIST(QRX_TAG_UID)
#undef QRX_TAG_UID
  };
  for (const uint32_t uid : listed) {
    size_t count = 0;
    for (const Row& row : rows) {
      count += row.uid == uid ? 1 : 0;
    }
    EXPECT_EQ(count, structure.count(uid) != 0 ? 0u : 1u) << std::hex << uid << " " << QrxTagText(uid);
  }
  for (const Row& row : rows) {
    EXPECT_NE(QrxTagType(row.uid), 0) << std::hex << row.uid << ": a row of a tag the list does not name";
    EXPECT_EQ(QrxTagType(row.record), DT_SEQUENCE) << std::hex << row.record;
  }
}

// The width of a tag's value type as the tag list states it.
uint32_t WidthOfType(uint16_t type) {
  switch (type) {
    case DT_UINT8:
      return 1;
    case DT_UINT16:
      return 2;
    case DT_UINT32:
    case DT_FLOAT32:
      return 4;
    case DT_UINT64:
      return 8;
    default:
      return 0;
  }
}

template <typename R>
uint32_t ReadOne(const QrxRecordSchema<R>& schema, const DataEntryNode& child) {
  auto record = std::make_unique<R>();
  bool known = false;
  const uint32_t ret = ReadRecordField(schema, child, *record, known);
  EXPECT_TRUE(known) << std::hex << child.uid;
  return ret;
}

uint32_t ReadIntoItsRecord(uint32_t record, const DataEntryNode& child) {
  switch (record) {
    case kUidEquipment:
      return ReadOne(kEquipmentSchema, child);
    case kUidAttachedImage:
      return ReadOne(kAttachedImageSchema, child);
    case kUidScanConfig:
      return ReadOne(kScanConfigSchema, child);
    case kUidImage:
      return ReadOne(kImageSchema, child);
    case kUidRoi:
      return ReadOne(kRoiSchema, child);
    case kUidFrame:
      return ReadOne(kFrameSchema, child);
    case kUidSampleBlock:
      return ReadOne(kSampleBlockSchema, child);
    default:
      return ReadOne(kSpecimenSchema, child);
  }
}

// A number one byte shorter than its tag's width is refused as invalid data in every record but
// the specimen, which keeps the field as it was.
TEST(RecordSchema, NumbersShorterThanTheirWidthAreRefusedOutsideTheSpecimen) {
  for (const Row& row : AllRows()) {
    const uint32_t width = WidthOfType(QrxTagType(row.uid));
    if (width == 0) {
      continue;  // strings take any length
    }
    SCOPED_TRACE(QrxTagText(row.uid));
    const DataEntryNode child = entry::Raw(row.uid, QrxTagType(row.uid), std::vector<uint8_t>(width - 1, 0x5A));
    const uint32_t ret = ReadIntoItsRecord(row.record, child);
    if (row.record == kUidSpecimen) {
      EXPECT_EQ(row.onShort, QrxShortValue::kKeep);
      EXPECT_EQ(ret, 0u);
    } else {
      EXPECT_EQ(QrxErrModule(ret), kModuleSchema);
      EXPECT_EQ(QrxErrKind(ret), QRX_KIND_INVALID);
    }
  }
}

TEST(RecordSchema, ShortSpecimenNumberLeavesTheFieldAsItWas) {
  SpecimenInfo s;
  s.materialPosition = 12345;
  EXPECT_EQ(ParseSpecimenField(entry::Raw(kUidMaterialPosition, DT_UINT32, {1, 2, 3}), s), 0u);
  EXPECT_EQ(s.materialPosition, 12345u);
  EXPECT_EQ(ParseSpecimenField(entry::Raw(kUidMaterialPosition, DT_UINT32, {1, 2, 3, 4, 5}), s), 0u);
  EXPECT_EQ(s.materialPosition, 0x04030201u);
}

}  // namespace
