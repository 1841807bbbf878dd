// Builds, writes and parses a tree of tagged binary entries, each a small header followed by a
// value that is either raw bytes or, for a sequence, further entries back to back. Leaves made by
// the factory functions own a copy of their bytes, while nodes produced by parsing point into the
// buffer of the node they were parsed from, so that buffer must outlive them. The offset type (16,
// 32, otherwise 64) sets the width of the count and length fields and must be the same for writing
// and parsing. Parsing starts from a node whose header fields and value are already filled in, and
// then expands sequences recursively.
#define QRX_MODULE QRX_MODULE_DATA_ENTRY

#include "kernelsdk/data_entry.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "utils/bounds_check.h"
#include "utils/qrx_const.h"
#include "utils/qrx_error.h"
#include "utils/qrx_file.h"
#include "utils/qrx_log.h"

namespace {
// Applies to each field passed through QrxConst here; CreateInteger lays down the low byte first
// by its own shifts, so the two have to change together.
constexpr bool kLittleEndian = true;
constexpr uint64_t kMaxPersistLength = UINT32_MAX;

// Header bytes of one entry in the given width; count and length are truncated to the width.
void WriteHdr(uint32_t offsetType, uint8_t* out, uint32_t uid, uint16_t dt, uint64_t count, uint64_t length) {
  // The high half of uid goes first, yet each half is little endian: 0x00280010 becomes 28 00 10
  // 00. This is not the same as writing uid as one 32-bit number.
  QrxConst::UInt16ToBytes(static_cast<uint16_t>(uid >> 16), out, kLittleEndian);
  QrxConst::UInt16ToBytes(static_cast<uint16_t>(uid & 0xFFFFu), out + 2, kLittleEndian);
  QrxConst::UInt16ToBytes(dt, out + 4, kLittleEndian);
  // Count starts at byte 6 in each width, and length follows it at byte 8, 10 or 14.
  // WriteHdrLength and DeserializeHdr repeat these offsets and must stay in step.
  if (offsetType == 16) {
    QrxConst::UInt16ToBytes(static_cast<uint16_t>(count), out + 6, kLittleEndian);
    QrxConst::UInt16ToBytes(static_cast<uint16_t>(length), out + 8, kLittleEndian);
  } else if (offsetType == 32) {
    QrxConst::UInt32ToBytes(static_cast<uint32_t>(count), out + 6, kLittleEndian);
    QrxConst::UInt32ToBytes(static_cast<uint32_t>(length), out + 10, kLittleEndian);
  } else {
    QrxConst::UInt64ToBytes(count, out + 6, kLittleEndian);
    QrxConst::UInt64ToBytes(length, out + 14, kLittleEndian);
  }
}

// Patches only the length field of a header written by WriteHdr.
void WriteHdrLength(uint32_t offsetType, uint8_t* out, uint64_t length) {
  if (offsetType == 16) {
    QrxConst::UInt16ToBytes(static_cast<uint16_t>(length), out + 8, kLittleEndian);
  } else if (offsetType == 32) {
    QrxConst::UInt32ToBytes(static_cast<uint32_t>(length), out + 10, kLittleEndian);
  } else {
    QrxConst::UInt64ToBytes(length, out + 14, kLittleEndian);
  }
}

// Persisted size in 64 bits, stopping as soon as it passes the 32-bit limit.
uint64_t PersistLength64(const DataEntryNode& node, uint32_t hdrSize) {
  // An oversized leaf is reported as the limit plus one before the header is added, so neither
  // this sum nor the running total of a sequence can wrap in 64 bits.
  if (node.dt != DT_SEQUENCE) {
    return node.length > kMaxPersistLength ? kMaxPersistLength + 1 : hdrSize + node.length;
  }
  uint64_t total = hdrSize;
  for (const DataEntryNode& child : node.children) {
    total += PersistLength64(child, hdrSize);
    if (total > kMaxPersistLength) {
      return kMaxPersistLength + 1;
    }
  }
  return total;
}
}  // namespace

// Lifetime and ownership

DataEntryNode::~DataEntryNode() { ReleaseOwnValue(); }

// The buffer changes hands by pointer and its address stays the same, so children that borrow from
// it remain valid after the move. The source's pointer is cleared below, otherwise both
// destructors would free one buffer.
DataEntryNode::DataEntryNode(DataEntryNode&& other) noexcept
    : uid(other.uid),
      dt(other.dt),
      count(other.count),
      length(other.length),
      ownsValue(other.ownsValue),
      value(other.value),
      children(std::move(other.children)) {
  other.uid = 0;
  other.dt = 0;
  other.count = 0;
  other.length = 0;
  other.ownsValue = true;
  other.value = nullptr;
  other.children.clear();
}

