// The record schema: for every record of the file, the ordered list of its fields (tag from
// kernelsdk/qrx_tags.h, the in-memory member it maps to, how its value is encoded, and what the
// reader does with a value shorter than its width). The writer's builders (record_builders.cpp)
// and the reader's parsers below are both driven by these tables through one small generic
// writer and one generic field reader, so a field is described once and cannot be written in one
// order and read in another.
//
// Lists (regions, frames, tiles, sample blocks, scan results) and the few fields with rules of
// their own (the scan mode's four bytes, the label-only barcode) keep small hand-written code or a
// column of their own; the tile entry's fixed 36-byte value has one encode/decode pair.
//
// The parsers return codes of module 0xA8; file_decode.cpp opens the file, reads the entries and
// calls them.
#ifndef QRX_KERNELSDK_RECORD_SCHEMA_H
#define QRX_KERNELSDK_RECORD_SCHEMA_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "kernelsdk/data_entry.h"
#include "kernelsdk/qrx_records.h"
#include "kernelsdk/qrx_tags.h"
#include "utils/qrx_rect.h"

// ---- the schema's vocabulary ----

// How a field's value is encoded in its entry.
enum class QrxFieldCodec : uint8_t {
  kU8,          // one byte
  kU16,         // little-endian, two bytes
  kU32,         // little-endian, four bytes
  kU64,         // little-endian, eight bytes
  kF32,         // the IEEE-754 bits as a little-endian u32
  kString,      // the value bytes as they are: no terminator, zero bytes kept
  kSignedByte,  // one byte, read back sign-extended into a wider member
  kModeBytes,   // the member's four little-endian bytes in a byte entry of count 1; read back as
                // the first byte sign-extended (the scan mode)
};

// What the reader does with a value shorter than the codec's width.
enum class QrxShortValue : uint8_t {
  kRefuse,  // invalid data: "entry value is too short!" and the record is refused
  kKeep,    // a warning, and the member keeps its value (no specimen field may stop decoding)
};

// How a field reaches the log as it is read.
enum class QrxFieldLog : uint8_t {
  kQuiet,         // only in the record's summary line, if any
  kValue,         // "<label>: <value>"
  kPresenceOnly,  // "<label>: [present...]": patient data never reaches the log
};

// The log line for a child the record does not know.
enum class QrxUnknownLog : uint8_t {
  kUidHex,      // "Unrecongnized uid(0x%x)"
  kUidHex8,     // "Unrecongnized uid(0x%08X)"
  kEntryAt,     // "unrecognized entry at <where>:<entry>"
  kSpecimenUid  // "Unrecongnized specimen uid(0x%08X)"
};

// A member of record R of one of the widths the codecs fill.
template <typename R>
using QrxMemberOf = std::variant<uint8_t R::*, uint16_t R::*, uint32_t R::*, uint64_t R::*, int32_t R::*, float R::*,
                                 std::string R::*, AttachedImageType R::*>;

template <typename R>
struct QrxFieldRow {
  uint32_t uid;
  QrxFieldCodec codec;
  QrxMemberOf<R> member;
  QrxShortValue onShort = QrxShortValue::kRefuse;
  QrxFieldLog log = QrxFieldLog::kQuiet;
  // Whether the writer writes the field for this record; null: always.
  bool (*written)(const R&) = nullptr;
};

template <typename R>
struct QrxRecordSchema {
  uint32_t uid;  // the record's sequence tag
  const QrxFieldRow<R>* fields;
  size_t fieldCount;
  QrxUnknownLog unknownLog;
  const char* unknownWhere;  // the record's name in a kEntryAt line
  // The function field of the record's log lines for a child tag. The lines name the reader
  // routine that has always read that tag range, and those who read the log match on them.
  const char* (*logFunc)(uint32_t uid);

  const QrxFieldRow<R>* begin() const { return fields; }
  const QrxFieldRow<R>* end() const { return fields + fieldCount; }
  // The row of tag `uid`, or null.
  const QrxFieldRow<R>* Find(uint32_t uid) const;
};

// The fields never written (read from files of other writers only).
template <typename R>
bool QrxNeverWritten(const R&) {
  return false;
}

// ---- the tables ----

