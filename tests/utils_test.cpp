// Foundation helpers: error-code layout, byte order, CRC-32C, arithmetic, time strings,
// bounds-checked copies, the log switch file and the log destination.
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <fstream>

#include "support/temp_dir.h"
#include "utils/bounds_check.h"
#include "utils/qrx_const.h"
#include "utils/qrx_crc32.h"
#include "utils/qrx_error.h"
#include "utils/qrx_file.h"
#include "utils/qrx_log.h"
#include "utils/qrx_rect.h"
#include "utils/qrx_time.h"

// Pins the exact results of small helpers, including how they treat null, empty, oversized and
// wrapping input. Each test builds its own input and shares no variables with the others. The file
// and log tests work in a temporary directory, and the log tests also touch process-wide state,
// namely the working directory and the log destination. The module defined here is the one QRX_ERR
// packs into its codes, so the expected 0xA3 byte depends on it.
#define QRX_MODULE QRX_MODULE_DATA_ENTRY

// The module takes the top 8 bits, the line the middle 16 and the kind the low 8: 0xA4, 0x1234 and
// 0xFC give 0xA41234FC.
TEST(ErrorCode, PacksModuleLineAndKind) {
  const uint32_t code = QRX_MAKE_ERR(0xA4, 0x1234, QRX_KIND_INVALID);
  EXPECT_EQ(code, 0xA41234FCu);
  EXPECT_EQ(QrxErrModule(code), 0xA4u);
  EXPECT_EQ(QrxErrLine(code), 0x1234u);
  EXPECT_EQ(QrxErrKind(code), 0xFCu);
  const uint32_t here = QRX_ERR(QRX_KIND_STATE);
  // Must stay directly below the QRX_ERR call, because the subtraction names the line where that
  // macro expanded.
  const uint32_t line = __LINE__ - 1;
  EXPECT_EQ(here, (0xA3u << 24) | (line << 8) | 0xFDu);
}

TEST(ByteOrder, BothOrdersRoundTrip) {
  uint8_t b[8];
  // The last argument true puts the lowest byte first, false the highest.
  QrxConst::UInt32ToBytes(0x11223344u, b, true);
  EXPECT_EQ(0, memcmp(b, "\x44\x33\x22\x11", 4));
  EXPECT_EQ(QrxConst::BytesToUInt32(b, true), 0x11223344u);
  QrxConst::UInt32ToBytes(0x11223344u, b, false);
  EXPECT_EQ(0, memcmp(b, "\x11\x22\x33\x44", 4));
  EXPECT_EQ(QrxConst::BytesToUInt32(b, false), 0x11223344u);

  // Both bytes have their top bit set, so sign extension while joining them would spoil the
  // result.
  const uint8_t ff80[2] = {0xFF, 0x80};
  EXPECT_EQ(QrxConst::BytesToUInt16(ff80, true), 0x80FFu);
  QrxConst::UInt16ToBytes(0xA1B2, b, true);
  EXPECT_EQ(b[0], 0xB2);
  EXPECT_EQ(b[1], 0xA1);

  QrxConst::UInt64ToBytes(0x0102030405060708ull, b, true);
  EXPECT_EQ(0, memcmp(b, "\x08\x07\x06\x05\x04\x03\x02\x01", 8));
  EXPECT_EQ(QrxConst::BytesToUInt64(b, true), 0x0102030405060708ull);
  EXPECT_EQ(QrxConst::BytesToUInt64(b, false), 0x0807060504030201ull);
  // Compared over eight bytes because the trailing zeros belong to the signature; a string
  // comparison would stop at the first.
  EXPECT_EQ(0, memcmp(QrxConst::SIGNATURE, "MEDIC\0\0\0", 8));
}

TEST(Crc32c, CheckValueAndTable) {
  EXPECT_EQ(QrxCrc32(reinterpret_cast<const uint8_t*>("123456789"), 9), 0xE3069283u);
  EXPECT_EQ(QrxCrc32(nullptr, 0), 0u);
  EXPECT_EQ(QRX_CRC32_TABLE[0], 0u);
  EXPECT_EQ(QRX_CRC32_TABLE[1], 0xF26B8303u);
  EXPECT_EQ(QRX_CRC32_TABLE[255], 0xAD7D5351u);
}

