// The record builders (see record_builders.h). They log but return no codes, so they carry no
// module byte of their own.
#include "kernelsdk/record_builders.h"

#include <cstring>
#include <string>
#include <type_traits>
#include <utility>

#include "kernelsdk/qrx_tags.h"
#include "utils/qrx_const.h"
#include "utils/qrx_log.h"

namespace {

template <uint32_t kUid>
DataEntryNode Seq() {
  static_assert(QrxTagType(kUid) == DT_SEQUENCE, "not a sequence tag");
  DataEntryNode node;
  node.uid = kUid;
  node.dt = DT_SEQUENCE;
  return node;
}

void Append(DataEntryNode& parent, DataEntryNode&& child) {
  parent.children.push_back(std::move(child));
  parent.count = parent.children.size();
}

template <typename T>
[[maybe_unused]] constexpr bool kNoLeafOfThisType = false;

// A leaf of the listed tag kUid, encoded as the list's value type says; the value must have the
// type's width.
template <uint32_t kUid, typename T>
DataEntryNode Field(const T& value) {
  constexpr uint16_t dt = QrxTagType(kUid);
  if constexpr (dt == DT_STRING) {
    static_assert(std::is_same_v<T, std::string>, "a string tag takes a string");
    return DataEntryNode::CreateStr(value, kUid);
  } else if constexpr (dt == DT_FLOAT32) {
    static_assert(std::is_same_v<T, float>, "a float tag takes a float");
    uint32_t bits = 0;
    memcpy(&bits, &value, sizeof(bits));
    return DataEntryNode::CreateInteger<uint32_t>(bits, kUid, DT_FLOAT32);
  } else if constexpr (dt == DT_UINT8 || dt == DT_UINT16 || dt == DT_UINT32 || dt == DT_UINT64) {
    using Width = std::conditional_t<
        dt == DT_UINT8, uint8_t,
        std::conditional_t<dt == DT_UINT16, uint16_t, std::conditional_t<dt == DT_UINT32, uint32_t, uint64_t>>>;
    static_assert(std::is_same_v<T, Width>, "the value's width differs from the tag's type");
    return DataEntryNode::CreateInteger<Width>(value, kUid, dt);
  } else {
    static_assert(kNoLeafOfThisType<T>, "no scalar leaf for this tag");
  }
}

}  // namespace

DataEntryNode GetMultiScanResultEntry(const std::deque<ScanResult>& results) {
  DataEntryNode node = Seq<kUidMultiScanResult>();
  for (const auto& result : results) {
    Append(node, GetEntry(result));
  }
  return node;
}

DataEntryNode GetEntry(const EquipmentInfo& info) {
  DataEntryNode node = Seq<kUidEquipment>();
  Append(node, Field<kUidManufacturer>(info.manufacturer));
  Append(node, Field<kUidModelName>(info.modelName));
  Append(node, Field<kUidSerialNumber>(info.serialNumber));
  Append(node, Field<kUidSoftwareVersion>(info.softwareVersion));
  return node;
}

DataEntryNode GetEntry(const QrxAttachedImageInfo& info) {
  DataEntryNode node = Seq<kUidAttachedImage>();
  Append(node, Field<kUidAddiImageType>(static_cast<uint8_t>(info.imageType)));
  Append(node, Field<kUidAddiWidth>(info.width));
  Append(node, Field<kUidAddiHeight>(info.height));
  Append(node, Field<kUidAddiDataOffset>(info.dataOffset));
  Append(node, Field<kUidAddiDataLength>(info.dataLength));
  if (info.imageType == LABEL_IMAGE) {
    Append(node, Field<kUidAddiBarcode>(info.barcodeValue));
  }
  if (!info.imageRemarks.empty()) {
    Append(node, Field<kUidAddiRemarks>(info.imageRemarks));
  }
  return node;
}

DataEntryNode GetEntry(const QrxScanConfig& config) {
  DataEntryNode node = Seq<kUidScanConfig>();
  Append(node, Field<kUidScanId>(config.scanId));
  Append(node, Field<kUidScanTime>(config.scanTime));
  Append(node, Field<kUidScanDuration>(config.scanDuration));
  // The scan mode is a byte entry carrying the mode's four little-endian bytes.
  uint8_t mode[4];
  QrxConst::UInt32ToBytes(config.scanMode, mode, true);
  Append(node, DataEntryNode::CreateBytes(mode, sizeof(mode), kUidScanMode, QrxTagType(kUidScanMode), 1));
  Append(node, Field<kUidCompressMethod>(config.compressMethod));
  Append(node, Field<kUidDownsamplingMode>(config.downsamplingMode));
  Append(node, Field<kUidDownsamplingRatio>(config.downsamplingRatio));
  Append(node, Field<kUidTileWidth>(config.tileWidth));
  Append(node, Field<kUidTileHeight>(config.tileHeight));
  Append(node, Field<kUidDownsamplingWidth>(config.downsamplingWidth));
  Append(node, Field<kUidDownsamplingHeight>(config.downsamplingHeight));
  Append(node, Field<kUidScanRatio>(config.scanRatio));
  Append(node, Field<kUidMpp>(config.mpp));
  return node;
}

DataEntryNode GetEntry(const ScanResult& result) {
  DataEntryNode node = Seq<kUidScanResult>();
  Append(node, GetEntry(result.config));
  Append(node, GetMultiImageEntry(result));
  return node;
}

