// Kernels of the JPEG decoder: the vector twins against the scalar routines on random and
// extreme inputs, and both against independent reference formulas (the IJG accurate integer
// inverse DCT in 64-bit arithmetic, the JFIF colour equations, the up-sampling filters).
#include "imagekernels/simd/jpeg_decode_kernels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace {
// Returns null where the AVX2 kernels cannot be used and skips nothing itself, so each caller must
// test the pointer: some tests then skip, others still check the scalar half.
const KrelJpegDecodeKernels* VectorOrSkip() { return KrelJpegDecodeKernelsAvx2(); }

// ---- Inverse DCT ----

// The IJG range-limit table as the decoder builds it (sample range limit, then the post-IDCT
// part indexed with & 1023), returned at its post-IDCT origin.
const uint8_t* IdctRangeLimit() {
  // Seen from the returned origin, index 0 holds 128, so the lookup also undoes the level shift. A
  // value of 127 gives 255, 128 to 511 saturate to 255, -1 masks to 1023 and gives 127, -128 masks
  // to 896 and gives 0, and -512 to -129 land in the zeros left at 512 to 895.
  static std::vector<uint8_t> table = [] {
    std::vector<uint8_t> t(5 * 256 + 128, 0);
    uint8_t* base = t.data() + 256;
    for (int i = 0; i < 256; i++) base[i] = static_cast<uint8_t>(i);
    uint8_t* post = base + 128;
    for (int i = 128; i < 512; i++) post[i] = 255;
    // Places the lower half of the ramp at the very end of the table: 256 + 128 + 1024 is exactly
    // its 1408 bytes. The upper half needs no copy, because post[0..127] already overlaps
    // base[128..255].
    for (int i = 0; i < 128; i++) post[1024 - 128 + i] = base[i];
    return t;
  }();
  return table.data() + 256 + 128;
}

// IJG jidctint in 64-bit arithmetic (its JLONG on this platform), written from the published
// method: column pass with dequantization, descale by 11, row pass, descale by 18, then the
// range-limit table indexed with the value & 1023.
void ReferenceIdct(const int16_t* q, const int16_t* c, uint8_t out[64]) {
  // One-dimensional pass used for columns and rows alike; its results carry a factor of 2^13 from
  // the fixed-point constants. With only in[0] = 80, every output is 80 * 8192 = 655360, which the
  // column descale turns into 320; the row pass and its descale then give 10, and the table 138.
  auto pass = [](const int64_t in[8], int64_t o[8]) {
    int64_t z2 = in[2], z3 = in[6];
    int64_t z1 = (z2 + z3) * 4433;
    int64_t t2 = z1 + z3 * -15137, t3 = z1 + z2 * 6270;
    int64_t t0 = (in[0] + in[4]) * 8192, t1 = (in[0] - in[4]) * 8192;
    int64_t t10 = t0 + t3, t13 = t0 - t3, t11 = t1 + t2, t12 = t1 - t2;
    int64_t a0 = in[7], a1 = in[5], a2 = in[3], a3 = in[1];
    // These sums need the unscaled odd inputs, so they must be formed before a0 to a3 are
    // multiplied in place below.
    int64_t y1 = a0 + a3, y2 = a1 + a2, y3 = a0 + a2, y4 = a1 + a3;
    int64_t y5 = (y3 + y4) * 9633;
    a0 *= 2446;
    a1 *= 16819;
    a2 *= 25172;
    a3 *= 12299;
    y1 *= -7373;
    y2 *= -20995;
    y3 *= -16069;
    y4 *= -3196;
    // y3 and y4 must take up the shared term y5 before they are added into a0 to a3.
    y3 += y5;
    y4 += y5;
    a0 += y1 + y3;
    a1 += y2 + y4;
    a2 += y2 + y3;
    a3 += y1 + y4;
    // Outputs k and 7 - k share one even part and differ only in the sign of the odd part.
    o[0] = t10 + a3;
    o[7] = t10 - a3;
    o[1] = t11 + a2;
    o[6] = t11 - a2;
    o[2] = t12 + a1;
    o[5] = t12 - a1;
    o[3] = t13 + a0;
    o[4] = t13 - a0;
  };
  int64_t ws[64], in[8], o[8];
  for (int col = 0; col < 8; col++) {
    for (int k = 0; k < 8; k++) in[k] = int64_t{c[k * 8 + col]} * q[k * 8 + col];
    pass(in, o);
    // Adding 1024, half of 2^11, rounds to nearest. Shifting by 11 rather than 13 keeps two
    // fraction bits for the row pass, which the final shift by 18 removes together with the
    // transform's factor of 8.
    for (int k = 0; k < 8; k++) ws[k * 8 + col] = (o[k] + 1024) >> 11;
  }
  for (int row = 0; row < 8; row++) {
    for (int k = 0; k < 8; k++) in[k] = ws[row * 8 + k];
    pass(in, o);
    for (int k = 0; k < 8; k++) {
      const int64_t v = (o[k] + (1 << 17)) >> 18;
      // The mask makes a negative value a valid index and wraps values beyond the table's 1024
      // entries, so out-of-range results must go through it and not through a plain clamp.
      out[row * 8 + k] = IdctRangeLimit()[static_cast<int>(v) & 1023];
    }
  }
}

