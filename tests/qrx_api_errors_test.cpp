// The error vocabulary and opening with a reason: QrxErrorText for every module and kind of the
// lists, QrxGetVersion against the project version, GetQrxReaderEx and GetQrxReaderFromIoEx
// telling a missing file, a directory, an unreadable file, an empty file, foreign bytes and a cut
// container apart, and a library that never writes to standard output.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "qrx_sdk.h"
#include "support/temp_dir.h"
#include "support/written_slide.h"
#include "utils/qrx_error.h"
#include "utils/qrx_file.h"

namespace {

// Asks for the text twice: with no buffer to learn its length, then into a buffer one byte longer.
// The buffer is filled with 0x7F first, so a zero at the end can only have been written by the
// call itself. The terminator is dropped before the string is returned.
std::string TextOf(uint32_t code) {
  const size_t needed = QrxErrorText(code, nullptr, 0);
  std::string text(needed + 1, '\x7F');
  EXPECT_EQ(QrxErrorText(code, text.data(), text.size()), needed);
  EXPECT_EQ(text[needed], '\0');
  text.resize(needed);
  return text;
}

// Member order must follow the braces of QRX_TEST_MODULE_ROW, which fills the rows by position.
struct ModuleRow {
  uint32_t byte;
  const char* source;
  const char* words;
};
// Both wordings are kept because the byte alone does not settle the text: modules 0xE0 to 0xEF use
// kernelWords, the others words.
struct KindRow {
  uint32_t byte;
  const char* words;
  const char* kernelWords;
};
// Each macro drops the constant's name and ends in a comma, so a whole list expands into the
// initializer of an array. An entry added to a list is then tested without touching this file.
#define QRX_TEST_MODULE_ROW(byte, constant, source, words) {byte, source, words},
#define QRX_TEST_KIND_ROW(byte, constant, words, kernelWords) {byte, words, kernelWords},
const ModuleRow kModules[] = {QRX_MODULE_LIST(QRX_TEST_MODULE_ROW)};
const KindRow kKinds[] = {QRX_KIND_LIST(QRX_TEST_KIND_ROW)};

// Crosses every module with every kind and looks for each part of the text separately, so a
// failure shows which part is off.
TEST(ErrorText, EveryModuleAndKindOfTheListsReadsAsItsWords) {
  std::set<uint32_t> moduleBytes, kindBytes;
  for (const ModuleRow& m : kModules) {
    EXPECT_TRUE(moduleBytes.insert(m.byte).second) << "module byte used twice: " << m.byte;
    for (const KindRow& k : kKinds) {
      const uint32_t line = 0x1234;  // 4660
      // Module in the top byte, line in the middle two, kind in the lowest: module 0xA1 with kind
      // 0xFC gives 0xA11234FC here.
      const uint32_t code = QRX_MAKE_ERR(m.byte, line, k.byte);
      const std::string text = TextOf(code);
      char hex[16];
      snprintf(hex, sizeof(hex), "0x%08" PRIX32 " ", code);
      SCOPED_TRACE(text);
      // rfind from position 0 matches only at the start, so the text has to open with the code.
      EXPECT_EQ(text.rfind(hex, 0), 0u);
      EXPECT_NE(text.find(std::string(m.words) + " (" + m.source + ")"), std::string::npos);
      EXPECT_NE(text.find(", line 4660, "), std::string::npos);
      const bool kernel = m.byte >= 0xE0 && m.byte <= 0xEF;
      // The closing bracket is part of the search, so words that merely begin like the expected
      // ones do not match.
      EXPECT_NE(text.find(std::string(" ") + (kernel ? k.kernelWords : k.words) + ")"), std::string::npos);
      // A listed module or kind must not fall back to the unknown wording; this also means that no
      // entry of the lists may use that word itself.
      EXPECT_EQ(text.find("unknown"), std::string::npos);
      EXPECT_EQ(QrxErrorKind(code), k.byte);
    }
  }
  // Kind bytes get a loop of their own because the nested loop meets each kind once per module,
  // where a second insert would fail without any duplicate in the list.
  for (const KindRow& k : kKinds) {
    EXPECT_TRUE(kindBytes.insert(k.byte).second) << "kind byte used twice: " << k.byte;
  }
}

TEST(ErrorText, CodesReadAsTheToolHasAlwaysPrintedThem) {
  // Whole texts written out by hand, so a changed wording in the lists shows up here although the
  // test above would follow it. In 0x12345601 the line is 0x3456, which is 13398, and neither the
  // module nor the kind is listed.
  const struct {
    uint32_t code;
    const char* text;
  } cases[] = {
      {0, "success"},
      {0xA1002AFCu, "0xA1002AFC (module 0xA1 reader (file_decode), line 42, kind 0xFC invalid argument or data)"},
      {0xE90101FEu,
       "0xE90101FE (module 0xE9 JPEG decoder (krel_simp_jpeg_pri_decode), line 257, kind 0xFE pool or buffer "
       "exhausted)"},
      {0xAC0007FAu, "0xAC0007FA (module 0xAC opening (qrx_api_open), line 7, kind 0xFA no such file)"},
      {0x12345601u, "0x12345601 (module 0x12 unknown module, line 13398, kind 0x01 unknown kind)"},
      {0xA1FFFF00u, "0xA1FFFF00 (module 0xA1 reader (file_decode), line 65535, kind 0x00 unknown kind)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TextOf(c.code), c.text);
  }
}

TEST(ErrorText, ASmallBufferGetsACutTerminatedTextAndTheFullLength) {
  const uint32_t code = 0xA0000FFFu;
  const std::string full = TextOf(code);
  // Makes sure that the sizes 1, 2 and 12 below really cut the text.
  ASSERT_GT(full.size(), 20u);
  // One byte always goes to the terminator: size 12 keeps 11 characters, "0xA0000FFF " with its
  // space, and full.size() still loses the last one. Only full.size() + 1 holds everything.
  for (size_t size : {size_t{1}, size_t{2}, size_t{12}, full.size(), full.size() + 1}) {
    SCOPED_TRACE(size);
    std::vector<char> buffer(size + 4, '#');
    EXPECT_EQ(QrxErrorText(code, buffer.data(), size), full.size());
    const size_t kept = std::min(size - 1, full.size());
    EXPECT_EQ(std::string(buffer.data()), full.substr(0, kept));
    EXPECT_EQ(buffer[size], '#');  // nothing past the capacity
  }
  EXPECT_EQ(QrxErrorText(0, nullptr, 0), strlen("success"));
  char untouched = '#';
  // With a capacity of 0 there is no room even for the terminator, so a valid pointer must be left
  // alone as well.
  EXPECT_EQ(QrxErrorText(code, &untouched, 0), full.size());
  EXPECT_EQ(untouched, '#');
}

TEST(Version, IsTheProjectVersion) { EXPECT_STREQ(QrxGetVersion(), QRX_PROJECT_VERSION); }

// ---- opening with a reason ----

struct OpenCase {
  // Also the file name in the temporary directory, the selector in CaseBytes and the key under
  // which the code is remembered, so it has to be unique.
  const char* name;
  uint32_t kind;           // 0: opens
  const char* sameCodeAs;  // the case found by the same check, or null: a code of its own
};

// The slide written once for all opening cases.
const std::vector<uint8_t>& GoodSlideBytes() {
  // Built on the first call and kept until the process ends, so callers may hold the reference.
  // The file is read into memory before the temporary directory goes out of scope.
  static const std::vector<uint8_t> bytes = [] {
    TempDir dir;
    const std::string path = dir.File("good.qrx");
    const SlideRecipe recipe{128, 2.0f, 300, 200, {{0, 0, 300, 200}}, 90, 3};
    WrittenSlide written;
    const std::string error = WriteSlide(path, recipe, &written);
    // A fatal assertion cannot be used in a lambda that returns a value, so a failed write is
    // recorded and the read still follows.
    EXPECT_EQ(error, "");
    return ReadAllBytes(path);
  }();
  return bytes;
}

// Bytes of each case that is a file's content; null for the cases made otherwise.
std::vector<uint8_t> CaseBytes(const std::string& name) {
  const std::vector<uint8_t>& good = GoodSlideBytes();
  if (name == "good") return good;
  if (name == "empty") return {};
  if (name == "foreign") return std::vector<uint8_t>(5000, 'x');
  // The 40 bytes dropped here are matched by the declared size in the source test below; change
  // both together.
  if (name == "cut in the index") return std::vector<uint8_t>(good.begin(), good.end() - 40);
  if (name == "cut in the header") return std::vector<uint8_t>(good.begin(), good.begin() + 100);
  ADD_FAILURE() << name;
  return {};
}

// clang-format off
const OpenCase kFileCases[] = {
    {"missing", QRX_ERROR_KIND_NOT_FOUND, nullptr},
    {"directory", QRX_ERROR_KIND_DIRECTORY, nullptr},
    {"unreadable", QRX_ERROR_KIND_PERMISSION, nullptr},
    {"empty", QRX_ERROR_KIND_TRUNCATED, nullptr},
    {"foreign", QRX_ERROR_KIND_NOT_CONTAINER, nullptr},
    {"cut in the index", QRX_ERROR_KIND_TRUNCATED, nullptr},
    {"cut in the header", QRX_ERROR_KIND_TRUNCATED, "cut in the index"},
    {"good", 0, nullptr},
};
// clang-format on

TEST(OpenWithReason, EachFileFailureHasItsOwnKindAndCode) {
  TempDir dir;
  // Codes of the failures seen so far, by case name. Each new one is compared with all earlier
  // ones, which covers every pair by the end of the table.
  std::map<std::string, uint32_t> codes;
  for (const OpenCase& c : kFileCases) {
    SCOPED_TRACE(c.name);
    const std::string name = c.name;
    const std::string path = dir.File(name);
    if (name == "directory") {
      ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    } else if (name == "unreadable") {
      WriteAllBytes(path, GoodSlideBytes());
      ASSERT_EQ(chmod(path.c_str(), 0), 0);
      // Skipping leaves no entry in codes, so no row may name this case in sameCodeAs.
      if (access(path.c_str(), R_OK) == 0) {
        continue;  // running as root: every file is readable
      }
    } else if (name != "missing") {
      WriteAllBytes(path, CaseBytes(name));
    }
    // A non-null value that is never used as a reader: a null afterwards proves that the opener
    // cleared the result on failure.
    QrxFormatFileObj* reader = reinterpret_cast<QrxFormatFileObj*>(&codes);  // must be overwritten
    const uint32_t code = GetQrxReaderEx(path.c_str(), &reader);
    EXPECT_EQ(QrxErrorKind(code), c.kind) << TextOf(code);
    if (c.kind == 0) {
      ASSERT_NE(reader, nullptr);
      uint32_t layers = 0;
      EXPECT_EQ(QrxGetLayerNum(reader, &layers), 0u);
      EXPECT_GT(layers, 0u);
      DestroyQrxReader(reader);
    } else {
      EXPECT_EQ(reader, nullptr);
      if (c.sameCodeAs != nullptr) {
        // at() throws for a name not yet stored, so the row referred to must stand earlier in the
        // table and have a code of its own.
        EXPECT_EQ(code, codes.at(c.sameCodeAs));
      } else {
        for (const auto& [other, otherCode] : codes) {
          EXPECT_NE(code, otherCode) << "code shared with " << other << ": " << TextOf(code);
        }
        codes[name] = code;
      }
      // The old opener gives no handle on the same file.
      EXPECT_EQ(GetQrxReader(path.c_str()), nullptr);
    }
  }
}

// The user object behind the callbacks of a QrxIoSource. The declared size is separate from the
// bytes held, so a source can promise more than it delivers. The release counter lives outside
// because the object deletes itself.
struct Memory {
  std::vector<uint8_t> bytes;
  uint64_t declared = 0;
  int sizeResult = 0;
  bool failReads = false;
  int* releases = nullptr;
};

// The size is written even when the result reports a failure, so a caller that ignores the result
// would go on with a plausible size.
int MemorySize(void* user, uint64_t* size) {
  const auto* m = static_cast<Memory*>(user);
  *size = m->declared;
  return m->sizeResult;
}

// Returns a negative number for a failure, 0 at or past the end, and a short count across the end:
// with 60 bytes left, a request for 100 copies 60.
int64_t MemoryRead(void* user, uint64_t offset, uint64_t length, void* buffer) {
  const auto* m = static_cast<Memory*>(user);
  if (m->failReads) return -5;
  // Must come before the subtraction below, which would wrap around for an offset past the end.
  if (offset >= m->bytes.size()) return 0;
  const uint64_t n = std::min<uint64_t>(length, m->bytes.size() - offset);
  memcpy(buffer, m->bytes.data() + offset, n);
  return static_cast<int64_t>(n);
}

// Counts before deleting, since the pointer to the counter is inside the object. May run only once
// per object.
void MemoryRelease(void* user) {
  auto* m = static_cast<Memory*>(user);
  ++*m->releases;
  delete m;
}

// The reasons the system gives, as the kinds the openers return (and the writer will, for a full
// disk).
TEST(OpenWithReason, SystemErrorNumbersBecomeKinds) {
  // Several numbers share a kind: ENOENT and ENOTDIR both mean not found, EACCES and EPERM
  // permission, ENOSPC and EDQUOT no space.
  const struct {
    int err;
    uint32_t kind;
  } cases[] = {
      {ENOENT, QRX_ERROR_KIND_NOT_FOUND}, {ENOTDIR, QRX_ERROR_KIND_NOT_FOUND}, {EACCES, QRX_ERROR_KIND_PERMISSION},
      {EPERM, QRX_ERROR_KIND_PERMISSION}, {EISDIR, QRX_ERROR_KIND_DIRECTORY},  {ENOMEM, QRX_ERROR_KIND_MEMORY},
      {ENOSPC, QRX_ERROR_KIND_NO_SPACE},  {EDQUOT, QRX_ERROR_KIND_NO_SPACE},   {EIO, QRX_ERROR_KIND_READ},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QrxKindOfErrno(c.err, QRX_KIND_READ), c.kind) << strerror(c.err);
  }
}

TEST(OpenWithReason, IoSourcesTellTheSameReasons) {
  const std::vector<uint8_t>& good = GoodSlideBytes();
  // The last two rows hold the same bytes and differ in the declared size: one admits the cut, the
  // other still claims the full length, so the shortage appears only when reading.
  const struct {
    const char* name;
    std::vector<uint8_t> bytes;
    uint64_t declared;
    int sizeResult;
    bool failReads;
    uint32_t kind;
  } cases[] = {
      {"good", good, good.size(), 0, false, 0},
      {"size fails", good, good.size(), -1, false, QRX_ERROR_KIND_READ},
      {"reads fail", good, good.size(), 0, true, QRX_ERROR_KIND_READ},
      {"empty", {}, 0, 0, false, QRX_ERROR_KIND_TRUNCATED},
      {"foreign", CaseBytes("foreign"), 5000, 0, false, QRX_ERROR_KIND_NOT_CONTAINER},
      {"cut in the index", CaseBytes("cut in the index"), good.size() - 40, 0, false, QRX_ERROR_KIND_TRUNCATED},
      {"storage shorter than declared", CaseBytes("cut in the index"), good.size(), 0, false, QRX_ERROR_KIND_TRUNCATED},
  };
  // Holds failing codes only, with repeats collapsed. The six failing rows cover three kinds, so
  // the four codes required at the end mean that at least one kind comes with more than one code.
  std::set<uint32_t> codes;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int releases = 0;
    // Allocated with new because MemoryRelease deletes it; the test must not touch it after the
    // open call.
    auto* memory = new Memory{c.bytes, c.declared, c.sizeResult, c.failReads, &releases};
    const QrxIoSource io{memory, MemorySize, MemoryRead, MemoryRelease};
    QrxFormatFileObj* reader = reinterpret_cast<QrxFormatFileObj*>(&codes);
    const uint32_t code = GetQrxReaderFromIoEx(&io, &reader);
    EXPECT_EQ(QrxErrorKind(code), c.kind) << TextOf(code);
    if (c.kind == 0) {
      ASSERT_NE(reader, nullptr);
      // An open reader still needs its source, so the release may come only with DestroyQrxReader.
      EXPECT_EQ(releases, 0);
      DestroyQrxReader(reader);
    } else {
      EXPECT_EQ(reader, nullptr);
      codes.insert(code);
    }
    // Exactly one release whether the open succeeded or failed: a refused source is released by
    // the opener, not by the caller.
    EXPECT_EQ(releases, 1);
  }
  // "empty", "foreign", "size fails" and the cut ones: at least the four reasons apart.
  EXPECT_GE(codes.size(), 4u);
}

