// Deterministic synthetic RGB pictures for codec and pyramid tests, and picture comparisons.
#ifndef QRX_TESTS_SUPPORT_SYNTHETIC_IMAGE_H
#define QRX_TESTS_SUPPORT_SYNTHETIC_IMAGE_H

#include <cstddef>
#include <cstdint>
#include <vector>

struct RgbImage {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> pixels;  // width * height * 3, rows top to bottom, R G B

  uint8_t* Row(uint32_t y) { return pixels.data() + static_cast<size_t>(y) * width * 3; }
  const uint8_t* Row(uint32_t y) const { return pixels.data() + static_cast<size_t>(y) * width * 3; }
};

enum class Pattern {
  kGradient,  // smooth colour ramps
  kTexture,   // periodic fine texture
  kNoise,     // uniform random noise
  kEdges,     // hard-edged shapes and lines
  kFlat,      // one colour
  kPhoto,     // a mix of all of the above: the default "photographic" content
  kTissue,    // coloured stained islands on a white background
};

RgbImage MakeSyntheticImage(uint32_t width, uint32_t height, Pattern pattern, uint32_t seed);

// Peak signal-to-noise ratio in dB over n bytes (infinity when identical).
double Psnr(const uint8_t* a, const uint8_t* b, size_t n);
double Psnr(const RgbImage& a, const RgbImage& b);

// A rectangle cut out of a picture (clamped to the picture).
RgbImage Crop(const RgbImage& img, uint32_t x, uint32_t y, uint32_t w, uint32_t h);

#endif  // QRX_TESTS_SUPPORT_SYNTHETIC_IMAGE_H