extern const QrxRecordSchema<EquipmentInfo> kEquipmentSchema;
extern const QrxRecordSchema<QrxAttachedImageInfo> kAttachedImageSchema;
extern const QrxRecordSchema<QrxScanConfig> kScanConfigSchema;
// The image's own fields; its region, frame and sample-block lists follow them.
extern const QrxRecordSchema<ImageInfo> kImageSchema;
// A region of interest in full-resolution pixels (the writer's FrameRoi of frame 0).
extern const QrxRecordSchema<Rect> kRoiSchema;
// The frame's own fields; its tile list follows them.
extern const QrxRecordSchema<FrameInfo> kFrameSchema;
extern const QrxRecordSchema<SampleAsyncInfo> kSampleBlockSchema;
extern const QrxRecordSchema<SpecimenInfo> kSpecimenSchema;

// ---- the generic writer and reader ----

// A sequence node of the record's tag holding the record's fields in the table's order.
template <typename R>
DataEntryNode BuildRecordFields(const QrxRecordSchema<R>& schema, const R& record);

// Reads `child` into its member when the schema has a row for its tag (`known` then true);
// returns the code of a refused short value. Children without a row are left to the caller.
template <typename R>
[[nodiscard]] uint32_t ReadRecordField(const QrxRecordSchema<R>& schema, const DataEntryNode& child, R& record,
                                       bool& known);

// Logs `child` as a child the record does not know, as the record's parser always has.
template <typename R>
void LogUnknownChild(const QrxRecordSchema<R>& schema, const DataEntryNode& child);

// ---- the tile entry ----

// Value bytes of a tile entry (kUidTile): w, h (u32), offset, length (u64), x, y (u32) and a
// reserved u32, little-endian. The writer writes the reserved word as 0 and the length from the
// 32-bit jpegLen; the reader keeps the length's low 32 bits.
constexpr uint32_t kTileEntryW = 0;
constexpr uint32_t kTileEntryH = 4;
constexpr uint32_t kTileEntryOffset = 8;
constexpr uint32_t kTileEntryLength = 16;
constexpr uint32_t kTileEntryX = 24;
constexpr uint32_t kTileEntryY = 28;
constexpr uint32_t kTileEntryReserved = 32;
static_assert(kTileEntryReserved + 4 == kQrxTileEntryLen, "the tile entry's words fill its value");

void EncodeTileEntry(const QrxJpegInfo& tile, uint8_t (&value)[kQrxTileEntryLen]);
// Reads the first kQrxTileEntryLen bytes of `value`.
void DecodeTileEntry(const uint8_t* value, QrxJpegInfo& tile);

// ---- the reader's record parsers ----

// kUidScanConfig: the configuration's fields by uid; unknown uids are skipped with a warning. A
// tile width or height of 0 is refused (without a line of its own: the caller logs it).
[[nodiscard]] uint32_t ParseScanConfig(const DataEntryNode& node, QrxScanConfig& config);
// kUidImage: the image's fields, its regions (into `roiList`) and its frames with their tiles.
[[nodiscard]] uint32_t ParseImageFields(const DataEntryNode& node, ImageInfo& image, std::vector<Rect>& roiList);
// kUidMultiRoi: the image's regions of interest in full-resolution pixels.
[[nodiscard]] uint32_t ParseMultiRoiInfo(const DataEntryNode& node, std::vector<Rect>& roiList);
[[nodiscard]] uint32_t ParseRoiInfo(const DataEntryNode& node, Rect& roi);
// kUidMultiFrame: the frames, frame 0 first.
[[nodiscard]] uint32_t ParseMultiFrameInfo(const DataEntryNode& node, std::vector<FrameInfo>& frames);
[[nodiscard]] uint32_t ParseFrameInfo(const DataEntryNode& node, FrameInfo& frame);
// kUidMultiTile: the frame's tile records in file order.
[[nodiscard]] uint32_t ParseMultiTiles(const DataEntryNode& node, FrameInfo& frame);
// kUidSampleBlock: one sample block (the reader has no use for them; kept for the writer's tests).
[[nodiscard]] uint32_t ParseSampleBlock(const DataEntryNode& node, SampleAsyncInfo& block);
[[nodiscard]] uint32_t ParseEquipment(const DataEntryNode& node, EquipmentInfo& equipmentInfo);
// The fields of one attached-picture entry.
[[nodiscard]] uint32_t ParseAddiImg(const DataEntryNode& node, QrxAttachedImageInfo& image);
// One child of the specimen entry. Patient fields are logged by presence and length only; a
// value shorter than its width leaves the field as it was. Always 0.
[[nodiscard]] uint32_t ParseSpecimenField(const DataEntryNode& node, SpecimenInfo& specimen);

#endif  // QRX_KERNELSDK_RECORD_SCHEMA_H
