// The record schema and the parsers it drives (see record_schema.h).
//
// The tables are checked when this file compiles: every row's codec agrees with its tag's value
// type in QRX_TAG_LIST and with its member's width, and no record lists a tag twice.
#define QRX_MODULE QRX_MODULE_RECORD_SCHEMA

#include "kernelsdk/record_schema.h"

#include <cstring>
#include <iterator>
#include <type_traits>

#include "utils/qrx_const.h"
#include "utils/qrx_error.h"
#include "utils/qrx_log.h"

namespace {
// Maps records to entry nodes and back, with one table row per field giving its tag, codec and
// member. Writing goes through BuildRecordFields and FieldNode; reading goes through
// ReadRecordField, which finds the row, checks the length and calls StoreValue. FieldNode and
// StoreValue must stay mirror images of each other. Records that contain lists, such as images and
// frames, are walked by hand, with the table tried first and the list tags after it. Tiles bypass
// the tables and use a fixed byte layout. Multi-byte values read or packed here are little-endian.
constexpr bool kLittleEndian = true;

// ---- consistency of the tables ----

// Index of a member type in QrxMemberOf.
enum MemberIndex : size_t { kMemU8, kMemU16, kMemU32, kMemU64, kMemI32, kMemF32, kMemString, kMemImageType };

// Ties three things together: the codec, the value type of the tag and the member's position in
// the QrxMemberOf variant. MemberIndex must therefore list the types in the variant's order. A
// codec without a case ends in false, which stops the build at the table's static_assert.
constexpr bool CodecFits(QrxFieldCodec codec, uint16_t tagType, size_t member) {
  switch (codec) {
    case QrxFieldCodec::kU8:
      return tagType == DT_UINT8 && member == kMemU8;
    case QrxFieldCodec::kU16:
      return tagType == DT_UINT16 && member == kMemU16;
    case QrxFieldCodec::kU32:
      return tagType == DT_UINT32 && member == kMemU32;
    case QrxFieldCodec::kU64:
      return tagType == DT_UINT64 && member == kMemU64;
    case QrxFieldCodec::kF32:
      return tagType == DT_FLOAT32 && member == kMemF32;
    case QrxFieldCodec::kString:
      return tagType == DT_STRING && member == kMemString;
    case QrxFieldCodec::kSignedByte:
      // One byte in the file, but a wider signed or enum member in memory; StoreValue extends the
      // sign and FieldNode narrows it again.
      return tagType == DT_UINT8 && (member == kMemI32 || member == kMemImageType);
    case QrxFieldCodec::kModeBytes:
      // The tag is typed as bytes while the member is 32 bits wide, so this pair needs a codec of
      // its own instead of kU32.
      return tagType == DT_UINT8 && member == kMemU32;
  }
  return false;
}

// Runs at compile time over a whole table. Unique tags matter because Find returns the first
// match, so a second row with the same tag would be written but never used for reading.
template <typename R, size_t N>
constexpr bool RowsAreConsistent(const QrxFieldRow<R> (&rows)[N]) {
  for (size_t i = 0; i < N; ++i) {
    if (!CodecFits(rows[i].codec, QrxTagType(rows[i].uid), rows[i].member.index())) {
      return false;
    }
    // Comparing with the earlier rows only is enough, since each pair is met once, when i reaches
    // the later of the two.
    for (size_t j = 0; j < i; ++j) {
      if (rows[j].uid == rows[i].uid) {
        return false;
      }
    }
  }
  return true;
}

// Value bytes the reader needs for a codec; 0 for a string, which takes any length.
constexpr uint32_t CodecWidth(QrxFieldCodec codec) {
  // These are minimum widths: ReadRecordField accepts a longer value and the codec reads only its
  // leading bytes.
  switch (codec) {
    case QrxFieldCodec::kU8:
    case QrxFieldCodec::kSignedByte:
    case QrxFieldCodec::kModeBytes:  // the mode is the first of the four bytes
      return 1;
    case QrxFieldCodec::kU16:
      return 2;
    case QrxFieldCodec::kU32:
    case QrxFieldCodec::kF32:
      return 4;
    case QrxFieldCodec::kU64:
      return 8;
    case QrxFieldCodec::kString:
      return 0;
  }
  return 0;
}

// ---- the log names ----

const char* ScanConfigLogFunc(uint32_t uid) {
  // The uid is compared as a number, not looked up, because unknown children are logged under
  // these names too and have no row.
  return uid <= kUidTileHeight ? "ParseScanConfigPart1" : "ParseScanConfigPart2";
}
// Splits the specimen's tags into three numeric ranges; the first bound of each later range
// belongs to that range, so kUidSubspecialty itself is already in the second.
const char* SpecimenLogFunc(uint32_t uid) {
  return uid < kUidSubspecialty   ? "ParseSpecimenPart1"
         : uid < kUidSendHospital ? "ParseSpecimenPart2"
                                  : "ParseSpecimenPart3";
}
const char* EquipmentLogFunc(uint32_t) { return "ParseEquipment"; }
const char* AttachedImageLogFunc(uint32_t) { return "ParseAddiImg"; }
const char* ImageLogFunc(uint32_t) { return "ParseImageInfo"; }
const char* RoiLogFunc(uint32_t) { return "ParseRoiInfo"; }
const char* FrameLogFunc(uint32_t) { return "ParseFrameInfo"; }
const char* SampleBlockLogFunc(uint32_t) { return "ParseSampleBlock"; }

using C = QrxFieldCodec;
// Short names for the specimen table, where every row sets both policies.
constexpr QrxShortValue kKeep = QrxShortValue::kKeep;
constexpr QrxFieldLog kValue = QrxFieldLog::kValue;
// With this policy LogFieldValue reports that a field is there, and a string's length, but not its
// contents.
constexpr QrxFieldLog kHidden = QrxFieldLog::kPresenceOnly;

// ---- the tables, each in the order the writer writes the record ----

constexpr QrxFieldRow<EquipmentInfo> kEquipmentFields[] = {
    {kUidManufacturer, C::kString, &EquipmentInfo::manufacturer},
    {kUidModelName, C::kString, &EquipmentInfo::modelName},
    {kUidSerialNumber, C::kString, &EquipmentInfo::serialNumber},
    {kUidSoftwareVersion, C::kString, &EquipmentInfo::softwareVersion},
};
static_assert(RowsAreConsistent(kEquipmentFields), "equipment table");

using Attached = QrxAttachedImageInfo;
// The barcode belongs to the label; remarks are written only when there are some.
bool IsLabel(const Attached& image) { return image.imageType == LABEL_IMAGE; }
// The predicates in a row's last column are asked only when writing. ReadRecordField ignores them,
// so a barcode found on another kind of picture is still stored.
bool HasRemarks(const Attached& image) { return !image.imageRemarks.empty(); }
constexpr QrxFieldRow<Attached> kAttachedImageFields[] = {
    {kUidAddiImageType, C::kSignedByte, &Attached::imageType},
    {kUidAddiWidth, C::kU32, &Attached::width},
    {kUidAddiHeight, C::kU32, &Attached::height},
    {kUidAddiDataOffset, C::kU64, &Attached::dataOffset},
    {kUidAddiDataLength, C::kU64, &Attached::dataLength},
    {kUidAddiBarcode, C::kString, &Attached::barcodeValue, QrxShortValue::kRefuse, QrxFieldLog::kQuiet, IsLabel},
    {kUidAddiRemarks, C::kString, &Attached::imageRemarks, QrxShortValue::kRefuse, QrxFieldLog::kQuiet, HasRemarks},
};
static_assert(RowsAreConsistent(kAttachedImageFields), "attached picture table");

// The down-sampling group (0x0006....) stands among the configuration's own fields, where the file has it.
constexpr QrxFieldRow<QrxScanConfig> kScanConfigFields[] = {
    {kUidScanId, C::kU32, &QrxScanConfig::scanId},
    {kUidScanTime, C::kString, &QrxScanConfig::scanTime},
    {kUidScanDuration, C::kU32, &QrxScanConfig::scanDuration},
    {kUidScanMode, C::kModeBytes, &QrxScanConfig::scanMode},
    {kUidCompressMethod, C::kU8, &QrxScanConfig::compressMethod},
    {kUidDownsamplingMode, C::kU8, &QrxScanConfig::downsamplingMode},
    {kUidDownsamplingRatio, C::kF32, &QrxScanConfig::downsamplingRatio},
    {kUidTileWidth, C::kU32, &QrxScanConfig::tileWidth},
    {kUidTileHeight, C::kU32, &QrxScanConfig::tileHeight},
    {kUidDownsamplingWidth, C::kU32, &QrxScanConfig::downsamplingWidth},
    {kUidDownsamplingHeight, C::kU32, &QrxScanConfig::downsamplingHeight},
    {kUidScanRatio, C::kF32, &QrxScanConfig::scanRatio},
    {kUidMpp, C::kF32, &QrxScanConfig::mpp},
};
static_assert(RowsAreConsistent(kScanConfigFields), "scan configuration table");

// Holds the plain fields only. The lists of regions, frames and sample blocks are appended by the
// record builder and read by the switch in ParseImageFields.
constexpr QrxFieldRow<ImageInfo> kImageFields[] = {
    {kUidImageId, C::kU32, &ImageInfo::imageId},
    {kUidChannelNum, C::kU32, &ImageInfo::channelNum},
    {kUidImagePositionZ, C::kU32, &ImageInfo::imagePositionZ},
    {kUidImageReserved, C::kF32, &ImageInfo::imageReserved},
    // Read from files of other writers; this writer leaves them out.
    {kUidPlanarConfiguration, C::kSignedByte, &ImageInfo::planarConfiguration, QrxShortValue::kRefuse,
     QrxFieldLog::kQuiet, QrxNeverWritten<ImageInfo>},
    {kUidDataRepresentation, C::kSignedByte, &ImageInfo::dataRepresentation, QrxShortValue::kRefuse,
     QrxFieldLog::kQuiet, QrxNeverWritten<ImageInfo>},
};
static_assert(RowsAreConsistent(kImageFields), "image table");

// Size comes before position here, so the order differs from the usual x, y, w, h; it is the order
// in which the children are written.
constexpr QrxFieldRow<Rect> kRoiFields[] = {
    {kUidRoiWidth, C::kU32, &Rect::w},
    {kUidRoiHeight, C::kU32, &Rect::h},
    {kUidRoiStartX, C::kU32, &Rect::x},
    {kUidRoiStartY, C::kU32, &Rect::y},
};
static_assert(RowsAreConsistent(kRoiFields), "region table");

// The tile list is not a row: ParseFrameInfo handles its tag by hand. frameSize has no row either,
// as it is computed from the tiles after reading.
constexpr QrxFieldRow<FrameInfo> kFrameFields[] = {
    {kUidFrameId, C::kU32, &FrameInfo::frameId},
    {kUidFrameRatio, C::kF32, &FrameInfo::frameRatio},
    {kUidFrameWidth, C::kU32, &FrameInfo::frameWidth},
    {kUidFrameHeight, C::kU32, &FrameInfo::frameHeight},
};
static_assert(RowsAreConsistent(kFrameFields), "frame table");

using Block = SampleAsyncInfo;
// A pointer such as &Block::w takes the type of the class that declares the member; the cast makes
// it a member pointer of Block, which the row's variant can hold.
constexpr QrxFieldRow<Block> kSampleBlockFields[] = {
    {kUidSampleBlockWidth, C::kU32, static_cast<uint32_t Block::*>(&Block::w)},
    {kUidSampleBlockHeight, C::kU32, static_cast<uint32_t Block::*>(&Block::h)},
    {kUidDownSampleTimes, C::kU32, &Block::downSampleTimes},
    {kUidSampleBlockX, C::kU32, static_cast<uint32_t Block::*>(&Block::x)},
    {kUidSampleBlockY, C::kU32, static_cast<uint32_t Block::*>(&Block::y)},
};
static_assert(RowsAreConsistent(kSampleBlockFields), "sample block table");

// Specimen fields by value, patient fields (and the case number that leads to the patient) only
// by presence and length; a short number is kept as it was, because no specimen field may stop
// decoding.
using S = SpecimenInfo;
// Every row carries kKeep, and ParseSpecimenField relies on that when it drops the result of
// ReadRecordField. A new row needs kKeep as well, and kHidden if it can identify the patient.
constexpr QrxFieldRow<S> kSpecimenFields[] = {
    {kUidSlideNo, C::kString, &S::slideNo, kKeep, kValue},
    {kUidSampleType, C::kU16, &S::sampleType, kKeep, kValue},
    {kUidSampleName, C::kString, &S::sampleName, kKeep, kValue},
    {kUidMaterialPosition, C::kU32, &S::materialPosition, kKeep, kValue},
    {kUidSlideType, C::kU8, &S::slideType, kKeep, kValue},
    {kUidAntibodyType, C::kString, &S::antibodyType, kKeep, kValue},
    {kUidPathologyNo, C::kString, &S::pathologyNo, kKeep, kHidden},
    {kUidSubspecialty, C::kU8, &S::subspecialty, kKeep, kValue},
    {kUidPatientId, C::kString, &S::patientId, kKeep, kHidden},
    {kUidPatientName, C::kString, &S::patientName, kKeep, kHidden},
    {kUidPatientSex, C::kU8, &S::patientSex, kKeep, kHidden},
    {kUidDateOfBirth, C::kString, &S::dateOfBirth, kKeep, kHidden},
    {kUidCardType, C::kU8, &S::cardType, kKeep, kValue},
    {kUidCardNo, C::kString, &S::cardNo, kKeep, kHidden},
    {kUidSendHospital, C::kString, &S::sendHospital, kKeep, kHidden},
    {kUidSendDepartment, C::kString, &S::sendDepartment, kKeep, kHidden},
    {kUidSendTime, C::kString, &S::sendTime, kKeep, kHidden},
    {kUidInpatientNo, C::kString, &S::inpatientNo, kKeep, kHidden},
    {kUidOutpatientNo, C::kString, &S::outpatientNo, kKeep, kHidden},
    {kUidPatientArea, C::kString, &S::patientArea, kKeep, kHidden},
    {kUidBedNo, C::kString, &S::bedNo, kKeep, kHidden},
};
static_assert(RowsAreConsistent(kSpecimenFields), "specimen table");

// ---- reading one value ----

// 0 when `node` holds at least `need` value bytes; a shorter value is invalid data.
[[nodiscard]] uint32_t CheckValueLength(const DataEntryNode& node, uint32_t need) {
  // A null value fails whatever the length says, so callers may read from node.value once this
  // returns QRX_OK.
  if (node.value != nullptr && node.length >= need) {
    return QRX_OK;
  }
  QRX_LOG_ERROR("entry value is too short! uid=0x%08X, length=%lu, need=%u\n", node.uid, node.length, need);
  return QRX_ERR(QRX_KIND_INVALID);
}

// The value bytes as a string: no terminator expected, embedded zero bytes kept.
std::string GetString(const DataEntryNode& node) {
  // Strings skip the length check in ReadRecordField, so a null or empty value reaches this point
  // and becomes an empty string rather than an error.
  if (node.value == nullptr || node.length == 0) {
    return std::string();
  }
  return std::string(reinterpret_cast<const char*>(node.value), static_cast<size_t>(node.length));
}

// Stores the value of `node` (long enough for `codec`) into `member`.
template <typename T>
void StoreValue(QrxFieldCodec codec, const DataEntryNode& node, T& member) {
  // The member's type picks the branch at compile time. The codec is consulted only for uint32_t,
  // the one type that two codecs share; for the others the table checks have already tied codec
  // and type together.
  const uint8_t* v = node.value;
  if constexpr (std::is_same_v<T, std::string>) {
    member = GetString(node);
  } else if constexpr (std::is_same_v<T, float>) {
    // The four bytes are assembled as an integer first and then copied bit for bit, which keeps
    // the byte order explicit and avoids reading a float through an unaligned pointer.
    const uint32_t bits = QrxConst::BytesToUInt32(v, kLittleEndian);
    std::memcpy(&member, &bits, sizeof(member));
  } else if constexpr (std::is_same_v<T, int32_t> || std::is_same_v<T, AttachedImageType>) {
    // Going through int8_t keeps the sign: the byte 0xFF becomes -1, whereas a direct cast from
    // uint8_t would give 255.
    member = static_cast<T>(static_cast<int8_t>(v[0]));
  } else if constexpr (std::is_same_v<T, uint32_t>) {
    // A mode takes only the first byte, sign-extended: 03 00 00 00 gives 3, and a first byte of
    // 0xFF gives 0xFFFFFFFF. The plain codec reads all four bytes.
    member = codec == QrxFieldCodec::kModeBytes ? static_cast<uint32_t>(static_cast<int8_t>(v[0]))
                                                : QrxConst::BytesToUInt32(v, kLittleEndian);
  } else if constexpr (std::is_same_v<T, uint64_t>) {
    member = QrxConst::BytesToUInt64(v, kLittleEndian);
  } else if constexpr (std::is_same_v<T, uint16_t>) {
    member = QrxConst::BytesToUInt16(v, kLittleEndian);
  } else {
    // The condition depends on T, so it fires only when a table introduces a member type that no
    // branch above handles.
    static_assert(std::is_same_v<T, uint8_t>, "a member type without a codec");
    member = v[0];
  }
}

// The line of a field read with a log policy, under its label from the tag list.
template <typename T>
void LogFieldValue(const char* func, QrxFieldLog log, uint32_t uid, const T& value) {
  // Called only for rows whose policy is not kQuiet, so anything other than kValue here means
  // presence only.
  const char* label = QrxTagText(uid);
  if constexpr (std::is_same_v<T, std::string>) {
    if (log == QrxFieldLog::kValue) {
      // c_str() ends at the first zero byte, so a string with embedded zeros is stored whole but
      // logged only up to there.
      QRX_LOG_AT_FUNC("DEBUG", func, "%s: %s\n", label, value.c_str());
    } else if (value.empty()) {
      QRX_LOG_AT_FUNC("DEBUG", func, "%s: [absent]\n", label);
    } else {
      // The length helps to tell a truncated field from a complete one without putting the text
      // into the log.
      QRX_LOG_AT_FUNC("DEBUG", func, "%s: [present, length=%lu]\n", label, static_cast<uint64_t>(value.size()));
    }
  } else if constexpr (std::is_integral_v<T> && sizeof(T) <= sizeof(uint32_t)) {
    // The branch admits integers of at most four bytes, so the cast to uint32_t for %u loses no
    // bits.
    if (log == QrxFieldLog::kValue) {
      QRX_LOG_AT_FUNC("DEBUG", func, "%s: %u\n", label, static_cast<uint32_t>(value));
    } else {
      QRX_LOG_AT_FUNC("DEBUG", func, "%s: [present]\n", label);
    }
  } else {
    // Only the specimen's fields are logged one by one, and they are strings and narrow numbers.
    QRX_LOG_AT_FUNC("DEBUG", func, "%s: [present]\n", label);
  }
}

// ---- writing one value ----

template <typename T>
DataEntryNode FieldNode(QrxFieldCodec codec, uint32_t uid, const T& member) {
  // The type written with the value comes from the tag list, not from T: a float leaves as a
  // 32-bit integer and is still marked as a float.
  const uint16_t dt = QrxTagType(uid);
  if constexpr (std::is_same_v<T, std::string>) {
    return DataEntryNode::CreateStr(member, uid);
  } else if constexpr (std::is_same_v<T, float>) {
    uint32_t bits = 0;
    // Copies the bit pattern, not the number: 1.0f is passed on as 0x3F800000. Converting with a
    // cast would write 1, which StoreValue would read back as a tiny fraction.
    std::memcpy(&bits, &member, sizeof(bits));
    return DataEntryNode::CreateInteger<uint32_t>(bits, uid, dt);
  } else if constexpr (std::is_same_v<T, int32_t> || std::is_same_v<T, AttachedImageType>) {
    // Keeps the low byte: -1 is written as 0xFF, which StoreValue turns back into -1. Only values
    // from -128 to 127 survive the round trip.
    return DataEntryNode::CreateInteger<uint8_t>(static_cast<uint8_t>(member), uid, dt);
  } else {
    if constexpr (std::is_same_v<T, uint32_t>) {
      // The mode is written as four bytes, so 3 becomes 03 00 00 00. The low byte must come first
      // because StoreValue looks at that byte alone.
      if (codec == QrxFieldCodec::kModeBytes) {
        uint8_t mode[4];
        QrxConst::UInt32ToBytes(member, mode, kLittleEndian);
        return DataEntryNode::CreateBytes(mode, sizeof(mode), uid, dt, 1);
      }
    }
    return DataEntryNode::CreateInteger<T>(member, uid, dt);
  }
}
}  // namespace

