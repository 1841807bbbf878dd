// Data entry node: byte layout of the three header widths, serialisation of trees, zero-copy
// parsing and the rejection of malformed trees without touching bytes outside the value.
#include "kernelsdk/data_entry.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "kernelsdk/qrx_tags.h"
#include "utils/qrx_error.h"
#include "utils/qrx_file.h"
#include "utils/qrx_log.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Width is the size in bits of the count and length fields. The uid (4 bytes) and dt (2 bytes)
// keep their size, so the header takes 6 + 2 * 2 = 10, 6 + 2 * 4 = 14 or 6 + 2 * 8 = 22 bytes.
constexpr uint32_t kWidths[] = {16, 32, 64};

// Serialises into a heap buffer of exactly the persisted size, so that any write past it
// is caught by AddressSanitizer.
Bytes Serialize(const DataEntryNode& node, uint32_t width) {
  const uint32_t size = node.GetPersistLength(width);
  uint8_t* buf = static_cast<uint8_t*>(QrxMalloc(size));
  uint64_t written = 0;
  const uint32_t ret = node.SerializeToStr(width, buf, size, written);
  // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and so do not
  // compile in a function that returns Bytes.
  EXPECT_EQ(ret, QRX_OK);
  EXPECT_EQ(written, size);
  Bytes out(buf, buf + written);
  QrxFree(buf);
  return out;
}

// Reads a root entry the way the reader does: header, then a value buffer of exactly the
// declared length owned by the node, then the tree built in place.
uint32_t ParseRoot(const Bytes& bytes, uint32_t width, DataEntryNode& node) {
  const uint32_t hdr = DataEntryNode::GetDeHdrSize(width);
  // DeserializeHdr gets a bare pointer and no size, so the input must hold a whole header before
  // the call.
  EXPECT_GE(bytes.size(), hdr);
  EXPECT_EQ(node.DeserializeHdr(width, bytes.data()), hdr);
  EXPECT_EQ(bytes.size() - hdr, node.length) << "test input must carry exactly the declared value";
  // The value gets its own heap block of exactly the declared length, so a read past it while the
  // tree is built is caught by AddressSanitizer. The children will point into this block, which is
  // why the node has to outlive them.
  node.value = static_cast<uint8_t*>(QrxMalloc(node.length));
  // The guard keeps memcpy away from an empty value, where a null pointer would be undefined
  // behaviour even for zero bytes.
  if (node.length > 0) std::memcpy(node.value, bytes.data() + hdr, node.length);
  return DataEntryNode::BuildEntryNode(width, node);
}

// Routes the log into a temporary file for the lifetime of the object.
class LogCapture {
 public:
  // A tmpfile is open for writing and reading and is removed when it is closed, so captured logs
  // leave nothing on disk.
  LogCapture() : file_(tmpfile()) { QrxSetLogFile(file_); }
  ~LogCapture() {
    // The log must let go of the file before fclose, or a later log line would go to a closed
    // stream.
    QrxSetLogFile(nullptr);
    fclose(file_);
  }
  // Returns the whole log since construction. Reading runs to the end of the file, so the position
  // is back at the end and later log lines are appended.
  std::string Text() {
    fflush(file_);
    rewind(file_);
    std::string text;
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof(chunk), file_)) > 0) text.append(chunk, n);
    return text;
  }

 private:
  FILE* file_;
};

size_t CountOf(const std::string& text, const std::string& needle) {
  size_t n = 0;
  // The search resumes one character after a match, not after its end, so overlapping matches
  // count: "aa" occurs twice in "aaa".
  for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
  return n;
}

