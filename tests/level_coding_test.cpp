// The coding of the levels: what the writer's caller states is what the lower levels are encoded
// with (checked against libjpeg's own reading of the stored tiles' quantisation tables and
// sampling factors), what the file records and what the reader returns; files without a record
// get an estimate flagged as such.
#include "kernelsdk/level_coding.h"

#include <gtest/gtest.h>
#include <jpeglib.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "qrx_sdk.h"
#include "support/libjpeg_ref.h"
#include "support/slide_fixture.h"
#include "support/synthetic_image.h"
#include "support/temp_dir.h"
#include "support/written_slide.h"
#include "utils/qrx_error.h"

namespace {

// ---- libjpeg as the independent reader of a stream's coding ----

struct ErrorJump {
  jpeg_error_mgr mgr;
  jmp_buf jump;
};

void JumpOnError(j_common_ptr cinfo) { longjmp(reinterpret_cast<ErrorJump*>(cinfo->err)->jump, 1); }

struct StreamCoding {
  uint16_t tables[2][64] = {};  // luminance and chrominance, natural order
  int lumaH = 0;
  int lumaV = 0;
};

// The two tables and the luma sampling of a stream, as libjpeg reads its header.
bool LibjpegReadCoding(const uint8_t* data, size_t length, StreamCoding* out) {
  jpeg_decompress_struct cinfo{};
  ErrorJump err{};
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = JumpOnError;
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, data, static_cast<unsigned long>(length));
  jpeg_read_header(&cinfo, TRUE);
  bool ok = cinfo.num_components == 3 && cinfo.quant_tbl_ptrs[0] != nullptr && cinfo.quant_tbl_ptrs[1] != nullptr &&
            cinfo.comp_info[1].quant_tbl_no == 1 && cinfo.comp_info[1].h_samp_factor == 1 &&
            cinfo.comp_info[1].v_samp_factor == 1;
  if (ok) {
    for (int t = 0; t < 2; ++t) {
      for (int i = 0; i < 64; ++i) out->tables[t][i] = cinfo.quant_tbl_ptrs[t]->quantval[i];
    }
    out->lumaH = cinfo.comp_info[0].h_samp_factor;
    out->lumaV = cinfo.comp_info[0].v_samp_factor;
  }
  jpeg_destroy_decompress(&cinfo);
  return ok;
}

// The tables libjpeg makes for an IJG quality setting (baseline-limited).
void LibjpegTablesAt(int quality, uint16_t out[2][64]) {
  jpeg_compress_struct cinfo{};
  jpeg_error_mgr err{};
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_compress(&cinfo);
  cinfo.in_color_space = JCS_RGB;
  cinfo.input_components = 3;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  for (int t = 0; t < 2; ++t) {
    for (int i = 0; i < 64; ++i) out[t][i] = cinfo.quant_tbl_ptrs[t]->quantval[i];
  }
  jpeg_destroy_compress(&cinfo);
}

// RefEncode's sampling factor as the public sampling value, and its luma factors.
uint32_t SamplingOf(int factor) {
  return factor == 1 ? QRX_SAMPLING_444 : factor == 7 ? QRX_SAMPLING_420 : QRX_SAMPLING_422;
}
int LumaH(int factor) { return factor == 1 ? 1 : 2; }
int LumaV(int factor) { return factor == 7 ? 2 : 1; }

struct Reader {
  explicit Reader(const std::string& path) : fp(GetQrxReader(path.c_str())) {}
  ~Reader() {
    if (fp != nullptr) DestroyQrxReader(fp);
  }
  QrxFormatFileObj* fp;
};

// Every stored tile of `level` is coded with libjpeg's tables for `quality` and the luma sampling
// of `factor`; an empty string when so, else the first tile that is not.
std::string CheckStoredTiles(QrxFormatFileObj* fp, uint32_t level, int quality, int factor) {
  uint16_t want[2][64];
  LibjpegTablesAt(quality, want);
  uint32_t count = 0;
  if (QrxGetTileRecords(fp, level, nullptr, 0, &count) != 0 || count == 0) return "no tile index";
  std::vector<QrxTileRecord> records(count);
  if (QrxGetTileRecords(fp, level, records.data(), count, &count) != 0) return "no tile index";
  for (const QrxTileRecord& r : records) {
    QrxImageInfo tile{};
    if (QrxReadStoredTile(fp, level, r.x, r.y, &tile) != 0) return "unreadable tile";
    StreamCoding got;
    const bool read = LibjpegReadCoding(tile.data, tile.dataLen, &got);
    QrxDestroyImage(&tile);
    const std::string where = "tile (" + std::to_string(r.x) + ", " + std::to_string(r.y) + ")";
    if (!read) return where + ": libjpeg cannot read its header";
    if (memcmp(got.tables, want, sizeof(want)) != 0) return where + ": tables of another quality";
    if (got.lumaH != LumaH(factor) || got.lumaV != LumaV(factor)) {
      return where + ": sampling " + std::to_string(got.lumaH) + "x" + std::to_string(got.lumaV);
    }
  }
  return "";
}

