// Bilinear resizer: the worked shrink examples, odd sizes against an independent integer
// reference for every kernel set (vector rows must equal scalar rows), buffer reuse and
// replacement through the destination's pool, refusal of factor 0 and of short sources, and
// pool exhaustion without leaks.
#include "imagekernels/krel_simp_resize.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <vector>

#include "imagekernels/krel_simp_mem.h"
#include "imagekernels/simd/resize_kernels.h"
#include "support/ref_shrink.h"
#include "utils/qrx_error.h"

namespace {
struct Pool {
  explicit Pool(size_t size) : buf(static_cast<uint8_t*>(aligned_alloc(128, size))), mgr(buf, size) {}
  ~Pool() { free(buf); }
  uint8_t* buf;
  KrelSimpMemMgr mgr;
};

KrelSimpImage SourceOf(std::vector<uint8_t>& pixels, uint32_t w, uint32_t h, uint32_t ch) {
  KrelSimpImage img;
  img.data = pixels.data();
  img.dataLen = img.bufLen = static_cast<uint32_t>(pixels.size());
  img.width = w;
  img.height = h;
  img.channel = ch;
  return img;
}

std::vector<uint8_t> Ramp(uint32_t w, uint32_t h) {
  std::vector<uint8_t> v(static_cast<size_t>(w) * h);
  for (size_t k = 0; k < v.size(); ++k) v[k] = static_cast<uint8_t>(k);
  return v;
}

std::vector<const KrelResizeKernels*> AllKernelSets() {
  std::vector<const KrelResizeKernels*> sets = {KrelResizeKernelsScalar(), KrelResizeKernelsSse2()};
  if (KrelResizeKernelsAvx2() != nullptr) sets.push_back(KrelResizeKernelsAvx2());
  return sets;
}
}  // namespace

// The worked examples, one channel, source value = row * width + column.
TEST(KrelImgResizer, WorkedExamples) {
  struct Case {
    const char* what;
    uint32_t w, h, fx, fy, ow, oh;
    std::vector<uint8_t> expected;
  };
  const Case cases[] = {
      {"4x4 factor 2: mean of each 2x2 block", 4, 4, 2, 2, 2, 2, {3, 5, 11, 13}},
      {"5x5 factor 2: last column pairs rows only, last row repeats",
       5,
       5,
       2,
       2,
       3,
       3,
       {3, 5, 7, 13, 15, 17, 21, 23, 24}},
      {"6x6 factor 3: columns and rows 3i+1, 3i+2", 6, 6, 3, 3, 2, 2, {11, 14, 29, 32}},
      {"8x8 factor 4: central 2x2 of each 4x4 block", 8, 8, 4, 4, 2, 2, {14, 18, 46, 50}},
      {"3x2 factors 1 across, 2 down: right neighbour and lower row", 3, 2, 1, 2, 3, 1, {2, 3, 4}},
      {"1x1 factor 2: the single pixel", 1, 1, 2, 2, 1, 1, {0}},
  };
  for (const KrelResizeKernels* k : AllKernelSets()) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + " / " + k->name);
      Pool pool(1 << 20);
      std::vector<uint8_t> src = Ramp(c.w, c.h);
      KrelSimpImage in = SourceOf(src, c.w, c.h, 1);
      KrelSimpImage out;
      out.memMgr = &pool.mgr;
      KrelImgResizer resizer(&pool.mgr);
      resizer.kernels = k;
      ASSERT_EQ(resizer.KrelSimpResize(&in, &out, c.fx, c.fy), QRX_OK);
      EXPECT_EQ(out.width, c.ow);
      EXPECT_EQ(out.height, c.oh);
      EXPECT_EQ(out.channel, 1u);
      ASSERT_EQ(out.dataLen, c.expected.size());
      EXPECT_EQ(std::vector<uint8_t>(out.data, out.data + out.dataLen), c.expected);
    }
  }
}

TEST(KrelImgResizer, FactorsOneCopyIntoALargerBufferKeepingIt) {
  Pool pool(1 << 20);
  std::vector<uint8_t> src = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18};
  KrelSimpImage in = SourceOf(src, 3, 2, 3);
  KrelSimpImage out;
  out.memMgr = &pool.mgr;
  out.data = static_cast<uint8_t*>(pool.mgr.KrelMalloc(100));
  out.bufLen = 100;
  uint8_t* const kept = out.data;
  KrelImgResizer resizer(&pool.mgr);
  ASSERT_EQ(resizer.KrelSimpResize(&in, &out, 1, 1), QRX_OK);
  EXPECT_EQ(out.data, kept);
  EXPECT_EQ(out.bufLen, 100u);
  ASSERT_EQ(out.dataLen, 18u);
  EXPECT_EQ(std::vector<uint8_t>(out.data, out.data + 18), src);
  EXPECT_EQ(out.width, 3u);
  EXPECT_EQ(out.height, 2u);
}

