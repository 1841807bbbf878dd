// The exported reader and memory functions: argument checks and their standard-error lines,
// buffer sizes and ownership, and the records they fill, on hand-built files.
#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "kernelsdk/qrx_tags.h"
#include "qrx_sdk.h"
#include "support/container_builder.h"
#include "support/hand_built_slide.h"
#include "support/libjpeg_ref.h"
#include "support/temp_dir.h"
#include "utils/qrx_error.h"

namespace {
using namespace entry;

// Errors raised by the exported functions' own checks carry this module number, so tests compare
// it with QrxErrModule. The preview test shows another source: its error reports module 0xA1
// instead.
constexpr uint32_t kModuleApi = 0xA4;

// The file name is fixed, so a second call with the same directory replaces the first file. The
// returned string must outlive the use of its c_str(); callers that pass a temporary rely on it
// lasting until the full expression ends.
std::string WriteFile(const TempDir& dir, const std::vector<uint8_t>& bytes) {
  const std::string path = dir.File("slide.qrx");
  WriteAllBytes(path, std::vector<unsigned char>(bytes.begin(), bytes.end()));
  return path;
}

// A reader on the hand-built slide, with equipment strings and a private entry of our choice.
class ReaderApiTest : public ::testing::Test {
 protected:
  // A failed ASSERT here makes GoogleTest skip the test body but still run TearDown.
  // DestroyQrxReader then receives null, which it accepts with a message on standard error.
  void SetUp() override {
    slide_ = MakeHandBuiltSlide();
    path_ = WriteFile(dir_, slide_.bytes);
    fp_ = GetQrxReader(path_.c_str());
    ASSERT_NE(fp_, nullptr);
  }
  // Runs before the members are destroyed, so the reader is closed while dir_ still exists.
  void TearDown() override { DestroyQrxReader(fp_); }

