// Opens arbitrary bytes as a container file. When the reader accepts them, every metadata query
// runs and a few regions of the first two levels are read: an exact tile, a region off the tile
// grid and a region at the frame's origin. Any crash, overread, leak or escaping exception is a fault.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "fuzz/memory_file.h"
#include "kernelsdk/file_common.h"
#include "qrx_sdk.h"

namespace {
void ReadRegion(QrxFormatFileObj* fp, uint32_t x, uint32_t y, uint32_t w, uint32_t h, float scale) {
  QrxImageInfo img{};
  img.x = x;
  img.y = y;
  img.width = std::min<uint32_t>(w, 96);
  img.height = std::min<uint32_t>(h, 96);
  (void)QrxReadImg(fp, &img, scale);
  QrxDestroyImage(&img);
}

void ReadPicture(QrxFormatFileObj* fp, uint32_t (*read)(QrxFormatFileObj*, QrxImageInfo*)) {
  for (int i = 0; i < 2; ++i) {  // the second read comes from the cache
    QrxImageInfo img{};
    (void)read(fp, &img);
    QrxDestroyImage(&img);
  }
}

void Exercise(QrxFormatFileObj* fp) {
  QrxScannerInfo scanner;
  (void)QrxReadScannerInfo(fp, &scanner);
  QrxConfigInfo cfg;
  (void)QrxReadConfig(fp, &cfg);
  uint32_t layers = 0;
  (void)QrxGetLayerNum(fp, &layers);
  uint32_t roiNum = 0;
  if (QrxGetRoiNum(fp, &roiNum) == 0) {
    std::vector<RoiInfo> rois(std::min<uint32_t>(roiNum, 64) + 1);
    (void)QrxGetRoiInfos(fp, rois.data(), static_cast<uint32_t>(rois.size()));
  }
  ReadPicture(fp, QrxReadLabel);
  ReadPicture(fp, QrxReadPreview);
  ReadPicture(fp, QrxReadThumb);
  for (const auto& entry : fp->PrivateInfos()) {
    QrxPrivateInfo info{};
    info.uid = entry.first;
    (void)QrxReadPrivateInfo(fp, &info);
    QrxDestroyPrivateInfo(&info);
  }
  QrxPrivateInfo missing{};
  missing.uid = 0xFFFFFFFF;
  (void)QrxReadPrivateInfo(fp, &missing);
  QrxDestroyPrivateInfo(&missing);

  if (fp->ScanResults().empty() || fp->ScanResults()[0].images.empty()) {
    ReadRegion(fp, 0, 0, 16, 16, 40.0f);
    return;
  }
  const ImageInfo& image = fp->ScanResults()[0].images[0];
  for (size_t f = 0; f < image.frames.size() && f < 2; ++f) {
    const FrameInfo& frame = image.frames[f];
    ReadRegion(fp, 0, 0, 32, 32, frame.frameRatio);
    for (size_t r = 0; r < frame.frameRois.size() && r < 1; ++r) {
      const FrameRoi& roi = frame.frameRois[r];
      if (!roi.roiTiles.empty()) {
        const QrxJpegInfo& slot = roi.roiTiles[0];
        ReadRegion(fp, slot.x, slot.y, slot.w, slot.h, frame.frameRatio);
      }
      ReadRegion(fp, roi.x + 1, roi.y + 1, std::max<uint32_t>(roi.w, 2) - 1, std::max<uint32_t>(roi.h, 2) - 1,
                 frame.frameRatio);
    }
  }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  MemoryFile file(data, size);
  if (!file.Ok()) {
    return 0;
  }
  QrxFormatFileObj* fp = GetQrxReader(file.Path().c_str());
  if (fp == nullptr) {
    return 0;
  }
  Exercise(fp);
  DestroyQrxReader(fp);
  return 0;
}
