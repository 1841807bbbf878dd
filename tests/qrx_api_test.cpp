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
#include "support/log_capture.h"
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
static_assert(offsetof(QrxConfigInfo, reserved) == 21 && offsetof(QrxConfigInfo, downsamplingRatio) == 24, "ratio");
static_assert(offsetof(QrxConfigInfo, mpp) == 28, "mpp");

namespace {

uint32_t Kind(uint32_t code) { return code & 0xFFu; }
uint32_t Module(uint32_t code) { return code >> 24; }

// Runs `call` with standard error captured; returns what was written.
std::string CaptureStderr(const std::function<void()>& call) {
  testing::internal::CaptureStderr();
  call();
  return testing::internal::GetCapturedStderr();
}

std::string Ptr(const void* p) {
  char buf[64];
  snprintf(buf, sizeof(buf), "%p", p);
  return buf;
}

class WriterApi : public testing::Test {
 protected:
  void SetUp() override {
    fp_ = GetQrxWriter(dir_.File("api.qrx").c_str(), 1);
    ASSERT_NE(fp_, nullptr);
  }
  void TearDown() override { DestroyQrxWriter(fp_); }

  TempDir dir_;
  QrxFormatFileObj* fp_ = nullptr;
};

struct NullCase {
  const char* name;
  // Calls the function with the given handle and the case's own null or oversized argument;
  // returns the code.
  std::function<uint32_t(QrxFormatFileObj*)> call;
  // The expected line, given the handle as text.
  std::function<std::string(const std::string& fp)> line;
};

}  // namespace