TEST(Arithmetic, Ceil32AndFloatEqual) {
  // Rounds up by adding divisor - 1 before dividing: 257 + 255 = 512, and 512 / 256 = 2.
  EXPECT_EQ(Ceil32(0, 256), 0u);
  EXPECT_EQ(Ceil32(257, 256), 2u);
  EXPECT_EQ(Ceil32(256, 256), 1u);
  EXPECT_EQ(Ceil32(0xFFFFFFFFu, 2), 0u);  // the sum wraps modulo 2^32
  // The two cases bracket the tolerance: a difference of 0.0009 is equal, 0.0011 is not.
  EXPECT_TRUE(IsFloatEqual(2.0f, 2.0009f));
  EXPECT_FALSE(IsFloatEqual(2.0f, 2.0011f));
}

TEST(TimeStrings, MillisecondsWithoutLeadingZeros) {
  struct tm base {};
  base.tm_year = 2026 - 1900;
  base.tm_mon = 0;
  base.tm_mday = 2;
  base.tm_hour = 3;
  base.tm_min = 4;
  base.tm_sec = 5;
  // A negative value lets mktime work out whether daylight saving applies to this local time.
  base.tm_isdst = -1;
  const int64_t secs = static_cast<int64_t>(mktime(&base));
  const int64_t nanos = secs * 1000000000LL;
  // The last field is a count of whole milliseconds, not a decimal fraction: 5 ms prints as ".5",
  // and 45.999999 ms is cut to ".45".
  EXPECT_EQ(FormatTimeStr2(nanos + 5000000LL), "2026-01-02 03:04:05.5");
  EXPECT_EQ(FormatTimeStr2(nanos + 120000000LL), "2026-01-02 03:04:05.120");
  EXPECT_EQ(FormatTimeStr2(nanos + 45999999LL), "2026-01-02 03:04:05.45");
  EXPECT_EQ(FormatTimeStr(nanos + 999000000LL), "2026-01-02_03_04_05");
  const QrxTimePoint start = NowTimePoint();
  EXPECT_GE(GetElapsedMillis(start), 0);
  EXPECT_LE(GetElapsedMillis(start), 1000);
}

TEST(BoundsCheck, OversizedCopyFailsAndClears) {
  char dest[4] = {'a', 'b', 'c', 'd'};
  // A refused copy wipes the whole destination, so no old or partial content is left.
  EXPECT_NE(memcpy_s(dest, sizeof(dest), "123456", 6), EOK);
  EXPECT_EQ(0, memcmp(dest, "\0\0\0\0", 4));
  memset(dest, 'x', sizeof(dest));
  EXPECT_EQ(memcpy_s(dest, sizeof(dest), nullptr, 0), EOK);  // zero bytes: no write
  EXPECT_EQ(dest[0], 'x');
  EXPECT_EQ(memcpy_s(dest, sizeof(dest), "12", 2), EOK);
  EXPECT_EQ(0, memcmp(dest, "12xx", 4));
  EXPECT_EQ(memset_s(dest, sizeof(dest), 0, 4), EOK);
  EXPECT_EQ(dest[3], 0);
  char small[8];
  // Seven characters and the terminator just fill the eight bytes; one more gives -1 and an empty
  // string.
  EXPECT_EQ(sprintf_s(small, sizeof(small), "%s", "1234567"), 7);
  EXPECT_EQ(sprintf_s(small, sizeof(small), "%s", "12345678"), -1);
  EXPECT_EQ(small[0], '\0');
}

// The second corner is exclusive: 10 + 256 = 266 and 20 + 128 = 148.
TEST(RectText, Format) { EXPECT_EQ(Rect(10, 20, 256, 128).ToString(), "[10, 20] => [266, 148] (W=256, H=128)"); }

TEST(FileHelpers, NullBuffersAndSizes) {
  TempDir dir;
  const std::string path = dir.File("f.bin");
  QrxFileHandle f = QrxOpenFile(path.c_str(), "wb+");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(QrxWriteFile(f, nullptr, 10), 0u);
  EXPECT_EQ(QrxWriteFile(f, "abcdef", 6), 6u);
  // A stream open for update needs a seek or flush between writing and reading.
  EXPECT_EQ(QrxSeekFile(f, 2), 0);
  EXPECT_EQ(QrxTellFile(f), 2);
  char buf[4] = {};
  EXPECT_EQ(QrxReadFile(f, nullptr, 4), 0u);
  EXPECT_EQ(QrxReadFile(f, buf, 4), 4u);
  EXPECT_EQ(0, memcmp(buf, "cdef", 4));
  EXPECT_EQ(QrxCloseFile(f), 0);
  uint64_t size = 77;
  EXPECT_EQ(QrxGetFileSize(path.c_str(), &size), 0);
  EXPECT_EQ(size, 6u);
  // The marker value shows that a failed call leaves the output untouched.
  size = 77;
  testing::internal::CaptureStderr();
  EXPECT_EQ(QrxGetFileSize(dir.File("missing").c_str(), &size), -1);
  const std::string out = testing::internal::GetCapturedStderr();
  EXPECT_EQ(size, 77u);
  EXPECT_EQ(out, "stat file err: " + dir.File("missing") + "\n.");
}