// ======== the schema ========

#define QRX_SCHEMA(rows) rows, std::size(rows)
// The text "equipment" is used only with kEntryAt, where LogUnknownChild prints it through %s. The
// schemas that pass nullptr use other policies; switching one of them to kEntryAt means giving it
// a text as well.
const QrxRecordSchema<EquipmentInfo> kEquipmentSchema = {kUidEquipment, QRX_SCHEMA(kEquipmentFields),
                                                         QrxUnknownLog::kEntryAt, "equipment", EquipmentLogFunc};
const QrxRecordSchema<QrxAttachedImageInfo> kAttachedImageSchema = {kUidAttachedImage, QRX_SCHEMA(kAttachedImageFields),
                                                                    QrxUnknownLog::kEntryAt, "addition image",
                                                                    AttachedImageLogFunc};
const QrxRecordSchema<QrxScanConfig> kScanConfigSchema = {kUidScanConfig, QRX_SCHEMA(kScanConfigFields),
                                                          QrxUnknownLog::kUidHex, nullptr, ScanConfigLogFunc};
const QrxRecordSchema<ImageInfo> kImageSchema = {kUidImage, QRX_SCHEMA(kImageFields), QrxUnknownLog::kUidHex8, nullptr,
                                                 ImageLogFunc};
// Typed on Rect rather than FrameRoi, so the builder passes a region as a Rect and the reader
// fills plain Rects.
const QrxRecordSchema<Rect> kRoiSchema = {kUidRoi, QRX_SCHEMA(kRoiFields), QrxUnknownLog::kUidHex, nullptr, RoiLogFunc};
const QrxRecordSchema<FrameInfo> kFrameSchema = {kUidFrame, QRX_SCHEMA(kFrameFields), QrxUnknownLog::kUidHex, nullptr,
                                                 FrameLogFunc};
