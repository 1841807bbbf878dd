// The record tags of the container file, each named once. Every place that writes, reads, logs or
// tests a record takes its tag from QRX_TAG_LIST, in the manner of libjpeg's jerror.h: one line
// per tag, expanded below into the tag constants, their value types and their text forms.
//
// A line is QRX_TAG(name, tag, value type, text):
//   name        the constant the code uses (kUid...);
//   tag         group << 16 | element (group 0x0001 equipment, 0x0002 attached pictures and the
//               image tree, 0x0003 pixel data, 0x0004 scan configuration, 0x0005 scan results,
//               0x0006 the down-sampling part of the configuration, 0x0007 and 0x0008 specimen);
//   value type  the DataEntryType the writer gives the entry (the scan mode is a DT_UINT8 entry
//               of four bytes; planarConfiguration and dataRepresentation are only read);
//   text        the field's name as log lines print it (the specimen's labels are those of the
//               reader's log lines).
// To add a field: add its line here, then its row in its record's table in
// kernelsdk/record_schema.cpp, which both the writer and the reader follow (the schema's tests
// fail for a listed field that no record carries).
#ifndef QRX_KERNELSDK_QRX_TAGS_H
#define QRX_KERNELSDK_QRX_TAGS_H

#include <cstdint>

#include "kernelsdk/data_entry.h"