DataEntryNode& DataEntryNode::operator=(DataEntryNode&& other) noexcept {
  if (this == &other) {
    return *this;
  }
  // Take everything out of `other` first: it may be one of this node's own descendants.
  DataEntryNode taken(std::move(other));
  ReleaseOwnValue();
  uid = taken.uid;
  dt = taken.dt;
  count = taken.count;
  length = taken.length;
  ownsValue = taken.ownsValue;
  value = taken.value;
  // Destroys the old children, and with them possibly `other` itself; from here on only `taken`
  // may be read.
  children = std::move(taken.children);
  // Ownership has passed to this node, so the destructor of `taken` must find nothing to free.
  taken.value = nullptr;
  return *this;
}

// A borrowed value is merely forgotten; only an owned one is freed. Clearing the pointer makes a
// second call harmless.
void DataEntryNode::ReleaseOwnValue() {
  if (ownsValue && value != nullptr) {
    QrxFree(value);
  }
  value = nullptr;
}

// Hands the buffer to the caller, who must then free it with QrxFree; a borrowed value gives null
// and stays in place. The length is kept, so a non-empty leaf can't be serialised afterwards.
uint8_t* DataEntryNode::ReleaseValue() {
  if (!ownsValue || value == nullptr) {
    return nullptr;
  }
  uint8_t* released = value;
  value = nullptr;
  return released;
}

// Construction of leaves

DataEntryNode DataEntryNode::CreateStr(const std::string& str, uint32_t uid) {
  DataEntryNode node;
  node.uid = uid;
  node.dt = DT_STRING;
  node.count = 1;
  // No terminator is counted or stored. An empty string keeps a null value, which serialises as a
  // bare header.
  node.length = str.size();
  if (!str.empty()) {
    node.value = static_cast<uint8_t*>(QrxMalloc(str.size()));
    if (node.value == nullptr) {
      // The missing value makes the serialisation of this entry fail.
      QRX_LOG_ERROR("allocate memory error!\n");
      return node;
    }
    (void)memcpy_s(node.value, str.size(), str.data(), str.size());
  }
  return node;
}

template <typename T>
DataEntryNode DataEntryNode::CreateInteger(T value, uint32_t uid, uint16_t dt) {
  static_assert(std::is_unsigned<T>::value && sizeof(T) <= 8, "unsigned integer of at most 64 bits");
  DataEntryNode node;
  node.uid = uid;
  node.dt = dt;
  node.count = 1;
  node.length = sizeof(T);
  node.value = static_cast<uint8_t*>(QrxMalloc(sizeof(T)));
  if (node.value == nullptr) {
    QRX_LOG_ERROR("allocate memory error!\n");
    return node;
  }
  for (unsigned i = 0; i < sizeof(T); ++i) {
    // Shifting gives the same bytes on any host: a 16-bit 0x1234 is stored as 34 12.
    node.value[i] = static_cast<uint8_t>(static_cast<uint64_t>(value) >> (8 * i));
  }
  return node;
}

// The template's body is visible only in this source file, so callers elsewhere can link just the
// types instantiated here.
template DataEntryNode DataEntryNode::CreateInteger<uint8_t>(uint8_t, uint32_t, uint16_t);
template DataEntryNode DataEntryNode::CreateInteger<uint16_t>(uint16_t, uint32_t, uint16_t);
template DataEntryNode DataEntryNode::CreateInteger<uint32_t>(uint32_t, uint32_t, uint16_t);
template DataEntryNode DataEntryNode::CreateInteger<uint64_t>(uint64_t, uint32_t, uint16_t);

DataEntryNode DataEntryNode::CreateBytes(const void* data, uint64_t length, uint32_t uid, uint16_t dt, uint64_t count) {
  DataEntryNode node;
  node.uid = uid;
  node.dt = dt;
  node.count = count;
  node.length = length;
  // With no bytes to copy, `data` may be null and the entry is still valid.
  if (length == 0) {
    return node;
  }
  node.value = static_cast<uint8_t*>(QrxMalloc(length));
  if (node.value == nullptr) {
    QRX_LOG_ERROR("allocate memory error!\n");
    return node;
  }
  if (data == nullptr || memcpy_s(node.value, length, data, length) != EOK) {
    // Without source bytes the entry has no value to write.
    QRX_LOG_ERROR("copy entry value failed! length=%lu\n", length);
    QrxFree(node.value);
    // The declared length stays, which is how SerializeValue tells a lost value from an empty one.
    node.value = nullptr;
  }
  return node;
}

// Serialisation