const QrxRecordSchema<SampleAsyncInfo> kSampleBlockSchema = {kUidSampleBlock, QRX_SCHEMA(kSampleBlockFields),
                                                             QrxUnknownLog::kUidHex, nullptr, SampleBlockLogFunc};
const QrxRecordSchema<SpecimenInfo> kSpecimenSchema = {kUidSpecimen, QRX_SCHEMA(kSpecimenFields),
                                                       QrxUnknownLog::kSpecimenUid, nullptr, SpecimenLogFunc};
#undef QRX_SCHEMA

// A linear search is enough for these tables, the longest of which has 21 rows. The result points
// into a constant table and stays valid; null means that the tag is not a plain field of this
// record.
template <typename R>
const QrxFieldRow<R>* QrxRecordSchema<R>::Find(uint32_t uid) const {
  for (const QrxFieldRow<R>& row : *this) {
    if (row.uid == uid) {
      return &row;
    }
  }
  return nullptr;
}

// ======== the generic writer and reader ========

template <typename R>
DataEntryNode BuildRecordFields(const QrxRecordSchema<R>& schema, const R& record) {
  // Builds only the fields that have rows. Builders of records with lists append them to this node
  // afterwards, so the lists follow the fields.
  DataEntryNode node;
  node.uid = schema.uid;
  node.dt = DT_SEQUENCE;
  for (const QrxFieldRow<R>& row : schema) {
    // A row without a predicate is written in every case; QrxNeverWritten marks the fields that
    // are only read.
    if (row.written != nullptr && !row.written(record)) {
      continue;
    }
    // The variant hides the member's type; visit brings it back, so record.*member selects the
    // matching FieldNode instance.
    std::visit([&](auto member) { node.children.push_back(FieldNode(row.codec, row.uid, record.*member)); },
               row.member);
  }
  // Counts the children actually made, not the rows: an attached picture that is no label and has
  // no remarks gets 5 children from 7 rows.
  node.count = node.children.size();
  return node;
}