  TempDir dir_;
  HandBuiltSlide slide_;
  std::string path_;
  QrxFormatFileObj* fp_ = nullptr;
};

// One row of the null-argument table. The call receives the fixture's open reader; rows that test
// a null handle ignore it and pass nullptr themselves.
struct NullCheckCase {
  const char* name;
  std::function<uint32_t(QrxFormatFileObj*)> call;
  // A fragment of the expected message rather than the whole, because the non-null address changes
  // between runs. With a null handle the fragment stops at "0x"; with a null record it starts
  // after the handle's address and runs to the newline. "(nil)" is how glibc prints a null pointer
  // with %p.
  const char* line;
};

// The functions are tested in pairs of rows, one with a null handle and one with a null output
// pointer. The lambdas capture the local records by reference, so these must stay in scope until
// the loop has finished.
TEST_F(ReaderApiTest, NullArgumentsPrintTheirCheckLineAndReturnKindFC) {
  QrxScannerInfo scanner;
  QrxConfigInfo cfg;
  uint32_t n = 0;
  QrxImageInfo img{};
  RoiInfo roi{};
  QrxPrivateInfo priv{};
  const NullCheckCase cases[] = {
      {"ScannerFp", [&](QrxFormatFileObj*) { return QrxReadScannerInfo(nullptr, &scanner); },
       "check input param error! fp=(nil), scannerInfo=0x"},
      {"ScannerInfo", [&](QrxFormatFileObj* fp) { return QrxReadScannerInfo(fp, nullptr); }, ", scannerInfo=(nil)\n"},
      {"ConfigFp", [&](QrxFormatFileObj*) { return QrxReadConfig(nullptr, &cfg); },
       "check input param error! fp=(nil), cfg=0x"},
      {"Config", [&](QrxFormatFileObj* fp) { return QrxReadConfig(fp, nullptr); }, ", cfg=(nil)\n"},
      {"LayerNumFp", [&](QrxFormatFileObj*) { return QrxGetLayerNum(nullptr, &n); },
       "check input param error! fp=(nil), layerNum=0x"},
      {"LayerNum", [&](QrxFormatFileObj* fp) { return QrxGetLayerNum(fp, nullptr); }, ", layerNum=(nil)\n"},
      {"ReadImgFp", [&](QrxFormatFileObj*) { return QrxReadImg(nullptr, &img, 40.0f); },
       "check input param error! fp=(nil), img=0x"},
      {"ReadImg", [&](QrxFormatFileObj* fp) { return QrxReadImg(fp, nullptr, 40.0f); }, ", img=(nil)\n"},
      {"RoiNumFp", [&](QrxFormatFileObj*) { return QrxGetRoiNum(nullptr, &n); },
       "check input param error! fp=(nil), roiNum=0x"},
      {"RoiNum", [&](QrxFormatFileObj* fp) { return QrxGetRoiNum(fp, nullptr); }, ", roiNum=(nil)\n"},
      {"RoiInfosFp", [&](QrxFormatFileObj*) { return QrxGetRoiInfos(nullptr, &roi, 1); },
       "check input param error! fp=(nil), rois=0x"},
      {"RoiInfos", [&](QrxFormatFileObj* fp) { return QrxGetRoiInfos(fp, nullptr, 1); }, ", rois=(nil)\n"},
      {"LabelFp", [&](QrxFormatFileObj*) { return QrxReadLabel(nullptr, &img); },
       "check input param error! fp=(nil), labelImg=0x"},
      {"Label", [&](QrxFormatFileObj* fp) { return QrxReadLabel(fp, nullptr); }, ", labelImg=(nil)\n"},
      {"PreviewFp", [&](QrxFormatFileObj*) { return QrxReadPreview(nullptr, &img); },
       "check input param error! fp=(nil), prevImg=0x"},
      {"Preview", [&](QrxFormatFileObj* fp) { return QrxReadPreview(fp, nullptr); }, ", prevImg=(nil)\n"},
      {"ThumbFp", [&](QrxFormatFileObj*) { return QrxReadThumb(nullptr, &img); },
       "check input param error! fp=(nil), thumbImg=0x"},
      {"Thumb", [&](QrxFormatFileObj* fp) { return QrxReadThumb(fp, nullptr); }, ", thumbImg=(nil)\n"},
      {"PrivateFp", [&](QrxFormatFileObj*) { return QrxReadPrivateInfo(nullptr, &priv); },
       "check input param error! fp=(nil), privInfo=0x"},
      {"Private", [&](QrxFormatFileObj* fp) { return QrxReadPrivateInfo(fp, nullptr); }, ", privInfo=(nil)\n"},
  };
  for (const NullCheckCase& c : cases) {
    SCOPED_TRACE(c.name);
    // GoogleTest allows one standard-error capture at a time, so each start is matched by a
    // GetCapturedStderr before the next pass. Fetching the text before the checks also keeps their
    // failure output out of it.
    testing::internal::CaptureStderr();
    const uint32_t ret = c.call(fp_);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(QrxErrModule(ret), kModuleApi);
    EXPECT_EQ(QrxErrKind(ret), 0xFCu);
    EXPECT_NE(err.find(c.line), std::string::npos) << err;
    // The image record is shared by the rows, so this shows after each pass that no refused call
    // so far has left a buffer in it.
    EXPECT_EQ(img.data, nullptr);
  }
}

TEST(ReaderApiLifecycle, NullNamesHandlesAndNonContainersGiveNoHandle) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(GetQrxReader(nullptr), nullptr);
  DestroyQrxReader(nullptr);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("fileName is nullptr!\n"), std::string::npos);
  EXPECT_NE(err.find("fp is nullptr!\n"), std::string::npos);
  TempDir dir;
  // The 300 bytes of 'x' make a file that exists but is no container, while the next check names a
  // file that was not created. Both must end in a null handle.
  EXPECT_EQ(GetQrxReader(WriteFile(dir, std::vector<uint8_t>(300, 'x')).c_str()), nullptr);
  EXPECT_EQ(GetQrxReader(dir.File("missing.qrx").c_str()), nullptr);
}

// Threads of this process: the entries of /proc/self/task.
size_t ThreadCount() {
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) {
    ADD_FAILURE() << "cannot list /proc/self/task";
    return 0;
  }
  size_t count = 0;
  while (const dirent* entry = readdir(dir)) {
    count += entry->d_name[0] != '.' ? 1 : 0;
  }
  closedir(dir);
  return count;
}

