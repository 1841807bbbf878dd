// The slide fingerprint (QrxGetQuickHash) and the SHA-256 under it: FIPS 180 vectors, fed whole
// and split at every position; the fingerprint follows the smallest level's tiles and the tile
// index and nothing else; argument checks.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "qrx_sdk.h"
#include "support/temp_dir.h"
#include "support/written_slide.h"
#include "utils/qrx_sha256.h"

namespace {

TEST(Sha256, FipsVectorsWholeAndSplitAtEveryByte) {
  const struct {
    std::string message;
    const char* digest;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      // 56 bytes: the length no longer fits the first block.
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrst"
       "nopqrstu",
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message.substr(0, 20));
    QrxSha256 whole;
    whole.Update(c.message.data(), c.message.size());
    EXPECT_EQ(whole.FinalHex(), c.digest);
    if (c.message.size() > 200) continue;
    for (size_t cut = 0; cut <= c.message.size(); ++cut) {
      QrxSha256 split;
      split.Update(c.message.data(), cut);
      split.Update(c.message.data() + cut, c.message.size() - cut);
      EXPECT_EQ(split.FinalHex(), c.digest) << "split at " << cut;
    }
  }
}

std::string HashOf(const std::string& path) {
  QrxFormatFileObj* fp = GetQrxReader(path.c_str());
  if (fp == nullptr) return "open failed";
  char out[65] = "x";
  const uint32_t ret = QrxGetQuickHash(fp, out);
  DestroyQrxReader(fp);
  return ret == 0 ? std::string(out) : "code " + std::to_string(ret);
}

// The first tile record of `level` of `path`.
QrxTileRecord FirstRecord(const std::string& path, uint32_t level) {
  QrxTileRecord r{};
  QrxFormatFileObj* fp = GetQrxReader(path.c_str());
  uint32_t count = 0;
  EXPECT_EQ(QrxGetTileRecords(fp, level, &r, 1, &count), 0u);
  DestroyQrxReader(fp);
  return r;
}

TEST(QuickHash, FollowsTheSmallestLevelTilesAndNothingElse) {
  TempDir dir;
  SlideRecipe recipe;
  recipe.imageWidth = 1024;
  recipe.imageHeight = 768;
  recipe.rois = {{0, 0, 1024, 768}};
  const std::string path = dir.File("a.qrx");
  WrittenSlide slide;
  ASSERT_EQ(WriteSlide(path, recipe, &slide), "");
  const std::string base = HashOf(path);
  ASSERT_EQ(base.size(), 64u) << base;
  EXPECT_EQ(base.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The same recipe written again gives the same file layout and the same fingerprint.
  ASSERT_EQ(WriteSlide(dir.File("b.qrx"), recipe, &slide), "");
  EXPECT_EQ(HashOf(dir.File("b.qrx")), base);

  uint32_t levels = 0;
  QrxFormatFileObj* fp = GetQrxReader(path.c_str());
  ASSERT_EQ(QrxGetLayerNum(fp, &levels), 0u);
  DestroyQrxReader(fp);
  ASSERT_GE(levels, 2u);
  const std::vector<unsigned char> original = ReadAllBytes(path);
  const struct {
    const char* name;
    uint32_t level;
    bool changes;
  } cases[] = {{"a byte of a full-resolution tile", 0, false}, {"a byte of a smallest-level tile", levels - 1, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const QrxTileRecord r = FirstRecord(path, c.level);
    ASSERT_GT(r.bytes, 100u);
    std::vector<unsigned char> changed = original;
    // A byte inside the entropy-coded data, past the headers: the index stays as it was.
    changed[r.offset + r.bytes - 10] ^= 0x55;
    const std::string other = dir.File("changed.qrx");
    WriteAllBytes(other, changed);
    if (c.changes) {
      EXPECT_NE(HashOf(other), base);
    } else {
      EXPECT_EQ(HashOf(other), base);
    }
  }
  // A different tile index (another region) changes it.
  recipe.rois = {{0, 0, 1024, 512}};
  ASSERT_EQ(WriteSlide(dir.File("c.qrx"), recipe, &slide), "");
  EXPECT_NE(HashOf(dir.File("c.qrx")), base);
}

TEST(QuickHash, RefusesNullArgumentsWithTheModuleOfItsFile) {
  char out[65];
  const uint32_t ret = QrxGetQuickHash(nullptr, out);
  EXPECT_EQ(ret >> 24, 0xB3u);
  EXPECT_EQ(ret & 0xFFu, 0xFCu);
}

TEST(QuickHash, AWriterHandleGetsTheReadersRefusalAndAnEmptyString) {
  TempDir dir;
  QrxFormatFileObj* fp = GetQrxWriter(dir.File("w.qrx").c_str(), 1);
  ASSERT_NE(fp, nullptr);
  char out[65];
  std::memset(out, 'x', sizeof(out));
  const uint32_t ret = QrxGetQuickHash(fp, out);
  EXPECT_NE(ret, 0u);
  EXPECT_EQ(ret & 0xFFu, 0xFDu);
  EXPECT_EQ(out[0], '\0');
  DestroyQrxWriter(fp);
}

}  // namespace
