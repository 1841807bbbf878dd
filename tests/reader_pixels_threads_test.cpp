// QRX_THREADED_TEST
// Several threads mix every read function on one reader handle (regions as JPEG, exact tiles,
// pixels in every format, stored tiles, tile records, level geometry) while another keeps
// changing the tile cache's limit, so that tiles are evicted while others use them. Every answer
// must equal the answer the same request got alone on a handle of its own.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "qrx_sdk.h"
#include "support/temp_dir.h"
#include "support/written_slide.h"

namespace {

using Request = std::function<std::vector<uint8_t>(QrxFormatFileObj*, uint32_t*)>;

Request Region(uint32_t x, uint32_t y, uint32_t w, uint32_t h, float scale) {
  return [=](QrxFormatFileObj* fp, uint32_t* code) {
    QrxImageInfo img{x, y, w, h, nullptr, 0, 0};
    *code = QrxReadImg(fp, &img, scale);
    std::vector<uint8_t> out;
    if (*code == 0) out.assign(img.data, img.data + img.dataLen);
    QrxDestroyImage(&img);
    return out;
  };
}

Request Pixels(uint32_t level, uint32_t x, uint32_t y, uint32_t w, uint32_t h, uint32_t format) {
  return [=](QrxFormatFileObj* fp, uint32_t* code) {
    const size_t stride = static_cast<size_t>(w) * (format == QRX_PIXEL_RGB ? 3 : 4) + 5;
    std::vector<uint8_t> out(stride * h, 0x33);
    *code = QrxReadRegionPixels(fp, level, x, y, w, h, format, out.data(), stride);
    return out;
  };
}

Request StoredTile(uint32_t level, uint32_t x, uint32_t y) {
  return [=](QrxFormatFileObj* fp, uint32_t* code) {
    QrxImageInfo tile{};
    *code = QrxReadStoredTile(fp, level, x, y, &tile);
    std::vector<uint8_t> out;
    if (*code == 0) out.assign(tile.data, tile.data + tile.dataLen);
    QrxDestroyImage(&tile);
    return out;
  };
}

Request Records(uint32_t level) {
  return [=](QrxFormatFileObj* fp, uint32_t* code) {
    std::vector<QrxTileRecord> records(64);
    uint32_t count = 0;
    *code = QrxGetTileRecords(fp, level, records.data(), 64, &count);
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(records.data());
    return std::vector<uint8_t>(bytes, bytes + count * sizeof(QrxTileRecord));
  };
}

Request Level(uint32_t level) {
  return [=](QrxFormatFileObj* fp, uint32_t* code) {
    QrxLevelInfo info{};
    *code = QrxGetLevelInfo(fp, level, &info);
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&info);
    return std::vector<uint8_t>(bytes, bytes + sizeof(info));
  };
}

TEST(ReaderPixelThreads, EveryReadFunctionOnOneHandleMatchesItsSerialAnswer) {
  TempDir dir;
  const std::string path = dir.File("slide.qrx");
  WrittenSlide slide;
  const SlideRecipe recipe{256, 2.0f, 900, 600, {{0, 0, 500, 600}, {600, 100, 300, 400}}, 85, 3};
  ASSERT_EQ(WriteSlide(path, recipe, &slide), "");

  const std::vector<Request> requests = {
      Region(100, 100, 600, 300, 40.0f),
      Region(256, 256, 244, 256, 40.0f),
      Region(0, 0, 460, 300, 20.0f),
      Pixels(0, 200, 50, 500, 300, QRX_PIXEL_RGB),
      Pixels(0, 450, 0, 300, 256, QRX_PIXEL_RGBA),
      Pixels(1, 0, 0, 460, 310, QRX_PIXEL_BGRA),
      Pixels(0, 0, 0, 900, 600, QRX_PIXEL_RGB),
      StoredTile(0, 256, 512),
      StoredTile(1, 300, 50),
      StoredTile(0, 1, 0),
      Records(0),
      Records(1),
      Level(0),
      Level(2),
  };
  std::vector<std::vector<uint8_t>> expected;
  std::vector<uint32_t> codes;
  {
    QrxFormatFileObj* fp = GetQrxReader(path.c_str());
    ASSERT_NE(fp, nullptr);
    for (const Request& r : requests) {
      uint32_t code = 1;
      expected.push_back(r(fp, &code));
      codes.push_back(code);
    }
    DestroyQrxReader(fp);
  }
  ASSERT_NE(codes[9], 0u);  // (1, 0) is no tile's corner: an error, the same on every thread

  QrxFormatFileObj* fp = GetQrxReader(path.c_str());
  ASSERT_NE(fp, nullptr);
  constexpr int kThreads = 4;
  constexpr int kRounds = 4;
  std::atomic<int> mismatches{0};
  std::atomic<bool> done{false};
  // Room for three decoded tiles at most: tiles leave the cache while other threads use them.
  std::thread limiter([&] {
    const uint64_t limits[] = {3 * 256 * 256 * 3 + 1024, 0, 64ull << 20, 256 * 256 * 3 + 512};
    for (size_t i = 0; !done.load(); ++i) {
      (void)QrxSetTileCacheLimit(fp, limits[i % 4]);
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        for (size_t i = 0; i < requests.size(); ++i) {
          const size_t k = (i + static_cast<size_t>(t) * 5) % requests.size();
          uint32_t code = 1;
          const std::vector<uint8_t> got = requests[k](fp, &code);
          if (code != codes[k] || got != expected[k]) mismatches++;
        }
      }
    });
  }
  for (std::thread& th : threads) th.join();
  done = true;
  limiter.join();
  DestroyQrxReader(fp);
  EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
