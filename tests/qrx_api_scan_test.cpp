// The scan time: the text the writer stamped on the scan configuration, as an independent walk of
// the file's entries finds it, within the clock's reading around QrxSetScanConfig, and its fields
// as numbers; refusals with this module's byte.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "qrx_sdk.h"
#include "support/slide_fixture.h"
#include "support/temp_dir.h"
#include "support/written_slide.h"

namespace {

constexpr uint32_t kUidScanTime = 0x00040003;
constexpr uint32_t kUidScanDuration = 0x00040004;
constexpr uint32_t kModuleScan = 0xB2;

uint32_t Kind(uint32_t code) { return code & 0xFFu; }
uint32_t Module(uint32_t code) { return code >> 24; }

// The first node with tag `uid` below `node`, depth first; null when none.
const DataEntryNode* Find(const DataEntryNode& node, uint32_t uid) {
  if (node.uid == uid) return &node;
  for (const DataEntryNode& child : node.children) {
    if (const DataEntryNode* found = Find(child, uid)) return found;
  }
  return nullptr;
}

// Local time as the writer's text begins: "YYYY-MM-DD HH:MM:SS".
std::string LocalSeconds(time_t t) {
  struct tm local {};
  localtime_r(&t, &local);
  char text[32];
  strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

TEST(ScanTime, IsTheRecordedTextWithinTheWritingAndItsFields) {
  TempDir dir;
  const std::string path = dir.File("scan_time.qrx");
  SlideRecipe recipe;
  recipe.imageWidth = 600;
  recipe.imageHeight = 400;
  recipe.rois = {{0, 0, 600, 400}};
  WrittenSlide written;
  const time_t before = time(nullptr);
  ASSERT_EQ(WriteSlide(path, recipe, &written), "");
  const time_t after = time(nullptr);

  QrxFormatFileObj* fp = GetQrxReader(path.c_str());
  ASSERT_NE(fp, nullptr);
  QrxScanTime scan;
  std::memset(&scan, 0x5A, sizeof(scan));
  ASSERT_EQ(QrxGetScanTime(fp, &scan), 0u);
  DestroyQrxReader(fp);

  ParsedContainer parsed;
  ASSERT_EQ(ParseContainer(path, &parsed), "");
  const DataEntryNode* recorded = nullptr;
  const DataEntryNode* duration = nullptr;
  for (const FileRoot& root : parsed.roots) {
    if ((recorded = Find(root.node, kUidScanTime)) != nullptr) {
      duration = Find(root.node, kUidScanDuration);
      break;
    }
  }
  ASSERT_NE(recorded, nullptr);
  ASSERT_NE(duration, nullptr);
  const std::string text = scan.text;
  EXPECT_EQ(text, ValueStr(*recorded));

  // Whole seconds between the clock before the write and after it (the text is local time).
  ASSERT_GE(text.size(), 21u);
  EXPECT_GE(text.substr(0, 19), LocalSeconds(before));
  EXPECT_LE(text.substr(0, 19), LocalSeconds(after));
  char fields[64];
  snprintf(fields, sizeof(fields), "%04d-%02d-%02d %02d:%02d:%02d.%d", scan.year, scan.month, scan.day, scan.hour,
           scan.minute, scan.second, scan.millis);
  EXPECT_EQ(text, fields);
  EXPECT_EQ(scan.duration, ValueU32(*duration));
}

TEST(ScanTime, RefusesMissingArgumentsAndWriterHandles) {
  TempDir dir;
  QrxScanTime scan{};
  testing::internal::CaptureStderr();
  const uint32_t code = QrxGetScanTime(nullptr, &scan);
  EXPECT_EQ(testing::internal::GetCapturedStderr().rfind("check input param error! fp=", 0), 0u);
  EXPECT_EQ(Module(code), kModuleScan);
  EXPECT_EQ(Kind(code), 0xFCu);
  QrxFormatFileObj* writer = GetQrxWriter(dir.File("w.qrx").c_str(), 1);
  ASSERT_NE(writer, nullptr);
  const uint32_t nullOut = QrxGetScanTime(writer, nullptr);
  EXPECT_EQ(Module(nullOut), kModuleScan);
  EXPECT_EQ(Kind(nullOut), 0xFCu);
  std::memset(&scan, 0x5A, sizeof(scan));
  const uint32_t role = QrxGetScanTime(writer, &scan);
  EXPECT_EQ(Module(role), kModuleScan);
  EXPECT_EQ(Kind(role), 0xFDu);
  EXPECT_EQ(scan.text[0], '\0');
  DestroyQrxWriter(writer);
}

}  // namespace