// clang-format off
#define QRX_TAG_LIST(QRX_TAG)                                                          \
  /* equipment */                                                                      \
  QRX_TAG(kUidEquipment,           0x00010001, DT_SEQUENCE,   "equipment")             \
  QRX_TAG(kUidManufacturer,        0x00010002, DT_STRING,     "manufacturer")          \
  QRX_TAG(kUidModelName,           0x00010003, DT_STRING,     "modelName")             \
  QRX_TAG(kUidSerialNumber,        0x00010004, DT_STRING,     "serialNumber")          \
  QRX_TAG(kUidSoftwareVersion,     0x00010005, DT_STRING,     "softwareVersion")       \
  /* attached picture slot */                                                          \
  QRX_TAG(kUidAttachedImage,       0x00020001, DT_SEQUENCE,   "attachedImage")         \
  QRX_TAG(kUidAddiImageType,       0x00020002, DT_UINT8,      "imageType")             \
  QRX_TAG(kUidAddiWidth,           0x00020003, DT_UINT32,     "width")                 \
  QRX_TAG(kUidAddiHeight,          0x00020004, DT_UINT32,     "height")                \
  QRX_TAG(kUidAddiDataOffset,      0x00020005, DT_UINT64,     "dataOffset")            \
  QRX_TAG(kUidAddiDataLength,      0x00020006, DT_UINT64,     "dataLength")            \
  QRX_TAG(kUidAddiBarcode,         0x00020007, DT_STRING,     "barcodeValue")          \
  QRX_TAG(kUidAddiRemarks,         0x00020008, DT_STRING,     "imageRemarks")          \
  /* images */                                                                         \
  QRX_TAG(kUidMultiImage,          0x00020009, DT_SEQUENCE,   "images")                \
  QRX_TAG(kUidImage,               0x0002000A, DT_SEQUENCE,   "image")                 \
  QRX_TAG(kUidImageId,             0x0002000B, DT_UINT32,     "imageId")               \
  QRX_TAG(kUidChannelNum,          0x0002000C, DT_UINT32,     "channelNum")            \
  QRX_TAG(kUidPlanarConfiguration, 0x0002000D, DT_UINT8,      "planarConfiguration")   \
  QRX_TAG(kUidDataRepresentation,  0x0002000E, DT_UINT8,      "dataRepresentation")    \
  QRX_TAG(kUidImagePositionZ,      0x0002000F, DT_UINT32,     "imagePositionZ")        \
  QRX_TAG(kUidImageReserved,       0x00020010, DT_FLOAT32,    "imageReserved")         \
  /* regions of interest */                                                            \
  QRX_TAG(kUidMultiRoi,            0x00020011, DT_SEQUENCE,   "rois")                  \
  QRX_TAG(kUidRoi,                 0x00020012, DT_SEQUENCE,   "roi")                   \
  QRX_TAG(kUidRoiWidth,            0x00020013, DT_UINT32,     "width")                 \
  QRX_TAG(kUidRoiHeight,           0x00020014, DT_UINT32,     "height")                \
  QRX_TAG(kUidRoiStartX,           0x00020015, DT_UINT32,     "startX")                \
  QRX_TAG(kUidRoiStartY,           0x00020016, DT_UINT32,     "startY")                \
  /* sample blocks */                                                                  \
  QRX_TAG(kUidMultiSampleBlock,    0x00020017, DT_SEQUENCE,   "sampleBlocks")          \
  QRX_TAG(kUidSampleBlock,         0x00020018, DT_SEQUENCE,   "sampleBlock")           \
  QRX_TAG(kUidSampleBlockWidth,    0x00020019, DT_UINT32,     "w")                     \
  QRX_TAG(kUidSampleBlockHeight,   0x0002001A, DT_UINT32,     "h")                     \
  QRX_TAG(kUidDownSampleTimes,     0x0002001B, DT_UINT32,     "downSampleTimes")       \
  QRX_TAG(kUidSampleBlockX,        0x0002001C, DT_UINT32,     "x")                     \
  QRX_TAG(kUidSampleBlockY,        0x0002001D, DT_UINT32,     "y")                     \
  /* frames and tiles */                                                               \
  QRX_TAG(kUidMultiFrame,          0x0002001E, DT_SEQUENCE,   "frames")                \
  QRX_TAG(kUidFrame,               0x0002001F, DT_SEQUENCE,   "frame")                 \
  QRX_TAG(kUidFrameId,             0x00020020, DT_UINT32,     "frameId")               \
  QRX_TAG(kUidFrameRatio,          0x00020021, DT_FLOAT32,    "frameRatio")            \
  QRX_TAG(kUidFrameWidth,          0x00020022, DT_UINT32,     "frameWidth")            \
  QRX_TAG(kUidFrameHeight,         0x00020023, DT_UINT32,     "frameHeight")           \
  QRX_TAG(kUidMultiTile,           0x00020024, DT_SEQUENCE,   "tiles")                 \
  QRX_TAG(kUidTile,                0x00020025, DT_BYTES,      "tile")                  \
  /* pixel data */                                                                     \
  QRX_TAG(kUidPixelData,           0x00030001, DT_PIXEL_DATA, "pixelData")             \
  /* scan configuration */                                                             \
  QRX_TAG(kUidScanConfig,          0x00040001, DT_SEQUENCE,   "scanConfig")            \
  QRX_TAG(kUidScanId,              0x00040002, DT_UINT32,     "scanId")                \
  QRX_TAG(kUidScanTime,            0x00040003, DT_STRING,     "scanTime")              \
  QRX_TAG(kUidScanDuration,        0x00040004, DT_UINT32,     "scanDuration")          \
  QRX_TAG(kUidScanMode,            0x00040005, DT_UINT8,      "scanMode")              \
  QRX_TAG(kUidCompressMethod,      0x00040006, DT_UINT8,      "compressMethod")        \
  QRX_TAG(kUidTileWidth,           0x00040007, DT_UINT32,     "tileWidth")             \
  QRX_TAG(kUidTileHeight,          0x00040008, DT_UINT32,     "tileHeight")            \
  QRX_TAG(kUidScanRatio,           0x00040009, DT_FLOAT32,    "scanRatio")             \
  QRX_TAG(kUidMpp,                 0x0004000A, DT_FLOAT32,    "mpp")                   \
  /* scan results */                                                                   \
  QRX_TAG(kUidMultiScanResult,     0x00050001, DT_SEQUENCE,   "scanResults")           \
  QRX_TAG(kUidScanResult,          0x00050002, DT_SEQUENCE,   "scanResult")            \
  /* down-sampling part of the scan configuration */                                   \
  QRX_TAG(kUidDownsamplingMode,    0x00060001, DT_UINT8,      "downsamplingMode")      \
  QRX_TAG(kUidDownsamplingRatio,   0x00060002, DT_FLOAT32,    "downsamplingRatio")     \
  QRX_TAG(kUidDownsamplingWidth,   0x00060003, DT_UINT32,     "downsamplingWidth")     \
  QRX_TAG(kUidDownsamplingHeight,  0x00060004, DT_UINT32,     "downsamplingHeight")    \
  /* specimen */                                                                       \
  QRX_TAG(kUidSpecimen,            0x00070001, DT_SEQUENCE,   "specimen")              \
  QRX_TAG(kUidSlideNo,             0x00070002, DT_STRING,     "Slide No")              \
  QRX_TAG(kUidSampleType,          0x00070003, DT_UINT16,     "Sample Type")           \
  QRX_TAG(kUidSampleName,          0x00070004, DT_STRING,     "Sample Name")           \
  QRX_TAG(kUidMaterialPosition,    0x00070005, DT_UINT32,     "Material Position")     \
  QRX_TAG(kUidSlideType,           0x00070006, DT_UINT8,      "Slide Type")            \
  QRX_TAG(kUidAntibodyType,        0x00070007, DT_STRING,     "Antibody Type")         \
  QRX_TAG(kUidPathologyNo,         0x00070008, DT_STRING,     "Pathology No")          \
  QRX_TAG(kUidSubspecialty,        0x00080001, DT_UINT8,      "Subspecialty")          \
  QRX_TAG(kUidPatientId,           0x00080002, DT_STRING,     "Patient ID")            \
  QRX_TAG(kUidPatientName,         0x00080003, DT_STRING,     "Patient Name")          \
  QRX_TAG(kUidPatientSex,          0x00080004, DT_UINT8,      "Patient Sex")           \
  QRX_TAG(kUidDateOfBirth,         0x00080005, DT_STRING,     "Date of Birth")         \
  QRX_TAG(kUidCardType,            0x00080006, DT_UINT8,      "Card Type")             \
  QRX_TAG(kUidCardNo,              0x00080007, DT_STRING,     "Card No")               \
  QRX_TAG(kUidSendHospital,        0x00080008, DT_STRING,     "Send Hospital")         \
  QRX_TAG(kUidSendDepartment,      0x00080009, DT_STRING,     "Send Department")       \
  QRX_TAG(kUidSendTime,            0x0008000A, DT_STRING,     "Send Time")             \
  QRX_TAG(kUidInpatientNo,         0x0008000B, DT_STRING,     "Inpatient No")          \
  QRX_TAG(kUidOutpatientNo,        0x0008000C, DT_STRING,     "Outpatient No")         \
  QRX_TAG(kUidPatientArea,         0x0008000D, DT_STRING,     "Patient Area")          \
  QRX_TAG(kUidBedNo,               0x0008000E, DT_STRING,     "Bed No")