// Reads one child into its member. A tag without a row is no error: it returns QRX_OK with known
// false, and the caller decides whether it is a list or a stranger. If a tag occurs twice, the
// later value overwrites the earlier one.
template <typename R>
uint32_t ReadRecordField(const QrxRecordSchema<R>& schema, const DataEntryNode& child, R& record, bool& known) {
  const QrxFieldRow<R>* row = schema.Find(child.uid);
  known = row != nullptr;
  if (row == nullptr) {
    return QRX_OK;
  }
  const uint32_t width = CodecWidth(row->codec);
  // A width of 0 marks a string, which takes any length. For the others, three bytes under kU32
  // are short (3 < 4), while five are accepted and the fifth is ignored.
  if (width != 0 && (child.value == nullptr || child.length < width)) {
    // The member keeps the value it had before the call. known stays true, so the caller does not
    // report the tag as unrecognized on top of this warning.
    if (row->onShort == QrxShortValue::kKeep) {
      QRX_LOG_AT_FUNC("WARN", schema.logFunc(child.uid), "specimen value is too short! uid=0x%08X, length=%lu\n",
                      child.uid, child.length);
      return QRX_OK;
    }
    // Certain to fail here, as the same condition was just tested; it is called for its error line
    // and its code.
    return CheckValueLength(child, width);
  }
  std::visit(
      [&](auto member) {
        // Must be a reference: StoreValue writes through it into the record, and the log line
        // below then shows the value as decoded.
        auto& field = record.*member;
        StoreValue(row->codec, child, field);
        if (row->log != QrxFieldLog::kQuiet) {
          LogFieldValue(schema.logFunc(child.uid), row->log, child.uid, field);
        }
      },
      row->member);
  return QRX_OK;
}