// Runs one transform and copies its 8x8 result to `out`, checking on the way that nothing beside
// the block was written. It has to return void, since ASSERT_EQ leaves the function with a bare
// return.
void RunIdct(KrelIdctFn f, const int16_t* q, const int16_t* c, uint8_t out[64]) {
  // Rows of a larger buffer at column 8, with guard bytes around the block.
  static uint8_t buffer[8][32];
  // The buffer is static and keeps the previous block, so the guard value is restored before every
  // call.
  for (auto& row : buffer) std::fill(std::begin(row), std::end(row), 0x5A);
  uint8_t* rows[8];
  for (int r = 0; r < 8; r++) rows[r] = buffer[r];
  f(q, c, rows, 8, IdctRangeLimit());
  for (int r = 0; r < 8; r++) {
    for (int x = 0; x < 32; x++) {
      if (x < 8 || x >= 16) {
        ASSERT_EQ(buffer[r][x], 0x5A) << "write outside the block at row " << r << " column " << x;
      }
    }
    std::copy(buffer[r] + 8, buffer[r] + 16, out + r * 8);
  }
}

// Realistic and sparse blocks take the vector kernel's 16-bit passes; wide-workspace blocks
// (every product fits 16 bits, the column pass's results do not) its 16-bit column pass and
// 32-bit row pass; extreme blocks its 32-bit passes.
enum class BlockKind { kRealistic, kSparse, kDcOnly, kWideWorkspace, kExtreme };

