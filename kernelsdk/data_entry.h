// The tagged data entry of the container file. Every record after the file header is a
// DataEntryNode: a 32-bit tag (group in the high half, element in the low half), a data-type
// code, a count, a length and either value bytes or, for DT_SEQUENCE, the concatenated entries
// of its children. One root entry therefore carries a whole tree.
//
// Byte layout of an entry header, all little-endian, selected by the file's offsetType:
//   offsetType 16:          10 bytes  group u16 | element u16 | dt u16 | count u16 | length u16
//   offsetType 32:          14 bytes  group u16 | element u16 | dt u16 | count u32 | length u32
//   any other value (64):   22 bytes  group u16 | element u16 | dt u16 | count u64 | length u64
// The value bytes follow the header with no padding.
//
// Writing a root entry:
//   uint32_t size = node.GetPersistLength(offsetType);        // 0: the tree cannot be serialised
//   uint8_t* buf = QrxMalloc(size); uint64_t written = 0;
//   if (node.SerializeToStr(offsetType, buf, size, written) == QRX_OK) { write `written` bytes }
// Reading a root entry:
//   node.DeserializeHdr(offsetType, hdrBytes);                 // uid, dt, count, length
//   node.value = QrxMalloc(node.length) filled from the file;  node.ownsValue stays true
//   uint32_t ret = DataEntryNode::BuildEntryNode(offsetType, node);
// The children built by BuildEntryNode point into the root's buffer (ownsValue false); the tree
// is valid as long as the root node lives and keeps its buffer.
#ifndef QRX_KERNELSDK_DATA_ENTRY_H
#define QRX_KERNELSDK_DATA_ENTRY_H

#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

// Data-type codes: the only codes that are written or interpreted.
enum DataEntryType : uint16_t {
  DT_UINT8 = 1,       // one byte (the scan mode is written with length 4)
  DT_PIXEL_DATA = 2,  // opaque bytes after the header, never loaded as a value
  DT_UINT16 = 3,      // little-endian u16
  DT_UINT32 = 5,      // little-endian u32
  DT_UINT64 = 7,      // little-endian u64
  DT_FLOAT32 = 9,     // IEEE 754 single precision, its bits as a little-endian u32
  DT_STRING = 12,     // the characters, no terminating zero; empty: length 0, no value
  DT_SEQUENCE = 14,   // the serialised children one after another
  DT_BYTES = 15,      // a raw record or a caller's byte block
};

// Header sizes of the three widths.
constexpr uint32_t kDeHdrSize16 = 10;
constexpr uint32_t kDeHdrSize32 = 14;
constexpr uint32_t kDeHdrSize64 = 22;
// Largest child count a sequence may declare; bounds the child vector a corrupt count could
// make the parser allocate.
constexpr uint64_t kMaxSequenceCount = 0x9FFFFF;
// Deepest nesting of sequences the parser accepts (the deepest tree the writer produces has
// eight levels); bounds the recursion of parsing and of destroying a hostile tree.
constexpr uint32_t kMaxEntryDepth = 64;

class DataEntryNode {
 public:
  uint32_t uid = 0;                     // tag: group << 16 | element
  uint16_t dt = 0;                      // data-type code (DataEntryType)
  uint64_t count = 0;                   // 1 for a scalar or string, integers of a raw record, children of a sequence
  uint64_t length = 0;                  // value bytes; for a sequence the persisted size of all children
  bool ownsValue = true;                // value was allocated with QrxMalloc for this node and is freed with it
  uint8_t* value = nullptr;             // value bytes; null when length is 0 (and for a sequence built in memory)
  std::vector<DataEntryNode> children;  // children of a sequence, in order

  DataEntryNode() = default;
  ~DataEntryNode();
  // Moving hands over the value and the children and leaves the source a default node.
  DataEntryNode(DataEntryNode&& other) noexcept;
  DataEntryNode& operator=(DataEntryNode&& other) noexcept;
  DataEntryNode(const DataEntryNode&) = delete;
  DataEntryNode& operator=(const DataEntryNode&) = delete;