template <typename R>
void LogUnknownChild(const QrxRecordSchema<R>& schema, const DataEntryNode& child) {
  // The name depends on the child's uid, so a warning from a record with several log names appears
  // under the part its number falls in.
  const char* func = schema.logFunc(child.uid);
  switch (schema.unknownLog) {
    case QrxUnknownLog::kUidHex:
      QRX_LOG_AT_FUNC("WARN", func, "Unrecongnized uid(0x%x)\n", child.uid);
      break;
    case QrxUnknownLog::kUidHex8:
      QRX_LOG_AT_FUNC("WARN", func, "Unrecongnized uid(0x%08X)\n", child.uid);
      break;
    case QrxUnknownLog::kEntryAt:
      // The only policy that prints the whole entry and the only one that reads unknownWhere.
      QRX_LOG_AT_FUNC("WARN", func, "unrecognized entry at %s:%s\n", schema.unknownWhere, child.ToString().c_str());
      break;
    case QrxUnknownLog::kSpecimenUid:
      QRX_LOG_AT_FUNC("WARN", func, "Unrecongnized specimen uid(0x%08X)\n", child.uid);
      break;
  }
}

// The templates are defined in this source file, so other files can link only against the
// instances made here. A new record type needs its own line below, besides its table and schema.
#define QRX_SCHEMA_INSTANCES(R)                                                                     \
  template struct QrxRecordSchema<R>;                                                               \
  template DataEntryNode BuildRecordFields<R>(const QrxRecordSchema<R>&, const R&);                 \
  template uint32_t ReadRecordField<R>(const QrxRecordSchema<R>&, const DataEntryNode&, R&, bool&); \
  template void LogUnknownChild<R>(const QrxRecordSchema<R>&, const DataEntryNode&);