uint32_t DataEntryNode::GetDeHdrSize(uint32_t offsetType) {
  if (offsetType == 16) {
    return kDeHdrSize16;
  }
  if (offsetType == 32) {
    return kDeHdrSize32;
  }
  return kDeHdrSize64;
}

// Returns 0 when the entry would pass the 32-bit limit; a real result is at least one header long.
// For a sequence the size comes from its children, not from its own length field.
uint32_t DataEntryNode::GetPersistLength(uint32_t offsetType) const {
  const uint64_t total = PersistLength64(*this, GetDeHdrSize(offsetType));
  return total > kMaxPersistLength ? 0 : static_cast<uint32_t>(total);
}

// Writes the stored count and length as they are, whereas SerializeToStr derives them for a
// sequence. There is no capacity check: `out` must have room for a whole header.
uint32_t DataEntryNode::SerializeHdr(uint32_t offsetType, uint8_t* out) const {
  WriteHdr(offsetType, out, uid, dt, count, length);
  return GetDeHdrSize(offsetType);
}

uint32_t DataEntryNode::SerializeToStr(uint32_t offsetType, uint8_t* out, uint64_t capacity, uint64_t& written) const {
  written = 0;
  const uint32_t hdrSize = GetDeHdrSize(offsetType);
  if (out == nullptr || capacity < hdrSize) {
    QRX_LOG_ERROR("serialize buffer is not enough! capacity=%lu, entry=%s\n", capacity, ToString().c_str());
    return QRX_ERR(QRX_KIND_INVALID);
  }
  const uint64_t hdrCount = dt == DT_SEQUENCE ? children.size() : count;
  // The length goes in as 0 and is patched once the value is written, since a sequence learns its
  // size only from its children. On failure `written` stays 0, though `out` may already hold part
  // of the entry.
  WriteHdr(offsetType, out, uid, dt, hdrCount, 0);
  uint64_t valueLen = 0;
  QRX_RETURN_IF_ERROR(SerializeValue(offsetType, out + hdrSize, capacity - hdrSize, valueLen));
  WriteHdrLength(offsetType, out, valueLen);
  written = hdrSize + valueLen;
  return QRX_OK;
}

uint32_t DataEntryNode::SerializeValue(uint32_t offsetType, uint8_t* out, uint64_t capacity, uint64_t& written) const {
  written = 0;
  if (dt == DT_SEQUENCE) {
    uint64_t pos = 0;
    for (const DataEntryNode& child : children) {
      uint64_t childWritten = 0;
      // A child writes no more than the capacity it is given, so `capacity - pos` can't wrap. With
      // 10-byte headers, leaves of 2 and 4 bytes take 12 and 14, giving a sequence value of 26.
      QRX_RETURN_IF_ERROR(child.SerializeToStr(offsetType, out + pos, capacity - pos, childWritten));
      pos += childWritten;
    }
    written = pos;
    return QRX_OK;
  }
  // Tested before the null check, because empty entries legitimately have no value.
  if (length == 0) {
    return QRX_OK;
  }
  if (value == nullptr) {
    // A leaf that declares bytes but holds none lost its value to a failed allocation; writing
    // it with length 0 would silently drop the data.
    QRX_LOG_ERROR("entry value is missing! entry=%s\n", ToString().c_str());
    return QRX_ERR(QRX_KIND_MEMORY);
  }
  if (out == nullptr || length > capacity || memcpy_s(out, capacity, value, length) != EOK) {
    QRX_LOG_ERROR("serialize buffer is not enough! capacity=%lu, entry=%s\n", capacity, ToString().c_str());
    return QRX_ERR(QRX_KIND_INVALID);
  }
  written = length;
  return QRX_OK;
}

// Parsing

uint32_t DataEntryNode::DeserializeHdr(uint32_t offsetType, const uint8_t* in) {
  // Reads a full header without a bounds check, so the caller must first make sure that many bytes
  // remain.
  const uint32_t group = QrxConst::BytesToUInt16(in, kLittleEndian);
  const uint32_t element = QrxConst::BytesToUInt16(in + 2, kLittleEndian);
  uid = (group << 16) | element;
  dt = QrxConst::BytesToUInt16(in + 4, kLittleEndian);
  if (offsetType == 16) {
    count = QrxConst::BytesToUInt16(in + 6, kLittleEndian);
    length = QrxConst::BytesToUInt16(in + 8, kLittleEndian);
  } else if (offsetType == 32) {
    count = QrxConst::BytesToUInt32(in + 6, kLittleEndian);
    length = QrxConst::BytesToUInt32(in + 10, kLittleEndian);
  } else {
    count = QrxConst::BytesToUInt64(in + 6, kLittleEndian);
    length = QrxConst::BytesToUInt64(in + 14, kLittleEndian);
  }
  return GetDeHdrSize(offsetType);
}