// Random pictures of odd sizes, every factor pair up to 16, one to four channels: every kernel
// set equals the reference of the test support. Sources sit in exact-size heap vectors so that an overread of the
// last row shows under AddressSanitizer.
TEST(KrelImgResizer, VectorRowsEqualScalarRowsAndTheReference) {
  std::mt19937 rng(20240611);
  Pool pool(16 << 20);
  for (int trial = 0; trial < 300; ++trial) {
    const uint32_t ch = trial % 3 == 2 ? 1 + rng() % 4 : 3;
    const uint32_t w = 1 + 2 * (rng() % 180);
    const uint32_t h = 1 + 2 * (rng() % 20);
    const uint32_t fx = 1 + rng() % 16;
    const uint32_t fy = trial % 2 == 0 ? fx : 1 + rng() % 16;
    std::vector<uint8_t> src(static_cast<size_t>(w) * h * ch);
    for (uint8_t& b : src) b = static_cast<uint8_t>(rng());
    uint32_t ow = 0;
    uint32_t oh = 0;
    const std::vector<uint8_t> ref = RefShrinkRaw(src, w, h, ch, fx, fy, &ow, &oh);
    for (const KrelResizeKernels* k : AllKernelSets()) {
      SCOPED_TRACE(testing::Message() << k->name << " " << w << "x" << h << "x" << ch << " f " << fx << "," << fy);
      KrelSimpImage in = SourceOf(src, w, h, ch);
      KrelSimpImage out;
      out.memMgr = &pool.mgr;
      KrelImgResizer resizer(&pool.mgr);
      resizer.kernels = k;
      const uint64_t freeBefore = pool.mgr.GetUsefulBufSize();
      ASSERT_EQ(resizer.KrelSimpResize(&in, &out, fx, fy), QRX_OK);
      ASSERT_EQ(out.width, ow);
      ASSERT_EQ(out.height, oh);
      ASSERT_EQ(std::vector<uint8_t>(out.data, out.data + out.dataLen), ref);
      pool.mgr.KrelFree(out.data);
      ASSERT_EQ(pool.mgr.GetUsefulBufSize(), freeBefore) << "work tables not returned";
    }
  }
}

// The row passes directly, on rows long enough for every vector stretch and with the spare
// lanes of the horizontal pass landing on bytes written again.
TEST(KrelImgResizer, RowPassesAgreeOnLongRows) {
  std::mt19937 rng(7);
  for (int32_t pixels : {1, 2, 5, 6, 7, 11, 16, 17, 33, 255, 1024}) {
    for (uint32_t f : {1u, 2u, 3u, 4u}) {
      Pool pool(8 << 20);
      std::vector<uint8_t> src(static_cast<size_t>(pixels) * 3 * 2);
      for (uint8_t& b : src) b = static_cast<uint8_t>(rng());
      KrelSimpImage in = SourceOf(src, pixels, 2, 3);
      std::vector<uint8_t> results[3];
      int n = 0;
      for (const KrelResizeKernels* k : AllKernelSets()) {
        KrelSimpImage out;
        out.memMgr = &pool.mgr;
        KrelImgResizer resizer(&pool.mgr);
        resizer.kernels = k;
        ASSERT_EQ(resizer.KrelSimpResize(&in, &out, f, 2), QRX_OK);
        results[n++].assign(out.data, out.data + out.dataLen);
      }
      for (int i = 1; i < n; ++i) EXPECT_EQ(results[i], results[0]) << pixels << " px, factor " << f;
    }
  }
}

// The halving kernel alone, on rows and an output held in exact-size heap vectors so that a read
// past either row or a spare store past the last pixel shows under AddressSanitizer: every kernel
// set equals the reference shrink of the same two rows.
TEST(KrelImgResizer, HalvingRowsStayInsideTheirRowsAndEqualTheReference) {
  std::mt19937 rng(11);
  for (int32_t pixels = 0; pixels <= 40; ++pixels) {
    for (int32_t ch : {1, 3, 4}) {
      const size_t rowBytes = static_cast<size_t>(2 * pixels * ch);
      std::vector<uint8_t> both(2 * rowBytes);
      for (uint8_t& b : both) b = static_cast<uint8_t>(rng());
      uint32_t ow = 0;
      uint32_t oh = 0;
      const std::vector<uint8_t> ref =
          pixels == 0 ? std::vector<uint8_t>() : RefShrinkRaw(both, 2 * pixels, 2, ch, 2, 2, &ow, &oh);
      const std::vector<uint8_t> upper(both.begin(), both.begin() + rowBytes);
      const std::vector<uint8_t> lower(both.begin() + rowBytes, both.end());
      for (const KrelResizeKernels* k : AllKernelSets()) {
        SCOPED_TRACE(testing::Message() << k->name << " " << pixels << " px x " << ch);
        std::vector<uint8_t> out(static_cast<size_t>(pixels * ch));
        k->halve(upper.data(), lower.data(), static_cast<int32_t>(rowBytes), out.data(), pixels, ch);
        EXPECT_EQ(out, ref);
      }
    }
  }
}