// Fills a quantization table and a coefficient block for one kind. The multipliers are drawn from
// 1 to 255, never 0, because two of the kinds divide by them.
void FillBlock(std::mt19937& rng, BlockKind kind, int16_t q[64], int16_t c[64]) {
  std::uniform_int_distribution<int> quant(1, 255);
  for (int i = 0; i < 64; i++) q[i] = static_cast<int16_t>(quant(rng));
  std::fill(c, c + 64, 0);
  switch (kind) {
    case BlockKind::kRealistic: {
      // The quantized DCT of 8-bit samples: smooth, noisy, or a full-swing checkerboard.
      double samples[64];
      const int style = std::uniform_int_distribution<int>(0, 2)(rng);
      const double base = std::uniform_real_distribution<double>(0, 255)(rng);
      for (int i = 0; i < 64; i++) {
        const int x = i % 8, y = i / 8;
        samples[i] = style == 0   ? base + (x - y) * 6.0
                     : style == 1 ? std::uniform_int_distribution<int>(0, 255)(rng)
                                  : ((x + y) % 2 == 0 ? 0 : 255);
        // Clamping keeps the gradient, which strays up to 42 from its base, within 8 bits;
        // subtracting 128 centres the samples as the forward transform expects.
        samples[i] = std::clamp(samples[i], 0.0, 255.0) - 128.0;
      }
      static const std::vector<double> basis = [] {
        std::vector<double> b(64);  // b[x * 8 + u] = cos((2x + 1) u pi / 16)
        for (int x = 0; x < 8; x++) {
          for (int u = 0; u < 8; u++) b[x * 8 + u] = std::cos((2 * x + 1) * u * M_PI / 16);
        }
        return b;
      }();
      for (int v = 0; v < 8; v++) {
        for (int u = 0; u < 8; u++) {
          double sum = 0;
          for (int i = 0; i < 64; i++) {
            sum += samples[i] * basis[(i % 8) * 8 + u] * basis[(i / 8) * 8 + v];
          }
          // Orthonormal DCT scaling: a flat block of centred value s gets a DC coefficient of 8 *
          // s, so s = 127 gives 1016 before quantization.
          sum *= (u == 0 ? std::sqrt(0.125) : 0.5) * (v == 0 ? std::sqrt(0.125) : 0.5);
          c[v * 8 + u] = static_cast<int16_t>(std::lround(sum / q[v * 8 + u]));
        }
      }
      break;
    }
    case BlockKind::kSparse: {
      const int n = std::uniform_int_distribution<int>(1, 4)(rng);
      for (int k = 0; k < n; k++) {
        const int at = std::uniform_int_distribution<int>(0, 63)(rng);
        // Dividing by the multiplier bounds the dequantized value by 1200 in magnitude. With q =
        // 100, a draw of 1150 stores 11, which stands for 1100; a draw of 80 stores 0. Positions
        // may repeat, and the later draw then wins.
        c[at] = static_cast<int16_t>(std::uniform_int_distribution<int>(-1200, 1200)(rng) / q[at]);
      }
      break;
    }
    case BlockKind::kDcOnly:
      c[0] = static_cast<int16_t>(std::uniform_int_distribution<int>(-32768, 32767)(rng));
      break;
    case BlockKind::kWideWorkspace:
      // A multiplier of 1 makes each product the coefficient itself. The column pass scales by
      // four, so a lone DC of 32767 becomes 131068 in the workspace, beyond 16 bits.
      std::fill(q, q + 64, static_cast<int16_t>(1));
      for (int i = 0; i < 64; i++) {
        c[i] = static_cast<int16_t>(std::uniform_int_distribution<int>(-32768, 32767)(rng));
      }
      break;
    // Keeps the random multipliers, so a product can reach 32768 * 255 = 8355840 in magnitude, far
    // outside 16 bits.
    case BlockKind::kExtreme:
      for (int i = 0; i < 64; i++) {
        c[i] = static_cast<int16_t>(std::uniform_int_distribution<int>(-32768, 32767)(rng));
      }
      break;
  }
}

// Extreme blocks stay out of this comparison: a product of 8355840 times 8192 is about 6.8e10,
// where the reference's 64-bit sums and wrapping 32-bit ones can part ways.
TEST(JpegIdctKernel, ScalarMatchesIjgArithmeticOnRealisticBlocks) {
  std::mt19937 rng(1);
  for (int n = 0; n < 20000; n++) {
    int16_t q[64], c[64];
    FillBlock(rng, n % 2 == 0 ? BlockKind::kRealistic : BlockKind::kSparse, q, c);
    uint8_t expected[64], got[64];
    ReferenceIdct(q, c, expected);
    RunIdct(KrelIdctIslow_scalar, q, c, got);
    ASSERT_TRUE(std::equal(expected, expected + 64, got)) << "block " << n;
  }
}

// Equality is exact, with no tolerance, so together with the scalar test above it ties the vector
// kernel to the reference on realistic and sparse blocks; for the other kinds the scalar routine
// is the only yardstick.
TEST(JpegIdctKernel, VectorMatchesScalarOnEveryKindOfBlock) {
  const KrelJpegDecodeKernels* vec = VectorOrSkip();
  if (vec == nullptr) GTEST_SKIP() << "no AVX2";
  std::mt19937 rng(2);
  for (BlockKind kind : {BlockKind::kRealistic, BlockKind::kSparse, BlockKind::kDcOnly, BlockKind::kWideWorkspace,
                         BlockKind::kExtreme}) {
    for (int n = 0; n < 20000; n++) {
      int16_t q[64], c[64];
      FillBlock(rng, kind, q, c);
      // Every third block gets one multiplier throughout: 32767 for n = 0, 6, 12 and -32768 for n
      // = 3, 9, 15. The coefficients keep their random values.
      if (kind == BlockKind::kExtreme && n % 3 == 0) {
        std::fill(q, q + 64, static_cast<int16_t>(n % 2 == 0 ? 32767 : -32768));  // beyond any 8-bit table
      }
      uint8_t scalar[64], vector[64];
      RunIdct(KrelIdctIslow_scalar, q, c, scalar);
      RunIdct(vec->idct, q, c, vector);
      ASSERT_TRUE(std::equal(scalar, scalar + 64, vector)) << "kind " << static_cast<int>(kind) << " block " << n;
    }
  }
}

