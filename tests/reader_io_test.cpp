// GetQrxReaderFromIo over in-memory sources: every read function answers as the file reader on the
// same bytes (hand-built slide with pictures, writer-made slides with several regions, sources
// answering in small parts); failing or lying callbacks, truncated sources and sizes below the
// header are errors, never crashes; the release callback runs exactly once on every path.
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kernelsdk/byte_source.h"
#include "kernelsdk/file_common.h"
#include "kernelsdk/file_decode.h"
#include "qrx_sdk.h"
#include "support/hand_built_slide.h"
#include "support/temp_dir.h"
#include "support/written_slide.h"

static_assert(sizeof(QrxIoSource) == 32 && offsetof(QrxIoSource, readAt) == 16, "QrxIoSource layout");
static_assert(sizeof(QrxUrlOptions) == 32 && offsetof(QrxUrlOptions, cacheBytes) == 8 &&
                  offsetof(QrxUrlOptions, connections) == 20,
              "QrxUrlOptions layout");

namespace {

// The user object of a memory source; released (deleted) by the release callback, which counts.
struct MemorySource {
  std::vector<uint8_t> bytes;
  uint64_t declaredSize = 0;
  int sizeResult = 0;
  uint64_t failFrom = UINT64_MAX;  // reads touching [failFrom, ...) answer `failResult`
  int64_t failResult = -1;
  uint64_t maxAnswer = UINT64_MAX;  // at most this many bytes per call
  bool overAnswer = false;          // answers one byte more than asked (a lying callback)
  std::atomic<int>* releases = nullptr;
  std::atomic<uint64_t> calls{0};
};

int SizeOf(void* user, uint64_t* size) {
  auto* m = static_cast<MemorySource*>(user);
  *size = m->declaredSize;
  return m->sizeResult;
}

int64_t ReadOf(void* user, uint64_t offset, uint64_t length, void* buffer) {
  auto* m = static_cast<MemorySource*>(user);
  ++m->calls;
  if (offset + length > m->failFrom) return m->failResult;
  if (offset >= m->bytes.size()) return 0;
  const uint64_t n = std::min<uint64_t>({length, m->bytes.size() - offset, m->maxAnswer});
  std::memcpy(buffer, m->bytes.data() + offset, n);
  return m->overAnswer ? static_cast<int64_t>(n + 1) : static_cast<int64_t>(n);
}

void ReleaseOf(void* user) {
  auto* m = static_cast<MemorySource*>(user);
  ++*m->releases;
  delete m;
}

// A source over `bytes` whose release increments `releases`; ownership passes to the library.
QrxIoSource MakeIo(const std::vector<uint8_t>& bytes, std::atomic<int>* releases, MemorySource** made = nullptr) {
  auto* m = new MemorySource;
  m->bytes = bytes;
  m->declaredSize = bytes.size();
  m->releases = releases;
  if (made != nullptr) *made = m;
  return QrxIoSource{m, SizeOf, ReadOf, ReleaseOf};
}

std::vector<uint8_t> ImageBytes(uint32_t code, QrxImageInfo& img) {
  std::vector<uint8_t> out;
  if (code == 0 && img.data != nullptr) out.assign(img.data, img.data + img.dataLen);
  QrxDestroyImage(&img);
  return out;
}

// Everything a reader hands out, as bytes, with the code of each call.
struct ReaderAnswers {
  std::vector<uint32_t> codes;
  std::vector<std::vector<uint8_t>> blobs;
  void Add(uint32_t code, std::vector<uint8_t> blob) {
    codes.push_back(code);
    blobs.push_back(std::move(blob));
  }
};

template <typename T>
std::vector<uint8_t> AsBytes(const T& value) {
  std::vector<uint8_t> out(sizeof(T));
  std::memcpy(out.data(), &value, sizeof(T));
  return out;
}

ReaderAnswers Collect(QrxFormatFileObj* fp, bool tileCache) {
  ReaderAnswers a;
  a.Add(QrxSetTileCacheLimit(fp, tileCache ? (64ull << 20) : 0), {});
  QrxScannerInfo scanner{};
  a.Add(QrxReadScannerInfo(fp, &scanner), AsBytes(scanner));
  QrxConfigInfo config{};
  a.Add(QrxReadConfig(fp, &config), AsBytes(config));
  uint32_t levels = 0;
  a.Add(QrxGetLayerNum(fp, &levels), AsBytes(levels));
  for (auto reader : {QrxReadLabel, QrxReadPreview, QrxReadThumb}) {
    QrxImageInfo img{};
    const uint32_t code = reader(fp, &img);
    a.Add(code, ImageBytes(code, img));
  }
  QrxPrivateInfo priv{};
  priv.uid = 0xFF000001u;
  const uint32_t privCode = QrxReadPrivateInfo(fp, &priv);
  a.Add(privCode, privCode == 0 ? std::vector<uint8_t>(priv.data, priv.data + priv.length) : std::vector<uint8_t>{});
  QrxDestroyPrivateInfo(&priv);
  for (uint32_t level = 0; level < levels; ++level) {
    QrxLevelInfo info{};
    a.Add(QrxGetLevelInfo(fp, level, &info), AsBytes(info));
    uint32_t count = 0;
    a.Add(QrxGetTileRecords(fp, level, nullptr, 0, &count), AsBytes(count));
    std::vector<QrxTileRecord> records(count);
    a.Add(QrxGetTileRecords(fp, level, records.data(), count, &count), {});
    for (const QrxTileRecord& r : records) {
      a.Add(0, AsBytes(r));
      QrxImageInfo tile{};
      const uint32_t code = QrxReadStoredTile(fp, level, r.x, r.y, &tile);
      a.Add(code, ImageBytes(code, tile));
    }
    // The whole level and a rectangle across tile edges, in RGBA (alpha shows what is stored).
    for (const auto& rect : {std::vector<uint32_t>{0, 0, info.width, info.height},
                             std::vector<uint32_t>{info.width / 3, info.height / 4, info.width / 2 + 7, 131}}) {
      std::vector<uint8_t> pixels(static_cast<size_t>(rect[2]) * rect[3] * 4);
      a.Add(QrxReadRegionPixels(fp, level, rect[0], rect[1], rect[2], rect[3], QRX_PIXEL_RGBA, pixels.data(),
                                static_cast<size_t>(rect[2]) * 4),
            pixels);
    }
    QrxImageInfo region{};
    region.x = info.width / 5;
    region.y = info.height / 5;
    region.width = info.width / 2;
    region.height = info.height / 2;
    const uint32_t code = QrxReadImg(fp, &region, info.magnification);
    a.Add(code, ImageBytes(code, region));
  }
  return a;
}

void ExpectSameAnswers(const std::vector<uint8_t>& bytes, const std::string& path, uint64_t maxAnswer) {
  QrxFormatFileObj* file = GetQrxReader(path.c_str());
  ASSERT_NE(file, nullptr);
  std::atomic<int> releases{0};
  MemorySource* m = nullptr;
  QrxIoSource io = MakeIo(bytes, &releases, &m);
  m->maxAnswer = maxAnswer;
  QrxFormatFileObj* mem = GetQrxReaderFromIo(&io);
  ASSERT_NE(mem, nullptr);
  for (bool cache : {true, false}) {
    const ReaderAnswers want = Collect(file, cache);
    const ReaderAnswers got = Collect(mem, cache);
    ASSERT_EQ(got.codes, want.codes);
    ASSERT_EQ(got.blobs.size(), want.blobs.size());
    for (size_t i = 0; i < want.blobs.size(); ++i) {
      EXPECT_EQ(got.blobs[i], want.blobs[i]) << "answer " << i << (cache ? " with" : " without") << " the cache";
    }
    // The comparison is not empty: stored tiles and pixels came back.
    EXPECT_GT(want.blobs.size(), 10u);
  }
  EXPECT_EQ(releases.load(), 0);
  DestroyQrxReader(mem);
  DestroyQrxReader(file);
  EXPECT_EQ(releases.load(), 1);
}

// The written slide of these tests (two regions, ratio 2, 128-pixel tiles) at `path`, and its
// bytes; empty (with a failure recorded) when it cannot be written.
std::vector<uint8_t> WriteTwoRegionSlide(const std::string& path) {
  const SlideRecipe recipe{128, 2.0f, 900, 700, {{33, 17, 401, 299}, {480, 301, 390, 377}}, 90, 7};
  WrittenSlide written;
  const std::string error = WriteSlide(path, recipe, &written);
  if (!error.empty()) {
    ADD_FAILURE() << "writing the slide: " << error;
    return {};
  }
  const std::vector<unsigned char> raw = ReadAllBytes(path);
  return std::vector<uint8_t>(raw.begin(), raw.end());
}

TEST(ReaderFromIo, HandBuiltSlideAnswersAsTheFileReader) {
  TempDir dir;
  const HandBuiltSlide slide = MakeHandBuiltSlide();
  const std::string path = dir.File("slide.qrx");
  WriteAllBytes(path, std::vector<unsigned char>(slide.bytes.begin(), slide.bytes.end()));
  ExpectSameAnswers(slide.bytes, path, UINT64_MAX);
}

TEST(ReaderFromIo, WrittenSlideAnswersAsTheFileReaderAlsoInSmallParts) {
  TempDir dir;
  const std::string path = dir.File("slide.qrx");
  const std::vector<uint8_t> bytes = WriteTwoRegionSlide(path);
  ASSERT_FALSE(bytes.empty());
  ExpectSameAnswers(bytes, path, UINT64_MAX);
  // A callback answering at most 1000 bytes a call is asked again for the rest.
  ExpectSameAnswers(bytes, path, 1000);
}

// Reads of many threads through one source give what one thread gets.
TEST(ReaderFromIo, ThreadsReadOneSourceAsOne) {  // QRX_THREADED_TEST
  const HandBuiltSlide slide = MakeHandBuiltSlide();
  std::atomic<int> releases{0};
  QrxIoSource io = MakeIo(slide.bytes, &releases);
  QrxFormatFileObj* fp = GetQrxReaderFromIo(&io);
  ASSERT_NE(fp, nullptr);
  ASSERT_EQ(QrxSetTileCacheLimit(fp, 0), 0u);
  std::vector<uint8_t> want(600 * 400 * 3);
  ASSERT_EQ(QrxReadRegionPixels(fp, 0, 0, 0, 600, 400, QRX_PIXEL_RGB, want.data(), 600 * 3), 0u);
  std::vector<std::thread> threads;
  std::atomic<int> same{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      std::vector<uint8_t> got(want.size());
      for (int i = 0; i < 5; ++i) {
        if (QrxReadRegionPixels(fp, 0, 0, 0, 600, 400, QRX_PIXEL_RGB, got.data(), 600 * 3) == 0 && got == want) ++same;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(same.load(), 20);
  DestroyQrxReader(fp);
  EXPECT_EQ(releases.load(), 1);
}

// ---- failures at opening: null handle, release exactly once ----

struct OpenFailureCase {
  const char* name;
  int sizeResult;
  int64_t declared;     // the size `size` answers; -1: the slide's
  int64_t failFromEnd;  // reads reaching this many bytes before the end answer `failResult`; -1: none
  int64_t failResult;   // 0: the bytes end there (a source shorter than declared)
  bool overAnswer;
};
void PrintTo(const OpenFailureCase& c, std::ostream* os) { *os << c.name; }

constexpr int64_t kWhole = -1;
const OpenFailureCase kOpenFailures[] = {
    {"SizeCallbackFails", -5, kWhole, -1, -1, false},
    {"SizeZero", 0, 0, -1, -1, false},
    {"SizeBelowTheHeader", 0, 100, -1, -1, false},
    {"HeaderReadFails", 0, kWhole, 1 << 30, -1, false},  // every read
    {"IndexReadFails", 0, kWhole, 8, -1, false},         // the last entries are the index
    {"CallbackAnswersMoreThanAsked", 0, kWhole, -1, -1, true},
    {"SourceEndsBeforeItsIndex", 0, kWhole, 8, 0, false},
    {"SourceEndsInItsHeader", 0, kWhole, 1 << 30, 0, false},
};

class ReaderFromIoOpenFailure : public ::testing::TestWithParam<OpenFailureCase> {};

TEST_P(ReaderFromIoOpenFailure, ReturnsNullAndReleasesOnce) {
  const OpenFailureCase& c = GetParam();
  HandBuiltSlide slide = MakeHandBuiltSlide();
  std::atomic<int> releases{0};
  MemorySource* m = nullptr;
  QrxIoSource io = MakeIo(slide.bytes, &releases, &m);
  const uint64_t size = slide.bytes.size();
  m->sizeResult = c.sizeResult;
  m->declaredSize = c.declared == kWhole ? size : static_cast<uint64_t>(c.declared);
  m->overAnswer = c.overAnswer;
  if (c.failFromEnd >= 0) {
    const uint64_t from = static_cast<uint64_t>(c.failFromEnd) >= size ? 60 : size - c.failFromEnd;
    if (c.failResult == 0) {
      m->bytes.resize(from);
    } else {
      m->failFrom = from;
      m->failResult = c.failResult;
    }
  }
  EXPECT_EQ(GetQrxReaderFromIo(&io), nullptr);
  EXPECT_EQ(releases.load(), 1);
}

INSTANTIATE_TEST_SUITE_P(Cases, ReaderFromIoOpenFailure, ::testing::ValuesIn(kOpenFailures),
                         [](const ::testing::TestParamInfo<OpenFailureCase>& info) { return info.param.name; });

TEST(ReaderFromIo, IncompleteRecordIsRefusedWithoutRelease) {
  std::atomic<int> releases{0};
  const HandBuiltSlide slide = MakeHandBuiltSlide();
  MemorySource* m = nullptr;
  QrxIoSource io = MakeIo(slide.bytes, &releases, &m);
  EXPECT_EQ(GetQrxReaderFromIo(nullptr), nullptr);
  QrxIoSource noRead = io;
  noRead.readAt = nullptr;
  EXPECT_EQ(GetQrxReaderFromIo(&noRead), nullptr);
  QrxIoSource noSize = io;
  noSize.size = nullptr;
  EXPECT_EQ(GetQrxReaderFromIo(&noSize), nullptr);
  // The caller still owns `user`: nothing was released, and the record still opens.
  EXPECT_EQ(releases.load(), 0);
  QrxFormatFileObj* fp = GetQrxReaderFromIo(&io);
  ASSERT_NE(fp, nullptr);
  DestroyQrxReader(fp);
  EXPECT_EQ(releases.load(), 1);
}

// ---- failures after opening: codes, not crashes ----

struct ReadFailureCase {
  const char* name;
  int64_t failResult;  // what reads of tile bytes answer: negative, 0 (the source ended)
  bool overAnswer;
};
void PrintTo(const ReadFailureCase& c, std::ostream* os) { *os << c.name; }

const ReadFailureCase kReadFailures[] = {
    {"CallbackFails", -1, false},
    {"SourceEnds", 0, false},
    {"CallbackAnswersMoreThanAsked", 0, true},
};

class ReaderFromIoReadFailure : public ::testing::TestWithParam<ReadFailureCase> {};

TEST_P(ReaderFromIoReadFailure, EveryReadOfTheTilesFailsWithACode) {
  const ReadFailureCase& c = GetParam();
  const HandBuiltSlide slide = MakeHandBuiltSlide();
  std::atomic<int> releases{0};
  MemorySource* m = nullptr;
  QrxIoSource io = MakeIo(slide.bytes, &releases, &m);
  QrxFormatFileObj* fp = GetQrxReaderFromIo(&io);
  ASSERT_NE(fp, nullptr);
  QrxTileRecord first{};
  uint32_t count = 0;
  ASSERT_EQ(QrxGetTileRecords(fp, 0, &first, 1, &count), 0u);
  ASSERT_EQ(count, 1u);
  // From now on every read from the first tile's stream on answers wrongly.
  if (c.overAnswer) {
    m->overAnswer = true;
  } else if (c.failResult == 0) {
    m->bytes.resize(first.offset);
  } else {
    m->failFrom = first.offset;
    m->failResult = c.failResult;
  }
  QrxImageInfo tile{};
  EXPECT_NE(QrxReadStoredTile(fp, 0, first.x, first.y, &tile), 0u);
  EXPECT_EQ(tile.data, nullptr);
  std::vector<uint8_t> pixels(64 * 64 * 3);
  EXPECT_NE(QrxReadRegionPixels(fp, 0, 0, 0, 64, 64, QRX_PIXEL_RGB, pixels.data(), 64 * 3), 0u);
  QrxImageInfo region{};
  region.width = 300;
  region.height = 200;
  QrxLevelInfo info{};
  ASSERT_EQ(QrxGetLevelInfo(fp, 0, &info), 0u);
  EXPECT_NE(QrxReadImg(fp, &region, info.magnification), 0u);
  QrxDestroyImage(&region);
  DestroyQrxReader(fp);
  EXPECT_EQ(releases.load(), 1);
}

INSTANTIATE_TEST_SUITE_P(Cases, ReaderFromIoReadFailure, ::testing::ValuesIn(kReadFailures),
                         [](const ::testing::TestParamInfo<ReadFailureCase>& info) { return info.param.name; });

// ---- sources that prefer batches (as the URL source): a read's tiles asked for together ----

// Memory bytes that count how they are asked for; ReadRanges may be made to fail.
class BatchingSource : public QrxByteSource {
 public:
  explicit BatchingSource(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
  uint64_t Size() const override { return bytes_.size(); }
  size_t ReadAt(uint64_t offset, void* buffer, size_t length) override {
    ++singleReads;
    if (offset >= bytes_.size()) return 0;
    const size_t n = std::min<size_t>(length, bytes_.size() - offset);
    std::memcpy(buffer, bytes_.data() + offset, n);
    return n;
  }
  bool ReadRanges(const QrxByteRange* ranges, size_t count) override {
    ++batches;
    rangesAsked += count;
    if (failBatches) return false;
    for (size_t i = 0; i < count; ++i) {
      if (ranges[i].offset + ranges[i].length > bytes_.size()) return false;
      std::memcpy(ranges[i].buffer, bytes_.data() + ranges[i].offset, ranges[i].length);
    }
    return true;
  }
  bool PrefersBatches() const override { return true; }

  std::atomic<int> singleReads{0}, batches{0}, rangesAsked{0};
  bool failBatches = false;

 private:
  std::vector<uint8_t> bytes_;
};

class BatchedReads : public ::testing::TestWithParam<bool> {};  // the parameter: batches fail

TEST_P(BatchedReads, RegionReadsAskForAllTheirTilesAtOnceAndAnswerAsTheFileReader) {
  TempDir dir;
  const std::string path = dir.File("slide.qrx");
  std::vector<uint8_t> bytes = WriteTwoRegionSlide(path);
  ASSERT_FALSE(bytes.empty());
  auto source = std::make_unique<BatchingSource>(std::move(bytes));
  BatchingSource* counts = source.get();
  counts->failBatches = GetParam();
  std::unique_ptr<QrxReader> batched(new QrxReader());
  ASSERT_EQ(batched->DecodeQrxSource(std::move(source), "memory"), 0u);
  QrxFormatFileObj* file = GetQrxReader(path.c_str());
  ASSERT_NE(file, nullptr);
  QrxLevelInfo info{};
  ASSERT_EQ(QrxGetLevelInfo(file, 0, &info), 0u);
  for (uint64_t cache : {0ull, 64ull << 20}) {
    ASSERT_EQ(QrxSetTileCacheLimit(batched.get(), cache), 0u);
    ASSERT_EQ(QrxSetTileCacheLimit(file, cache), 0u);
    // Both regions, their gap and the canvas past them; then a read inside one tile.
    for (const auto& r :
         {std::vector<uint32_t>{0, 0, info.width, info.height}, std::vector<uint32_t>{40, 20, 50, 60}}) {
      counts->singleReads = 0;
      counts->batches = 0;
      counts->rangesAsked = 0;
      std::vector<uint8_t> want(static_cast<size_t>(r[2]) * r[3] * 4), got(want.size(), 0x5A);
      ASSERT_EQ(QrxReadRegionPixels(file, 0, r[0], r[1], r[2], r[3], QRX_PIXEL_BGRA, want.data(), r[2] * 4), 0u);
      ASSERT_EQ(QrxReadRegionPixels(batched.get(), 0, r[0], r[1], r[2], r[3], QRX_PIXEL_BGRA, got.data(), r[2] * 4),
                0u);
      EXPECT_EQ(got, want);
      // One batch; its ranges are the tiles not decoded already (with the cache on, the second read
      // of the whole level finds them all decoded and asks for nothing).
      EXPECT_LE(counts->batches.load(), 1);
      if (counts->failBatches && counts->batches.load() > 0) {
        EXPECT_GT(counts->singleReads.load(), 0);  // each tile then read on its own
      } else {
        EXPECT_EQ(counts->singleReads.load(), 0);
      }
    }
    QrxImageInfo a{}, b{};
    a.x = b.x = 100;
    a.y = b.y = 50;
    a.width = b.width = 600;
    a.height = b.height = 500;
    const uint32_t codeA = QrxReadImg(file, &a, info.magnification);
    const uint32_t codeB = QrxReadImg(batched.get(), &b, info.magnification);
    ASSERT_EQ(codeA, 0u);
    ASSERT_EQ(codeB, 0u);
    EXPECT_EQ(ImageBytes(codeB, b), ImageBytes(codeA, a));
  }
  // The whole level without the cache asked for every stored tile of the level in one batch.
  ASSERT_EQ(QrxSetTileCacheLimit(batched.get(), 0), 0u);
  counts->batches = 0;
  counts->rangesAsked = 0;
  std::vector<uint8_t> all(static_cast<size_t>(info.width) * info.height * 3);
  ASSERT_EQ(
      QrxReadRegionPixels(batched.get(), 0, 0, 0, info.width, info.height, QRX_PIXEL_RGB, all.data(), info.width * 3),
      0u);
  EXPECT_EQ(counts->batches.load(), 1);
  EXPECT_EQ(counts->rangesAsked.load(), static_cast<int>(info.tileCount));
  DestroyQrxReader(file);
}

INSTANTIATE_TEST_SUITE_P(Cases, BatchedReads, ::testing::Bool(), [](const ::testing::TestParamInfo<bool>& info) {
  return info.param ? std::string("BatchesFail") : std::string("BatchesServe");
});

}  // namespace
