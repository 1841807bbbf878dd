// The example viewing program: opens a container file through the shared library, prints its
// scanner strings, configuration, levels and regions, and saves a region of the first region of
// interest at every magnification, one stored tile, and the three attached pictures as JPEG files.
//
//   qrx_demo_read <container file> <output directory>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "qrx_sdk.h"

namespace {

constexpr uint32_t kMaxRegionSide = 2048;  // larger regions are cut to their top-left corner
constexpr uint32_t kPrivateUid = 0xFF000001u;

bool Save(const std::string& path, const uint8_t* data, uint32_t length) {
  FILE* f = fopen(path.c_str(), "wb");
  if (f == nullptr) {
    fprintf(stderr, "cannot create %s\n", path.c_str());
    return false;
  }
  const bool ok = fwrite(data, 1, length, f) == length;
  return fclose(f) == 0 && ok;
}

// A field of the scanner record: its text up to the first zero byte or its 256th byte.
std::string Field(const char (&field)[256]) {
  size_t n = 0;
  while (n < sizeof(field) && field[n] != '\0') ++n;
  return std::string(field, n);
}

bool Check(uint32_t code, const char* what) {
  if (code != 0) {
    fprintf(stderr, "%s failed: 0x%08X\n", what, code);
    return false;
  }
  return true;
}

bool SavePicture(QrxFormatFileObj* fp, uint32_t (*read)(QrxFormatFileObj*, QrxImageInfo*), const char* name,
                 const std::string& dir) {
  QrxImageInfo img{};
  const uint32_t code = read(fp, &img);
  if (QrxErrorKind(code) == QRX_ERROR_KIND_STATE) {  // the file holds no such picture
    printf("%-10s absent\n", name);
    return true;
  }
  if (!Check(code, name)) {
    return false;
  }
  const std::string path = dir + "/" + name + ".jpg";
  const bool ok = Save(path, img.data, img.dataLen);
  printf("%-10s %ux%u, %u bytes -> %s\n", name, img.width, img.height, img.dataLen, path.c_str());
  QrxDestroyImage(&img);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s <container file> <output directory>\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[2];
  QrxFormatFileObj* fp = GetQrxReader(argv[1]);
  if (fp == nullptr) {
    fprintf(stderr, "cannot open %s as a container file\n", argv[1]);
    return 1;
  }
  bool ok = true;

  QrxScannerInfo scanner;
  ok = ok && Check(QrxReadScannerInfo(fp, &scanner), "QrxReadScannerInfo");
  QrxConfigInfo cfg;
  ok = ok && Check(QrxReadConfig(fp, &cfg), "QrxReadConfig");
  uint32_t layers = 0;
  ok = ok && Check(QrxGetLayerNum(fp, &layers), "QrxGetLayerNum");
  uint32_t roiNum = 0;
  ok = ok && Check(QrxGetRoiNum(fp, &roiNum), "QrxGetRoiNum");
  std::vector<RoiInfo> rois(roiNum);
  ok = ok && (roiNum == 0 || Check(QrxGetRoiInfos(fp, rois.data(), roiNum), "QrxGetRoiInfos"));
  if (!ok) {
    DestroyQrxReader(fp);
    return 1;
  }
  printf("scanner: %s %s, serial %s, software %s\n", Field(scanner.manufacturer).c_str(),
         Field(scanner.modelName).c_str(), Field(scanner.serialNumber).c_str(), Field(scanner.softwareVersion).c_str());
  printf(
      "configuration: tiles %ux%u, image %ux%u (extent of the regions), magnification %.1fx, ratio %.0f, "
      "%.3f um/pixel\n",
      cfg.tileWidth, cfg.tileHeight, cfg.imageWidth, cfg.imageHeight, cfg.scanRatio, cfg.downsamplingRatio, cfg.mpp);
  printf("levels: %u\n", layers);
  for (uint32_t k = 0; k < roiNum; ++k) {
    printf("region %u: (%u, %u) %ux%u\n", k, rois[k].startX, rois[k].startY, rois[k].width, rois[k].height);
  }

  QrxPrivateInfo priv{};
  priv.uid = kPrivateUid;
  if (QrxReadPrivateInfo(fp, &priv) == 0) {
    printf("private entry 0x%08X: %u bytes \"%.*s\"\n", priv.uid, priv.length, static_cast<int>(priv.length),
           reinterpret_cast<const char*>(priv.data));
    QrxDestroyPrivateInfo(&priv);
  }

  // The first region at every magnification: its projection onto the level (each coordinate
  // divided by the level's scale and rounded up), at most kMaxRegionSide pixels a side.
  if (roiNum > 0) {
    const RoiInfo& roi = rois[0];
    uint32_t scale = 1;
    for (uint32_t level = 0; level < layers && ok; ++level) {
      const float magnification = cfg.scanRatio / static_cast<float>(scale);
      QrxImageInfo img{};
      img.x = (roi.startX + scale - 1) / scale;
      img.y = (roi.startY + scale - 1) / scale;
      img.width = std::min(kMaxRegionSide, (roi.width + scale - 1) / scale);
      img.height = std::min(kMaxRegionSide, (roi.height + scale - 1) / scale);
      ok = Check(QrxReadImg(fp, &img, magnification), "QrxReadImg");
      if (ok) {
        char name[64];
        snprintf(name, sizeof(name), "/region_level%u_%gx.jpg", level, magnification);
        ok = Save(dir + name, img.data, img.dataLen);
        printf("level %u at %gx: region (%u, %u) %ux%u, %u bytes -> %s%s\n", level, magnification, img.x, img.y,
               img.width, img.height, img.dataLen, dir.c_str(), name);
      }
      QrxDestroyImage(&img);
      scale *= static_cast<uint32_t>(cfg.downsamplingRatio);
    }
    // One stored tile, returned as it lies in the file.
    QrxImageInfo tile{};
    tile.x = roi.startX;
    tile.y = roi.startY;
    tile.width = std::min(cfg.tileWidth, roi.width);
    tile.height = std::min(cfg.tileHeight, roi.height);
    if (ok && Check(QrxReadImg(fp, &tile, cfg.scanRatio), "QrxReadImg (tile)")) {
      ok = Save(dir + "/tile_level0.jpg", tile.data, tile.dataLen);
      printf("stored tile (%u, %u) %ux%u: %u bytes -> %s/tile_level0.jpg\n", tile.x, tile.y, tile.width, tile.height,
             tile.dataLen, dir.c_str());
    }
    QrxDestroyImage(&tile);
  }

  ok = ok && SavePicture(fp, QrxReadLabel, "label", dir);
  ok = ok && SavePicture(fp, QrxReadPreview, "preview", dir);
  ok = ok && SavePicture(fp, QrxReadThumb, "thumbnail", dir);
  DestroyQrxReader(fp);
  return ok ? 0 : 1;
}