// A reader works on its callers' threads: a hundred open readers start no thread. A writer beside
// them still starts its workers, and its tasks make a file that reads back.
TEST_F(ReaderApiTest, ReadersStartNoThreadsAndWritersStillDo) {
  // The fixture's reader is already open at this point, so the later comparisons measure what the
  // hundred additional readers and the writer change.
  const size_t before = ThreadCount();
  ASSERT_GT(before, 0u);
  std::vector<QrxFormatFileObj*> readers;
  for (int i = 0; i < 100; ++i) {
    readers.push_back(GetQrxReader(path_.c_str()));
    ASSERT_NE(readers.back(), nullptr);
  }
  EXPECT_EQ(ThreadCount(), before);
  QrxImageInfo tile{};
  tile.width = 256;
  tile.height = 256;
  ASSERT_EQ(QrxReadImg(readers.back(), &tile, 40.0f), 0u);
  // The request covers exactly the first stored tile, and the returned bytes equal that tile. The
  // thread count is taken again afterwards to catch threads that would start on the first read
  // rather than on opening.
  EXPECT_EQ(std::vector<uint8_t>(tile.data, tile.data + tile.dataLen), slide_.tiles0[0]);
  QrxDestroyImage(&tile);
  EXPECT_EQ(ThreadCount(), before);

  const std::string written = dir_.File("written.qrx");
  QrxFormatFileObj* writer = GetQrxWriter(written.c_str(), 2);
  ASSERT_NE(writer, nullptr);
  // Two workers are requested, but the expected number is capped by the processor count.
  // hardware_concurrency() may return 0 when it cannot tell, and the inner max turns that into 1:
  // a result of 8 gives 2 workers, while 1 or 0 gives 1.
  const uint32_t workers = std::min(2u, std::max(1u, std::thread::hardware_concurrency()));
  EXPECT_EQ(ThreadCount(), before + workers);
  QrxConfigInfo cfg{};
  cfg.tileWidth = 256;
  cfg.tileHeight = 256;
  // At 512 x 256 with 256 x 256 tiles, the picture is exactly two tiles side by side. The loop
  // below writes them at x = 0 and x = 256, with y left at 0 by the initializer.
  cfg.imageWidth = 512;
  cfg.imageHeight = 256;
  cfg.scanRatio = 40.0f;
  cfg.downsamplingRatio = 2.0f;
  ASSERT_EQ(QrxSetScanConfig(writer, &cfg), 0u);
  ASSERT_EQ(QrxAddRoiInfo(writer, 0, 0, 512, 256), 0u);
  for (uint32_t x = 0; x < 512; x += 256) {
    // This buffer lives for one pass of the loop and info.data merely points into it. The test
    // thus depends on the writer having no further use for the memory once QrxWriteImageSingle
    // returns.
    std::vector<uint8_t> jpeg = RefEncode(Crop(slide_.picture, x, 0, 256, 256), 80, 7);
    QrxImageInfo info{};
    info.x = x;
    info.width = 256;
    info.height = 256;
    info.data = jpeg.data();
    info.dataLen = static_cast<uint32_t>(jpeg.size());
    ASSERT_EQ(QrxWriteImageSingle(writer, &info), 0u);
  }
  ASSERT_EQ(QrxFlushFile(writer), 0u);
  DestroyQrxWriter(writer);
  // Equality right after the destroy call requires the workers to have ended by the time it
  // returns, not at some later moment.
  EXPECT_EQ(ThreadCount(), before);
  QrxFormatFileObj* check = GetQrxReader(written.c_str());
  ASSERT_NE(check, nullptr);
  uint32_t levels = 0;
  EXPECT_EQ(QrxGetLayerNum(check, &levels), 0u);
  EXPECT_EQ(levels, 4u);  // one reduction, rounded up to a band of three
  DestroyQrxReader(check);

  for (QrxFormatFileObj* reader : readers) {
    DestroyQrxReader(reader);
  }
  EXPECT_EQ(ThreadCount(), before);
}