// Hands the tiles to the writer in order; the first nonzero code.
uint32_t WriteTiles(QrxFormatFileObj* fp, const std::vector<SlideTile>& tiles) {
  for (const SlideTile& t : tiles) {
    QrxImageInfo info{t.x, t.y, t.w, t.h, const_cast<uint8_t*>(t.jpeg.data()), static_cast<uint32_t>(t.jpeg.size()), 0};
    const uint32_t ret = QrxWriteImageSingle(fp, &info);
    if (ret != 0) return ret;
  }
  return 0;
}

uint32_t Module(uint32_t code) { return QrxErrModule(code); }
uint32_t Kind(uint32_t code) { return QrxErrKind(code); }

// ======== a stated coding is carried to every level and read back ========

struct StatedCase {
  const char* name;
  float ratio;
  int quality;  // of the caller's tiles, and stated
  int factor;   // their sampling (RefEncode's factor)
};

void PrintTo(const StatedCase& c, std::ostream* os) { *os << c.name; }

class StatedCoding : public testing::TestWithParam<StatedCase> {};

// Qualities the per-block estimate would not keep: 82 and 61 are not multiples of 5, 100 lies
// outside the range the estimate takes.
TEST_P(StatedCoding, EveryLevelIsEncodedAndRecordedWithTheCallersCoding) {
  const StatedCase& c = GetParam();
  TempDir dir;
  const std::string path = dir.File("stated.qrx");
  SlideRecipe recipe{128, c.ratio, 1300, 900, {{0, 0, 1300, 900}}, c.quality, c.factor};
  recipe.stateCoding = true;
  WrittenSlide written;
  ASSERT_EQ(WriteSlide(path, recipe, &written), "");
  Reader reader(path);
  ASSERT_NE(reader.fp, nullptr);
  uint32_t levels = 0;
  ASSERT_EQ(QrxGetLayerNum(reader.fp, &levels), 0u);
  ASSERT_GE(levels, 3u);
  for (uint32_t level = 0; level < levels; ++level) {
    QrxLevelCoding coding;
    memset(&coding, 0xAB, sizeof(coding));
    ASSERT_EQ(QrxGetLevelCoding(reader.fp, level, &coding), 0u) << level;
    EXPECT_EQ(coding.quality, static_cast<uint32_t>(c.quality)) << level;
    EXPECT_EQ(coding.sampling, SamplingOf(c.factor)) << level;
    EXPECT_EQ(coding.source, level == 0 ? QRX_CODING_RECORDED_STATED : QRX_CODING_RECORDED_BUILT) << level;
    EXPECT_EQ(coding.reserved, 0u) << level;
    EXPECT_EQ(CheckStoredTiles(reader.fp, level, c.quality, c.factor), "") << "level " << level;
  }
}

INSTANTIATE_TEST_SUITE_P(Writer, StatedCoding,
                         testing::Values(StatedCase{"Q82_420_Ratio2", 2.0f, 82, 7},
                                         StatedCase{"Q61_422_Ratio4", 4.0f, 61, 3},
                                         StatedCase{"Q100_444_Ratio2", 2.0f, 100, 1}),
                         [](const testing::TestParamInfo<StatedCase>& info) { return info.param.name; });

// ======== files without a record ========

// A slide written without a statement carries no entry (its bytes are those of every earlier
// writer) and is estimated, level by level, from its stored tiles: quality 80 and 4:2:2 read
// exactly, and the levels the writer built at its own estimate of them.
TEST(LevelCoding, WithoutAStatementNothingIsRecordedAndEveryLevelIsEstimated) {
  TempDir dir;
  const std::string path = dir.File("plain.qrx");
  const SlideRecipe recipe{128, 2.0f, 900, 700, {{0, 0, 900, 700}}, 80, 3};
  WrittenSlide written;
  ASSERT_EQ(WriteSlide(path, recipe, &written), "");
  Reader reader(path);
  ASSERT_NE(reader.fp, nullptr);
  QrxPrivateInfo entry{QRX_UID_LEVEL_CODING, 0, nullptr, 0, 0};
  EXPECT_EQ(Kind(QrxReadPrivateInfo(reader.fp, &entry)), QRX_KIND_INVALID);
  uint32_t levels = 0;
  ASSERT_EQ(QrxGetLayerNum(reader.fp, &levels), 0u);
  ASSERT_GE(levels, 3u);
  for (uint32_t level = 0; level < levels; ++level) {
    QrxLevelCoding coding{};
    ASSERT_EQ(QrxGetLevelCoding(reader.fp, level, &coding), 0u) << level;
    EXPECT_EQ(coding.source, QRX_CODING_ESTIMATED) << level;
    EXPECT_EQ(coding.quality, 80u) << level;
    EXPECT_EQ(coding.sampling, QRX_SAMPLING_422) << level;
    EXPECT_EQ(CheckStoredTiles(reader.fp, level, 80, 3), "") << "level " << level;
  }
}