// The flat-block shortcut: for a block with only a DC coefficient, every pixel both transforms
// write equals the one value, over the whole 16-bit range of coefficient and multiplier (where
// the 32-bit arithmetic wraps) as well as the values real tables give.
TEST(JpegIdctKernel, FlatBlockValueEqualsBothTransforms) {
  // Without AVX2 the list holds the scalar transform alone and the test still runs.
  std::vector<KrelIdctFn> transforms = {KrelIdctIslow_scalar};
  if (const KrelJpegDecodeKernels* vec = VectorOrSkip()) transforms.push_back(vec->idct);
  std::mt19937 rng(3);
  std::vector<std::pair<int16_t, int16_t>> cases;
  for (int16_t dc : {-32768, -2048, -1024, -129, -128, -1, 0, 1, 63, 64, 127, 128, 1023, 2047, 32767}) {
    for (int16_t mult : {-32768, -1, 1, 2, 5, 16, 99, 255, 256, 4096, 32767}) cases.emplace_back(dc, mult);
  }
  for (int n = 0; n < 20000; n++) {
    // Odd n draws a multiplier an 8-bit table could hold, or 0; even n draws from all 16 bits,
    // negative values included.
    cases.emplace_back(static_cast<int16_t>(rng()), static_cast<int16_t>(n % 2 ? rng() % 256 : rng()));
  }
  for (const auto& [dc, mult] : cases) {
    int16_t q[64], c[64] = {};
    // The other multipliers are nonzero while their coefficients are zero, so only c[0] * q[0] may
    // affect the result. For dc 64 and multiplier 2, the product 128 gives 16 after both passes,
    // and the table returns 144.
    std::fill(q, q + 64, static_cast<int16_t>(7));
    q[0] = mult;
    c[0] = dc;
    const uint8_t flat = KrelIdctIslowDcOnly(dc, mult, IdctRangeLimit());
    for (KrelIdctFn f : transforms) {
      uint8_t out[64];
      RunIdct(f, q, c, out);
      ASSERT_TRUE(std::all_of(out, out + 64, [&](uint8_t v) { return v == flat; }))
          << "dc " << dc << " multiplier " << mult << ": transform gives " << int(out[0]) << ", shortcut " << int(flat);
    }
  }
}

// ---- Colour conversion ----

KrelYccRgbTables MakeTables() {
  // Static because the returned struct points into it. From the origin at 256, valid indices run
  // from -256 to 1151, which covers the extremes of luma plus chroma: -227 and 480, both in blue.
  static std::vector<uint8_t> limit = [] {
    std::vector<uint8_t> t(5 * 256 + 128, 0);
    for (int i = 0; i < 256; i++) t[256 + i] = static_cast<uint8_t>(i);
    for (int i = 512; i < 5 * 256 + 128; i++) t[i] = 255;
    return t;
  }();
  KrelYccRgbTables t{};
  for (int i = 0; i < 256; i++) {
    const int x = i - 128;
    t.crRTab[i] = (91881 * x + 32768) >> 16;
    t.cbBTab[i] = (116130 * x + 32768) >> 16;
    // The green terms stay unshifted and are added before one shift by 16. The rounding constant
    // 32768 sits in the Cb table only, so that the sum receives it once; shifting each term alone
    // could change the result by one.
    t.crGTab[i] = -46802 * x;
    t.cbGTab[i] = -22554 * x + 32768;
  }
  t.rangeLimit = limit.data() + 256;
  return t;
}

uint8_t Clamp(int v) { return static_cast<uint8_t>(std::clamp(v, 0, 255)); }