// The size estimate is width x height x 3 + 0x4000. For 32768 x 32768 that is 3221225472 + 16384 =
// 3221241856, which fits an unsigned 32-bit integer but not a signed one, so the printed number
// also guards the arithmetic.
TEST_F(ReaderApiTest, ReadImgSizesItsBufferAndRefusesTooBigRequests) {
  QrxImageInfo img{};
  img.width = 32768;
  img.height = 32768;
  testing::internal::CaptureStderr();
  const uint32_t ret = QrxReadImg(fp_, &img, 40.0f);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(QrxErrModule(ret), kModuleApi);
  EXPECT_EQ(QrxErrKind(ret), 0xFCu);
  EXPECT_NE(err.find("QrxReadImg request image is too big! width=32768, height=32768, expect memory size=3221241856\n"),
            std::string::npos)
      << err;
  EXPECT_EQ(img.data, nullptr);
  // Just above the limit: 18919 x 18918 x 3 + 0x4000 = 1073745310 bytes.
  img.width = 18919;
  img.height = 18918;
  testing::internal::CaptureStderr();
  EXPECT_NE(QrxReadImg(fp_, &img, 40.0f), 0u);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("too big"), std::string::npos);
  // A failing read releases the buffer and leaves no data behind.
  img.width = 64;
  img.height = 64;
  // The small size gets past the limit with an estimate of 64 x 64 x 3 + 16384 = 28672 bytes, so
  // the failure has to come from the ratio: 33 is neither the scan ratio 40 nor half of it.
  EXPECT_NE(QrxReadImg(fp_, &img, 33.0f), 0u);
  EXPECT_EQ(img.data, nullptr);
}

// Covers two outcomes. A request that matches a tile returns the stored bytes, so equality is
// exact. One that cuts across tiles yields a newly encoded JPEG, which can only be compared by
// size and likeness.
TEST_F(ReaderApiTest, ReadImgReturnsAJpegOfTheRegionAndTheTileItself) {
  QrxImageInfo img{};
  img.x = 256;
  img.y = 0;
  img.width = 256;
  img.height = 256;
  ASSERT_EQ(QrxReadImg(fp_, &img, 40.0f), 0u);
  EXPECT_EQ(std::vector<uint8_t>(img.data, img.data + img.dataLen), slide_.tiles0[1]);
  QrxDestroyImage(&img);
  EXPECT_EQ(img.data, nullptr);
  QrxDestroyImage(&img);  // a second release does nothing
  // Columns 30 to 529 and rows 40 to 339 cross the tile borders at x = 256, x = 512 and y = 256,
  // so the region draws on three columns and two rows of tiles.
  img.x = 30;
  img.y = 40;
  img.width = 500;
  img.height = 300;
  ASSERT_EQ(QrxReadImg(fp_, &img, 40.0f), 0u);
  RgbImage got;
  ASSERT_TRUE(RefDecode(img.data, img.dataLen, &got));
  EXPECT_EQ(got.width, 500u);
  EXPECT_EQ(got.height, 300u);
  // JPEG loses detail both in the stored tiles and in the new encoding, so the check asks for a
  // signal-to-noise ratio above 25 rather than equal pixels.
  EXPECT_GT(Psnr(got, Crop(slide_.picture, 30, 40, 500, 300)), 25.0);
  QrxDestroyImage(&img);
}

TEST_F(ReaderApiTest, PicturesComeBackAsStoredOnEveryCall) {
  for (int i = 0; i < 2; ++i) {
    QrxImageInfo thumb;
    // The filler makes a field that the call forgets to set show up as 0x5A5A5A5A instead of
    // passing as zero. The data pointer is then nulled so that it does not hold a wild address.
    std::memset(&thumb, 0x5A, sizeof(thumb));
    thumb.data = nullptr;
    ASSERT_EQ(QrxReadThumb(fp_, &thumb), 0u);
    EXPECT_EQ(thumb.x, 0u);
    EXPECT_EQ(thumb.y, 0u);
    EXPECT_EQ(thumb.width, 40u);
    EXPECT_EQ(thumb.height, 30u);
    EXPECT_EQ(thumb.reserved, 0u);
    EXPECT_EQ(std::vector<uint8_t>(thumb.data, thumb.data + thumb.dataLen), slide_.thumb);
    QrxDestroyImage(&thumb);
  }
  QrxImageInfo label{};
  ASSERT_EQ(QrxReadLabel(fp_, &label), 0u);
  EXPECT_EQ(std::vector<uint8_t>(label.data, label.data + label.dataLen), slide_.label);
  QrxDestroyImage(&label);
  QrxImageInfo prev{};
  const uint32_t ret = QrxReadPreview(fp_, &prev);
  // Here the module is 0xA1 and the kind 0xFD, which sets this failure apart from the argument
  // checks with their 0xA4 and 0xFC.
  EXPECT_EQ(QrxErrModule(ret), 0xA1u);
  EXPECT_EQ(QrxErrKind(ret), 0xFDu);
  EXPECT_EQ(prev.data, nullptr);
}