  // --- construction ---
  // DT_STRING leaf: count 1, length = size, value a fresh copy (none for an empty string).
  static DataEntryNode CreateStr(const std::string& str, uint32_t uid);
  // Scalar leaf: count 1, length sizeof(T), value a fresh little-endian copy, dt as given
  // (DT_UINT8 for u8, DT_UINT32 for u32, DT_FLOAT32 with the float's bit pattern as u32;
  // u16 and u64 are accepted too).
  template <typename T>
  static DataEntryNode CreateInteger(T value, uint32_t uid, uint16_t dt);
  // Leaf holding a fresh copy of `length` bytes (DT_BYTES records, private entries, ...).
  static DataEntryNode CreateBytes(const void* data, uint64_t length, uint32_t uid, uint16_t dt, uint64_t count);
  // Gives up an owned value buffer (allocated with QrxFree-compatible QrxMalloc) to the caller:
  // returns it and leaves the node without a value. Returns null when the node does not own
  // its value (the caller must copy it instead).
  uint8_t* ReleaseValue();

  // --- serialisation ---
  // 10 for 16, 14 for 32, 22 for anything else.
  static uint32_t GetDeHdrSize(uint32_t offsetType);
  // Header size plus length for a leaf; header size plus the children's persisted lengths for a
  // sequence. Returns 0 when the tree does not fit in 32 bits (it cannot be serialised); a real
  // entry is never 0 bytes long.
  uint32_t GetPersistLength(uint32_t offsetType) const;
  // Writes the header (count and length as stored, truncated to the width) to `out`, which must
  // hold GetDeHdrSize(offsetType) bytes; returns the header size.
  uint32_t SerializeHdr(uint32_t offsetType, uint8_t* out) const;
  // Writes the header (count = number of children for a sequence), then the value, then patches
  // the header's length with the value bytes produced; `written` = header size + those bytes.
  // Never writes past `capacity`. Returns 0, or a code of module 0xA3 when the buffer is too
  // small or a leaf declares value bytes it does not have (nothing usable is written then).
  [[nodiscard]] uint32_t SerializeToStr(uint32_t offsetType, uint8_t* out, uint64_t capacity, uint64_t& written) const;
  // The value alone: each child through SerializeToStr for a sequence, the value bytes for a
  // leaf (nothing for a leaf without value bytes). Same bounds and codes as SerializeToStr.
  [[nodiscard]] uint32_t SerializeValue(uint32_t offsetType, uint8_t* out, uint64_t capacity, uint64_t& written) const;

  // --- parsing ---
  // Reads uid, dt, count and length from GetDeHdrSize(offsetType) bytes at `in`; returns the
  // header size. The value and children are left as they are.
  uint32_t DeserializeHdr(uint32_t offsetType, const uint8_t* in);
  // Builds the children of a sequence in place from its value (length bytes at value); a leaf
  // needs no building. Children are not copied: their values point into `node`'s buffer.
  // Returns 0 or a code of module 0xA3 (kind 0xFC for malformed input, 0xFB when the child
  // vectors cannot be allocated); on failure the node is partly built and must be discarded.
  [[nodiscard]] static uint32_t BuildEntryNode(uint32_t offsetType, DataEntryNode& node);

  // "[0x%08X, 0x%04X, %lu, %lu]" with uid, dt, count, length; a leaf with a value adds
  // " value[%08X%08X]": its first eight bytes as two little-endian words (missing bytes are 0).
  std::string ToString() const;

 private:
  [[nodiscard]] static uint32_t BuildEntryNode(uint32_t offsetType, DataEntryNode& node, uint32_t depth);
  void ReleaseOwnValue();
};

extern template DataEntryNode DataEntryNode::CreateInteger<uint8_t>(uint8_t, uint32_t, uint16_t);
extern template DataEntryNode DataEntryNode::CreateInteger<uint16_t>(uint16_t, uint32_t, uint16_t);
extern template DataEntryNode DataEntryNode::CreateInteger<uint32_t>(uint32_t, uint32_t, uint16_t);
extern template DataEntryNode DataEntryNode::CreateInteger<uint64_t>(uint64_t, uint32_t, uint16_t);

#endif  // QRX_KERNELSDK_DATA_ENTRY_H
