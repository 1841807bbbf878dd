// Reference down-scaling for the resizer and the pyramid tests, written from the rounding rules
// alone: factors 1x1 copy; otherwise output (i, j) is the rounded mean of the source samples at
// columns x0, x0 + 1 and rows y0, y0 + 1 with x0 = f * i + (f - 1) / 2, where a right neighbour
// beyond the row leaves the mean of the column pair ((a + c + 1) >> 1) and a lower row beyond the
// picture repeats the last row.
#ifndef QRX_TESTS_SUPPORT_REF_SHRINK_H
#define QRX_TESTS_SUPPORT_REF_SHRINK_H

#include <cstdint>
#include <vector>

#include "support/synthetic_image.h"

std::vector<uint8_t> RefShrinkRaw(const std::vector<uint8_t>& src, uint32_t width, uint32_t height, uint32_t channel,
                                  uint32_t fx, uint32_t fy, uint32_t* outWidth, uint32_t* outHeight);

RgbImage RefShrink(const RgbImage& img, uint32_t factor);

// Pastes `tile` into `canvas` at (x, y); the canvas must hold it.
void Paste(RgbImage* canvas, const RgbImage& tile, uint32_t x, uint32_t y);

#endif  // QRX_TESTS_SUPPORT_REF_SHRINK_H
