/*
 * Takes a recipe through the writer in a fixed order: configuration, optional tile coding,
 * regions, tiles, private entries, flush. The first failing step is kept in failed, which skips
 * the later writer calls but still leads to DestroyQrxWriter.
 */
#include "support/written_slide.h"

std::string WriteSlide(const std::string& path, const SlideRecipe& recipe, WrittenSlide* out,
                       const PrivateEntries& privateEntries) {
  out->picture = MakeSyntheticImage(recipe.imageWidth, recipe.imageHeight, recipe.pattern, recipe.seed);
  // Cleared so that out can be reused for another slide.
  out->tiles0.clear();
  QrxFormatFileObj* fp = GetQrxWriter(path.c_str(), 2);
  if (fp == nullptr) return "GetQrxWriter";
  QrxConfigInfo cfg{};
  cfg.tileWidth = recipe.tile;
  cfg.tileHeight = recipe.tile;
  cfg.imageWidth = recipe.imageWidth;
  cfg.imageHeight = recipe.imageHeight;
  cfg.scanRatio = 40.0f;
  cfg.downsamplingRatio = recipe.ratio;
  cfg.mpp = 0.25f;
  std::string failed;
  if (QrxSetScanConfig(fp, &cfg) != 0) failed = "QrxSetScanConfig";
  if (recipe.stateCoding) {
    // Any factor other than 1 or 7 is stated as 4:2:2, which covers the default of 3.
    const uint32_t sampling = recipe.factor == 1   ? QRX_SAMPLING_444
                              : recipe.factor == 7 ? QRX_SAMPLING_420
                                                   : QRX_SAMPLING_422;
    if (failed.empty() && QrxSetTileCoding(fp, static_cast<uint32_t>(recipe.quality), sampling) != 0) {
      failed = "QrxSetTileCoding";
    }
  }
  for (const RoiInfo& r : recipe.rois) {
    // All regions are added before the first tile is written.
    if (failed.empty() && QrxAddRoiInfo(fp, r.startX, r.startY, r.width, r.height) != 0) failed = "QrxAddRoiInfo";
  }
  for (const RoiInfo& r : recipe.rois) {
    for (SlideTile& t : CutTiles(out->picture, r.startX, r.startY, r.width, r.height, recipe.tile, recipe.tile,
                                 recipe.quality, recipe.factor)) {
      QrxImageInfo info{t.x, t.y, t.w, t.h, t.jpeg.data(), static_cast<uint32_t>(t.jpeg.size()), 0};
      if (failed.empty() && QrxWriteImageSingle(fp, &info) != 0) failed = "QrxWriteImageSingle";
      // Moved only after the write, because info points into t.jpeg. Tiles are kept even once a
      // step has failed.
      out->tiles0.push_back(std::move(t));
    }
  }
  for (const auto& entry : privateEntries) {
    QrxPrivateInfo info{};
    info.uid = entry.first;
    // The cast is needed because the data field is a non-const pointer.
    info.data = reinterpret_cast<uint8_t*>(const_cast<char*>(entry.second.data()));
    info.length = static_cast<uint32_t>(entry.second.size());
    if (failed.empty() && QrxWritePrivateInfo(fp, &info) != 0) failed = "QrxWritePrivateInfo";
  }
  if (failed.empty() && QrxFlushFile(fp) != 0) failed = "QrxFlushFile";
  DestroyQrxWriter(fp);
  return failed;
}
