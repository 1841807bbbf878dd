/*
 * Builds container files in memory for reader tests. Leaf and sequence helpers turn C++ values
 * into entry nodes, larger functions nest those nodes into configuration, image and
 * attached-picture trees, and the builder serialises each finished tree onto one growing byte
 * vector. That vector starts with room for the file header, so its size is also the file offset of
 * whatever is appended next. The header fields are filled in only when the file is taken out.
 */
#include "support/container_builder.h"

#include <cstring>
#include <stdexcept>

#include "kernelsdk/qrx_tags.h"

namespace {
// Appends the low bytes of the value, least significant first: 0x0102 in 2 bytes becomes 02 01.
// The byte count must not exceed 8, since a shift by 64 or more is undefined.
void PutLe(std::vector<uint8_t>& out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) {
    out.push_back(static_cast<uint8_t>(value >> (8 * i)));
  }
}

DataEntryNode Leaf(uint32_t uid, uint16_t dt, uint64_t count, const std::vector<uint8_t>& bytes) {
  DataEntryNode node = DataEntryNode::CreateBytes(bytes.data(), bytes.size(), uid, dt, count);
  // An empty leaf may have no value buffer, so null means a failed allocation only when there were
  // bytes to store.
  if (!bytes.empty() && node.value == nullptr) {
    throw std::runtime_error("test entry allocation failed");
  }
  return node;
}

std::vector<uint8_t> LeBytes(uint64_t value, int bytes) {
  std::vector<uint8_t> out;
  PutLe(out, value, bytes);
  return out;
}
}  // namespace

namespace entry {
DataEntryNode U8(uint32_t uid, uint8_t value) { return Leaf(uid, DT_UINT8, 1, {value}); }
DataEntryNode U16(uint32_t uid, uint16_t value) { return Leaf(uid, DT_UINT16, 1, LeBytes(value, 2)); }
DataEntryNode U32(uint32_t uid, uint32_t value) { return Leaf(uid, DT_UINT32, 1, LeBytes(value, 4)); }
DataEntryNode U64(uint32_t uid, uint64_t value) { return Leaf(uid, DT_UINT64, 1, LeBytes(value, 8)); }
DataEntryNode F32(uint32_t uid, float value) {
  uint32_t bits = 0;
  // Takes the bit pattern, not the number: 1.0f is 0x3F800000 and is stored as 00 00 80 3F.
  std::memcpy(&bits, &value, sizeof(bits));
  return Leaf(uid, DT_FLOAT32, 1, LeBytes(bits, 4));
}
// Stores the characters without a terminating zero; the count is 1 whatever the length.
DataEntryNode Str(uint32_t uid, const std::string& text) {
  return Leaf(uid, DT_STRING, 1, std::vector<uint8_t>(text.begin(), text.end()));
}
DataEntryNode Raw(uint32_t uid, uint16_t dt, const std::vector<uint8_t>& bytes) { return Leaf(uid, dt, 1, bytes); }
DataEntryNode Tile(uint32_t x, uint32_t y, uint32_t w, uint32_t h, uint64_t offset, uint64_t length) {
  std::vector<uint8_t> v;
  PutLe(v, w, 4);
  PutLe(v, h, 4);
  PutLe(v, offset, 8);
  PutLe(v, length, 8);
  PutLe(v, x, 4);
  PutLe(v, y, 4);
  PutLe(v, 0, 4);
  // The count is the seven numbers written above, not the byte size, which is 4 + 4 + 8 + 8 + 4 +
  // 4 + 4 = 36.
  return Leaf(kUidTile, DT_BYTES, 7, v);
}
DataEntryNode Seq(uint32_t uid, std::vector<DataEntryNode> children) {
  DataEntryNode node;
  node.uid = uid;
  node.dt = DT_SEQUENCE;
  // Has to be read before the move below, which takes the children out of the parameter.
  node.count = children.size();
  node.children = std::move(children);
  return node;
}
}  // namespace entry

DataEntryNode ScanConfigEntry(uint32_t tileWidth, uint32_t tileHeight, float downsamplingRatio, float scanRatio) {
  using namespace entry;
  return SeqOf(kUidScanConfig, U32(kUidScanId, 0), Str(kUidScanTime, "2024-01-02 03:04:05.6"), U32(kUidScanDuration, 0),
               Raw(kUidScanMode, DT_UINT8, {0, 0, 0, 0}), U8(kUidCompressMethod, 12), U8(kUidDownsamplingMode, 12),
               F32(kUidDownsamplingRatio, downsamplingRatio), U32(kUidTileWidth, tileWidth),
               U32(kUidTileHeight, tileHeight), U32(kUidDownsamplingWidth, 2048), U32(kUidDownsamplingHeight, 2048),
               F32(kUidScanRatio, scanRatio), F32(kUidMpp, 0.25f));
}