// A caller that keeps its own bytes under the tag keeps them; the coding is then estimated.
TEST(LevelCoding, ACallersOwnEntryUnderTheTagIsKeptAndTheCodingEstimated) {
  TempDir dir;
  const std::string path = dir.File("own.qrx");
  const RgbImage picture = MakeSyntheticImage(300, 200, Pattern::kTissue, 9);
  const std::vector<SlideTile> tiles = CutTiles(picture, 0, 0, 300, 200, 128, 128, 85, 1);
  QrxFormatFileObj* fp = GetQrxWriter(path.c_str(), 1);
  ASSERT_NE(fp, nullptr);
  const QrxConfigInfo cfg{128, 128, 300, 200, 40.0f, 0, {0, 0, 0}, 2.0f, 0.25f};
  ASSERT_EQ(QrxSetScanConfig(fp, &cfg), 0u);
  ASSERT_EQ(QrxAddRoiInfo(fp, 0, 0, 300, 200), 0u);
  ASSERT_EQ(QrxSetTileCoding(fp, 85, QRX_SAMPLING_444), 0u);
  uint8_t mine[] = {'m', 'i', 'n', 'e'};
  const QrxPrivateInfo own{QRX_UID_LEVEL_CODING, 0, mine, sizeof(mine), 0};
  ASSERT_EQ(QrxWritePrivateInfo(fp, &own), 0u);
  ASSERT_EQ(WriteTiles(fp, tiles), 0u);
  ASSERT_EQ(QrxFlushFile(fp), 0u);
  DestroyQrxWriter(fp);

  Reader reader(path);
  ASSERT_NE(reader.fp, nullptr);
  QrxPrivateInfo entry{QRX_UID_LEVEL_CODING, 0, nullptr, 0, 0};
  ASSERT_EQ(QrxReadPrivateInfo(reader.fp, &entry), 0u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(entry.data), entry.length), "mine");
  QrxDestroyPrivateInfo(&entry);
  QrxLevelCoding coding{};
  ASSERT_EQ(QrxGetLevelCoding(reader.fp, 0, &coding), 0u);
  EXPECT_EQ(coding.source, QRX_CODING_ESTIMATED);
  EXPECT_EQ(coding.quality, 85u);
  EXPECT_EQ(coding.sampling, QRX_SAMPLING_444);
}

// ======== refusals ========

TEST(LevelCoding, RefusesValuesOutOfRangeAStatementTooLateAndAReaderHandle) {
  TempDir dir;
  const std::string path = dir.File("late.qrx");
  const RgbImage picture = MakeSyntheticImage(256, 128, Pattern::kPhoto, 3);
  const std::vector<SlideTile> tiles = CutTiles(picture, 0, 0, 256, 128, 128, 128, 75, 3);
  QrxFormatFileObj* fp = GetQrxWriter(path.c_str(), 1);
  ASSERT_NE(fp, nullptr);
  const struct {
    uint32_t quality, sampling;
  } bad[] = {{0, QRX_SAMPLING_422}, {101, QRX_SAMPLING_422}, {75, QRX_SAMPLING_UNKNOWN}, {75, 4}};
  for (const auto& b : bad) {
    const uint32_t code = QrxSetTileCoding(fp, b.quality, b.sampling);
    EXPECT_EQ(Module(code), QRX_MODULE_LEVEL_CODING) << b.quality << " " << b.sampling;
    EXPECT_EQ(Kind(code), QRX_KIND_INVALID) << b.quality << " " << b.sampling;
  }
  EXPECT_EQ(Kind(QrxSetTileCoding(nullptr, 75, QRX_SAMPLING_422)), QRX_KIND_INVALID);
  const QrxConfigInfo cfg{128, 128, 256, 128, 40.0f, 0, {0, 0, 0}, 2.0f, 0.25f};
  ASSERT_EQ(QrxSetScanConfig(fp, &cfg), 0u);
  ASSERT_EQ(QrxAddRoiInfo(fp, 0, 0, 256, 128), 0u);
  ASSERT_EQ(WriteTiles(fp, {tiles[0]}), 0u);
  const uint32_t late = QrxSetTileCoding(fp, 75, QRX_SAMPLING_422);
  EXPECT_EQ(Module(late), QRX_MODULE_LEVEL_CODING);
  EXPECT_EQ(Kind(late), QRX_KIND_STATE);
  ASSERT_EQ(WriteTiles(fp, {tiles[1]}), 0u);
  ASSERT_EQ(QrxFlushFile(fp), 0u);
  EXPECT_EQ(Kind(QrxSetTileCoding(fp, 75, QRX_SAMPLING_422)), QRX_KIND_STATE);
  DestroyQrxWriter(fp);

  Reader reader(path);
  ASSERT_NE(reader.fp, nullptr);
  EXPECT_EQ(Kind(QrxSetTileCoding(reader.fp, 75, QRX_SAMPLING_422)), QRX_KIND_STATE);
  uint32_t levels = 0;
  ASSERT_EQ(QrxGetLayerNum(reader.fp, &levels), 0u);
  QrxLevelCoding coding{};
  EXPECT_EQ(Kind(QrxGetLevelCoding(reader.fp, levels, &coding)), QRX_KIND_INVALID);
  EXPECT_EQ(Kind(QrxGetLevelCoding(reader.fp, 0, nullptr)), QRX_KIND_INVALID);
  // The statement that came too late left no record: the tiles are estimated.
  ASSERT_EQ(QrxGetLevelCoding(reader.fp, 0, &coding), 0u);
  EXPECT_EQ(coding.source, QRX_CODING_ESTIMATED);
  EXPECT_EQ(coding.quality, 75u);
}

