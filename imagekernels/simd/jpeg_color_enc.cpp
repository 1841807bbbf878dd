/*
 * Turns packed RGB into separate Y, Cb and Cr rows by adding three precomputed products per sample
 * and dropping the 16 fraction bits. The table must be filled before a row is converted, and it
 * already carries the rounding and chroma offset, so the row loop only adds and shifts.
 */
#include "imagekernels/simd/jpeg_color_enc.h"

namespace {
constexpr int kScaleBits = 16;
constexpr int64_t kOneHalf = int64_t{1} << (kScaleBits - 1);
constexpr int64_t kCbCrOffset = int64_t{128} << kScaleBits;
constexpr int64_t kFix0299 = 19595;  // round(0.29900 * 65536)
constexpr int64_t kFix0587 = 38470;
constexpr int64_t kFix0114 = 7471;
constexpr int64_t kFix0169 = 11059;  // 0.16874
constexpr int64_t kFix0331 = 21709;  // 0.33126
constexpr int64_t kFix0500 = 32768;
constexpr int64_t kFix0419 = 27439;  // 0.41869
constexpr int64_t kFix0081 = 5329;   // 0.08131

enum : uint32_t {
  kRY = 0,
  kGY = 1 * 256,
  kBY = 2 * 256,
  kRCb = 3 * 256,
  kGCb = 4 * 256,
  kBCb = 5 * 256,
  // Sharing the list also gives Cr the offset and rounding stored in it.
  kRCr = kBCb,  // B->Cb and R->Cr are the same products
  kGCr = 6 * 256,
  kBCr = 7 * 256,
};
}  // namespace

void KrelRgbYccBuildTable(int64_t* table) {
  for (int64_t i = 0; i < 256; ++i) {
    table[kRY + i] = kFix0299 * i;
    table[kGY + i] = kFix0587 * i;
    // Rounding sits in one of the three lists, so each sum gets it once.
    table[kBY + i] = kFix0114 * i + kOneHalf;
    table[kRCb + i] = -kFix0169 * i;
    table[kGCb + i] = -kFix0331 * i;
    // Rounding of 0.5 - epsilon keeps the largest Cb and Cr at 255.
    table[kBCb + i] = kFix0500 * i + kCbCrOffset + kOneHalf - 1;
    table[kGCr + i] = -kFix0419 * i;
    table[kBCr + i] = -kFix0081 * i;
  }
}

void KrelRgbYccConvertRow_scalar(const int64_t* table, const uint8_t* rgb, uint32_t width, uint8_t* y, uint8_t* cb,
                                 uint8_t* cr) {
  for (uint32_t x = 0; x < width; ++x, rgb += 3) {
    const uint32_t r = rgb[0], g = rgb[1], b = rgb[2];
    y[x] = static_cast<uint8_t>((table[kRY + r] + table[kGY + g] + table[kBY + b]) >> kScaleBits);
    // No clamp is needed: pure blue sums to 16777215, one below 256 << 16, giving 255, and pure
    // yellow to 65535, giving 0.
    cb[x] = static_cast<uint8_t>((table[kRCb + r] + table[kGCb + g] + table[kBCb + b]) >> kScaleBits);
    cr[x] = static_cast<uint8_t>((table[kRCr + r] + table[kGCr + g] + table[kBCr + b]) >> kScaleBits);
  }
}