// clang-format on

// ---- the names ----

#define QRX_TAG_CONSTANT(name, tag, type, text) constexpr uint32_t name = tag;
QRX_TAG_LIST(QRX_TAG_CONSTANT)
#undef QRX_TAG_CONSTANT

// Private entries: every tag from this one up belongs to the caller, one root entry each.
constexpr uint32_t kUidPrivateFirst = 0xFF000000;
// The 128-byte file header: the entry header width (u16) at byte 12 and the offset of the
// scan-result list (u64) at byte 30; the rest is zero.
constexpr uint32_t kQrxHeaderSize = 128;
constexpr uint32_t kQrxOffsetTypePos = 12;
constexpr uint32_t kQrxScanResultOffsetPos = 30;
// Value bytes of a tile entry (kUidTile), laid out in kernelsdk/record_schema.h.
constexpr uint32_t kQrxTileEntryLen = 36;
// The private entry `qrx create` writes: where the slide came from and which qrx made it.
constexpr uint32_t kUidQrxSourceNote = 0xFF000001;

// ---- the value types and text forms ----

// The value type of a listed tag; 0 for any other tag. (A tag listed twice does not compile.)
constexpr uint16_t QrxTagType(uint32_t uid) {
  switch (uid) {
#define QRX_TAG_TYPE_CASE(name, tag, type, text) \
  case tag:                                      \
    return type;
    QRX_TAG_LIST(QRX_TAG_TYPE_CASE)
#undef QRX_TAG_TYPE_CASE
    default:
      return 0;
  }
}

// The text form of a listed tag; null for any other tag.
constexpr const char* QrxTagText(uint32_t uid) {
  switch (uid) {
#define QRX_TAG_TEXT_CASE(name, tag, type, text) \
  case tag:                                      \
    return text;
    QRX_TAG_LIST(QRX_TAG_TEXT_CASE)
#undef QRX_TAG_TEXT_CASE
    default:
      return nullptr;
  }
}

#endif  // QRX_KERNELSDK_QRX_TAGS_H