TEST_F(ReaderApiTest, ConfigurationLevelsAndRegions) {
  QrxConfigInfo cfg;
  // Filling with 0xEE proves that the compared fields come from the call. It matters most for the
  // reserved bytes: OR-ing the three gives 0 only if all of them were cleared.
  std::memset(&cfg, 0xEE, sizeof(cfg));
  ASSERT_EQ(QrxReadConfig(fp_, &cfg), 0u);
  EXPECT_EQ(cfg.tileWidth, 256u);
  EXPECT_EQ(cfg.tileHeight, 256u);
  EXPECT_EQ(cfg.imageWidth, 600u);
  EXPECT_EQ(cfg.imageHeight, 400u);
  EXPECT_FLOAT_EQ(cfg.scanRatio, 40.0f);
  EXPECT_EQ(cfg.downsamplingMode, 12u);
  EXPECT_EQ(cfg.reserved[0] | cfg.reserved[1] | cfg.reserved[2], 0);
  EXPECT_FLOAT_EQ(cfg.downsamplingRatio, 2.0f);
  EXPECT_FLOAT_EQ(cfg.mpp, 0.25f);
  uint32_t layers = 0;
  ASSERT_EQ(QrxGetLayerNum(fp_, &layers), 0u);
  EXPECT_EQ(layers, 2u);
  uint32_t roiNum = 0;
  ASSERT_EQ(QrxGetRoiNum(fp_, &roiNum), 0u);
  EXPECT_EQ(roiNum, 1u);
}

// A file with three regions and the given equipment strings and private entries.
std::vector<uint8_t> MetadataFile(const std::string& model, const std::string& serial) {
  ContainerBuilder b(64);
  b.Add(SeqOf(kUidEquipment, Str(kUidManufacturer, "maker"), Str(kUidModelName, model), Str(kUidSerialNumber, serial),
              Str(kUidSoftwareVersion, "v1")));
  b.AddPixelData(std::vector<uint8_t>(64, 0));
  std::vector<BuiltFrame> frames = {{0, 40.0f, 0, 0, {{0, 0, 256, 256, 0, 10}}}};
  b.Add(ScanResultsEntry(ScanConfigEntry(256, 256, 2.0f),
                         ImageEntry({{0, 0, 256, 256}, {300, 0, 20, 20}, {400, 10, 30, 40}}, frames)));
  b.Add(Raw(0xFF000010, DT_BYTES, {1, 2, 3, 4, 5}));
  return b.Build();
}

TEST(ReaderApiMetadata, ScannerFieldsOfExactly256AndLongerTexts) {
  TempDir dir;
  const std::string exact(256, 'M');
  QrxFormatFileObj* fp = GetQrxReader(WriteFile(dir, MetadataFile(exact, std::string(300, 'S'))).c_str());
  ASSERT_NE(fp, nullptr);
  QrxScannerInfo info;
  // The nonzero filler shows that the overlong serial number has its whole field cleared, rather
  // than being skipped or cut to 256 characters.
  std::memset(&info, 0x7F, sizeof(info));
  ASSERT_EQ(QrxReadScannerInfo(fp, &info), 0u);
  EXPECT_STREQ(info.manufacturer, "maker");
  // The explicit length is needed: a string comparison would read past the end of a field that is
  // full to its last byte.
  EXPECT_EQ(std::string(info.modelName, 256), exact);                      // no terminating zero
  EXPECT_EQ(std::string(info.serialNumber, 256), std::string(256, '\0'));  // 300 characters: left empty
  EXPECT_STREQ(info.softwareVersion, "v1");
  DestroyQrxReader(fp);
}