TEST(OpenWithReason, AUrlThatCannotBeFetchedIsAReadFailure) {
  // Nothing listens on port 1 of the loopback: the connection is refused at once.
  QrxUrlOptions options{};
  // Bounds the wait should the connection not be refused straight away.
  options.connectTimeoutMs = 2000;
  QrxFormatFileObj* reader = reinterpret_cast<QrxFormatFileObj*>(&options);
  const uint32_t code = GetQrxReaderFromUrlWithCode("http://127.0.0.1:1/slide.qrx", &options, &reader);
  EXPECT_EQ(QrxErrModule(code), 0xACu);
  EXPECT_EQ(QrxErrorKind(code), QRX_ERROR_KIND_READ);
  EXPECT_EQ(reader, nullptr);
}

TEST(OpenWithReason, RefusedArgumentsPrintTheirCheckLine) {
  QrxFormatFileObj* reader = nullptr;
  // The lambdas capture nothing, so they convert to plain function pointers; the one that tests a
  // null reader ignores its argument.
  const struct {
    const char* line;
    uint32_t (*call)(QrxFormatFileObj**);
  } cases[] = {
      {"check input param error! fileName=(nil), reader=",
       [](QrxFormatFileObj** r) { return GetQrxReaderEx(nullptr, r); }},
      {"check input param error! fileName=", [](QrxFormatFileObj**) { return GetQrxReaderEx("x", nullptr); }},
      {"check input param error! io=(nil), reader=",
       [](QrxFormatFileObj** r) { return GetQrxReaderFromIoEx(nullptr, r); }},
      {"check input param error! url=(nil), reader=",
       [](QrxFormatFileObj** r) { return GetQrxReaderFromUrlWithCode(nullptr, nullptr, r); }},
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStderr();
    const uint32_t code = c.call(&reader);
    const std::string err = testing::internal::GetCapturedStderr();
    // Only the start of the line is compared, because the pointer values printed after it change
    // from run to run.
    EXPECT_EQ(err.rfind(c.line, 0), 0u) << err;
    EXPECT_EQ(QrxErrModule(code), 0xACu);
    EXPECT_EQ(QrxErrorKind(code), QRX_ERROR_KIND_INVALID);
  }
}