// The low n bytes of v, lowest first, whatever the byte order of the host; higher bytes are
// dropped. Le(0x12345, 2) gives 45 23. n is at most 8, since a shift by 64 bits would be
// undefined.
Bytes Le(uint64_t v, int n) {
  Bytes out;
  for (int i = 0; i < n; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  return out;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A header in any width, written independently of the code under test.
Bytes Hdr(uint32_t width, uint32_t uid, uint16_t dt, uint64_t count, uint64_t length) {
  const int field = width == 16 ? 2 : width == 32 ? 4 : 8;
  // The uid is stored as two 16-bit halves, the high half first, each little-endian: 0x12345678
  // becomes 34 12 78 56, not 78 56 34 12. Le cuts count and length to the field width.
  return Cat({Le(uid >> 16, 2), Le(uid & 0xFFFF, 2), Le(dt, 2), Le(count, field), Le(length, field)});
}

// --- serialised bytes ---------------------------------------------------------------------

struct ByteCase {
  const char* name;
  // A function instead of a node, so the table builds no nodes during static initialisation and
  // each test run makes its own tree.
  DataEntryNode (*make)();
  uint32_t width;
  Bytes expected;
};

// Stored without a terminating zero: count 1 (one string), length 3.
DataEntryNode MakeAbc() { return DataEntryNode::CreateStr("abc", kUidManufacturer); }
// An empty string still counts as one value, so the entry is a bare header with count 1 and length
// 0.
DataEntryNode MakeEmptyStr() { return DataEntryNode::CreateStr("", kUidManufacturer); }
DataEntryNode MakeU32() { return DataEntryNode::CreateInteger<uint32_t>(0x11223344u, kUidAddiWidth, DT_UINT32); }
DataEntryNode MakeU8() { return DataEntryNode::CreateInteger<uint8_t>(7, kUidAddiImageType, DT_UINT8); }
// The float travels as its raw bits, and memcpy copies them without converting the number: 1.0f is
// 0x3F800000, written as 00 00 80 3F.
DataEntryNode MakeFloat() {
  const float one = 1.0f;
  uint32_t bits;
  std::memcpy(&bits, &one, sizeof(bits));
  return DataEntryNode::CreateInteger<uint32_t>(bits, kUidDownsamplingRatio, DT_FLOAT32);
}
DataEntryNode MakeScanMode() {
  // The scan mode: a u8 code with a four-byte value.
  DataEntryNode node = DataEntryNode::CreateBytes("\0\0\0\0", 4, kUidScanMode, DT_UINT8, 1);
  return node;
}
// All four bytes of this uid differ, so a swap of its halves or of the bytes within a half shows
// in the output.
DataEntryNode MakeTag() { return DataEntryNode::CreateInteger<uint16_t>(0xBEEF, 0x12345678, DT_UINT16); }
DataEntryNode MakeU64() {
  return DataEntryNode::CreateInteger<uint64_t>(0x0102030405060708ull, kUidAddiDataOffset, DT_UINT64);
}
// Count and length are not set here, and both are expected as 0 in the output, which is the header
// alone.
DataEntryNode MakeEmptySeq() {
  DataEntryNode node;
  node.uid = kUidMultiScanResult;
  node.dt = DT_SEQUENCE;
  return node;
}
// The sequence sets neither count nor length; the writer has to derive them from the children. In
// width 16 the children take 10 + 2 and 10 + 1 bytes, so the parent says count 2 and length 23
// (0x17); in width 32 they take 16 + 15 = 31 (0x1F).
DataEntryNode MakeSeq() {
  DataEntryNode node;
  node.uid = kUidEquipment;
  node.dt = DT_SEQUENCE;
  node.children.push_back(DataEntryNode::CreateStr("ab", kUidManufacturer));
  node.children.push_back(DataEntryNode::CreateInteger<uint8_t>(9, kUidModelName, DT_UINT8));
  return node;
}
DataEntryNode MakeWideCount() {
  // Count and length are cut to the field width when written.
  DataEntryNode node = DataEntryNode::CreateBytes("xy", 2, 0xFF000001, DT_BYTES, 0x12345);
  return node;
}

// Each row spells out the whole entry: uid high half, uid low half, dt, count, length, then the
// value. StringWidth16 reads 01 00 | 02 00 | 0C 00 | 01 00 | 03 00 | 61 62 63, which is 10 header
// bytes and 3 of value. The bytes are written by hand and not built with Hdr, so this table also
// stands apart from that helper.
const ByteCase kByteCases[] = {
    {"StringWidth64", MakeAbc, 64, {0x01, 0x00, 0x02, 0x00, 0x0C, 0x00, 0x01, 0, 0, 0,    0,    0,   0,
                                    0,    0x03, 0,    0,    0,    0,    0,    0, 0, 0x61, 0x62, 0x63}},
    {"StringWidth32",
     MakeAbc,
     32,
     {0x01, 0x00, 0x02, 0x00, 0x0C, 0x00, 0x01, 0, 0, 0, 0x03, 0, 0, 0, 0x61, 0x62, 0x63}},
    {"StringWidth16", MakeAbc, 16, {0x01, 0x00, 0x02, 0x00, 0x0C, 0x00, 0x01, 0x00, 0x03, 0x00, 0x61, 0x62, 0x63}},
    {"EmptyStringWidth64", MakeEmptyStr, 64, {0x01, 0x00, 0x02, 0x00, 0x0C, 0x00, 0x01, 0, 0, 0, 0,
                                              0,    0,    0,    0,    0,    0,    0,    0, 0, 0, 0}},
    {"U32Width16", MakeU32, 16, {0x02, 0x00, 0x03, 0x00, 0x05, 0x00, 0x01, 0x00, 0x04, 0x00, 0x44, 0x33, 0x22, 0x11}},
    {"U8Width64", MakeU8, 64, {0x02, 0x00, 0x02, 0x00, 0x01, 0x00, 0x01, 0, 0, 0, 0,   0,
                               0,    0,    0x01, 0,    0,    0,    0,    0, 0, 0, 0x07}},
    {"FloatBitsWidth32",
     MakeFloat,
     32,
     {0x06, 0x00, 0x02, 0x00, 0x09, 0x00, 0x01, 0, 0, 0, 0x04, 0, 0, 0, 0x00, 0x00, 0x80, 0x3F}},
    {"ScanModeFourBytesWidth64", MakeScanMode, 64, {0x04, 0x00, 0x05, 0x00, 0x01, 0x00, 0x01, 0, 0, 0, 0, 0, 0,
                                                    0,    0x04, 0,    0,    0,    0,    0,    0, 0, 0, 0, 0, 0}},
    {"TagAsTwoHalvesWidth16", MakeTag, 16, {0x34, 0x12, 0x78, 0x56, 0x03, 0x00, 0x01, 0x00, 0x02, 0x00, 0xEF, 0xBE}},
    {"U64Width32", MakeU64, 32, {0x02, 0x00, 0x05, 0x00, 0x07, 0x00, 0x01, 0, 0, 0, 0x08,
                                 0,    0,    0,    8,    7,    6,    5,    4, 3, 2, 1}},
    {"EmptySequenceWidth64", MakeEmptySeq, 64, {0x05, 0x00, 0x01, 0x00, 0x0E, 0x00, 0, 0, 0, 0, 0,
                                                0,    0,    0,    0,    0,    0,    0, 0, 0, 0, 0}},
    {"SequenceWidth16", MakeSeq, 16, {0x01, 0x00, 0x01, 0x00, 0x0E, 0x00, 0x02, 0x00, 0x17, 0x00,  // parent
                                      0x01, 0x00, 0x02, 0x00, 0x0C, 0x00, 0x01, 0x00, 0x02, 0x00, 0x61, 0x62,
                                      0x01, 0x00, 0x03, 0x00, 0x01, 0x00, 0x01, 0x00, 0x01, 0x00, 0x09}},
    {"SequenceWidth32", MakeSeq, 32, {0x01, 0x00, 0x01, 0x00, 0x0E, 0x00, 0x02, 0, 0, 0, 0x1F, 0, 0, 0,  // parent
                                      0x01, 0x00, 0x02, 0x00, 0x0C, 0x00, 0x01, 0, 0, 0, 0x02, 0, 0, 0, 0x61, 0x62,
                                      0x01, 0x00, 0x03, 0x00, 0x01, 0x00, 0x01, 0, 0, 0, 0x01, 0, 0, 0, 0x09}},
    {"CountTruncatedWidth16",
     MakeWideCount,
     16,
     {0x00, 0xFF, 0x01, 0x00, 0x0F, 0x00, 0x45, 0x23, 0x02, 0x00, 0x78, 0x79}},
};

class DataEntryBytes : public testing::TestWithParam<ByteCase> {};

TEST_P(DataEntryBytes, SerialisesToHandComputedBytes) {
  const ByteCase& c = GetParam();
  const DataEntryNode node = c.make();
  // Checked on its own because Serialize sizes its buffer from this same call; a wrong length is
  // then reported as such and not just as different bytes.
  EXPECT_EQ(node.GetPersistLength(c.width), c.expected.size());
  EXPECT_EQ(Serialize(node, c.width), c.expected);
}

// The name becomes part of the gtest test name, so a new row needs a unique one made of letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(Cases, DataEntryBytes, testing::ValuesIn(kByteCases),
                         [](const testing::TestParamInfo<ByteCase>& info) { return std::string(info.param.name); });

TEST(DataEntryHeader, SizesAndSerializeHdrWritesStoredFields) {
  EXPECT_EQ(DataEntryNode::GetDeHdrSize(16), 10u);
  EXPECT_EQ(DataEntryNode::GetDeHdrSize(32), 14u);
  EXPECT_EQ(DataEntryNode::GetDeHdrSize(64), 22u);
  // A width other than 16 or 32 is treated as 64, so 0 and 48 give the 22-byte header too.
  EXPECT_EQ(DataEntryNode::GetDeHdrSize(0), 22u);
  EXPECT_EQ(DataEntryNode::GetDeHdrSize(48), 22u);
  // The pixel-data header: stored count and length, no value.
  DataEntryNode pixel;
  pixel.uid = kUidPixelData;
  pixel.dt = DT_PIXEL_DATA;
  pixel.count = 1;
  // This length needs 33 bits, so it survives in width 64 alone. No value is attached:
  // SerializeHdr writes the stored fields without looking for the bytes they announce.
  pixel.length = 0x0000000123456789ull;
  uint8_t out[22];
  EXPECT_EQ(pixel.SerializeHdr(64, out), 22u);
  EXPECT_EQ(Bytes(out, out + 22), Hdr(64, kUidPixelData, DT_PIXEL_DATA, 1, 0x0000000123456789ull));
  for (uint32_t width : kWidths) {
    DataEntryNode back;
    // 22 bytes is the largest header, so one buffer size serves the three widths.
    uint8_t hdr[22];
    const uint32_t n = pixel.SerializeHdr(width, hdr);
    EXPECT_EQ(back.DeserializeHdr(width, hdr), n);
    EXPECT_EQ(back.uid, kUidPixelData);
    EXPECT_EQ(back.dt, DT_PIXEL_DATA);
    EXPECT_EQ(back.count, 1u);
    // What is left of the length after the cut to the field: 0x6789 in width 16, 0x23456789 in
    // width 32 and the full 0x123456789 in width 64.
    const uint64_t mask = width == 16 ? 0xFFFFull : width == 32 ? 0xFFFFFFFFull : ~0ull;
    EXPECT_EQ(back.length, pixel.length & mask) << width;
  }
}

// --- round trips --------------------------------------------------------------------------

DataEntryNode MakeTree() {
  DataEntryNode tile;
  tile.uid = kUidTile;
  tile.dt = DT_BYTES;
  // For a leaf the count is stored as given and need not agree with the length: here 7 values
  // against 36 bytes.
  tile.count = 7;
  tile.length = 36;
  tile.value = static_cast<uint8_t*>(QrxMallocZero(36));
  // The largest result is 31 * 7 + 1 = 218, so the 32 bytes are distinct and a shifted value
  // cannot compare equal. The last four bytes stay zero from QrxMallocZero.
  for (int i = 0; i < 32; ++i) tile.value[i] = static_cast<uint8_t>(i * 7 + 1);

  DataEntryNode tiles;
  tiles.uid = kUidMultiTile;
  tiles.dt = DT_SEQUENCE;
  tiles.children.push_back(std::move(tile));
  tiles.children.push_back(DataEntryNode::CreateInteger<uint32_t>(0xCAFEu, kUidFrameId, DT_UINT32));

  // An empty sequence between two siblings: the parser has to step over its bare header and carry
  // on with the entry behind it.
  DataEntryNode empty;
  empty.uid = kUidMultiRoi;
  empty.dt = DT_SEQUENCE;

  DataEntryNode scan;
  scan.uid = kUidScanResult;
  scan.dt = DT_SEQUENCE;
  scan.children.push_back(DataEntryNode::CreateStr("2024-01-02 03:04:05.6", kUidScanTime));
  scan.children.push_back(std::move(tiles));
  scan.children.push_back(std::move(empty));
  scan.children.push_back(DataEntryNode::CreateStr("", kUidManufacturer));

  DataEntryNode root;
  root.uid = kUidMultiScanResult;
  root.dt = DT_SEQUENCE;
  root.children.push_back(std::move(scan));
  root.children.push_back(DataEntryNode::CreateInteger<uint8_t>(3, kUidAddiImageType, DT_UINT8));
  return root;
}

// Compares the parsed tree with the tree it was written from; every parsed value must lie
// inside the root's one buffer.
void ExpectSameTree(const DataEntryNode& built, const DataEntryNode& parsed, const uint8_t* bufBegin,
                    const uint8_t* bufEnd, const std::string& path) {
  EXPECT_EQ(parsed.uid, built.uid) << path;
  EXPECT_EQ(parsed.dt, built.dt) << path;
  // Nodes below the root borrow their value from the root's buffer; if one claimed to own it, the
  // same memory would be freed from the middle of a block.
  EXPECT_FALSE(parsed.ownsValue) << path;
  if (built.dt == DT_SEQUENCE) {
    // Compared with the number of children, not with built.count, since the built sequences never
    // set their count.
    EXPECT_EQ(parsed.count, built.children.size()) << path;
    // ASSERT leaves this call before the loop can index a child that was not parsed.
    ASSERT_EQ(parsed.children.size(), built.children.size()) << path;
    for (size_t i = 0; i < built.children.size(); ++i) {
      ExpectSameTree(built.children[i], parsed.children[i], bufBegin, bufEnd, path + "/" + std::to_string(i));
    }
    return;
  }
  EXPECT_EQ(parsed.count, built.count) << path;
  ASSERT_EQ(parsed.length, built.length) << path;
  if (built.length == 0) {
    // An empty leaf gets a null pointer, not a pointer to the spot behind its header.
    EXPECT_EQ(parsed.value, nullptr) << path;
    return;
  }
  ASSERT_NE(parsed.value, nullptr) << path;
  EXPECT_GE(parsed.value, bufBegin) << path;
  EXPECT_LE(parsed.value + parsed.length, bufEnd) << path;
  EXPECT_EQ(0, std::memcmp(parsed.value, built.value, built.length)) << path;
}

TEST(DataEntryRoundTrip, NestedTreeInEveryWidth) {
  const DataEntryNode tree = MakeTree();
  for (uint32_t width : kWidths) {
    SCOPED_TRACE(width);
    const Bytes bytes = Serialize(tree, width);
    DataEntryNode parsed;
    ASSERT_EQ(ParseRoot(bytes, width, parsed), QRX_OK);
    EXPECT_TRUE(parsed.ownsValue);
    EXPECT_EQ(parsed.uid, tree.uid);
    EXPECT_EQ(parsed.count, 2u);
    ASSERT_EQ(parsed.children.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
      // The comparison starts at the root's children because ExpectSameTree demands a borrowed
      // value, while the root owns its buffer.
      ExpectSameTree(tree.children[i], parsed.children[i], parsed.value, parsed.value + parsed.length,
                     std::to_string(i));
    }
    // The parsed tree writes back to the same bytes.
    EXPECT_EQ(Serialize(parsed, width), bytes);
  }
}

TEST(DataEntryRoundTrip, EmptySequenceAndLeafRoots) {
  for (uint32_t width : kWidths) {
    DataEntryNode parsed;
    ASSERT_EQ(ParseRoot(Serialize(MakeEmptySeq(), width), width, parsed), QRX_OK);
    EXPECT_EQ(parsed.dt, DT_SEQUENCE);
    EXPECT_EQ(parsed.count, 0u);
    EXPECT_TRUE(parsed.children.empty());
    // A leaf needs no building, whatever its value holds.
    DataEntryNode leaf;
    // The count of 5 does not match the 3 bytes, and the bytes are shorter than any header;
    // neither matters, because a leaf's value is not interpreted.
    ASSERT_EQ(ParseRoot(Cat({Hdr(width, kUidManufacturer, DT_STRING, 5, 3), {0xFF, 0xFF, 0xFF}}), width, leaf), QRX_OK);
    EXPECT_TRUE(leaf.children.empty());
  }
}

TEST(DataEntryRoundTrip, SixtyFourLevelsParseAndSixtyFiveAreRejected) {
  // The limit counts the nested sequences, not the string at the bottom: 64 sequences around a
  // string parse, 65 do not.
  for (uint32_t levels : {kMaxEntryDepth, kMaxEntryDepth + 1}) {
    DataEntryNode tree = DataEntryNode::CreateStr("x", kUidManufacturer);
    for (uint32_t i = 0; i < levels; ++i) {
      DataEntryNode seq;
      seq.uid = 0x00020000 + i;
      seq.dt = DT_SEQUENCE;
      // The tree grows from the inside out: each turn wraps what exists so far in one more
      // sequence.
      seq.children.push_back(std::move(tree));
      tree = std::move(seq);
    }
    LogCapture log;
    DataEntryNode parsed;
    // Width 16 is wide enough: 65 sequence headers of 10 bytes and the 11-byte string make 661
    // bytes, far below the 65535 a length field can hold.
    const uint32_t ret = ParseRoot(Serialize(tree, 16), 16, parsed);
    if (levels == kMaxEntryDepth) {
      EXPECT_EQ(ret, QRX_OK);
    } else {
      EXPECT_EQ(QrxErrModule(ret), QRX_MODULE_DATA_ENTRY);
      EXPECT_EQ(QrxErrKind(ret), QRX_KIND_INVALID);
      const std::string text = log.Text();
      EXPECT_EQ(CountOf(text, "sequence nesting is too deep!"), 1u);
      // The innermost of the 65 sequences reports the depth, and each of the 64 around it adds one
      // line while the error travels up.
      EXPECT_EQ(CountOf(text, "build entry node failed!"), kMaxEntryDepth);
    }
  }
}

// --- malformed trees ----------------------------------------------------------------------

struct BadTree {
  const char* name;
  uint32_t width;
  Bytes entry;  // a root entry: header and exactly the declared value
  // Starts with the "]" that closes the function field and mostly ends with the newline, so a
  // match covers the complete log message and not part of a longer one.
  const char* message;
  size_t failedLines;  // "build entry node failed!" lines: one per level above the fault
};

const uint32_t kRoot = kUidMultiScanResult;
const uint32_t kSub = kUidMultiImage;
const Bytes kStrAb16 = Cat({Hdr(16, kUidManufacturer, DT_STRING, 1, 2), {0x61, 0x62}});  // 12 bytes

// Some rows by numbers. ChildLengthMaxWidth64: 22 + ~0 wraps to 21, so a bounds check by plain
// addition would accept a child that runs far past its 22-byte parent. CountAtCapNoValue: 0x9FFFFF
// passes the count limit that 0xA00000 breaks, then fails for want of a first child header.
// SecondChildBrokenAfterGoodOne: the declared two children parse as 16 + 14 = 30 bytes of 44, so
// the error is the 14 bytes left over, and the third header is not looked at.
const BadTree kBadTrees[] = {
    {"CountZeroLengthNot", 16, Cat({Hdr(16, kRoot, DT_SEQUENCE, 0, 3), {1, 2, 3}}),
     "]value length(3) is bigger than parsed length(0)\n", 0},
    {"ChildHeaderPastParent", 16, Cat({Hdr(16, kRoot, DT_SEQUENCE, 1, 5), {1, 2, 3, 4, 5}}),
     "]value left is not enough!\n", 0},
    {"ChildValuePastParent", 16,
     Cat({Hdr(16, kRoot, DT_SEQUENCE, 1, 12), Hdr(16, kUidManufacturer, DT_STRING, 1, 3), {1, 2}}),
     "]value left is not enough!\n", 0},
    {"CountAboveChildren", 16, Cat({Hdr(16, kRoot, DT_SEQUENCE, 2, 12), kStrAb16}), "]value left is not enough!\n", 0},
    {"TrailingBytes", 16, Cat({Hdr(16, kRoot, DT_SEQUENCE, 1, 13), kStrAb16, {0}}),
     "]value length(13) is bigger than parsed length(12)\n", 0},
    {"CountTooBigWidth32", 32, Cat({Hdr(32, kRoot, DT_SEQUENCE, 0xA00000, 0)}), "]sequence value num is too big!\n", 0},
    {"CountTooBigWidth64", 64, Cat({Hdr(64, kRoot, DT_SEQUENCE, ~0ull, 0)}), "]sequence value num is too big!\n", 0},
    {"CountAtCapNoValue", 64, Cat({Hdr(64, kRoot, DT_SEQUENCE, 0x9FFFFF, 0)}), "]value left is not enough!\n", 0},
    {"CountAtCapOneChild", 32,
     Cat({Hdr(32, kRoot, DT_SEQUENCE, 0x9FFFFF, 14), Hdr(32, kUidManufacturer, DT_STRING, 1, 0)}),
     "]value left is not enough!\n", 0},
    {"ChildLengthMaxWidth64", 64,
     Cat({Hdr(64, kRoot, DT_SEQUENCE, 1, 22), Hdr(64, kUidManufacturer, DT_STRING, 1, ~0ull)}),
     "]value left is not enough!\n", 0},
    {"ChildLengthMaxWidth32", 32,
     Cat({Hdr(32, kRoot, DT_SEQUENCE, 1, 14), Hdr(32, kUidManufacturer, DT_STRING, 1, 0xFFFFFFFFull)}),
     "]value left is not enough!\n", 0},
    {"SequenceChildWithoutValue", 16, Cat({Hdr(16, kRoot, DT_SEQUENCE, 1, 10), Hdr(16, kSub, DT_SEQUENCE, 1, 0)}),
     "]value left is not enough!\n", 1},
    {"GrandchildPastChild", 16,
     Cat({Hdr(16, kRoot, DT_SEQUENCE, 1, 20), Hdr(16, kSub, DT_SEQUENCE, 1, 10), Hdr(16, kUidImage, DT_STRING, 1, 1)}),
     "]value left is not enough!\n", 1},
    {"GrandchildTrailingBytes", 16,
     Cat({Hdr(16, kRoot, DT_SEQUENCE, 1, 23), Hdr(16, kSub, DT_SEQUENCE, 1, 13), kStrAb16, {7}}),
     "]value length(13) is bigger than parsed length(12)\n", 1},
    {"ThirdLevelTooMany", 64,
     Cat({Hdr(64, kRoot, DT_SEQUENCE, 1, 66), Hdr(64, kSub, DT_SEQUENCE, 1, 44), Hdr(64, kUidImage, DT_SEQUENCE, 2, 22),
          Hdr(64, kUidImageId, DT_UINT32, 1, 0)}),
     "]value left is not enough!\n", 2},
    {"SecondChildBrokenAfterGoodOne", 32,
     Cat({Hdr(32, kRoot, DT_SEQUENCE, 2, 44),
          Hdr(32, kUidManufacturer, DT_STRING, 1, 2),
          {0x61, 0x62},
          Hdr(32, kSub, DT_SEQUENCE, 0, 0),
          Hdr(32, kUidImage, DT_UINT8, 1, 1)}),
     "]value length(44) is bigger than parsed length(30)\n", 0},
};

class DataEntryMalformed : public testing::TestWithParam<BadTree> {};

TEST_P(DataEntryMalformed, FailsWithInvalidKindAndItsMessage) {
  const BadTree& c = GetParam();
  LogCapture log;
  DataEntryNode node;
  const uint32_t ret = ParseRoot(c.entry, c.width, node);
  EXPECT_EQ(QrxErrModule(ret), QRX_MODULE_DATA_ENTRY);
  EXPECT_EQ(QrxErrKind(ret), QRX_KIND_INVALID);
  const std::string text = log.Text();
  EXPECT_EQ(CountOf(text, c.message), 1u) << text;
  // Counts the error lines from data_entry.cpp as a whole, so an extra or repeated message fails
  // the test even when its text is not the one expected.
  EXPECT_EQ(CountOf(text, "[ERROR][data_entry.cpp:"), 1 + c.failedLines) << text;
  EXPECT_EQ(CountOf(text, "[BuildEntryNode]build entry node failed! entry=[0x"), c.failedLines) << text;
  // The child vector never grows past what the value could hold.
  const uint32_t hdr = DataEntryNode::GetDeHdrSize(c.width);
  // The smallest child is a bare header, which bounds the useful capacity: CountAtCapOneChild
  // declares 0x9FFFFF children, but its 14 bytes have room for 14 / 14 = 1. Reserving by the
  // declared count would let a few bytes of input claim a huge allocation.
  EXPECT_LE(node.children.capacity(), node.length / hdr);
}

INSTANTIATE_TEST_SUITE_P(Cases, DataEntryMalformed, testing::ValuesIn(kBadTrees),
                         [](const testing::TestParamInfo<BadTree>& info) { return std::string(info.param.name); });

TEST(DataEntryMalformedDetail, DeepFailurePassesTheInnerCodeUpUnchanged) {
  // The same broken sequence parsed as a root and two levels down gives the same code.
  const Bytes inner = Cat({Hdr(16, kUidImage, DT_SEQUENCE, 1, 13), kStrAb16, {0}});
  DataEntryNode alone;
  // Parsed before the LogCapture below exists, so the text checked later comes from the nested
  // parse alone.
  const uint32_t direct = ParseRoot(inner, 16, alone);
  // Each level adds a 10-byte header: inner is 10 + 13 = 23 bytes, and wrapped in kSub it is 33.
  const Bytes outer = Cat({Hdr(16, kRoot, DT_SEQUENCE, 1, 33), Hdr(16, kSub, DT_SEQUENCE, 1, 23), inner});
  LogCapture log;
  DataEntryNode root;
  EXPECT_EQ(ParseRoot(outer, 16, root), direct);
  EXPECT_NE(direct, QRX_OK);
  const std::string text = log.Text();
  // The parent writes the line and names the child that failed, so there is one for the inner
  // sequence and one for kSub, but none with the root's own uid.
  EXPECT_NE(text.find("build entry node failed! entry=[0x0002000A, 0x000E, 1, 13]\n"), std::string::npos) << text;
  EXPECT_NE(text.find("build entry node failed! entry=[0x00020009, 0x000E, 1, 23]\n"), std::string::npos) << text;
}

TEST(DataEntryMalformedDetail, CountCapCheckedBeforeAnyChildIsAllocated) {
  // The first count is one above the limit and the second exactly on it, so a change of the
  // comparison by one shows up here.
  for (uint64_t count : {uint64_t{0xA00000}, uint64_t{0x9FFFFF}}) {
    // A large value that could hold many children, so only the cap can stop the count.
    const uint64_t len = 22 * 4;
    Bytes entry = Hdr(64, kRoot, DT_SEQUENCE, count, len);
    for (int i = 0; i < 4; ++i) {
      const Bytes child = Hdr(64, kUidManufacturer, DT_STRING, 1, 0);
      entry.insert(entry.end(), child.begin(), child.end());
    }
    LogCapture log;
    DataEntryNode node;
    const uint32_t ret = ParseRoot(entry, 64, node);
    EXPECT_EQ(QrxErrKind(ret), QRX_KIND_INVALID);
    const std::string text = log.Text();
    if (count > kMaxSequenceCount) {
      EXPECT_NE(text.find("sequence value num is too big!"), std::string::npos);
      // Zero capacity shows that the count was refused before any room was reserved.
      EXPECT_EQ(node.children.capacity(), 0u);
    } else {
      EXPECT_EQ(text.find("sequence value num is too big!"), std::string::npos);
      EXPECT_NE(text.find("value left is not enough!"), std::string::npos);
      // The 88 bytes hold four bare headers, so four children parse and the fifth finds nothing
      // left. The children already built stay in the node after the failure, and the capacity is
      // held to 88 / 22 = 4.
      EXPECT_EQ(node.children.size(), 4u);
      EXPECT_LE(node.children.capacity(), 4u);
    }
  }
}

// --- serialisation limits -----------------------------------------------------------------

TEST(DataEntrySerialize, NeverWritesPastCapacity) {
  const DataEntryNode tree = MakeTree();
  const uint32_t size = tree.GetPersistLength(64);
  // No room at all, one byte short of the root header, the header without its value, and one byte
  // short of the whole tree.
  for (uint64_t capacity : {uint64_t{0}, uint64_t{21}, uint64_t{22}, uint64_t{size - 1}}) {
    SCOPED_TRACE(capacity);
    // Exactly `capacity` bytes: a write beyond them is caught by AddressSanitizer.
    uint8_t* buf = static_cast<uint8_t*>(QrxMalloc(capacity));
    // A value the call cannot leave by chance: the check for 0 below proves that a failed call
    // resets the output.
    uint64_t written = 99;
    const uint32_t ret = tree.SerializeToStr(64, buf, capacity, written);
    EXPECT_EQ(QrxErrModule(ret), QRX_MODULE_DATA_ENTRY);
    EXPECT_EQ(QrxErrKind(ret), QRX_KIND_INVALID);
    EXPECT_EQ(written, 0u);
    QrxFree(buf);
  }
}

TEST(DataEntrySerialize, LeafWithoutItsDeclaredBytesIsAnError) {
  DataEntryNode lost;
  lost.uid = kUidManufacturer;
  lost.dt = DT_STRING;
  lost.count = 1;
  // Four bytes are declared but value stays null; the writer must report that and not read through
  // the pointer.
  lost.length = 4;
  DataEntryNode seq;
  seq.uid = kUidEquipment;
  seq.dt = DT_SEQUENCE;
  seq.children.push_back(std::move(lost));
  LogCapture log;
  // The entry would need 22 + 22 + 4 = 48 bytes, so the 64 here rule out lack of room as the cause
  // of the error.
  uint8_t buf[64];
  uint64_t written = 0;
  const uint32_t ret = seq.SerializeToStr(64, buf, sizeof(buf), written);
  EXPECT_EQ(QrxErrModule(ret), QRX_MODULE_DATA_ENTRY);
  EXPECT_EQ(QrxErrKind(ret), QRX_KIND_MEMORY);
  EXPECT_NE(log.Text().find("entry value is missing! entry=[0x00010002, 0x000C, 1, 4]"), std::string::npos);
}

// The length is computed from the length fields alone, so no value needs to be allocated for these
// sizes. Zero can serve as the error result because a real entry has at least its 10-byte header.
TEST(DataEntrySerialize, PersistLengthBeyond32BitsIsReportedAsZero) {
  DataEntryNode big;
  big.uid = 0xFF000000;
  big.dt = DT_BYTES;
  big.count = 1;
  big.length = 0xFFFFFFFFull - 22;  // exactly the largest entry
  EXPECT_EQ(big.GetPersistLength(64), 0xFFFFFFFFu);
  big.length += 1;
  EXPECT_EQ(big.GetPersistLength(64), 0u);
  // The narrower header saves 12 bytes, which brings the same node back into range: 0xFFFFFFFF -
  // 21 + 10 = 0xFFFFFFFF - 11.
  EXPECT_EQ(big.GetPersistLength(16), 0xFFFFFFFFu - 11);

  DataEntryNode seq;
  seq.uid = kRoot;
  seq.dt = DT_SEQUENCE;
  for (int i = 0; i < 2; ++i) {
    DataEntryNode half;
    half.uid = 0xFF000001;
    half.dt = DT_BYTES;
    half.length = 0x80000000ull;
    seq.children.push_back(std::move(half));
  }
  // Each half fits by itself, but the sum is 2 * (0x80000000 + 22) + 22 = 2^32 + 66, which would
  // wrap to a believable 66 in 32 bits.
  EXPECT_EQ(seq.GetPersistLength(64), 0u);
  EXPECT_EQ(seq.GetPersistLength(16), 0u);
  seq.children.pop_back();
  EXPECT_EQ(seq.GetPersistLength(64), 0x80000000u + 44);
}

// --- log text -----------------------------------------------------------------------------

TEST(DataEntryText, ToStringForms) {
  EXPECT_EQ(DataEntryNode::CreateInteger<uint8_t>(5, kUidManufacturer, DT_UINT8).ToString(),
            "[0x00010002, 0x0001, 1, 1] value[0000000500000000]");
  const uint8_t ten[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  // The value part shows at most the first 8 bytes, as two little-endian 32-bit words in hex: 01
  // 02 03 04 prints as 04030201, and bytes 9 and 10 are left out. Shorter values are filled with
  // zeros, so "ef" prints as 00006665.
  EXPECT_EQ(DataEntryNode::CreateBytes(ten, 10, 0xFF000001, DT_BYTES, 10).ToString(),
            "[0xFF000001, 0x000F, 10, 10] value[0403020108070605]");
  EXPECT_EQ(DataEntryNode::CreateStr("", kUidManufacturer).ToString(), "[0x00010002, 0x000C, 1, 0]");
  EXPECT_EQ(DataEntryNode::CreateStr("abcdef", kUidModelName).ToString(),
            "[0x00010003, 0x000C, 1, 6] value[6463626100006665]");
  // A parsed sequence holds a value pointer but prints no value.
  DataEntryNode parsed;
  ASSERT_EQ(ParseRoot(Serialize(MakeSeq(), 64), 64, parsed), QRX_OK);
  // The length of 47 is the two children in width 64: 22 + 2 and 22 + 1.
  EXPECT_EQ(parsed.ToString(), "[0x00010001, 0x000E, 2, 47]");
  DataEntryNode wide;
  wide.uid = 0xFFFFFFFF;
  wide.dt = 0xFFFF;
  wide.count = ~0ull;
  wide.length = ~0ull;
  // Count and length print as unsigned decimals, so the largest value does not turn into -1. The
  // node holds no value, and none is printed despite the length.
  EXPECT_EQ(wide.ToString(), "[0xFFFFFFFF, 0xFFFF, 18446744073709551615, 18446744073709551615]");
}

// --- ownership ----------------------------------------------------------------------------

TEST(DataEntryOwnership, MoveHandsOverValueAndChildren) {
  DataEntryNode a = MakeSeq();
  // The address is kept to prove that the moves below hand over the buffer itself and not a copy
  // of it.
  const uint8_t* firstValue = a.children[0].value;
  DataEntryNode b(std::move(a));
  EXPECT_EQ(a.value, nullptr);
  EXPECT_TRUE(a.children.empty());
  EXPECT_EQ(a.uid, 0u);
  ASSERT_EQ(b.children.size(), 2u);
  EXPECT_EQ(b.children[0].value, firstValue);

  // This node owns a value of its own, so the assignment below also has to release what the target
  // held.
  DataEntryNode c = DataEntryNode::CreateStr("zz", 2);
  c = std::move(b);
  EXPECT_EQ(c.uid, kUidEquipment);
  EXPECT_EQ(b.value, nullptr);
  // Moving a node's own child into it releases the rest of the old tree exactly once.
  c = std::move(c.children[0]);
  EXPECT_EQ(c.uid, kUidManufacturer);
  EXPECT_EQ(c.value, firstValue);
  EXPECT_EQ(0, std::memcmp(c.value, "ab", 2));
}

TEST(DataEntryOwnership, ReleaseValueOnlyFromAnOwner) {
  DataEntryNode owner = DataEntryNode::CreateBytes("abcd", 4, 0xFF000002, DT_BYTES, 4);
  // Ownership passes to the caller, who frees the buffer with QrxFree; the node drops its pointer,
  // so its destructor does not free it again.
  uint8_t* taken = owner.ReleaseValue();
  ASSERT_NE(taken, nullptr);
  EXPECT_EQ(owner.value, nullptr);
  EXPECT_EQ(0, std::memcmp(taken, "abcd", 4));
  QrxFree(taken);

  DataEntryNode parsed;
  ASSERT_EQ(ParseRoot(Serialize(MakeSeq(), 32), 32, parsed), QRX_OK);
  const uint8_t* inner = parsed.children[0].value;
  // A parsed child points into the middle of the root's buffer, which cannot be freed from there,
  // so it gives nothing away and keeps its pointer.
  EXPECT_EQ(parsed.children[0].ReleaseValue(), nullptr);
  EXPECT_EQ(parsed.children[0].value, inner);
}

}  // namespace