DataEntryNode ImageEntry(const std::vector<BuiltRoi>& rois, const std::vector<BuiltFrame>& frames) {
  using namespace entry;
  std::vector<DataEntryNode> roiNodes;
  for (const BuiltRoi& r : rois) {
    roiNodes.push_back(SeqOf(kUidRoi, U32(kUidRoiWidth, r.w), U32(kUidRoiHeight, r.h), U32(kUidRoiStartX, r.x),
                             U32(kUidRoiStartY, r.y)));
  }
  std::vector<DataEntryNode> frameNodes;
  for (const BuiltFrame& f : frames) {
    std::vector<DataEntryNode> tiles;
    for (const BuiltTile& t : f.tiles) {
      tiles.push_back(Tile(t.x, t.y, t.w, t.h, t.offset, t.length));
    }
    frameNodes.push_back(SeqOf(kUidFrame, U32(kUidFrameId, f.frameId), F32(kUidFrameRatio, f.frameRatio),
                               U32(kUidFrameWidth, f.width), U32(kUidFrameHeight, f.height),
                               Seq(kUidMultiTile, std::move(tiles))));
  }
  // The region and frame lists are written even when empty. The sample-block list is always empty
  // here and gets a count of 0.
  return SeqOf(kUidImage, U32(kUidImageId, 0), U32(kUidChannelNum, 3), U32(kUidImagePositionZ, 0),
               F32(kUidImageReserved, 0.0f), Seq(kUidMultiRoi, std::move(roiNodes)),
               Seq(kUidMultiFrame, std::move(frameNodes)), Seq(kUidMultiSampleBlock, {}));
}

// The image sits one level deeper than the configuration: the scan result holds the configuration
// directly, but the image inside a kUidMultiImage sequence.
DataEntryNode ScanResultsEntry(DataEntryNode config, DataEntryNode image) {
  using namespace entry;
  return SeqOf(kUidMultiScanResult, SeqOf(kUidScanResult, std::move(config), SeqOf(kUidMultiImage, std::move(image))));
}

DataEntryNode AttachedImageEntry(uint8_t type, uint32_t width, uint32_t height, uint64_t dataOffset,
                                 uint64_t dataLength) {
  using namespace entry;
  return SeqOf(kUidAttachedImage, U8(kUidAddiImageType, type), U32(kUidAddiWidth, width), U32(kUidAddiHeight, height),
               U64(kUidAddiDataOffset, dataOffset), U64(kUidAddiDataLength, dataLength));
}

// Header bytes that Build does not set keep the zero they get here.
ContainerBuilder::ContainerBuilder(uint16_t offsetType) : offsetType_(offsetType), bytes_(128, 0) {}

void ContainerBuilder::Add(const DataEntryNode& node) {
  // The buffer takes the size the node predicts, but only the bytes reported as written are kept.
  // bytes_ is touched after the check, so an entry that throws leaves the builder as it was.
  const uint32_t size = node.GetPersistLength(offsetType_);
  std::vector<uint8_t> buf(size);
  uint64_t written = 0;
  if (size == 0 || node.SerializeToStr(offsetType_, buf.data(), buf.size(), written) != 0) {
    throw std::runtime_error("test entry does not serialise");
  }
  bytes_.insert(bytes_.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(written));
}

uint64_t ContainerBuilder::AddPixelData(const std::vector<uint8_t>& bytes, std::optional<uint64_t> declaredLength) {
  DataEntryNode hdr;
  hdr.uid = kUidPixelData;
  hdr.dt = DT_PIXEL_DATA;
  hdr.count = 1;
  // A declared length may disagree with the data on purpose: 10 bytes declared as 1000 give an
  // entry that claims more than was appended for it.
  hdr.length = declaredLength.value_or(bytes.size());
  std::vector<uint8_t> buf(DataEntryNode::GetDeHdrSize(offsetType_));
  hdr.SerializeHdr(offsetType_, buf.data());
  bytes_.insert(bytes_.end(), buf.begin(), buf.end());
  const uint64_t start = bytes_.size();
  bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
  return start;
}

void ContainerBuilder::AddBytes(const std::vector<uint8_t>& bytes) {
  bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
}

std::vector<uint8_t> ContainerBuilder::Build() const {
  // Patches a copy, so the builder can take further entries and be built again. bytes_ never
  // shrinks below its first 128 bytes, so the fixed positions below always exist.
  std::vector<uint8_t> out = bytes_;
  std::memcpy(out.data(), "MEDIC", 5);
  out[12] = static_cast<uint8_t>(offsetType_);
  out[13] = static_cast<uint8_t>(offsetType_ >> 8);
  // Little-endian, like the offset type: a mark at 300 (0x012C) puts 2C in byte 30 and 01 in byte
  // 31. Without a call to MarkScanResult the field stays 0.
  for (int i = 0; i < 8; ++i) {
    out[30 + i] = static_cast<uint8_t>(scanResultOffset_ >> (8 * i));
  }
  return out;
}