// Luma runs 0 to 255 along the row while the loops step Cb and Cr, which covers all 2^24 triples.
TEST(JpegColorKernel, ScalarAndVectorEqualTheJfifEquationsForEveryTriple) {
  const KrelJpegDecodeKernels* vec = VectorOrSkip();
  const KrelYccRgbTables tables = MakeTables();
  std::vector<uint8_t> y(256), cb(256), cr(256);
  for (int i = 0; i < 256; i++) y[i] = static_cast<uint8_t>(i);
  std::vector<uint8_t> scalar(3 * 256), vector(3 * 256 + 16, 0xEE);
  for (int b = 0; b < 256; b++) {
    for (int r = 0; r < 256; r++) {
      std::fill(cb.begin(), cb.end(), static_cast<uint8_t>(b));
      std::fill(cr.begin(), cr.end(), static_cast<uint8_t>(r));
      KrelYccRgbConvert_scalar(&tables, y.data(), cb.data(), cr.data(), scalar.data(), 256);
      for (int i = 0; i < 256; i++) {
        // Computed without the tables, so an error in MakeTables shows up too. For luma 100, Cb
        // 128 and Cr 228, red adds 140 and gives 240, and green adds -71 and gives 29.
        const int rr = Clamp(i + ((91881 * (r - 128) + 32768) >> 16));
        const int gg = Clamp(i + ((-22554 * (b - 128) - 46802 * (r - 128) + 32768) >> 16));
        const int bb = Clamp(i + ((116130 * (b - 128) + 32768) >> 16));
        ASSERT_EQ(scalar[3 * i], rr);
        ASSERT_EQ(scalar[3 * i + 1], gg);
        ASSERT_EQ(scalar[3 * i + 2], bb);
      }
      if (vec != nullptr) {
        vec->yccRgb(&tables, y.data(), cb.data(), cr.data(), vector.data(), 256);
        ASSERT_TRUE(std::equal(scalar.begin(), scalar.end(), vector.begin())) << "cb " << b << " cr " << r;
      }
    }
  }
}

TEST(JpegColorKernel, VectorWritesExactlyThreeBytesPerPixelForEveryWidth) {
  const KrelJpegDecodeKernels* vec = VectorOrSkip();
  if (vec == nullptr) GTEST_SKIP() << "no AVX2";
  const KrelYccRgbTables tables = MakeTables();
  std::mt19937 rng(3);
  std::vector<uint8_t> y(200), cb(200), cr(200);
  // Covers rows shorter than a vector as well as many lengths of remainder. The inputs are 200
  // samples long, so a kernel may read past `width`, but the 64 guard bytes catch a write past 3 *
  // width.
  for (int width = 1; width <= 100; width++) {
    for (size_t i = 0; i < y.size(); i++) {
      y[i] = static_cast<uint8_t>(rng());
      cb[i] = static_cast<uint8_t>(rng());
      cr[i] = static_cast<uint8_t>(rng());
    }
    std::vector<uint8_t> scalar(3 * width), vector(3 * width + 64, 0xEE);
    KrelYccRgbConvert_scalar(&tables, y.data(), cb.data(), cr.data(), scalar.data(), width);
    vec->yccRgb(&tables, y.data(), cb.data(), cr.data(), vector.data(), width);
    ASSERT_TRUE(std::equal(scalar.begin(), scalar.end(), vector.begin())) << "width " << width;
    for (size_t i = 3 * width; i < vector.size(); i++) {
      ASSERT_EQ(vector[i], 0xEE) << "width " << width << " wrote byte " << i;
    }
  }
}

// ---- Up-sampling ----

// The filters written out from their published forms: this format's rounding (+4/+5 and
// +11/+10, the 2x1 filter clamped at 255) and libjpeg's jdsample.c (+1/+2 and +8/+7).
struct RoundingCase {
  // The biases added before the shift, by filter and by the parity of the output pixel x.
  KrelUpsampleRounding rounding;
  int h2v1Even, h2v1Odd, h2v2Even, h2v2Odd;
};
const RoundingCase kRoundings[] = {{KrelUpsampleRounding::FORMAT, 4, 5, 11, 10},
                                   {KrelUpsampleRounding::IJG, 1, 2, 8, 7}};

// Output pixel x lies nearest input sample i = x / 2 and mixes it 3:1 with its left neighbour when
// x is even, its right one when odd; the two outermost pixels copy the edge sample. With in[i] =
// 10 and left neighbour 20, FORMAT gives 54 >> 2 = 13 and IJG 51 >> 2 = 12.
uint8_t ReferenceH2V1(const RoundingCase& r, const std::vector<uint8_t>& in, uint32_t w, uint32_t x) {
  const uint32_t i = x / 2;
  int v;
  if (x % 2 == 0) {
    v = i == 0 ? in[0] : (3 * in[i] + in[i - 1] + r.h2v1Even) >> 2;
  } else {
    v = i == w - 1 ? in[w - 1] : (3 * in[i] + in[i + 1] + r.h2v1Odd) >> 2;
  }
  // Only the FORMAT biases need the clamp: on all-255 input they give 1024 >> 2 or 1025 >> 2, both
  // 256, which would wrap to 0 in a byte.
  return static_cast<uint8_t>(std::min(v, 255));
}

