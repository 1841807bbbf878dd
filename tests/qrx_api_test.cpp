// The exported C interface: record layouts, the argument checks of every writer function (their
// standard-error lines and codes), the lifecycle functions and the memory family.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "qrx_sdk.h"
#include "support/temp_dir.h"
#include "utils/qrx_error.h"
#include "utils/qrx_file.h"

// ---- record layouts (64-bit Linux) ----

static_assert(sizeof(QrxImageInfo) == 32, "QrxImageInfo is 32 bytes");
static_assert(offsetof(QrxImageInfo, x) == 0 && offsetof(QrxImageInfo, y) == 4, "QrxImageInfo x, y");
static_assert(offsetof(QrxImageInfo, width) == 8 && offsetof(QrxImageInfo, height) == 12, "QrxImageInfo size");
static_assert(offsetof(QrxImageInfo, data) == 16 && offsetof(QrxImageInfo, dataLen) == 24, "QrxImageInfo data");
static_assert(offsetof(QrxImageInfo, reserved) == 28, "QrxImageInfo reserved");

static_assert(sizeof(QrxPrivateInfo) == 24, "QrxPrivateInfo is 24 bytes");
static_assert(offsetof(QrxPrivateInfo, uid) == 0 && offsetof(QrxPrivateInfo, padding0) == 4, "QrxPrivateInfo uid");
static_assert(offsetof(QrxPrivateInfo, data) == 8 && offsetof(QrxPrivateInfo, length) == 16, "QrxPrivateInfo data");
static_assert(offsetof(QrxPrivateInfo, padding1) == 20, "QrxPrivateInfo padding");

static_assert(sizeof(RoiInfo) == 16, "RoiInfo is 16 bytes");
static_assert(offsetof(RoiInfo, startX) == 0 && offsetof(RoiInfo, startY) == 4, "RoiInfo start");
static_assert(offsetof(RoiInfo, width) == 8 && offsetof(RoiInfo, height) == 12, "RoiInfo size");

static_assert(sizeof(QrxScannerInfo) == 1024, "QrxScannerInfo is 1024 bytes");
static_assert(offsetof(QrxScannerInfo, manufacturer) == 0 && offsetof(QrxScannerInfo, modelName) == 256,
              "QrxScannerInfo fields");
static_assert(offsetof(QrxScannerInfo, serialNumber) == 512 && offsetof(QrxScannerInfo, softwareVersion) == 768,
              "QrxScannerInfo fields");

static_assert(sizeof(QrxConfigInfo) == 32, "QrxConfigInfo is 32 bytes");
static_assert(offsetof(QrxConfigInfo, tileWidth) == 0 && offsetof(QrxConfigInfo, tileHeight) == 4, "tile size");
static_assert(offsetof(QrxConfigInfo, imageWidth) == 8 && offsetof(QrxConfigInfo, imageHeight) == 12, "image size");
static_assert(offsetof(QrxConfigInfo, scanRatio) == 16 && offsetof(QrxConfigInfo, downsamplingMode) == 20,
              "scanRatio, mode");
static_assert(offsetof(QrxConfigInfo, reserved) == 21 && offsetof(QrxConfigInfo, downsamplingRatio) == 24,
              "ratio");
static_assert(offsetof(QrxConfigInfo, mpp) == 28, "mpp");

namespace {

// Runs `call` with standard error captured; returns what was written.
std::string CaptureStderr(const std::function<void()>& call) {
  testing::internal::CaptureStderr();
  call();
  return testing::internal::GetCapturedStderr();
}

}  // namespace

TEST(ReaderLifecycle, DestroyNullReaderPrintsItsLine) {
  EXPECT_EQ(CaptureStderr([] { DestroyQrxReader(nullptr); }), "fp is nullptr!\n");
}

TEST(MemoryFamily, DestroyReleasesOnceAndIgnoresNull) {
  QrxImageInfo img{};
  img.data = static_cast<uint8_t*>(QrxMalloc(16));
  img.dataLen = 16;
  img.width = 3;
  QrxDestroyImage(&img);
  EXPECT_EQ(img.data, nullptr);
  EXPECT_EQ(img.dataLen, 16u);
  EXPECT_EQ(img.width, 3u);
  QrxDestroyImage(&img);  // second call: nothing to do
  QrxDestroyImage(nullptr);

  QrxPrivateInfo priv{};
  priv.data = static_cast<uint8_t*>(QrxMalloc(4));
  priv.length = 4;
  QrxDestroyPrivateInfo(&priv);
  EXPECT_EQ(priv.data, nullptr);
  EXPECT_EQ(priv.length, 4u);
  QrxDestroyPrivateInfo(&priv);
  QrxDestroyPrivateInfo(nullptr);
}
