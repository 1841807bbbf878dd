/*
 * Fills RGB pictures from formulas and a seeded generator, and measures or crops them.
 * MakeSyntheticImage allocates the buffer and hands it to one fill routine; those that need
 * randomness share its generator, so the picture depends on the number and order of draws. Adding
 * or skipping a draw changes every random value after it. The standard fixes the output of mt19937
 * but not that of the distributions, so noisy pictures can differ between standard libraries.
 */
#include "support/synthetic_image.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

namespace {
// Limits before the cast, as converting an out-of-range double to uint8_t is undefined: 300
// becomes 255 and -3 becomes 0.
uint8_t Clamp(double v) { return static_cast<uint8_t>(std::min(255.0, std::max(0.0, std::round(v)))); }

// No bounds check: x and y must lie inside the picture.
void Put(RgbImage& img, uint32_t x, uint32_t y, double r, double g, double b) {
  uint8_t* p = img.Row(y) + static_cast<size_t>(x) * 3;
  p[0] = Clamp(r);
  p[1] = Clamp(g);
  p[2] = Clamp(b);
}

void FillGradient(RgbImage& img) {
  for (uint32_t y = 0; y < img.height; ++y) {
    for (uint32_t x = 0; x < img.width; ++x) {
      // Dividing by width - 1 makes the last column exactly 1; a one-pixel side would divide by
      // zero and uses 0 instead.
      const double fx = img.width > 1 ? double(x) / (img.width - 1) : 0.0;
      const double fy = img.height > 1 ? double(y) / (img.height - 1) : 0.0;
      Put(img, x, y, 255 * fx, 255 * fy, 128 + 100 * std::sin(3.0 * (fx + fy)));
    }
  }
}

void FillTexture(RgbImage& img) {
  for (uint32_t y = 0; y < img.height; ++y) {
    for (uint32_t x = 0; x < img.width; ++x) {
      // v stays within 128 ± 100, so none of the three channels reaches the clamp.
      const double v = 128 + 60 * std::sin(x * 0.9) * std::cos(y * 0.7) + 40 * std::sin((x + 2 * y) * 0.31);
      Put(img, x, y, v, 255 - v, 0.5 * v + 60);
    }
  }
}

void FillNoise(RgbImage& img, std::mt19937& rng) {
  for (auto& p : img.pixels) p = static_cast<uint8_t>(rng());
}

void FillEdges(RgbImage& img) {
  for (uint32_t y = 0; y < img.height; ++y) {
    for (uint32_t x = 0; x < img.width; ++x) {
      // Cells are 13 x 11 pixels. Green follows the cell even on a diagonal line, so pixel (0, 0),
      // on both, becomes 0, 30, 255.
      const bool check = ((x / 13) + (y / 11)) % 2 == 0;
      const bool line = (x + y) % 29 < 2;
      Put(img, x, y, line ? 0 : (check ? 240 : 20), check ? 30 : 220, line ? 255 : 90);
    }
  }
}

void FillPhoto(RgbImage& img, std::mt19937& rng) {
  std::normal_distribution<double> noise(0.0, 6.0);
  const uint32_t cx = img.width / 2, cy = img.height / 2;
  for (uint32_t y = 0; y < img.height; ++y) {
    for (uint32_t x = 0; x < img.width; ++x) {
      const double fx = double(x) / std::max(1u, img.width), fy = double(y) / std::max(1u, img.height);
      double r = 200 * fx + 30 + 25 * std::sin(x * 0.21) * std::cos(y * 0.17);
      double g = 180 * fy + 40 + 20 * std::sin((x + y) * 0.05);
      double b = 150 + 80 * std::sin(fx * 6.0 + fy * 4.0);
      const double dx = double(x) - cx, dy = double(y) - cy;
      const double radius = std::min(img.width, img.height) / 3.0;
      if (dx * dx + dy * dy < radius * radius) {  // a sharp-edged disc
        r = 230;
        g = 60 + 10 * std::sin(y * 0.9);
        b = 90;
      }
      // Applied after the disc, so the lines cross it too.
      if (x % 97 < 3) {  // thin dark lines
        r *= 0.2;
        g *= 0.2;
        b *= 0.2;
      }
      // Overrides disc and lines and gets no noise, so the area is exactly uniform. At height 45
      // the limit is 33, so it starts at row 34.
      if (y > img.height * 3 / 4 && x < img.width / 4) {  // a flat area
        r = g = b = 245;
      } else {
        r += noise(rng);
        g += noise(rng);
        b += noise(rng);
      }
      Put(img, x, y, r, g, b);
    }
  }
}

void FillTissue(RgbImage& img, std::mt19937& rng) {
  std::fill(img.pixels.begin(), img.pixels.end(), 255);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::normal_distribution<double> noise(0.0, 5.0);
  // Gives 4 to 8 islands.
  const int islands = 4 + static_cast<int>(rng() % 5);
  struct Island {
    double cx, cy, rx, ry;
  };
  std::vector<Island> list;
  for (int i = 0; i < islands; ++i) {
    // Braces evaluate left to right, which fixes the order of the four draws. Radii are 5 to 17
    // percent of the side, so 50 to 170 pixels for a side of 1000.
    list.push_back({u(rng) * img.width, u(rng) * img.height, (0.05 + 0.12 * u(rng)) * img.width,
                    (0.05 + 0.12 * u(rng)) * img.height});
  }
  for (uint32_t y = 0; y < img.height; ++y) {
    for (uint32_t x = 0; x < img.width; ++x) {
      for (const auto& is : list) {
        const double dx = (x - is.cx) / is.rx, dy = (y - is.cy) / is.ry;
        // The sine term shifts the ellipse equation by up to 0.15, which makes the outline uneven.
        const double d = dx * dx + dy * dy + 0.15 * std::sin(x * 0.05) * std::cos(y * 0.04);
        if (d < 1.0) {
          const double nuclei = (std::sin(x * 0.35) * std::sin(y * 0.31) > 0.85) ? -90 : 0;
          Put(img, x, y, 200 + nuclei * 0.6 + noise(rng), 110 + nuclei + noise(rng), 170 + nuclei * 0.3 + noise(rng));
          // The first matching island wins, so a pixel where islands overlap is drawn once.
          break;
        }
      }
    }
  }
}
}  // namespace

