// Opens arbitrary bytes as a container file and, when the reader accepts them, runs the pixel and
// tile reads of every level: the level geometry, the tile index (counted, whole and cut short),
// stored tiles at the recorded corners and off them, and pixel rectangles in every format over
// tiles, across region edges and outside the canvas, with the tile cache on, squeezed to one tile
// and off. The last input byte chooses which rectangles. Any crash, overread, leak or escaping
// exception is a fault; so is a record that breaks the rules the interface promises.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz/memory_file.h"
#include "qrx_sdk.h"

namespace {
constexpr uint32_t kMaxSide = 96;       // pixels of a rectangle side
constexpr uint32_t kMaxTileReads = 8;   // stored tiles read per level
constexpr uint32_t kMaxRecords = 4096;  // records fetched per level

void ReadPixels(QrxFormatFileObj* fp, uint32_t level, uint64_t x, uint64_t y, uint32_t w, uint32_t h, uint32_t format) {
  w = std::min(w, kMaxSide);
  h = std::min(h, kMaxSide);
  const uint32_t bpp = format == QRX_PIXEL_RGB ? 3 : 4;
  const size_t stride = static_cast<size_t>(w) * bpp + 3;
  std::vector<uint8_t> out(stride * std::max(h, 1u));
  const uint32_t ret =
      QrxReadRegionPixels(fp, level, static_cast<uint32_t>(std::min<uint64_t>(x, UINT32_MAX)),
                          static_cast<uint32_t>(std::min<uint64_t>(y, UINT32_MAX)), w, h, format, out.data(), stride);
  if (ret != 0 || format == QRX_PIXEL_RGB) return;
  // Alpha is 255 or 0, and 0 only on white.
  for (uint32_t r = 0; r < h; ++r) {
    for (uint32_t c = 0; c < w; ++c) {
      const uint8_t* p = &out[r * stride + c * 4];
      if ((p[3] != 0 && p[3] != 255) || (p[3] == 0 && (p[0] & p[1] & p[2]) != 255)) abort();
    }
  }
}

void ExerciseLevel(QrxFormatFileObj* fp, uint32_t level, uint8_t choice) {
  QrxLevelInfo info{};
  if (QrxGetLevelInfo(fp, level, &info) != 0) return;
  uint32_t count = 0;
  if (QrxGetTileRecords(fp, level, nullptr, 0, &count) != 0) return;
  if (count != info.tileCount) abort();
  std::vector<QrxTileRecord> records(std::min(count, kMaxRecords));
  uint32_t copied = 0;
  if (QrxGetTileRecords(fp, level, records.data(), static_cast<uint32_t>(records.size()), &copied) != 0) return;
  if (copied != records.size()) abort();
  for (size_t i = 1; i < copied; ++i) {  // row by row
    if (records[i].y < records[i - 1].y || (records[i].y == records[i - 1].y && records[i].x <= records[i - 1].x)) {
      abort();
    }
  }
  uint32_t shortCount = 0;
  QrxTileRecord one{};
  (void)QrxGetTileRecords(fp, level, &one, 1, &shortCount);
  for (uint32_t i = 0; i < copied && i < kMaxTileReads; ++i) {
    const QrxTileRecord& r = records[(i * 7919u) % copied];
    QrxImageInfo tile{};
    if (QrxReadStoredTile(fp, level, r.x, r.y, &tile) == 0 && tile.dataLen != r.bytes) abort();
    QrxDestroyImage(&tile);
    QrxImageInfo off{};
    (void)QrxReadStoredTile(fp, level, r.x + 1, r.y, &off);
    QrxDestroyImage(&off);
  }
  const uint32_t format = choice % 3;
  ReadPixels(fp, level, 0, 0, info.width, info.height, format);
  if (copied != 0) {
    const QrxTileRecord& r = records[choice % copied];
    ReadPixels(fp, level, r.x, r.y, r.width, r.height, (format + 1) % 3);                     // one tile
    ReadPixels(fp, level, r.x + r.width / 2, r.y + r.height / 2, r.width, r.height, format);  // across its edges
  }
  ReadPixels(fp, level, uint64_t{info.width} - 5, uint64_t{info.height} - 5, 40, 40, (format + 2) % 3);
  ReadPixels(fp, level, UINT32_MAX - 3, 7, 10, 10, format);
}

void Exercise(QrxFormatFileObj* fp, uint8_t choice) {
  uint32_t levels = 0;
  if (QrxGetLayerNum(fp, &levels) != 0) return;
  const uint64_t limits[] = {64ull << 20, 256 * 256 * 3, 0};
  for (uint32_t level = 0; level < levels && level < 3; ++level) {
    (void)QrxSetTileCacheLimit(fp, limits[(choice + level) % 3]);
    ExerciseLevel(fp, level, choice);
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
  Exercise(fp, size == 0 ? 0 : data[size - 1]);
  DestroyQrxReader(fp);
  return 0;
}