// Every writer function with a code refuses a null handle, and each pointer argument, with its
// exact line and a code of the interface module with kind 0xFC; nothing else happens.
TEST_F(WriterApi, NullArgumentsPrintTheirCheckLineAndReturnInvalid) {
  static uint8_t jpeg[8] = {0xFF, 0xD8, 0, 0, 0, 0, 0xFF, 0xD9};
  static QrxScannerInfo scanner{};
  static QrxConfigInfo cfg{};
  static QrxImageInfo tile{};
  static QrxPrivateInfo priv{};
  const std::string nil = Ptr(nullptr);
  const NullCase cases[] = {
      {"QrxWriteEquipInfo/fp", [](QrxFormatFileObj*) { return QrxWriteEquipInfo(nullptr, &scanner); },
       [&](const std::string&) {
         return "check input param error! fp=" + nil + ", scannerInfo=" + Ptr(&scanner) + "\n";
       }},
      {"QrxWriteEquipInfo/info", [](QrxFormatFileObj* fp) { return QrxWriteEquipInfo(fp, nullptr); },
       [&](const std::string& fp) { return "check input param error! fp=" + fp + ", scannerInfo=" + nil + "\n"; }},
      {"QrxWriteLabelImg/fp", [](QrxFormatFileObj*) { return QrxWriteLabelImg(nullptr, 1, 1, 8, jpeg); },
       [&](const std::string&) { return "check input param error! fp=" + nil + ", data=" + Ptr(jpeg) + "\n"; }},
      {"QrxWriteLabelImg/data", [](QrxFormatFileObj* fp) { return QrxWriteLabelImg(fp, 1, 1, 8, nullptr); },
       [&](const std::string& fp) { return "check input param error! fp=" + fp + ", data=" + nil + "\n"; }},
      {"QrxWritePrevImg/data", [](QrxFormatFileObj* fp) { return QrxWritePrevImg(fp, 1, 1, 8, nullptr); },
       [&](const std::string& fp) { return "check input param error! fp=" + fp + ", data=" + nil + "\n"; }},
      {"QrxWriteThumbImg/fp", [](QrxFormatFileObj*) { return QrxWriteThumbImg(nullptr, 1, 1, 8, jpeg); },
       [&](const std::string&) { return "check input param error! fp=" + nil + ", data=" + Ptr(jpeg) + "\n"; }},
      {"QrxSetScanConfig/fp", [](QrxFormatFileObj*) { return QrxSetScanConfig(nullptr, &cfg); },
       [&](const std::string&) { return "check input param error! fp=" + nil + ", cfg=" + Ptr(&cfg) + "\n"; }},
      {"QrxSetScanConfig/cfg", [](QrxFormatFileObj* fp) { return QrxSetScanConfig(fp, nullptr); },
       [&](const std::string& fp) { return "check input param error! fp=" + fp + ", cfg=" + nil + "\n"; }},
      {"QrxAddRoiInfo/fp", [](QrxFormatFileObj*) { return QrxAddRoiInfo(nullptr, 0, 0, 10, 10); },
       [&](const std::string&) { return "check input param error! fp=" + nil + "\n"; }},
      {"QrxWriteImageSingle/fp", [](QrxFormatFileObj*) { return QrxWriteImageSingle(nullptr, &tile); },
       [&](const std::string&) { return "check input param error! fp=" + nil + ", tile=" + Ptr(&tile) + "\n"; }},
      {"QrxWriteImageSingle/tile", [](QrxFormatFileObj* fp) { return QrxWriteImageSingle(fp, nullptr); },
       [&](const std::string& fp) { return "check input param error! fp=" + fp + ", tile=" + nil + "\n"; }},
      {"QrxWriteImageSingle/data",
       [](QrxFormatFileObj* fp) {
         tile.data = nullptr;
         tile.dataLen = 100;
         return QrxWriteImageSingle(fp, &tile);
       },
       [&](const std::string& fp) { return "check input param error! fp=" + fp + ", tile=" + Ptr(&tile) + "\n"; }},
      {"QrxWriteImageSingle/dataLen",
       [](QrxFormatFileObj* fp) {
         tile.data = jpeg;
         tile.dataLen = 0x200001;
         return QrxWriteImageSingle(fp, &tile);
       },
       [&](const std::string& fp) { return "check input param error! fp=" + fp + ", tile=" + Ptr(&tile) + "\n"; }},
      {"QrxWriteImageMulti/fp", [](QrxFormatFileObj*) { return QrxWriteImageMulti(nullptr, 1, &tile); },
       [&](const std::string&) { return "check input param error! fp=" + nil + ", tiles=" + Ptr(&tile) + "\n"; }},
      {"QrxWriteImageMulti/tiles", [](QrxFormatFileObj* fp) { return QrxWriteImageMulti(fp, 1, nullptr); },
       [&](const std::string& fp) { return "check input param error! fp=" + fp + ", tiles=" + nil + "\n"; }},
      {"QrxWritePrivateInfo/fp", [](QrxFormatFileObj*) { return QrxWritePrivateInfo(nullptr, &priv); },
       [&](const std::string&) { return "check input param error! fp=" + nil + ", privInfo=" + Ptr(&priv) + "\n"; }},
      {"QrxWritePrivateInfo/info", [](QrxFormatFileObj* fp) { return QrxWritePrivateInfo(fp, nullptr); },
       [&](const std::string& fp) { return "check input param error! fp=" + fp + ", privInfo=" + nil + "\n"; }},
      {"QrxWritePrivateInfo/data",
       [](QrxFormatFileObj* fp) {
         priv.uid = 0xFF000001u;
         priv.data = nullptr;
         priv.length = 4;
         return QrxWritePrivateInfo(fp, &priv);
       },
       [&](const std::string& fp) { return "check input param error! fp=" + fp + ", privInfo=" + Ptr(&priv) + "\n"; }},
      {"QrxFlushFile/fp", [](QrxFormatFileObj*) { return QrxFlushFile(nullptr); },
       [&](const std::string&) { return "check input param error! fp=" + nil + "\n"; }},
      {"QrxStopWrite/fp", [](QrxFormatFileObj*) { return QrxStopWrite(nullptr); },
       [&](const std::string&) { return "check input param error! fp=" + nil + "\n"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    uint32_t code = 0;
    const std::string err = CaptureStderr([&] { code = c.call(fp_); });
    EXPECT_EQ(err, c.line(Ptr(fp_)));
    EXPECT_EQ(Module(code), 0xA4u);
    EXPECT_EQ(Kind(code), 0xFCu);
  }
  // Nothing was stored by the refused calls: the writer still has no configuration.
  EXPECT_EQ(Kind(QrxAddRoiInfo(fp_, 0, 0, 10, 10)), 0xFDu);
}

TEST(WriterLifecycle, NullAndZeroArgumentsOfTheLifecycleFunctions) {
  const std::string nil = Ptr(nullptr);
  QrxFormatFileObj* fp = reinterpret_cast<QrxFormatFileObj*>(1);
  EXPECT_EQ(CaptureStderr([&] { fp = GetQrxWriter(nullptr, 2); }), "check input param error! fileName=" + nil + "\n");
  EXPECT_EQ(fp, nullptr);
  TempDir dir;
  fp = reinterpret_cast<QrxFormatFileObj*>(1);
  EXPECT_EQ(CaptureStderr([&] { fp = GetQrxWriter(dir.File("zero.qrx").c_str(), 0); }),
            "check input param error! parallelNum=0\n");
  EXPECT_EQ(fp, nullptr);
  EXPECT_TRUE(dir.List().empty());
  EXPECT_EQ(CaptureStderr([] { DestroyQrxWriter(nullptr); }), "check input param error! fp=" + nil + "\n");
  EXPECT_EQ(CaptureStderr([] { DestroyQrxReader(nullptr); }), "fp is nullptr!\n");
}

TEST(WriterLifecycle, ParallelNumberAboveTheMachineIsClampedWithAWarning) {
  const unsigned hw = std::thread::hardware_concurrency();
  if (hw == 0) {
    GTEST_SKIP() << "hardware thread count unknown";
  }
  TempDir dir;
  QrxFormatFileObj* fp = nullptr;
  const std::string err = CaptureStderr([&] { fp = GetQrxWriter(dir.File("many.qrx").c_str(), hw + 5); });
  EXPECT_EQ(err, "warning! parallelNum(" + std::to_string(hw + 5) + ") is large than maxParallelNum(" +
                     std::to_string(hw) + ")\n");
  ASSERT_NE(fp, nullptr);
  DestroyQrxWriter(fp);
}

TEST(WriterLifecycle, CreateInMissingDirectoryReturnsNull) {
  TempDir dir;
  ScopedLogCapture log;
  const std::string path = dir.File("no/such/dir/x.qrx");
  EXPECT_EQ(GetQrxWriter(path.c_str(), 1), nullptr);
  EXPECT_TRUE(log.Has("ERROR", "open file " + path + " failed!"));
}

TEST(WriterLifecycle, DestroyRightAfterCreateLeaves128ZeroBytes) {
  TempDir dir;
  const std::string path = dir.File("empty.qrx");
  QrxFormatFileObj* fp = GetQrxWriter(path.c_str(), 2);
  ASSERT_NE(fp, nullptr);
  DestroyQrxWriter(fp);
  const auto bytes = ReadAllBytes(path);
  ASSERT_EQ(bytes.size(), 128u);
  for (unsigned char b : bytes) {
    EXPECT_EQ(b, 0);
  }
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
