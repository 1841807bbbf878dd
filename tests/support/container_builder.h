// Hand-built container files for reader tests and fuzz seeds: entry trees made field by field,
// serialised in any of the three header widths, with a pixel-data region of chosen bytes. The
// reader's input is built here independently of the library's writer.
#ifndef QRX_TESTS_SUPPORT_CONTAINER_BUILDER_H
#define QRX_TESTS_SUPPORT_CONTAINER_BUILDER_H

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kernelsdk/data_entry.h"

namespace entry {
DataEntryNode U8(uint32_t uid, uint8_t value);
DataEntryNode U16(uint32_t uid, uint16_t value);
DataEntryNode U32(uint32_t uid, uint32_t value);
DataEntryNode U64(uint32_t uid, uint64_t value);
DataEntryNode F32(uint32_t uid, float value);
DataEntryNode Str(uint32_t uid, const std::string& text);
// A leaf of any type holding exactly `bytes` (for values shorter or longer than their width).
DataEntryNode Raw(uint32_t uid, uint16_t dt, const std::vector<uint8_t>& bytes);
// A 36-byte tile value: w, h, offset, length, x, y, 0.
DataEntryNode Tile(uint32_t x, uint32_t y, uint32_t w, uint32_t h, uint64_t offset, uint64_t length);

DataEntryNode Seq(uint32_t uid, std::vector<DataEntryNode> children);
template <typename... Nodes>
DataEntryNode SeqOf(uint32_t uid, Nodes&&... nodes) {
  std::vector<DataEntryNode> children;
  children.reserve(sizeof...(nodes));
  (children.push_back(std::forward<Nodes>(nodes)), ...);
  return Seq(uid, std::move(children));
}
}  // namespace entry

// A tile record of a frame as the file stores it.
struct BuiltTile {
  uint32_t x = 0, y = 0, w = 0, h = 0;
  uint64_t offset = 0;
  uint64_t length = 0;
};

struct BuiltFrame {
  uint32_t frameId = 0;
  float frameRatio = 40.0f;
  uint32_t width = 0, height = 0;
  std::vector<BuiltTile> tiles;
};

struct BuiltRoi {
  uint32_t x = 0, y = 0, w = 0, h = 0;
};

// The scan configuration entry kUidScanConfig with the fields a writer stores.
DataEntryNode ScanConfigEntry(uint32_t tileWidth, uint32_t tileHeight, float downsamplingRatio,
                              float scanRatio = 40.0f);
// An image entry kUidImage with its regions and frames.
DataEntryNode ImageEntry(const std::vector<BuiltRoi>& rois, const std::vector<BuiltFrame>& frames);
// The scan-result list kUidMultiScanResult with one scan result holding `config` and one image.
DataEntryNode ScanResultsEntry(DataEntryNode config, DataEntryNode image);
// An attached-picture slot entry kUidAttachedImage.
DataEntryNode AttachedImageEntry(uint8_t type, uint32_t width, uint32_t height, uint64_t dataOffset,
                                 uint64_t dataLength);

class ContainerBuilder {
 public:
  explicit ContainerBuilder(uint16_t offsetType = 64);

  // Appends a root entry serialised in the builder's width.
  void Add(const DataEntryNode& node);
  // Appends the pixel-data entry (count 1, the given length) and the bytes; returns the
  // absolute offset of the first byte after its header. The declared length defaults to the size.
  uint64_t AddPixelData(const std::vector<uint8_t>& bytes, std::optional<uint64_t> declaredLength = std::nullopt);
  // Appends raw bytes (broken entries and the like).
  void AddBytes(const std::vector<uint8_t>& bytes);
  // Records the current position as the scan-result offset of the header.
  void MarkScanResult() { scanResultOffset_ = bytes_.size(); }

  // The file: the header (signature, offset type, scan-result offset) and everything appended.
  std::vector<uint8_t> Build() const;
  uint64_t Size() const { return bytes_.size(); }

 private:
  uint16_t offsetType_;
  uint64_t scanResultOffset_ = 0;
  std::vector<uint8_t> bytes_;
};

#endif  // QRX_TESTS_SUPPORT_CONTAINER_BUILDER_H
