// Vector twin of KrelRgbYccConvertRow_scalar: 32 pixels per step, the same integers as the table form.
#include <immintrin.h>

#include "imagekernels/simd/jpeg_color_enc.h"

namespace {
// Shuffle masks that gather every third byte of 48 bytes (three 16-byte pieces) into one plane:
// [plane][piece][byte], -1 clears the byte. Both lanes use the same mask.
struct alignas(32) PlaneMasks {
  int8_t mask[3][3][32];
};
constexpr PlaneMasks MakePlaneMasks() {
  PlaneMasks m{};
  for (int plane = 0; plane < 3; ++plane) {
    for (int piece = 0; piece < 3; ++piece) {
      for (int i = 0; i < 16; ++i) {
        const int src = plane + 3 * i - 16 * piece;
        const auto v = static_cast<int8_t>((src >= 0 && src < 16) ? src : -1);
        m.mask[plane][piece][i] = v;
        m.mask[plane][piece][16 + i] = v;
      }
    }
  }
  return m;
}
constexpr PlaneMasks kPlaneMasks = MakePlaneMasks();

inline __m256i Load(const void* p) { return _mm256_load_si256(static_cast<const __m256i*>(p)); }

// One plane of 32 pixels from the pieces a = [bytes 0..15 | 48..63], b = [16..31 | 64..79],
// c = [32..47 | 80..95]: pixels 0..15 in the low lane, 16..31 in the high lane.
inline __m256i GatherPlane(__m256i a, __m256i b, __m256i c, int plane) {
  return _mm256_or_si256(_mm256_or_si256(_mm256_shuffle_epi8(a, Load(kPlaneMasks.mask[plane][0])),
                                         _mm256_shuffle_epi8(b, Load(kPlaneMasks.mask[plane][1]))),
                         _mm256_shuffle_epi8(c, Load(kPlaneMasks.mask[plane][2])));
}

struct Factors {
  __m256i yRg, yBg, cbRg, crGb, yRound, cRound;
};

// Y, Cb and Cr of sixteen pixels given as 16-bit lanes, as 16-bit results in the same lanes.
inline void Convert16(const Factors& k, __m256i r, __m256i g, __m256i b, __m256i& y, __m256i& cb, __m256i& cr) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i rgLo = _mm256_unpacklo_epi16(r, g), rgHi = _mm256_unpackhi_epi16(r, g);
  const __m256i bgLo = _mm256_unpacklo_epi16(b, g), bgHi = _mm256_unpackhi_epi16(b, g);
  const __m256i gbLo = _mm256_unpacklo_epi16(g, b), gbHi = _mm256_unpackhi_epi16(g, b);
  // R << 15 and B << 15 as 32-bit lanes: the value in the upper half, shifted down by one.
  const __m256i r15Lo = _mm256_srli_epi32(_mm256_unpacklo_epi16(zero, r), 1);
  const __m256i r15Hi = _mm256_srli_epi32(_mm256_unpackhi_epi16(zero, r), 1);
  const __m256i b15Lo = _mm256_srli_epi32(_mm256_unpacklo_epi16(zero, b), 1);
  const __m256i b15Hi = _mm256_srli_epi32(_mm256_unpackhi_epi16(zero, b), 1);
  auto finish = [](__m256i lo, __m256i hi) {
    return _mm256_packus_epi32(_mm256_srli_epi32(lo, 16), _mm256_srli_epi32(hi, 16));
  };
  y = finish(
      _mm256_add_epi32(_mm256_add_epi32(_mm256_madd_epi16(rgLo, k.yRg), _mm256_madd_epi16(bgLo, k.yBg)), k.yRound),
      _mm256_add_epi32(_mm256_add_epi32(_mm256_madd_epi16(rgHi, k.yRg), _mm256_madd_epi16(bgHi, k.yBg)), k.yRound));
  cb = finish(_mm256_add_epi32(_mm256_add_epi32(_mm256_madd_epi16(rgLo, k.cbRg), b15Lo), k.cRound),
              _mm256_add_epi32(_mm256_add_epi32(_mm256_madd_epi16(rgHi, k.cbRg), b15Hi), k.cRound));
  cr = finish(_mm256_add_epi32(_mm256_add_epi32(_mm256_madd_epi16(gbLo, k.crGb), r15Lo), k.cRound),
              _mm256_add_epi32(_mm256_add_epi32(_mm256_madd_epi16(gbHi, k.crGb), r15Hi), k.cRound));
}

inline __m256i PairOf(int16_t lo, int16_t hi) {
  return _mm256_set1_epi32(
      static_cast<int32_t>((static_cast<uint32_t>(static_cast<uint16_t>(hi)) << 16) | static_cast<uint16_t>(lo)));
}
}  // namespace

void KrelRgbYccConvertRow_avx2(const int64_t* /*table*/, const uint8_t* rgb, uint32_t width, uint8_t* y, uint8_t* cb,
                               uint8_t* cr) {
  // Factor pairs for _mm256_madd_epi16. 38470 does not fit a signed 16-bit factor, so G is
  // split into 22086 G + 16384 G.
  Factors k;
  k.yRg = PairOf(19595, 22086);
  k.yBg = PairOf(7471, 16384);
  k.cbRg = PairOf(-11059, -21709);
  k.crGb = PairOf(-27439, -5329);
  k.yRound = _mm256_set1_epi32(32768);
  k.cRound = _mm256_set1_epi32((128 << 16) + 32767);
  const __m256i zero = _mm256_setzero_si256();
  uint32_t x = 0;
  for (; x + 32 <= width; x += 32) {
    const uint8_t* p = rgb + 3 * static_cast<size_t>(x);
    const __m256i a =
        _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(p + 48), reinterpret_cast<const __m128i*>(p));
    const __m256i b =
        _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(p + 64), reinterpret_cast<const __m128i*>(p + 16));
    const __m256i c =
        _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(p + 80), reinterpret_cast<const __m128i*>(p + 32));
    const __m256i r8 = GatherPlane(a, b, c, 0), g8 = GatherPlane(a, b, c, 1), b8 = GatherPlane(a, b, c, 2);
    // Widening with unpack keeps the lanes: pixels 0..7 | 16..23 and 8..15 | 24..31. Packing the
    // two halves again below restores the pixel order.
    __m256i y0, cb0, cr0, y1, cb1, cr1;
    Convert16(k, _mm256_unpacklo_epi8(r8, zero), _mm256_unpacklo_epi8(g8, zero), _mm256_unpacklo_epi8(b8, zero), y0,
              cb0, cr0);
    Convert16(k, _mm256_unpackhi_epi8(r8, zero), _mm256_unpackhi_epi8(g8, zero), _mm256_unpackhi_epi8(b8, zero), y1,
              cb1, cr1);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(y + x), _mm256_packus_epi16(y0, y1));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(cb + x), _mm256_packus_epi16(cb0, cb1));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(cr + x), _mm256_packus_epi16(cr0, cr1));
  }
  for (; x < width; ++x) {
    const int32_t r = rgb[3 * x], g = rgb[3 * x + 1], b = rgb[3 * x + 2];
    y[x] = static_cast<uint8_t>((19595 * r + 38470 * g + 7471 * b + 32768) >> 16);
    cb[x] = static_cast<uint8_t>((-11059 * r - 21709 * g + 32768 * b + (128 << 16) + 32767) >> 16);
    cr[x] = static_cast<uint8_t>((32768 * r - 27439 * g - 5329 * b + (128 << 16) + 32767) >> 16);
  }
}
