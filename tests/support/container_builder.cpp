#include "support/container_builder.h"

#include <cstring>
#include <stdexcept>

namespace {
void PutLe(std::vector<uint8_t>& out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) {
    out.push_back(static_cast<uint8_t>(value >> (8 * i)));
  }
}

DataEntryNode Leaf(uint32_t uid, uint16_t dt, uint64_t count, const std::vector<uint8_t>& bytes) {
  DataEntryNode node = DataEntryNode::CreateBytes(bytes.data(), bytes.size(), uid, dt, count);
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
  std::memcpy(&bits, &value, sizeof(bits));
  return Leaf(uid, DT_FLOAT32, 1, LeBytes(bits, 4));
}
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
  return Leaf(0x00020025, DT_BYTES, 7, v);
}
DataEntryNode Seq(uint32_t uid, std::vector<DataEntryNode> children) {
  DataEntryNode node;
  node.uid = uid;
  node.dt = DT_SEQUENCE;
  node.count = children.size();
  node.children = std::move(children);
  return node;
}
}  // namespace entry

DataEntryNode ScanConfigEntry(uint32_t tileWidth, uint32_t tileHeight, float downsamplingRatio, float scanRatio) {
  using namespace entry;
  return SeqOf(0x00040001, U32(0x00040002, 0), Str(0x00040003, "2024-01-02 03:04:05.6"), U32(0x00040004, 0),
               Raw(0x00040005, DT_UINT8, {0, 0, 0, 0}), U8(0x00040006, 12), U8(0x00060001, 12),
               F32(0x00060002, downsamplingRatio), U32(0x00040007, tileWidth), U32(0x00040008, tileHeight),
               U32(0x00060003, 2048), U32(0x00060004, 2048), F32(0x00040009, scanRatio), F32(0x0004000A, 0.25f));
}

DataEntryNode ImageEntry(const std::vector<BuiltRoi>& rois, const std::vector<BuiltFrame>& frames) {
  using namespace entry;
  std::vector<DataEntryNode> roiNodes;
  for (const BuiltRoi& r : rois) {
    roiNodes.push_back(
        SeqOf(0x00020012, U32(0x00020013, r.w), U32(0x00020014, r.h), U32(0x00020015, r.x), U32(0x00020016, r.y)));
  }
  std::vector<DataEntryNode> frameNodes;
  for (const BuiltFrame& f : frames) {
    std::vector<DataEntryNode> tiles;
    for (const BuiltTile& t : f.tiles) {
      tiles.push_back(Tile(t.x, t.y, t.w, t.h, t.offset, t.length));
    }
    frameNodes.push_back(SeqOf(0x0002001F, U32(0x00020020, f.frameId), F32(0x00020021, f.frameRatio),
                               U32(0x00020022, f.width), U32(0x00020023, f.height), Seq(0x00020024, std::move(tiles))));
  }
  return SeqOf(0x0002000A, U32(0x0002000B, 0), U32(0x0002000C, 3), U32(0x0002000F, 0), F32(0x00020010, 0.0f),
               Seq(0x00020011, std::move(roiNodes)), Seq(0x0002001E, std::move(frameNodes)), Seq(0x00020017, {}));
}

DataEntryNode ScanResultsEntry(DataEntryNode config, DataEntryNode image) {
  using namespace entry;
  return SeqOf(0x00050001, SeqOf(0x00050002, std::move(config), SeqOf(0x00020009, std::move(image))));
}

DataEntryNode AttachedImageEntry(uint8_t type, uint32_t width, uint32_t height, uint64_t dataOffset,
                                 uint64_t dataLength) {
  using namespace entry;
  return SeqOf(0x00020001, U8(0x00020002, type), U32(0x00020003, width), U32(0x00020004, height),
               U64(0x00020005, dataOffset), U64(0x00020006, dataLength));
}

ContainerBuilder::ContainerBuilder(uint16_t offsetType) : offsetType_(offsetType), bytes_(128, 0) {}

void ContainerBuilder::Add(const DataEntryNode& node) {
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
  hdr.uid = 0x00030001;
  hdr.dt = DT_PIXEL_DATA;
  hdr.count = 1;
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
  std::vector<uint8_t> out = bytes_;
  std::memcpy(out.data(), "MEDIC", 5);
  out[12] = static_cast<uint8_t>(offsetType_);
  out[13] = static_cast<uint8_t>(offsetType_ >> 8);
  for (int i = 0; i < 8; ++i) {
    out[30 + i] = static_cast<uint8_t>(scanResultOffset_ >> (8 * i));
  }
  return out;
}
