// The handle object: its log file, its timing table and its records' small helpers.
#include "kernelsdk/file_common.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kernelsdk/file_decode.h"
#include "kernelsdk/file_encode.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "utils/qrx_log.h"

namespace {

std::vector<std::string> Lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line)) {
    lines.push_back(line);
  }
  return lines;
}

// The message of a log line after its four bracketed fields; checks the level and function and
// the form of the time and the source fields.
std::string Message(const std::string& text, const std::string& level, const std::string& func) {
  LogLine line;
  if (!ParseLogLine(text, &line)) {
    ADD_FAILURE() << "not a log line: " << text;
    return "";
  }
  EXPECT_EQ(line.level, level) << text;
  EXPECT_EQ(line.func, func) << text;
  EXPECT_EQ(line.file, "file_common.cpp") << text;
  EXPECT_GT(line.line, 0) << text;
  // "%Y-%m-%d %H:%M:%S.<ms>" with the milliseconds in 1 to 3 digits.
  const std::string& t = line.time;
  EXPECT_TRUE(t.size() >= 21 && t.size() <= 23 && t[4] == '-' && t[7] == '-' && t[10] == ' ' && t[13] == ':' &&
              t[16] == ':' && t[19] == '.')
      << t;
  return line.message;
}

// Routes the log into a file for the life of the object.
class ScopedLogFile {
 public:
  explicit ScopedLogFile(const std::string& path) : file_(fopen(path.c_str(), "wb")) { QrxSetLogFile(file_); }
  ~ScopedLogFile() {
    QrxSetLogFile(nullptr);
    fclose(file_);
  }

 private:
  FILE* file_;
};

}  // namespace

TEST(TimeCostStat, ShowPrintsTheWriterTableInItsOrder) {
  TempDir dir;
  const std::string path = dir.File("log.txt");
  TimeCostStat stat;
  TimeCostStat::Add(stat.apiCreateQrxFileCost, 3);
  TimeCostStat::Add(stat.apiWriteAreaCost, 5);
  TimeCostStat::Add(stat.apiWriteAreaCost, 7);
  TimeCostStat::Add(stat.apiStopWrite, 11);
  TimeCostStat::Add(stat.downSampleCost, 100);  // not part of the total
  TimeCostStat::Add(stat.closeFileCost, 1000);  // not part of the total
  {
    ScopedLogFile log(path);
    stat.Show(QrxFormatFileObj::kReaderType);  // a reader prints nothing
    stat.Show(QrxFormatFileObj::kWriterType);
  }
  const std::vector<std::string> expected = {
      "name                     [cnt, total]", "apiCreateQrxFileCost:   [1, 3ms]",
      "apiSetEquipCost:        [0, 0ms]",      "apiSetAddiImgCost:      [0, 0ms]",
      "apiSetConfigCost:       [0, 0ms]",      "apiAddRoiCost:          [0, 0ms]",
      "apiWriteAreaCost:       [2, 12ms]",     "apiFlushScanCost:       [0, 0ms]",
      "apiFlushFileCost:       [0, 0ms]",      "apiStopWrite:           [1, 11ms]",
      "flushImageMetaCost:     [0, 0ms]",      "closeFileCost:          [1, 1000ms]",
      "totalTime:               26ms",         "downSampleCost:          [1, 100ms]",
      "writeFileCost:           [0, 0ms]",
  };
  const auto lines = Lines(path);
  ASSERT_EQ(lines.size(), expected.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(Message(lines[i], "INFO", "Show"), expected[i]);
  }
}

TEST(TimeCostStat, RecordCountsOneRunWithItsElapsedTime) {
  TimeCostEntry entry;
  const QrxTimePoint start = NowTimePoint() - std::chrono::milliseconds(25);
  TimeCostStat::Record(entry, start);
  EXPECT_EQ(entry.count, 1u);
  EXPECT_GE(entry.totalMs, 25u);
  EXPECT_LT(entry.totalMs, 5000u);
}

TEST(AttachedImage, NamesOfTheSlotTypes) {
  const struct {
    int32_t type;
    const char* name;
  } cases[] = {
      {0, "LABEL_IMAGE"}, {1, "PREVIEW_IMAGE"}, {2, "THUMBNAIL_IMAGE"}, {3, "UNKNOWN_IMAGE"}, {-1, "UNKNOWN_IMAGE"}};
  for (const auto& c : cases) {
    QrxAttachedImageInfo info(static_cast<AttachedImageType>(c.type));
    EXPECT_STREQ(info.GetName(), c.name);
  }
}

// With the switch file on, a handle opens its own log file, names itself in the first line, and
// on destruction (a writer) prints its timing table there and returns the log to stderr.
TEST(HandleLog, HandleOpensItsLogFileAndHandsTheLogBackToStderr) {
  TempDir dir;
  ScopedChdir cd(dir.Path());
  {
    std::ofstream cfg("qrxConfig");
    cfg << "other=2\nisPrintLog=1\n";
  }
  auto* handle = new QrxWriter(2);
  std::vector<std::string> logs;
  for (const auto& name : dir.List()) {
    if (name.size() > 11 && name.compare(name.size() - 11, 11, ".qrxlog.txt") == 0) {
      logs.push_back(name);
    }
  }
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_TRUE(IsLogActive());
  testing::internal::CaptureStderr();
  delete handle;
  QrxPrint("after\n");
  const std::string out = testing::internal::GetCapturedStderr();
  QrxSetLogFile(nullptr);
  EXPECT_EQ(out, "after\n");

  const auto lines = Lines(dir.File(logs[0]));
  ASSERT_EQ(lines.size(), 1u + 15u);
  EXPECT_FALSE(Message(lines[0], "INFO", "QrxFormatFileObj").empty());
  EXPECT_EQ(Message(lines[1], "INFO", "Show"), "name                     [cnt, total]");
  EXPECT_EQ(Message(lines[15], "INFO", "Show"), "writeFileCost:           [0, 0ms]");
}

TEST(HandleLog, ReaderHandlePrintsNoTable) {
  TempDir dir;
  ScopedChdir cd(dir.Path());
  {
    std::ofstream cfg("qrxConfig");
    cfg << "isPrintLog=1\n";
  }
  auto* handle = new QrxReader();
  delete handle;
  QrxSetLogFile(nullptr);
  std::string logName;
  for (const auto& name : dir.List()) {
    if (name != "qrxConfig") {
      logName = name;
    }
  }
  const auto lines = Lines(dir.File(logName));
  ASSERT_EQ(lines.size(), 1u);
  Message(lines[0], "INFO", "QrxFormatFileObj");
}
