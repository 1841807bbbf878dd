#include "tools/qrx/slide_layout.h"

#include "tools/qrx/report.h"

namespace qrx_tool {

uint32_t ReadTileRecords(QrxFormatFileObj* reader, uint32_t level, std::vector<QrxTileRecord>* records) {
  records->clear();
  uint32_t count = 0;
  uint32_t code = QrxGetTileRecords(reader, level, nullptr, 0, &count);
  if (code != 0 || count == 0) return code;
  records->resize(count);
  code = QrxGetTileRecords(reader, level, records->data(), count, &count);
  records->resize(code == 0 ? count : 0);
  return code;
}

bool LoadSlideLayout(QrxFormatFileObj* reader, SlideLayout* layout, std::string* error) {
  *layout = SlideLayout();
  QrxSlideLayout stored = {};
  if (QrxGetSlideLayout(reader, &stored) != 0) {
    *error = "the file holds no scanned image";
    return false;
  }
  const auto failed = [error](const char* what, uint32_t code) {
    *error = std::string("cannot read the ") + what + ": error " + DescribeCode(code);
    return false;
  };
  QrxConfigInfo config = {};
  uint32_t ret = QrxReadConfig(reader, &config);
  if (ret != 0) return failed("scan configuration", ret);
  layout->tileWidth = config.tileWidth;
  layout->tileHeight = config.tileHeight;
  layout->scanRatio = config.scanRatio;
  layout->downsamplingRatio = config.downsamplingRatio;
  layout->downsamplingWidth = stored.blockWidth;
  layout->downsamplingHeight = stored.blockHeight;
  layout->pixelDataOffset = stored.pixelDataOffset;
  layout->pixelDataLength = stored.pixelDataLength;
  uint32_t count = 0;
  if ((ret = QrxGetRoiNum(reader, &count)) != 0) return failed("regions", ret);
  layout->regions.resize(count);
  if (count != 0 && (ret = QrxGetRoiInfos(reader, layout->regions.data(), count)) != 0) {
    return failed("regions", ret);
  }
  if ((ret = QrxGetLayerNum(reader, &count)) != 0) return failed("levels", ret);
  for (uint32_t level = 0; level < count; ++level) {
    QrxLevelInfo info = {};
    QrxLevelLayout frame = {};
    if ((ret = QrxGetLevelInfo(reader, level, &info)) != 0 || (ret = QrxGetLevelLayout(reader, level, &frame)) != 0) {
      return failed("levels", ret);
    }
    LevelRecord record;
    record.id = level;
    record.magnification = info.magnification;
    record.width = frame.frameWidth;
    record.height = frame.frameHeight;
    record.bytes = frame.bytes;
    layout->levels.push_back(std::move(record));
  }
  std::vector<QrxPrivateInfo> entries(stored.privateCount);
  if ((ret = QrxGetPrivateTags(reader, entries.data(), stored.privateCount, &count)) != 0) {
    return failed("private entries", ret);
  }
  for (uint32_t i = 0; i < count; ++i) layout->privateEntries.emplace_back(entries[i].uid, entries[i].length);
  return true;
}

}  // namespace qrx_tool