TEST(KrelImgResizer, SmallerDestinationBufferIsReplacedThroughItsPool) {
  Pool pool(1 << 20);
  Pool fresh(1 << 20);
  std::vector<uint8_t> src(64 * 64 * 3, 9);
  KrelSimpImage in = SourceOf(src, 64, 64, 3);
  KrelSimpImage out;
  out.memMgr = &pool.mgr;
  out.data = static_cast<uint8_t*>(pool.mgr.KrelMalloc(256));
  out.bufLen = 256;
  KrelImgResizer resizer(&pool.mgr);
  ASSERT_EQ(resizer.KrelSimpResize(&in, &out, 2, 2), QRX_OK);
  EXPECT_EQ(out.bufLen, 32u * 32 * 3);
  EXPECT_EQ(out.dataLen, 32u * 32 * 3);
  EXPECT_TRUE(std::all_of(out.data, out.data + out.dataLen, [](uint8_t b) { return b == 9; }));
  // The pool now holds exactly one block, as if only the new buffer had ever been taken.
  ASSERT_NE(fresh.mgr.KrelMalloc(32 * 32 * 3), nullptr);
  EXPECT_EQ(pool.mgr.GetUsefulBufSize(), fresh.mgr.GetUsefulBufSize());
}

TEST(KrelImgResizer, RefusalsLeaveTheDestinationLengthAlone) {
  std::vector<uint8_t> src(8 * 8 * 3, 1);
  struct Case {
    const char* what;
    uint32_t fx, fy;
    uint32_t srcDataLen;
    size_t poolSize;
    uint32_t kind;
  };
  const Case cases[] = {
      {"horizontal factor 0", 0, 2, 192, 1 << 20, QRX_KIND_INVALID},
      {"vertical factor 0", 2, 0, 192, 1 << 20, QRX_KIND_INVALID},
      {"source shorter than its geometry", 2, 2, 191, 1 << 20, QRX_KIND_INVALID},
      {"pool too small for the destination", 2, 2, 192, 128, QRX_KIND_READ},
      {"pool too small for the work tables", 2, 2, 192, 128 * 4, QRX_KIND_READ},
      {"factors 1x1 with a source holding more than its geometry", 1, 1, 193, 1 << 20, QRX_KIND_READ},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Pool pool(c.poolSize + 128);
    KrelSimpImage in = SourceOf(src, 8, 8, 3);
    in.dataLen = c.srcDataLen;
    KrelSimpImage out;
    out.memMgr = &pool.mgr;
    out.dataLen = 12345;
    KrelImgResizer resizer(&pool.mgr);
    const uint64_t freeBefore = pool.mgr.GetUsefulBufSize();
    const uint32_t ret = resizer.KrelSimpResize(&in, &out, c.fx, c.fy);
    EXPECT_EQ(QrxErrModule(ret), QRX_MODULE_KREL_RESIZE);
    EXPECT_EQ(QrxErrKind(ret), c.kind);
    EXPECT_EQ(out.dataLen, 12345u);
    pool.mgr.KrelFreeAndNull(&out.data);
    EXPECT_EQ(pool.mgr.GetUsefulBufSize(), freeBefore) << "a table was left in the pool";
    EXPECT_EQ(resizer.xOfs, nullptr);
    EXPECT_EQ(resizer.beta, nullptr);
  }
}

// Each table that cannot be taken reports its own code.
TEST(KrelImgResizer, EachWorkTableFailureHasItsOwnCode) {
  std::vector<uint8_t> src(64 * 64 * 3, 1);
  std::vector<uint32_t> codes;
  // The destination comes from a roomy pool; the resizer's pool grows one block at a time.
  for (size_t blocks = 0; blocks < 64; ++blocks) {
    Pool dstPool(1 << 20);
    Pool workPool(128 + blocks * 128);
    KrelSimpImage in = SourceOf(src, 64, 64, 3);
    KrelSimpImage out;
    out.memMgr = &dstPool.mgr;
    KrelImgResizer resizer(&workPool.mgr);
    const uint32_t ret = resizer.KrelSimpResize(&in, &out, 2, 2);
    if (ret == QRX_OK) break;
    EXPECT_EQ(QrxErrKind(ret), QRX_KIND_READ);
    if (codes.empty() || codes.back() != ret) codes.push_back(ret);
  }
  // xOfs, yOfs, alpha, beta and the accumulator rows.
  EXPECT_EQ(codes.size(), 5u);
  std::sort(codes.begin(), codes.end());
  EXPECT_EQ(std::unique(codes.begin(), codes.end()), codes.end());
}