DataEntryNode GetMultiImageEntry(const ScanResult& result) {
  DataEntryNode node = Seq<kUidMultiImage>();
  if (result.images.empty()) {
    QRX_LOG_WARN("Create an empty dataEntry, uid=0x%08x.\n", kUidMultiImage);
  }
  for (const auto& image : result.images) {
    Append(node, GetEntry(image));
  }
  return node;
}

DataEntryNode GetEntry(const ImageInfo& image) {
  DataEntryNode node = Seq<kUidImage>();
  Append(node, Field<kUidImageId>(image.imageId));
  Append(node, Field<kUidChannelNum>(image.channelNum));
  Append(node, Field<kUidImagePositionZ>(image.imagePositionZ));
  Append(node, Field<kUidImageReserved>(image.imageReserved));
  Append(node, GetMultiRoiEntry(image));
  Append(node, GetMultiFrameEntry(image));
  Append(node, GetMultiSampBlkEntry(image));
  return node;
}

DataEntryNode GetEntry(const FrameRoi& roi) {
  DataEntryNode node = Seq<kUidRoi>();
  Append(node, Field<kUidRoiWidth>(roi.w));
  Append(node, Field<kUidRoiHeight>(roi.h));
  Append(node, Field<kUidRoiStartX>(roi.x));
  Append(node, Field<kUidRoiStartY>(roi.y));
  return node;
}

DataEntryNode GetMultiRoiEntry(const ImageInfo& image) {
  DataEntryNode node = Seq<kUidMultiRoi>();
  if (!image.frames.empty()) {
    for (const auto& roi : image.frames[0].frameRois) {
      Append(node, GetEntry(roi));
    }
  }
  return node;
}

DataEntryNode GetEntry(const SampleAsyncInfo& block) {
  DataEntryNode node = Seq<kUidSampleBlock>();
  Append(node, Field<kUidSampleBlockWidth>(block.w));
  Append(node, Field<kUidSampleBlockHeight>(block.h));
  Append(node, Field<kUidDownSampleTimes>(block.downSampleTimes));
  Append(node, Field<kUidSampleBlockX>(block.x));
  Append(node, Field<kUidSampleBlockY>(block.y));
  return node;
}

DataEntryNode GetMultiSampBlkEntry(const ImageInfo& image) {
  DataEntryNode node = Seq<kUidMultiSampleBlock>();
  if (!image.frames.empty()) {
    for (const auto& roi : image.frames[0].frameRois) {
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
  DataEntryNode node = Seq<kUidFrame>();
  Append(node, Field<kUidFrameId>(frame.frameId));
  Append(node, Field<kUidFrameRatio>(frame.frameRatio));
  Append(node, Field<kUidFrameWidth>(frame.frameWidth));
  Append(node, Field<kUidFrameHeight>(frame.frameHeight));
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

DataEntryNode GetEntry(const QrxJpegInfo& tile) {
  uint8_t value[kQrxTileEntryLen] = {0};
  QrxConst::UInt32ToBytes(tile.w, value, true);
  QrxConst::UInt32ToBytes(tile.h, value + 4, true);
  QrxConst::UInt64ToBytes(tile.offset, value + 8, true);
  QrxConst::UInt64ToBytes(tile.jpegLen, value + 16, true);
  QrxConst::UInt32ToBytes(tile.x, value + 24, true);
  QrxConst::UInt32ToBytes(tile.y, value + 28, true);
  return DataEntryNode::CreateBytes(value, sizeof(value), kUidTile, QrxTagType(kUidTile), 7);
}

DataEntryNode GetEntry(const SpecimenInfo& s) {
  DataEntryNode node = Seq<kUidSpecimen>();
  Append(node, Field<kUidSlideNo>(s.slideNo));
  Append(node, Field<kUidSampleType>(s.sampleType));
  Append(node, Field<kUidSampleName>(s.sampleName));
  Append(node, Field<kUidMaterialPosition>(s.materialPosition));
  Append(node, Field<kUidSlideType>(s.slideType));
  Append(node, Field<kUidAntibodyType>(s.antibodyType));
  Append(node, Field<kUidPathologyNo>(s.pathologyNo));
  Append(node, Field<kUidSubspecialty>(s.subspecialty));
  Append(node, Field<kUidPatientId>(s.patientId));
  Append(node, Field<kUidPatientName>(s.patientName));
  Append(node, Field<kUidPatientSex>(s.patientSex));
  Append(node, Field<kUidDateOfBirth>(s.dateOfBirth));
  Append(node, Field<kUidCardType>(s.cardType));
  Append(node, Field<kUidCardNo>(s.cardNo));
  Append(node, Field<kUidSendHospital>(s.sendHospital));
  Append(node, Field<kUidSendDepartment>(s.sendDepartment));
  Append(node, Field<kUidSendTime>(s.sendTime));
  Append(node, Field<kUidInpatientNo>(s.inpatientNo));
  Append(node, Field<kUidOutpatientNo>(s.outpatientNo));
  Append(node, Field<kUidPatientArea>(s.patientArea));
  Append(node, Field<kUidBedNo>(s.bedNo));
  return node;
}

DataEntryNode GetEntry(PrivateInfo& info) {
  DataEntryNode node;
  node.uid = info.uid;
  node.dt = DT_BYTES;
  node.count = info.length;
  node.length = info.length;
  if (info.length != 0) {
    node.value = info.data.release();
    node.ownsValue = true;
  }
  info.data.reset();
  return node;
}