uint32_t DataEntryNode::BuildEntryNode(uint32_t offsetType, DataEntryNode& node) {
  return BuildEntryNode(offsetType, node, 0);
}

uint32_t DataEntryNode::BuildEntryNode(uint32_t offsetType, DataEntryNode& node, uint32_t depth) {
  if (node.dt != DT_SEQUENCE) {
    return QRX_OK;
  }
  // Nesting depth comes from the parsed data, so this limit is what bounds the recursion.
  if (depth >= kMaxEntryDepth) {
    QRX_LOG_ERROR("sequence nesting is too deep! depth=%u\n", depth);
    return QRX_ERR(QRX_KIND_INVALID);
  }
  if (node.count > kMaxSequenceCount) {
    QRX_LOG_ERROR("sequence value num is too big!\n");
    return QRX_ERR(QRX_KIND_INVALID);
  }
  const uint32_t hdrSize = GetDeHdrSize(offsetType);
  // Every child takes at least a header of the value, so no more than length / hdrSize of the
  // declared children can fit; the vector never grows past that.
  const uint64_t fitting = node.value == nullptr ? 0 : node.length / hdrSize;
  node.children.clear();
  try {
    // A declared count of 50 over a 30-byte value with 10-byte headers reserves room for 3.
    node.children.reserve(static_cast<size_t>(std::min(node.count, fitting)));
  } catch (const std::bad_alloc&) {
    QRX_LOG_ERROR("allocate memory error!\n");
    return QRX_ERR(QRX_KIND_MEMORY);
  }
  // p stays within [0, length]; it is kept in 64 bits so that it cannot wrap on a value of
  // 4 GiB or more and then point back into bytes already parsed.
  uint64_t p = 0;
  for (uint64_t i = 0; i < node.count; ++i) {
    // Comparing with what is left, rather than adding to p, avoids overflow from a huge declared
    // length.
    if (node.value == nullptr || hdrSize > node.length - p) {
      QRX_LOG_ERROR("value left is not enough!\n");
      return QRX_ERR(QRX_KIND_INVALID);
    }
    node.children.emplace_back();  // within the reserved capacity: i < length / hdrSize here
    DataEntryNode& child = node.children.back();
    child.DeserializeHdr(offsetType, node.value + p);
    p += hdrSize;
    // The child points into the parent's buffer and must not free it.
    child.ownsValue = false;
    if (child.length > node.length - p) {
      QRX_LOG_ERROR("value left is not enough!\n");
      return QRX_ERR(QRX_KIND_INVALID);
    }
    child.value = child.length == 0 ? nullptr : node.value + p;
    // For a leaf this returns at once; for a sequence it parses the child's own value, which the
    // check above has confined to the parent's.
    const uint32_t ret = BuildEntryNode(offsetType, child, depth + 1);
    if (ret != QRX_OK) {
      QRX_LOG_ERROR("build entry node failed! entry=%s\n", child.ToString().c_str());
      return ret;
    }
    p += child.length;
  }
  // The declared children must use up the value exactly, so leftover bytes are an error. For the
  // 26-byte example, p goes 10, 12, 22, 26.
  if (p != node.length) {
    QRX_LOG_ERROR("value length(%lu) is bigger than parsed length(%u)\n", node.length, static_cast<uint32_t>(p));
    return QRX_ERR(QRX_KIND_INVALID);
  }
  return QRX_OK;
}

// Log text

std::string DataEntryNode::ToString() const {
  char text[256];
  const int head =
      sprintf_s(text, sizeof(text), "[0x%08X, 0x%04X, %lu, %lu]", uid, static_cast<unsigned>(dt), count, length);
  if (head < 0) {
    return "error";
  }
  if (dt != DT_SEQUENCE && value != nullptr) {
    // Zero filling pads values shorter than 8 bytes: 34 12 prints as value[0000123400000000].
    uint8_t first[8] = {0};
    const size_t shown = static_cast<size_t>(std::min<uint64_t>(length, sizeof(first)));
    if (shown > 0) {
      std::memcpy(first, value, shown);
    }
    const int tail =
        sprintf_s(text + head, sizeof(text) - static_cast<size_t>(head), " value[%08X%08X]",
                  QrxConst::BytesToUInt32(first, kLittleEndian), QrxConst::BytesToUInt32(first + 4, kLittleEndian));
    if (tail < 0) {
      return "error";
    }
  }
  return std::string(text);
}