// Positioned reads take bytes at any offset without moving the stream, end short at the end of
// the file and refuse nothing else.
TEST(FileHelpers, PositionedReadsLeaveTheStreamPosition) {
  TempDir dir;
  const std::string path = dir.File("f.bin");
  QrxFileHandle f = QrxOpenFile(path.c_str(), "wb+");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(QrxWriteFile(f, "0123456789", 10), 10u);
  // Moves the bytes out of the stream's buffer into the file, where a read that bypasses the
  // stream can find them.
  ASSERT_EQ(fflush(f), 0);
  ASSERT_EQ(QrxSeekFile(f, 3), 0);
  struct Case {
    uint64_t offset;
    size_t length;
    const char* expected;
  };
  // Offset 8 has two bytes left of the five asked for. The last offset would wrap if the length
  // were added to it.
  const Case cases[] = {{0, 4, "0123"}, {7, 3, "789"},       {8, 5, "89"},
                        {10, 1, ""},    {1ull << 62, 4, ""}, {UINT64_MAX - 1, 4, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    // Zero filling terminates whatever was read, so it can be compared as a string.
    char buf[16] = {};
    EXPECT_EQ(QrxReadFileAt(f, c.offset, buf, c.length), strlen(c.expected));
    EXPECT_STREQ(buf, c.expected);
  }
  char buf[4] = {};
  EXPECT_EQ(QrxReadFileAt(f, 0, nullptr, 4), 0u);
  EXPECT_EQ(QrxReadFileAt(nullptr, 0, buf, 4), 0u);
  // The stream still reads on from where it was put.
  EXPECT_EQ(QrxTellFile(f), 3);
  EXPECT_EQ(QrxReadFile(f, buf, 4), 4u);
  EXPECT_EQ(0, memcmp(buf, "3456", 4));
  EXPECT_EQ(QrxCloseFile(f), 0);
}

struct SwitchCase {
  const char* content;
  bool expected;
};

TEST(LogSwitch, ExactLineRules) {
  // Other lines may come first and the final newline is optional, but a space, different case,
  // carriage return or extra digit leaves the switch off.
  const SwitchCase cases[] = {
      {"isPrintLog=1\n", true},    {"isPrintLog=1", true},    {"foo=bar\nnoequals\nisPrintLog=1\n", true},
      {"isPrintLog = 1\n", false}, {"isprintlog=1\n", false}, {"isPrintLog=1\r\n", false},
      {"isPrintLog=10\n", false},  {"isPrintLog=0\n", false}, {"", false},
  };
  TempDir dir;
  ScopedChdir cd(dir.Path());
  EXPECT_FALSE(IsPrintLog());  // no switch file
  for (const auto& c : cases) {
    // The temporary stream closes at the end of this statement, so the content is on disk before
    // the check.
    std::ofstream(dir.File("qrxConfig"), std::ios::binary | std::ios::trunc) << c.content;
    EXPECT_EQ(IsPrintLog(), c.expected) << "content: " << c.content;
  }
}

TEST(LogLine, OneLineWithFourFieldsWhenDestinationSet) {
  TempDir dir;
  const std::string path = dir.File("log.txt");
  FILE* f = fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  QRX_LOG_ERROR("dropped %d\n", 0);  // no destination: nothing happens
  QrxSetLogFile(f);
  QRX_LOG_ERROR("open file %s failed!\n", "x.qrx");
  // Detach before fclose, or later log calls would have a closed file as their destination.
  QrxSetLogFile(nullptr);
  QRX_LOG_INFO("after switch-off\n");
  fclose(f);
  std::ifstream in(path);
  std::string line;
  ASSERT_TRUE(std::getline(in, line));
  EXPECT_NE(line.find("][ERROR][utils_test.cpp:"), std::string::npos) << line;
  // TestBody is the function GoogleTest generates around each test's code.
  EXPECT_NE(line.find("[TestBody]open file x.qrx failed!"), std::string::npos) << line;
  EXPECT_EQ(line[0], '[');
  // No second line: the messages logged before and after the destination was set left nothing.
  EXPECT_FALSE(std::getline(in, line));
}