TEST(ReaderApiMetadata, RegionsUpToTheCapacityAndPrivateCopies) {
  TempDir dir;
  QrxFormatFileObj* fp = GetQrxReader(WriteFile(dir, MetadataFile("m", "s")).c_str());
  ASSERT_NE(fp, nullptr);
  RoiInfo rois[3];
  std::memset(rois, 0xCC, sizeof(rois));
  // A capacity below the number of regions is not an error: with 2 of 3 the call still returns 0
  // and fills the first two records.
  ASSERT_EQ(QrxGetRoiInfos(fp, rois, 2), 0u);
  EXPECT_EQ(rois[1].startX, 300u);
  EXPECT_EQ(rois[1].width, 20u);
  EXPECT_EQ(rois[2].startX, 0xCCCCCCCCu);  // beyond the capacity: untouched
  ASSERT_EQ(QrxGetRoiInfos(fp, rois, 3), 0u);
  EXPECT_EQ(rois[2].startY, 10u);
  EXPECT_EQ(rois[2].height, 40u);

  QrxPrivateInfo a{};
  a.uid = 0xFF000010;
  // The copy is made before either read, while data is still null. Copied afterwards, both records
  // would hold the same pointer and the releases below would free it twice.
  QrxPrivateInfo b = a;
  ASSERT_EQ(QrxReadPrivateInfo(fp, &a), 0u);
  ASSERT_EQ(QrxReadPrivateInfo(fp, &b), 0u);
  EXPECT_EQ(a.length, 5u);
  EXPECT_NE(a.data, b.data);
  EXPECT_EQ(std::vector<uint8_t>(a.data, a.data + 5), (std::vector<uint8_t>{1, 2, 3, 4, 5}));
  QrxDestroyPrivateInfo(&a);
  EXPECT_EQ(a.data, nullptr);
  // Releasing the same record again is harmless because the first release set its pointer to null.
  // Record b has its own buffer and needs its own release.
  QrxDestroyPrivateInfo(&a);
  QrxDestroyPrivateInfo(&b);
  QrxPrivateInfo missing{};
  missing.uid = 0xFF000011;
  const uint32_t ret = QrxReadPrivateInfo(fp, &missing);
  EXPECT_EQ(QrxErrKind(ret), 0xFCu);
  EXPECT_EQ(missing.data, nullptr);
  DestroyQrxReader(fp);
}

// A container without scan results still opens, so a valid handle does not promise that
// configuration, level, region or image calls succeed. The 0x11 filler and the value 77 reveal any
// write made by a failing call.
TEST(ReaderApiMetadata, FileWithoutScanResultsAnswersWithKindFCAndLeavesRecordsAlone) {
  ContainerBuilder b(64);
  b.Add(SeqOf(kUidEquipment, Str(kUidModelName, "m")));
  TempDir dir;
  QrxFormatFileObj* fp = GetQrxReader(WriteFile(dir, b.Build()).c_str());
  ASSERT_NE(fp, nullptr);
  QrxConfigInfo cfg;
  std::memset(&cfg, 0x11, sizeof(cfg));
  EXPECT_EQ(QrxErrKind(QrxReadConfig(fp, &cfg)), 0xFCu);
  EXPECT_EQ(cfg.tileWidth, 0x11111111u);
  uint32_t n = 77;
  EXPECT_EQ(QrxErrKind(QrxGetLayerNum(fp, &n)), 0xFCu);
  EXPECT_EQ(QrxErrKind(QrxGetRoiNum(fp, &n)), 0xFCu);
  // One check serves both calls above, since neither the level count nor the region count may
  // replace the starting value.
  EXPECT_EQ(n, 77u);
  RoiInfo roi{};
  EXPECT_EQ(QrxErrKind(QrxGetRoiInfos(fp, &roi, 1)), 0xFCu);
  QrxImageInfo img{};
  img.width = 16;
  img.height = 16;
  EXPECT_EQ(QrxErrKind(QrxReadImg(fp, &img, 40.0f)), 0xFCu);
  EXPECT_EQ(img.data, nullptr);
  DestroyQrxReader(fp);
}

}  // namespace