QRX_SCHEMA_INSTANCES(EquipmentInfo)
QRX_SCHEMA_INSTANCES(QrxAttachedImageInfo)
QRX_SCHEMA_INSTANCES(QrxScanConfig)
QRX_SCHEMA_INSTANCES(ImageInfo)
QRX_SCHEMA_INSTANCES(Rect)
QRX_SCHEMA_INSTANCES(FrameInfo)
QRX_SCHEMA_INSTANCES(SampleAsyncInfo)
QRX_SCHEMA_INSTANCES(SpecimenInfo)
#undef QRX_SCHEMA_INSTANCES

namespace {
// A record made of fields only: every child read by its row, unknown children skipped with the
// record's warning; the first refused value ends it.
template <typename R>
[[nodiscard]] uint32_t ReadRecord(const QrxRecordSchema<R>& schema, const DataEntryNode& node, R& record) {
  // Children may come in any order, since each is looked up by its tag. Fields that are missing
  // keep what the caller put into the record, and after an error the fields read so far remain
  // changed.
  for (const DataEntryNode& child : node.children) {
    bool known = false;
    QRX_RETURN_IF_ERROR(ReadRecordField(schema, child, record, known));
    if (!known) {
      LogUnknownChild(schema, child);
    }
  }
  return QRX_OK;
}
}  // namespace

// ======== the tile entry ========

void EncodeTileEntry(const QrxJpegInfo& tile, uint8_t (&value)[kQrxTileEntryLen]) {
  // Each field goes to a fixed offset, so the order of these lines does not matter, but the
  // offsets must match those in DecodeTileEntry. The array reference makes the compiler check the
  // buffer's size.
  QrxConst::UInt32ToBytes(tile.w, value + kTileEntryW, kLittleEndian);
  QrxConst::UInt32ToBytes(tile.h, value + kTileEntryH, kLittleEndian);
  QrxConst::UInt64ToBytes(tile.offset, value + kTileEntryOffset, kLittleEndian);
  // The length takes eight bytes in the entry, as the offset does, although jpegLen is narrower in
  // memory.
  QrxConst::UInt64ToBytes(tile.jpegLen, value + kTileEntryLength, kLittleEndian);
  QrxConst::UInt32ToBytes(tile.x, value + kTileEntryX, kLittleEndian);
  QrxConst::UInt32ToBytes(tile.y, value + kTileEntryY, kLittleEndian);
  // Written as zero whatever tile.reserved holds, so the bytes are defined and a value read from
  // another file is not carried over.
  QrxConst::UInt32ToBytes(0, value + kTileEntryReserved, kLittleEndian);
}