RgbImage MakeSyntheticImage(uint32_t width, uint32_t height, Pattern pattern, uint32_t seed) {
  RgbImage img;
  img.width = width;
  img.height = height;
  // Widened before multiplying so that large sizes do not overflow 32 bits.
  img.pixels.assign(static_cast<size_t>(width) * height * 3, 0);
  std::mt19937 rng(seed);
  switch (pattern) {
    case Pattern::kGradient: FillGradient(img); break;
    case Pattern::kTexture: FillTexture(img); break;
    case Pattern::kNoise: FillNoise(img, rng); break;
    case Pattern::kEdges: FillEdges(img); break;
    case Pattern::kFlat: {
      const uint8_t c[3] = {static_cast<uint8_t>(rng()), static_cast<uint8_t>(rng()), static_cast<uint8_t>(rng())};
      for (size_t i = 0; i < img.pixels.size(); ++i) img.pixels[i] = c[i % 3];
      break;
    }
    case Pattern::kPhoto: FillPhoto(img, rng); break;
    case Pattern::kTissue: FillTissue(img, rng); break;
  }
  return img;
}

double Psnr(const uint8_t* a, const uint8_t* b, size_t n) {
  double sum = 0.0;
  for (size_t i = 0; i < n; ++i) {
    const double d = double(a[i]) - double(b[i]);
    sum += d * d;
  }
  // Avoids dividing by zero; empty input counts as identical. For comparison, a difference of 1 in
  // every byte gives about 48.1 dB.
  if (sum == 0.0 || n == 0) return std::numeric_limits<double>::infinity();
  return 10.0 * std::log10(255.0 * 255.0 / (sum / double(n)));
}

double Psnr(const RgbImage& a, const RgbImage& b) {
  // 0 dB fails any positive threshold, and returning here keeps the loop from reading past the
  // smaller buffer.
  if (a.width != b.width || a.height != b.height) return 0.0;
  return Psnr(a.pixels.data(), b.pixels.data(), a.pixels.size());
}

RgbImage Crop(const RgbImage& img, uint32_t x, uint32_t y, uint32_t w, uint32_t h) {
  RgbImage out;
  // The origin is clamped first so the subtractions below cannot wrap: x = 130 in a picture 100
  // wide becomes 100 and yields width 0.
  x = std::min(x, img.width);
  y = std::min(y, img.height);
  out.width = std::min(w, img.width - x);
  out.height = std::min(h, img.height - y);
  out.pixels.resize(static_cast<size_t>(out.width) * out.height * 3);
  for (uint32_t r = 0; r < out.height; ++r) {
    std::copy_n(img.Row(y + r) + static_cast<size_t>(x) * 3, static_cast<size_t>(out.width) * 3, out.Row(r));
  }
  return out;
}
