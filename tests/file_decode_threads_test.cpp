// QRX_THREADED_TEST
// Several threads read regions, exact tiles and attached pictures from one reader handle at once.
// Each answer must equal the answer the same request got when it ran alone: the file position is
// shared only under the file mutex and the picture cache is filled exactly once.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "qrx_sdk.h"
#include "support/hand_built_slide.h"
#include "support/temp_dir.h"

namespace {

struct Request {
  enum Kind { kRegion, kLabel, kThumb } kind;
  uint32_t x, y, w, h;
  float scale;
};

std::vector<uint8_t> RunRequest(QrxFormatFileObj* fp, const Request& r, uint32_t* code) {
  QrxImageInfo img{};
  img.x = r.x;
  img.y = r.y;
  img.width = r.w;
  img.height = r.h;
  switch (r.kind) {
    case Request::kRegion:
      *code = QrxReadImg(fp, &img, r.scale);
      break;
    case Request::kLabel:
      *code = QrxReadLabel(fp, &img);
      break;
    case Request::kThumb:
      *code = QrxReadThumb(fp, &img);
      break;
  }
  std::vector<uint8_t> bytes;
  if (*code == 0) {
    bytes.assign(img.data, img.data + img.dataLen);
  }
  QrxDestroyImage(&img);
  return bytes;
}

TEST(ReaderThreads, ConcurrentRegionsTilesAndPicturesMatchTheirSerialAnswers) {
  TempDir dir;
  const HandBuiltSlide slide = MakeHandBuiltSlide();
  const std::string path = dir.File("slide.qrx");
  WriteAllBytes(path, std::vector<unsigned char>(slide.bytes.begin(), slide.bytes.end()));

  const std::vector<Request> requests = {
      {Request::kRegion, 0, 0, 256, 256, 40.0f},    {Request::kRegion, 100, 100, 300, 200, 40.0f},
      {Request::kRegion, 512, 256, 88, 144, 40.0f}, {Request::kRegion, 450, 300, 200, 150, 40.0f},
      {Request::kRegion, 0, 0, 300, 200, 20.0f},    {Request::kRegion, 256, 0, 44, 200, 20.0f},
      {Request::kLabel, 0, 0, 0, 0, 0.0f},          {Request::kThumb, 0, 0, 0, 0, 0.0f},
  };
  // Serial answers from a handle of their own.
  std::vector<std::vector<uint8_t>> expected;
  {
    QrxFormatFileObj* fp = GetQrxReader(path.c_str());
    ASSERT_NE(fp, nullptr);
    for (const Request& r : requests) {
      uint32_t code = 1;
      expected.push_back(RunRequest(fp, r, &code));
      ASSERT_EQ(code, 0u);
      ASSERT_FALSE(expected.back().empty());
    }
    DestroyQrxReader(fp);
  }
  EXPECT_EQ(expected[7], slide.thumb);
  EXPECT_EQ(expected[6], slide.label);

  QrxFormatFileObj* fp = GetQrxReader(path.c_str());
  ASSERT_NE(fp, nullptr);
  constexpr int kThreads = 4;
  constexpr int kRounds = 6;
  std::atomic<int> mismatches{0};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t]() {
      for (int round = 0; round < kRounds; ++round) {
        for (size_t i = 0; i < requests.size(); ++i) {
          // Each thread walks the requests from its own starting point, so that first reads of
          // the pictures race with region reads.
          const size_t k = (i + static_cast<size_t>(t) * 3) % requests.size();
          uint32_t code = 1;
          const std::vector<uint8_t> got = RunRequest(fp, requests[k], &code);
          if (code != 0) {
            failures++;
          } else if (got != expected[k]) {
            mismatches++;
          }
        }
      }
    });
  }
  for (std::thread& th : threads) {
    th.join();
  }
  DestroyQrxReader(fp);
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