// Checks no length itself: the caller must have made sure of kQrxTileEntryLen bytes, as
// ParseMultiTiles does.
void DecodeTileEntry(const uint8_t* value, QrxJpegInfo& tile) {
  tile.w = QrxConst::BytesToUInt32(value + kTileEntryW, kLittleEndian);
  tile.h = QrxConst::BytesToUInt32(value + kTileEntryH, kLittleEndian);
  tile.offset = QrxConst::BytesToUInt64(value + kTileEntryOffset, kLittleEndian);
  tile.jpegLen = static_cast<uint32_t>(QrxConst::BytesToUInt64(value + kTileEntryLength, kLittleEndian));
  tile.x = QrxConst::BytesToUInt32(value + kTileEntryX, kLittleEndian);
  tile.y = QrxConst::BytesToUInt32(value + kTileEntryY, kLittleEndian);
  tile.reserved = QrxConst::BytesToUInt32(value + kTileEntryReserved, kLittleEndian);
}

// ======== the record parsers ========

uint32_t ParseScanConfig(const DataEntryNode& node, QrxScanConfig& config) {
  // The whole record is read before the tile size is tested, because the two fields may stand
  // anywhere among the children. The log line comes before the test, so a refused configuration
  // still shows its values.
  QRX_RETURN_IF_ERROR(ReadRecord(kScanConfigSchema, node, config));
  QRX_LOG_DEBUG(
      "scanId(%u), scanTime(%s), scanDuration(%u), scanMode(%u), compressMethod(%d), downsamplingMode(%d), "
      "downsamplingRatio(%f), tileWidth(%u), tileHeight(%u), downsamplingWidth(%u), downsamplingHeight(%u).\n",
      config.scanId, config.scanTime.c_str(), config.scanDuration, config.scanMode, config.compressMethod,
      config.downsamplingMode, static_cast<double>(config.downsamplingRatio), config.tileWidth, config.tileHeight,
      config.downsamplingWidth, config.downsamplingHeight);
  // Every tile computation divides by the tile size; the caller logs the failure.
  if (config.tileWidth == 0 || config.tileHeight == 0) {
    return QRX_ERR(QRX_KIND_INVALID);
  }
  return QRX_OK;
}

uint32_t ParseImageFields(const DataEntryNode& node, ImageInfo& image, std::vector<Rect>& roiList) {
  // Fills the image from its node, except for the regions, which go into the separate roiList. The
  // first error from a field or a list ends the walk and leaves the image partly filled.
  for (const DataEntryNode& child : node.children) {
    bool known = false;
    QRX_RETURN_IF_ERROR(ReadRecordField(kImageSchema, child, image, known));
    // Only tags without a row in the image table reach the switch below, so a list's tag must not
    // be given a row.
    if (known) {
      continue;
    }
    // The image's lists, by hand: each is a sequence of records with a reader of its own.
    switch (child.uid) {
      case kUidMultiRoi:
        QRX_RETURN_IF_ERROR(ParseMultiRoiInfo(child, roiList));
        break;
      case kUidMultiSampleBlock:
        break;  // the writer's sample blocks are of no use to a reader
      case kUidMultiFrame:
        QRX_RETURN_IF_ERROR(ParseMultiFrameInfo(child, image.frames));
        break;
      default:
        // An unknown child of an image is skipped with a warning, whereas a foreign child inside
        // one of its lists is an error.
        LogUnknownChild(kImageSchema, child);
        break;
    }
  }
  return QRX_OK;
}

uint32_t ParseMultiRoiInfo(const DataEntryNode& node, std::vector<Rect>& roiList) {
  // Sized once from the number of children, so entry k belongs to child k. After an error the list
  // still has its full size, with the entries from the failed one on not completely read.
  roiList.resize(node.children.size());
  for (size_t k = 0; k < node.children.size(); ++k) {
    const DataEntryNode& child = node.children[k];
    // Skipping a foreign child would leave an unread region at its index, so the list is refused
    // instead.
    if (child.uid != kUidRoi) {
      QRX_LOG_ERROR("multi roi contains invalid child! uid=%08X\n", child.uid);
      return QRX_ERR(QRX_KIND_INVALID);
    }
    QRX_RETURN_IF_ERROR(ParseRoiInfo(child, roiList[k]));
  }
  return QRX_OK;
}

uint32_t ParseRoiInfo(const DataEntryNode& node, Rect& roi) {
  // Children without a row in the region table are skipped with a warning; a short width, height
  // or start value fails the region and with it the list.
  QRX_RETURN_IF_ERROR(ReadRecord(kRoiSchema, node, roi));
  QRX_LOG_DEBUG("RoiInfo: width(%u),height(%u),startX(%u),startY(%u).\n", roi.w, roi.h, roi.x, roi.y);
  return QRX_OK;
}

uint32_t ParseMultiFrameInfo(const DataEntryNode& node, std::vector<FrameInfo>& frames) {
  // Frames keep the order of the file. An empty list gives no frames and is no error here, so
  // users of image.frames must expect it to be empty.
  frames.resize(node.children.size());
  for (size_t i = 0; i < node.children.size(); ++i) {
    const DataEntryNode& child = node.children[i];
    if (child.uid != kUidFrame) {
      QRX_LOG_ERROR("multi frame contains invalid child! uid=%08X\n", child.uid);
      return QRX_ERR(QRX_KIND_INVALID);
    }
    QRX_RETURN_IF_ERROR(ParseFrameInfo(child, frames[i]));
  }
  return QRX_OK;
}