// ---- nothing on standard output ----

// Everything written to file descriptor 1 while `run` runs (C streams flushed on both sides).
template <typename Run>
std::string StandardOutputOf(const std::string& capturePath, Run&& run) {
  // Empties the buffer while descriptor 1 still leads to the old output, so earlier text does not
  // end up in the capture.
  fflush(stdout);
  const int saved = dup(1);
  const int file = open(capturePath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  EXPECT_GE(file, 0);
  // Redirects the descriptor rather than the C stream, so direct writes to 1 are caught too. The
  // extra descriptor can be closed afterwards because 1 now refers to the file.
  dup2(file, 1);
  close(file);
  run();
  // Has to precede the restore, or text still buffered by the run would go to the real output and
  // be missed.
  fflush(stdout);
  dup2(saved, 1);
  close(saved);
  const std::vector<uint8_t> bytes = ReadAllBytes(capturePath);
  return std::string(bytes.begin(), bytes.end());
}

TEST(StandardOutput, TheLibraryWritesNothingThereEvenWithItsLogOn) {
  TempDir dir;
  const std::string good = dir.File("good.qrx");
  WriteAllBytes(good, GoodSlideBytes());
  // The configuration is written by relative name, so the directory change comes first, and both
  // come before the first open.
  ScopedChdir cd(dir.Path());
  // The temporary stream closes at the end of this statement, so the setting is in the file before
  // the library runs.
  std::ofstream("qrxConfig") << "isPrintLog=1\n";
  // Covers a successful open, a close and three failures on an absent file. GoogleTest reports
  // failed expectations on standard output, so one failing inside the lambda also makes the
  // captured text non-empty.
  const std::string out = StandardOutputOf(dir.File("captured.txt"), [&] {
    QrxFormatFileObj* reader = nullptr;
    EXPECT_EQ(GetQrxReaderEx(good.c_str(), &reader), 0u);
    DestroyQrxReader(reader);  // hands the log on: from here lines go elsewhere than its file
    EXPECT_NE(GetQrxReaderEx(dir.File("absent.qrx").c_str(), &reader), 0u);
    EXPECT_EQ(GetQrxReader(dir.File("absent.qrx").c_str()), nullptr);
    uint64_t size = 0;
    EXPECT_EQ(QrxGetFileSize(dir.File("absent.qrx").c_str(), &size), -1);
  });
  EXPECT_EQ(out, "");
}

}  // namespace
