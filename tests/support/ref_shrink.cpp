/*
 * Computes expected results for image reduction and assembles tiles into a larger picture. Each
 * output pixel is the rounded mean of the two-by-two samples at the middle of its source block,
 * not of the whole block. Both factors must be at least 1.
 */
#include "support/ref_shrink.h"

#include <algorithm>
#include <cstring>

std::vector<uint8_t> RefShrinkRaw(const std::vector<uint8_t>& src, uint32_t width, uint32_t height, uint32_t channel,
                                  uint32_t fx, uint32_t fy, uint32_t* outWidth, uint32_t* outHeight) {
  *outWidth = (width + fx - 1) / fx;
  *outHeight = (height + fy - 1) / fy;
  // Without this, a factor of 1 would still average each pixel with its neighbours.
  if (fx == 1 && fy == 1) {
    return src;
  }
  const size_t stride = static_cast<size_t>(width) * channel;
  std::vector<uint8_t> out(static_cast<size_t>(*outWidth) * *outHeight * channel);
  uint8_t* o = out.data();
  for (uint32_t j = 0; j < *outHeight; ++j) {
    // For a factor of 4 the offset is (4 - 1) / 2 = 1, so block 0 uses rows 1 and 2 and block 1
    // rows 5 and 6. Rows past the bottom repeat the last one.
    const uint32_t yTop = fy * j + (fy - 1) / 2;
    const uint8_t* up = src.data() + std::min(yTop, height - 1) * stride;
    const uint8_t* down = src.data() + std::min(yTop + 1, height - 1) * stride;
    for (uint32_t i = 0; i < *outWidth; ++i) {
      const uint32_t xLeft = fx * i + (fx - 1) / 2;
      const size_t a = static_cast<size_t>(std::min(xLeft, width - 1)) * channel;
      // With no column to the right, only the two vertical samples are averaged.
      if (xLeft + 1 < width) {
        for (uint32_t c = 0; c < channel; ++c) {
          *o++ = static_cast<uint8_t>((up[a + c] + up[a + channel + c] + down[a + c] + down[a + channel + c] + 2) >> 2);
        }
      } else {
        for (uint32_t c = 0; c < channel; ++c) {
          *o++ = static_cast<uint8_t>((up[a + c] + down[a + c] + 1) >> 1);
        }
      }
    }
  }
  return out;
}

RgbImage RefShrink(const RgbImage& img, uint32_t factor) {
  RgbImage out;
  out.pixels = RefShrinkRaw(img.pixels, img.width, img.height, 3, factor, factor, &out.width, &out.height);
  return out;
}

// Does no clipping: the tile must lie wholly inside the canvas.
void Paste(RgbImage* canvas, const RgbImage& tile, uint32_t x, uint32_t y) {
  for (uint32_t r = 0; r < tile.height; ++r) {
    std::memcpy(canvas->Row(y + r) + static_cast<size_t>(x) * 3, tile.Row(r), static_cast<size_t>(tile.width) * 3);
  }
}