// ======== the entry's bytes ========

// Two levels, 4:2:0 at 82 stated and built: the bytes by hand.
const std::vector<uint8_t> kTwoLevels = {'Q', 'L', 'C', 1, 2, 0, 0, 0, 82, 7, 1, 0, 82, 7, 2, 0};

TEST(LevelCodingEntry, EncodesTheDocumentedBytesAndReadsThemBack) {
  const std::vector<QrxLevelCoding> levels = {{82, QRX_SAMPLING_420, QRX_CODING_RECORDED_STATED, 0},
                                              {82, QRX_SAMPLING_420, QRX_CODING_RECORDED_BUILT, 0}};
  EXPECT_EQ(QrxEncodeLevelCoding(levels), kTwoLevels);
  std::vector<QrxLevelCoding> read;
  ASSERT_TRUE(QrxDecodeLevelCoding(kTwoLevels.data(), static_cast<uint32_t>(kTwoLevels.size()), &read));
  ASSERT_EQ(read.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(memcmp(&read[i], &levels[i], sizeof(QrxLevelCoding)), 0) << i;
  }
  // Nothing a record cannot hold is encoded.
  EXPECT_TRUE(QrxEncodeLevelCoding({}).empty());
  EXPECT_TRUE(QrxEncodeLevelCoding({{0, QRX_SAMPLING_420, QRX_CODING_RECORDED_BUILT, 0}}).empty());
  EXPECT_TRUE(QrxEncodeLevelCoding({{82, QRX_SAMPLING_420, QRX_CODING_ESTIMATED, 0}}).empty());
  EXPECT_TRUE(QrxEncodeLevelCoding(
                  std::vector<QrxLevelCoding>(256, QrxLevelCoding{82, QRX_SAMPLING_420, QRX_CODING_RECORDED_BUILT, 0}))
                  .empty());
}

TEST(LevelCodingEntry, BytesThatAreNotARecordOfThisVersionAreRefused) {
  const struct {
    const char* what;
    size_t at;      // byte changed (or the new length when `cut`)
    uint8_t value;  // its new value
    bool cut;
  } cases[] = {
      {"magic", 1, 'X', false},        {"version", 3, 2, false},
      {"no level", 4, 0, false},       {"count past the bytes", 4, 3, false},
      {"header padding", 6, 1, false}, {"quality 0", 8, 0, false},
      {"quality 101", 12, 101, false}, {"sampling unknown", 9, 0, false},
      {"sampling 4", 13, 4, false},    {"source estimated", 10, 0, false},
      {"source 3", 14, 3, false},      {"level padding", 15, 1, false},
      {"short", 15, 0, true},          {"header only", 8, 0, true},
      {"empty", 0, 0, true},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> bytes = kTwoLevels;
    if (c.cut) {
      bytes.resize(c.at);
    } else {
      bytes[c.at] = c.value;
    }
    std::vector<QrxLevelCoding> read = {{1, 1, 1, 0}};
    EXPECT_FALSE(QrxDecodeLevelCoding(bytes.data(), static_cast<uint32_t>(bytes.size()), &read)) << c.what;
    EXPECT_EQ(read.size(), 1u) << c.what;  // untouched
  }
  std::vector<uint8_t> longer = kTwoLevels;
  longer.push_back(0);
  std::vector<QrxLevelCoding> read;
  EXPECT_FALSE(QrxDecodeLevelCoding(longer.data(), static_cast<uint32_t>(longer.size()), &read));
}

}  // namespace