// Weights the rows 3:1 first and the columns 3:1 after that, without rounding in between, for a
// total weight of 16. No clamp is needed: the largest sum is 16 * 255 + 11 = 4091, and 4091 >> 4
// is 255.
uint8_t ReferenceH2V2(const RoundingCase& r, const std::vector<uint8_t>& nearRow, const std::vector<uint8_t>& farRow,
                      uint32_t w, uint32_t x) {
  auto c = [&](uint32_t i) { return 3 * nearRow[i] + farRow[i]; };
  const uint32_t i = x / 2;
  if (x % 2 == 0) {
    return static_cast<uint8_t>(i == 0 ? (4 * c(0) + r.h2v2Even) >> 4 : (3 * c(i) + c(i - 1) + r.h2v2Even) >> 4);
  }
  return static_cast<uint8_t>(i == w - 1 ? (4 * c(w - 1) + r.h2v2Odd) >> 4 : (3 * c(i) + c(i + 1) + r.h2v2Odd) >> 4);
}

TEST(JpegUpsampleKernel, BothRowFiltersMatchTheFormulasForEveryWidthAndRounding) {
  const KrelJpegDecodeKernels* vec = VectorOrSkip();
  std::mt19937 rng(4);
  std::vector<uint32_t> widths;
  // Widths count input samples, each row yielding twice as many pixels. They start at 2, so the
  // first and last sample are always distinct.
  for (uint32_t w = 2; w <= 70; w++) widths.push_back(w);
  widths.insert(widths.end(), {255, 256, 257, 1000, 4094});
  for (const RoundingCase& r : kRoundings) {
    for (uint32_t w : widths) {
      for (int trial = 0; trial < 4; trial++) {
        // Trial 0 saturates: 3 * 255 + 255 + 5 exceeds a byte in the 2x1 filter.
        std::vector<uint8_t> nearRow(w + kKrelRowSlack), farRow(w + kKrelRowSlack);
        // The slack past w is filled as well; in the random trials, a kernel whose output depended
        // on it would miss the formula.
        for (uint32_t i = 0; i < nearRow.size(); i++) {
          nearRow[i] = trial == 0 ? 255 : static_cast<uint8_t>(rng());
          farRow[i] = trial == 0 ? 255 : static_cast<uint8_t>(rng());
        }
        std::vector<uint8_t> h2v1s(2 * w + kKrelRowSlack, 0xEE), h2v2s(2 * w + kKrelRowSlack, 0xEE);
        KrelH2V1FancyRow_scalar(nearRow.data(), w, r.rounding, h2v1s.data());
        KrelH2V2FancyRow_scalar(nearRow.data(), farRow.data(), w, r.rounding, h2v2s.data());
        for (uint32_t x = 0; x < 2 * w; x++) {
          ASSERT_EQ(h2v1s[x], ReferenceH2V1(r, nearRow, w, x)) << "w " << w << " x " << x;
          ASSERT_EQ(h2v2s[x], ReferenceH2V2(r, nearRow, farRow, w, x)) << "w " << w << " x " << x;
        }
        if (vec == nullptr) continue;
        std::vector<uint8_t> h2v1v(2 * w + kKrelRowSlack, 0xEE), h2v2v(2 * w + kKrelRowSlack, 0xEE);
        vec->h2v1Fancy(nearRow.data(), w, r.rounding, h2v1v.data());
        vec->h2v2Fancy(nearRow.data(), farRow.data(), w, r.rounding, h2v2v.data());
        // Compares the first 2 * w pixels only: the output slack is room a kernel may overwrite.
        ASSERT_TRUE(std::equal(h2v1s.begin(), h2v1s.begin() + 2 * w, h2v1v.begin())) << "w " << w;
        ASSERT_TRUE(std::equal(h2v2s.begin(), h2v2s.begin() + 2 * w, h2v2v.begin())) << "w " << w;
      }
    }
  }
}

}  // namespace
