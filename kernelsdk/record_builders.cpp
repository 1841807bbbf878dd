// The record builders (see record_builders.h). A record's own fields come from its table in the
// record schema; the lists of records (scan results, images, regions, frames, tiles, sample
// blocks) are put together here by hand, because each draws its members from a different part of
// the writer's tree. They log but return no codes, so they carry no module byte of their own.
#include "kernelsdk/record_builders.h"

#include <utility>

#include "kernelsdk/qrx_tags.h"
#include "kernelsdk/record_schema.h"
#include "utils/qrx_log.h"

namespace {

// Turns the writer's in-memory records into a tree of entry nodes. Plain fields come from
// BuildRecordFields and a schema table; each list starts as an empty sequence node from Seq and
// grows through Append. The calls nest: results hold a configuration and images, an image holds
// regions, frames and sample blocks, and a frame holds tiles. No state is shared between calls,
// and the order of the Append calls is the order of the children in the tree.
template <uint32_t kUid>
DataEntryNode Seq() {
  static_assert(QrxTagType(kUid) == DT_SEQUENCE, "not a sequence tag");
  DataEntryNode node;
  node.uid = kUid;
  node.dt = DT_SEQUENCE;
  return node;
}

// Goes through here so that count follows the children; pushing into children directly would leave
// count behind.
void Append(DataEntryNode& parent, DataEntryNode&& child) {
  parent.children.push_back(std::move(child));
  parent.count = parent.children.size();
}

}  // namespace

DataEntryNode GetMultiScanResultEntry(const std::deque<ScanResult>& results) {
  DataEntryNode node = Seq<kUidMultiScanResult>();
  for (const auto& result : results) {
    Append(node, GetEntry(result));
  }
  return node;
}

DataEntryNode GetEntry(const EquipmentInfo& info) { return BuildRecordFields(kEquipmentSchema, info); }

DataEntryNode GetEntry(const QrxAttachedImageInfo& info) { return BuildRecordFields(kAttachedImageSchema, info); }

DataEntryNode GetEntry(const QrxScanConfig& config) { return BuildRecordFields(kScanConfigSchema, config); }

DataEntryNode GetEntry(const ScanResult& result) {
  DataEntryNode node = Seq<kUidScanResult>();
  Append(node, GetEntry(result.config));
  Append(node, GetMultiImageEntry(result));
  return node;
}

DataEntryNode GetMultiImageEntry(const ScanResult& result) {
  DataEntryNode node = Seq<kUidMultiImage>();
  // An empty list is only warned about; the sequence node is still returned, with no children.
  if (result.images.empty()) {
    QRX_LOG_WARN("Create an empty dataEntry, uid=0x%08x.\n", kUidMultiImage);
  }
  for (const auto& image : result.images) {
    Append(node, GetEntry(image));
  }
  return node;
}

DataEntryNode GetEntry(const ImageInfo& image) {
  DataEntryNode node = BuildRecordFields(kImageSchema, image);
  Append(node, GetMultiRoiEntry(image));
  Append(node, GetMultiFrameEntry(image));
  Append(node, GetMultiSampBlkEntry(image));
  return node;
}

// Rect is named explicitly because the schema would deduce Rect and the argument FrameRoi, and the
// two deductions would conflict.
DataEntryNode GetEntry(const FrameRoi& roi) { return BuildRecordFields<Rect>(kRoiSchema, roi); }

DataEntryNode GetMultiRoiEntry(const ImageInfo& image) {
  DataEntryNode node = Seq<kUidMultiRoi>();
  // Regions are taken from the first frame only; an image without frames gives an empty list and,
  // unlike the frame list, no warning.
  if (!image.frames.empty()) {
    for (const auto& roi : image.frames[0].frameRois) {
      Append(node, GetEntry(roi));
    }
  }
  return node;
}

DataEntryNode GetEntry(const SampleAsyncInfo& block) { return BuildRecordFields(kSampleBlockSchema, block); }

DataEntryNode GetMultiSampBlkEntry(const ImageInfo& image) {
  DataEntryNode node = Seq<kUidMultiSampleBlock>();
  if (!image.frames.empty()) {
    for (const auto& roi : image.frames[0].frameRois) {
      // Blocks of all regions of the first frame go into one flat list, region by region, so the
      // list itself does not mark where a region ends.
      for (const auto& block : roi.samples) {
        Append(node, GetEntry(*block));
      }
    }
  }
  return node;
}

DataEntryNode GetMultiFrameEntry(const ImageInfo& image) {
  DataEntryNode node = Seq<kUidMultiFrame>();
  if (image.frames.empty()) {
    QRX_LOG_WARN("Create an empty dataEntry, uid=0x%08x.\n", kUidMultiFrame);
  }
  for (const auto& frame : image.frames) {
    Append(node, GetEntry(frame));
  }
  return node;
}

DataEntryNode GetEntry(const FrameInfo& frame) {
  DataEntryNode node = BuildRecordFields(kFrameSchema, frame);
  Append(node, GetMultiTileEntry(frame));
  return node;
}

DataEntryNode GetMultiTileEntry(const FrameInfo& frame) {
  QRX_LOG_DEBUG("frame(%u), tileNum=%u\n", frame.frameId, static_cast<uint32_t>(frame.tiles.size()));
  DataEntryNode node = Seq<kUidMultiTile>();
  node.children.reserve(frame.tiles.size());
  for (const auto& tile : frame.tiles) {
    Append(node, GetEntry(tile));
  }
  return node;
}

// A tile is one packed value, not a sequence of fields, so it has no schema table; EncodeTileEntry
// fixes its layout.
DataEntryNode GetEntry(const QrxJpegInfo& tile) {
  uint8_t value[kQrxTileEntryLen];
  EncodeTileEntry(tile, value);
  return DataEntryNode::CreateBytes(value, sizeof(value), kUidTile, QrxTagType(kUidTile), 7);
}

DataEntryNode GetEntry(const SpecimenInfo& s) { return BuildRecordFields(kSpecimenSchema, s); }

// The parameter is not const because the buffer leaves the record: info.data is empty afterwards
// while info.length keeps its value, so build the node once per record.
DataEntryNode GetEntry(PrivateInfo& info) {
  DataEntryNode node;
  node.uid = info.uid;
  node.dt = DT_BYTES;
  node.count = info.length;
  node.length = info.length;
  // A zero length hands over no buffer and leaves ownsValue alone; the reset below then frees
  // whatever the record still held.
  if (info.length != 0) {
    node.value = info.data.release();
    node.ownsValue = true;
  }
  info.data.reset();
  return node;
}