// Reads the plain fields by table and the tiles by hand, in whatever order they come, and then
// derives frameSize.
uint32_t ParseFrameInfo(const DataEntryNode& node, FrameInfo& frame) {
  for (const DataEntryNode& child : node.children) {
    bool known = false;
    QRX_RETURN_IF_ERROR(ReadRecordField(kFrameSchema, child, frame, known));
    if (known) {
      continue;
    }
    if (child.uid != kUidMultiTile) {
      LogUnknownChild(kFrameSchema, child);
      continue;
    }
    // The code is kept in a variable instead of using the return macro, so that a line naming the
    // tile list can be logged before it is passed on.
    const uint32_t ret = ParseMultiTiles(child, frame);
    if (ret != QRX_OK) {
      QRX_LOG_ERROR("parse multi tiles failed!\n");
      return ret;
    }
  }
  // Reset first so that the sum does not add to an earlier value. Tiles with streams of 100, 250
  // and 50 bytes give 400; a frame without tiles gives 0.
  frame.frameSize = 0;
  for (const QrxJpegInfo& tile : frame.tiles) {
    frame.frameSize += tile.jpegLen;
  }
  QRX_LOG_DEBUG("frameId(%u),frameRatio(%f),frameWidth(%u),frameHeight(%u).\n", frame.frameId,
                static_cast<double>(frame.frameRatio), frame.frameWidth, frame.frameHeight);
  return QRX_OK;
}

uint32_t ParseMultiTiles(const DataEntryNode& node, FrameInfo& frame) {
  // One allocation for the whole list, after which each tile is decoded in place at the index of
  // its child.
  frame.tiles.resize(node.children.size());
  for (size_t i = 0; i < node.children.size(); ++i) {
    const DataEntryNode& child = node.children[i];
    if (child.uid != kUidTile) {
      QRX_LOG_ERROR("multi tiles contains invalid child! uid=%08X\n", child.uid);
      return QRX_ERR(QRX_KIND_INVALID);
    }
    // Must precede DecodeTileEntry, which reads up to the end of the fixed layout without looking
    // at the length. A longer entry passes and its extra bytes are ignored.
    QRX_RETURN_IF_ERROR(CheckValueLength(child, kQrxTileEntryLen));
    DecodeTileEntry(child.value, frame.tiles[i]);
  }
  return QRX_OK;
}

// A block consists of plain fields only, so the generic reader does all the work; a short value
// fails it, since no row here asks to keep one.
uint32_t ParseSampleBlock(const DataEntryNode& node, SampleAsyncInfo& block) {
  return ReadRecord(kSampleBlockSchema, node, block);
}

uint32_t ParseEquipment(const DataEntryNode& node, EquipmentInfo& equipmentInfo) {
  // Without this test an entry that holds a value and no children would pass as equipment with no
  // fields, because ReadRecord only walks the children.
  if (node.dt != DT_SEQUENCE) {
    QRX_LOG_ERROR("equipment entry dt is invalid! entry=%s\n", node.ToString().c_str());
    return QRX_ERR(QRX_KIND_INVALID);
  }
  QRX_RETURN_IF_ERROR(ReadRecord(kEquipmentSchema, node, equipmentInfo));
  QRX_LOG_DEBUG("manufacture: %s, modelName: %s, serialNum: %s, version: %s.\n", equipmentInfo.manufacturer.c_str(),
                equipmentInfo.modelName.c_str(), equipmentInfo.serialNumber.c_str(),
                equipmentInfo.softwareVersion.c_str());
  return QRX_OK;
}

uint32_t ParseAddiImg(const DataEntryNode& node, QrxAttachedImageInfo& image) {
  // Barcode and remarks are stored when present, whatever the picture's type. When they are
  // missing, the strings keep what the caller passed in.
  QRX_RETURN_IF_ERROR(ReadRecord(kAttachedImageSchema, node, image));
  QRX_LOG_DEBUG(
      "attachedImageInfo: imageType(%u), width(%u), height(%u), dataOffset(%lu), dataLength(%lu),barcodeValue(%s), "
      "imageRemarks(%s)\n",
      static_cast<uint32_t>(image.imageType), image.width, image.height, image.dataOffset, image.dataLength,
      image.barcodeValue.c_str(), image.imageRemarks.c_str());
  return QRX_OK;
}

// Takes a single field, not the specimen's sequence, so the caller hands over the children one by
// one. The result is QRX_OK in every case: an unknown tag is only logged, and a short number
// leaves its member as it was.
uint32_t ParseSpecimenField(const DataEntryNode& node, SpecimenInfo& specimen) {
  bool known = false;
  // Specimen rows keep a short value and never refuse one.
  (void)ReadRecordField(kSpecimenSchema, node, specimen, known);
  if (!known) {
    LogUnknownChild(kSpecimenSchema, node);
  }
  return QRX_OK;
}
