// The example acquisition program: paints a deterministic tissue-like slide (stained islands on
// white glass), cuts two scanned regions of it into 256 x 256 JPEG tiles with the library's own
// encoder, and writes a container file through the public interface with a label, a preview, a
// thumbnail, the scanner strings and a private entry. Prints what it wrote.
//
//   qrx_demo [output file]        (default: demo_slide.qrx)
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "qrx_sdk.h"

namespace {

// Paints one RGB picture in memory, derives JPEG tiles and two reduced pictures from it, and hands
// them to a container writer. Picture is what passes between the steps: PaintSlide and PaintLabel
// produce one, Crop and Shrink derive smaller ones, and Encode turns one into JPEG bytes. main
// feeds the writer scanner strings, configuration, regions, attached pictures, tiles and a private
// entry, then flushes and destroys it. One ok flag runs through that sequence, so the first
// failure suppresses the library writes after it.
constexpr uint32_t kSlideW = 4096;
constexpr uint32_t kSlideH = 3072;
constexpr uint32_t kTile = 256;
constexpr uint32_t kTileQuality = 80;

// Pixels are packed R, G, B bytes in row order with no padding. Crop's row copies and the stride
// of width * 3 that Encode passes on both rely on this.
struct Picture {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> rgb;
  // No bounds check: x and y must lie inside the picture. In the 480 pixel wide label, At(2, 1) is
  // byte (1 * 480 + 2) * 3 = 1446.
  uint8_t* At(uint32_t x, uint32_t y) { return rgb.data() + (static_cast<size_t>(y) * width + x) * 3; }
  const uint8_t* At(uint32_t x, uint32_t y) const { return rgb.data() + (static_cast<size_t>(y) * width + x) * 3; }
};

// A small deterministic generator (the same slide on every run and machine).
class Lcg {
 public:
  explicit Lcg(uint32_t seed) : state_(seed) {}
  uint32_t Next() {
    // Unsigned arithmetic wraps modulo 2^32, which serves as the generator's modulus. The low bits
    // of such a sequence repeat with short periods, so the lowest eight are dropped and 24 remain.
    state_ = state_ * 1664525u + 1013904223u;
    return state_ >> 8;
  }
  // Next() yields 24 bits, so the result runs from 0 to 16777215 / 16777216 and never reaches 1.
  double Unit() { return (Next() & 0xFFFFFF) / double(0x1000000); }

 private:
  uint32_t state_;
};

// An ellipse with centre (cx, cy) and half-axes rx and ry, turned by an angle that is kept as
// cosine and sine so the pixel loop need not recompute them.
struct Island {
  double cx, cy, rx, ry, cosA, sinA;
  uint8_t r, g, b;  // stain colour
};

// White glass with stained tissue islands: eosin-pink bodies with haematoxylin-purple nuclei, a
// soft fibrous texture and slight noise.
Picture PaintSlide() {
  Picture p;
  p.width = kSlideW;
  p.height = kSlideH;
  p.rgb.assign(static_cast<size_t>(kSlideW) * kSlideH * 3, 0);
  // One generator serves the islands, the pixel noise and the nuclei in turn, so adding, removing
  // or reordering a draw changes what is painted after it.
  Lcg rng(20240601u);
  std::vector<Island> islands;
  for (int i = 0; i < 9; ++i) {
    Island s;
    s.cx = 300 + rng.Unit() * (kSlideW - 600);
    s.cy = 300 + rng.Unit() * (kSlideH - 600);
    s.rx = 150 + rng.Unit() * 450;
    s.ry = 120 + rng.Unit() * 350;
    const double angle = rng.Unit() * 3.14159;
    s.cosA = std::cos(angle);
    s.sinA = std::sin(angle);
    s.r = static_cast<uint8_t>(200 + rng.Next() % 40);
    // Green stays within 90 to 149, far below the 247 of glass; the nuclei step depends on that
    // gap to tell tissue from glass.
    s.g = static_cast<uint8_t>(90 + rng.Next() % 60);
    s.b = static_cast<uint8_t>(150 + rng.Next() % 50);
    islands.push_back(s);
  }
  for (uint32_t y = 0; y < kSlideH; ++y) {
    for (uint32_t x = 0; x < kSlideW; ++x) {
      double r = 248, g = 247, b = 250;  // glass
      for (const Island& s : islands) {
        const double dx = x - s.cx, dy = y - s.cy;
        // The wavy outline swells to at most 1.12 times the ellipse, so a bounding square of 1.15
        // times the longer half-axis loses nothing and drops distant pixels before the rotation.
        const double reach = 1.15 * std::max(s.rx, s.ry);
        if (std::fabs(dx) > reach || std::fabs(dy) > reach) continue;
        // Turns the offset into the island's own axes and scales it by the half-axes, which makes
        // the plain ellipse u * u + v * v = 1.
        const double u = (dx * s.cosA + dy * s.sinA) / s.rx;
        const double v = (-dx * s.sinA + dy * s.cosA) / s.ry;
        // Cheap rejection before atan2 and sin: 1.69 lies above the largest outline value, 1.12 *
        // 1.12 = 1.2544.
        if (u * u + v * v > 1.3 * 1.3) continue;
        // A wavy outline instead of a perfect ellipse.
        const double edge = 1.0 + 0.12 * std::sin(6 * std::atan2(v, u) + s.cx);
        const double d = u * u + v * v;
        // The factor 6 gives the outline six waves; being whole, it lets the sine join up where
        // atan2 jumps from pi to -pi. Where islands overlap, the later one in the list wins.
        if (d < edge * edge) {
          const double fibre = 0.5 + 0.5 * std::sin(x * 0.07 + std::sin(y * 0.05) * 3.0);
          r = s.r - 20 * fibre;
          g = s.g - 25 * fibre;
          b = s.b - 10 * fibre;
        }
      }
      uint8_t* px = p.At(x, y);
      // One draw per pixel, from -4 to 4, is added to all three channels alike, so the differences
      // between them stay the same.
      const double noise = (static_cast<int>(rng.Next() % 9) - 4);
      px[0] = static_cast<uint8_t>(std::clamp(r + noise, 0.0, 255.0));
      px[1] = static_cast<uint8_t>(std::clamp(g + noise, 0.0, 255.0));
      px[2] = static_cast<uint8_t>(std::clamp(b + noise, 0.0, 255.0));
    }
  }
  // Nuclei: small dark-purple dots inside the tissue.
  for (int i = 0; i < 6000; ++i) {
    const uint32_t cx = rng.Next() % kSlideW, cy = rng.Next() % kSlideH;
    // Green is at most 149 + 4 = 153 on tissue and at least 247 - 4 = 243 on glass, so 200
    // separates them. Only the centre is tested, so a dot near an outline can spill onto the
    // glass.
    if (p.At(cx, cy)[1] > 200) continue;  // on glass
    const int rad = 3 + static_cast<int>(rng.Next() % 4);
    for (int dy = -rad; dy <= rad; ++dy) {
      for (int dx = -rad; dx <= rad; ++dx) {
        // Signed coordinates, because a centre close to the left or top border gives negative
        // values, which the next test clips.
        const int x = static_cast<int>(cx) + dx, y = static_cast<int>(cy) + dy;
        if (dx * dx + dy * dy > rad * rad || x < 0 || y < 0 || x >= int(kSlideW) || y >= int(kSlideH)) continue;
        uint8_t* px = p.At(static_cast<uint32_t>(x), static_cast<uint32_t>(y));
        px[0] = 80;
        px[1] = 40;
        px[2] = 130;
      }
    }
  }
  return p;
}

// Nothing is clipped, so the rectangle must lie wholly inside src. The regions in main do: they
// reach at most x = 3960 and y = 2968.
Picture Crop(const Picture& src, uint32_t x, uint32_t y, uint32_t w, uint32_t h) {
  Picture out;
  out.width = w;
  out.height = h;
  out.rgb.resize(static_cast<size_t>(w) * h * 3);
  for (uint32_t r = 0; r < h; ++r) {
    memcpy(out.rgb.data() + static_cast<size_t>(r) * w * 3, src.At(x, y + r), static_cast<size_t>(w) * 3);
  }
  return out;
}

// Box-filtered shrink by a whole factor (for the preview and the thumbnail).
Picture Shrink(const Picture& src, uint32_t factor) {
  Picture out;
  out.width = src.width / factor;
  out.height = src.height / factor;
  out.rgb.resize(static_cast<size_t>(out.width) * out.height * 3);
  for (uint32_t y = 0; y < out.height; ++y) {
    for (uint32_t x = 0; x < out.width; ++x) {
      for (int c = 0; c < 3; ++c) {
        // At factor 16 the sum is at most 256 * 255 = 65280, far within 32 bits. The mean is
        // truncated, not rounded.
        uint32_t sum = 0;
        for (uint32_t dy = 0; dy < factor; ++dy) {
          for (uint32_t dx = 0; dx < factor; ++dx) {
            sum += src.At(x * factor + dx, y * factor + dy)[c];
          }
        }
        out.At(x, y)[c] = static_cast<uint8_t>(sum / (factor * factor));
      }
    }
  }
  return out;
}

// A label: white card with a dark barcode-like stripe pattern and a coloured corner.
Picture PaintLabel() {
  Picture p;
  p.width = 480;
  p.height = 320;
  p.rgb.assign(static_cast<size_t>(p.width) * p.height * 3, 250);
  Lcg rng(7);
  uint32_t x = 40;
  while (x < 440) {
    // Bars are 2 to 7 pixels wide and gaps 2 to 6, so x advances on each pass and the loop ends. A
    // bar that would cross x = 440 is cut there.
    const uint32_t w = 2 + rng.Next() % 6;
    for (uint32_t y = 60; y < 200; ++y) {
      for (uint32_t k = x; k < std::min(x + w, 440u); ++k) {
        uint8_t* px = p.At(k, y);
        px[0] = px[1] = px[2] = 20;
      }
    }
    x += w + 2 + rng.Next() % 5;
  }
  for (uint32_t y = 240; y < 300; ++y) {
    for (uint32_t k = 380; k < 460; ++k) {
      uint8_t* px = p.At(k, y);
      px[0] = 30;
      px[1] = 110;
      px[2] = 200;
    }
  }
  return p;
}

// Encodes with the library's own JPEG encoder (4:2:2, as the scanner's tiles).
std::vector<uint8_t> Encode(const Picture& p, uint32_t quality) {
  QrxImageInfo jpeg = {};
  const uint32_t ret =
      QrxEncodeJpeg(p.rgb.data(), p.width, p.height, size_t{p.width} * 3, quality, QRX_SAMPLING_422, &jpeg);
  if (ret != 0) {
    fprintf(stderr, "encoding a %ux%u picture failed: 0x%08X\n", p.width, p.height, ret);
    // The empty vector is the failure signal that main tests for.
    return {};
  }
  // The bytes are copied before QrxDestroyImage releases the library's picture, so the result owns
  // its memory.
  std::vector<uint8_t> out(jpeg.data, jpeg.data + jpeg.dataLen);
  QrxDestroyImage(&jpeg);
  return out;
}

struct Region {
  uint32_t x, y, w, h;
};

// Turns a library code into a bool, 0 being success, and reports a failure on stderr, so that
// calls can be chained with &&.
bool Check(uint32_t ret, const char* what) {
  if (ret != 0) {
    char words[256];
    (void)QrxErrorText(ret, words, sizeof(words));
    fprintf(stderr, "%s failed: %s\n", what, words);
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string output = argc > 1 ? argv[1] : "demo_slide.qrx";
  // Taken before the painting, so the time printed at the end covers painting and encoding as well
  // as writing.
  const auto start = std::chrono::steady_clock::now();

  const Picture slide = PaintSlide();
  // Two scanned regions that neither touch nor overlap; their right and bottom edges are not on
  // the tile grid, so the last tiles of each row and column are narrower or shorter.
  const Region regions[] = {{256, 256, 2200, 1700}, {2560, 768, 1400, 2200}};
  printf("slide picture: %ux%u pixels, tissue-like, deterministic\n", slide.width, slide.height);

  QrxFormatFileObj* fp = GetQrxWriter(output.c_str(), 2);
  if (fp == nullptr) {
    fprintf(stderr, "cannot create %s\n", output.c_str());
    return 1;
  }
  // The library writes below stand behind ok &&, so they are skipped after a failure while control
  // still reaches DestroyQrxWriter.
  bool ok = true;
  QrxScannerInfo scanner{};
  snprintf(scanner.manufacturer, sizeof(scanner.manufacturer), "Qrx Demo Instruments");
  snprintf(scanner.modelName, sizeof(scanner.modelName), "SlideScan 40");
  snprintf(scanner.serialNumber, sizeof(scanner.serialNumber), "DEMO-0001");
  snprintf(scanner.softwareVersion, sizeof(scanner.softwareVersion), "1.0.0");
  ok = ok && Check(QrxWriteEquipInfo(fp, &scanner), "QrxWriteEquipInfo");

  QrxConfigInfo cfg{};
  cfg.tileWidth = kTile;
  cfg.tileHeight = kTile;
  cfg.imageWidth = kSlideW;
  cfg.imageHeight = kSlideH;
  cfg.scanRatio = 40.0f;
  cfg.downsamplingRatio = 2.0f;
  cfg.mpp = 0.25f;
  ok = ok && Check(QrxSetScanConfig(fp, &cfg), "QrxSetScanConfig");
  printf("scan configuration: tiles %ux%u, image %ux%u, magnification %.0fx, ratio %.0f, %.2f um/pixel\n",
         cfg.tileWidth, cfg.tileHeight, cfg.imageWidth, cfg.imageHeight, cfg.scanRatio, cfg.downsamplingRatio, cfg.mpp);
  for (const Region& r : regions) {
    ok = ok && Check(QrxAddRoiInfo(fp, r.x, r.y, r.w, r.h), "QrxAddRoiInfo");
  }

  const std::vector<uint8_t> label = Encode(PaintLabel(), 90);
  const Picture previewPicture = Shrink(slide, 8);
  const std::vector<uint8_t> preview = Encode(previewPicture, 85);
  const Picture thumbPicture = Shrink(slide, 16);
  const std::vector<uint8_t> thumb = Encode(thumbPicture, 85);
  ok = ok && !label.empty() && !preview.empty() && !thumb.empty();
  // 480 and 320 repeat the size set in PaintLabel, as does the summary printed at the end; they
  // must change together.
  ok = ok && Check(QrxWriteLabelImg(fp, 480, 320, static_cast<uint32_t>(label.size()), label.data()), "label");
  ok = ok && Check(QrxWritePrevImg(fp, previewPicture.width, previewPicture.height,
                                   static_cast<uint32_t>(preview.size()), preview.data()),
                   "preview");
  ok = ok && Check(QrxWriteThumbImg(fp, thumbPicture.width, thumbPicture.height, static_cast<uint32_t>(thumb.size()),
                                    thumb.data()),
                   "thumbnail");

  size_t tileCount = 0;
  uint64_t tileBytes = 0;
  // The bound 2 must match the number of entries in regions.
  for (size_t ri = 0; ri < 2 && ok; ++ri) {
    const Region& r = regions[ri];
    size_t regionTiles = 0;
    for (uint32_t y = 0; y < r.h && ok; y += kTile) {
      // One row of tiles at a time, as a scanner delivers them.
      std::vector<std::vector<uint8_t>> jpegs;
      std::vector<QrxImageInfo> row;
      for (uint32_t x = 0; x < r.w; x += kTile) {
        // The last column and row take what is left. In the first region that is 2200 - 8 * 256 =
        // 152 wide and 1700 - 6 * 256 = 164 high, giving 9 x 7 = 63 tiles; the second gives 6 x 9
        // = 54.
        const uint32_t w = std::min(kTile, r.w - x), h = std::min(kTile, r.h - y);
        // An entry is added even when encoding fails, which keeps jpegs in step with the index i
        // of the next loop.
        jpegs.push_back(Encode(Crop(slide, r.x + x, r.y + y, w, h), kTileQuality));
        ok = ok && !jpegs.back().empty();
      }
      uint32_t i = 0;
      for (uint32_t x = 0; x < r.w; x += kTile, ++i) {
        QrxImageInfo info{};
        // Tile positions are slide coordinates, so the region's origin is added.
        info.x = r.x + x;
        info.y = r.y + y;
        info.width = std::min(kTile, r.w - x);
        info.height = std::min(kTile, r.h - y);
        // Only a pointer is stored: jpegs must stay alive and unchanged until the row has been
        // written.
        info.data = jpegs[i].data();
        info.dataLen = static_cast<uint32_t>(jpegs[i].size());
        row.push_back(info);
        tileBytes += jpegs[i].size();
      }
      ok = ok && Check(QrxWriteImageMulti(fp, static_cast<uint32_t>(row.size()), row.data()), "QrxWriteImageMulti");
      regionTiles += row.size();
    }
    tileCount += regionTiles;
    printf("region %zu: (%u, %u) %ux%u pixels, %zu tiles of %ux%u\n", ri, r.x, r.y, r.w, r.h, regionTiles, kTile,
           kTile);
  }

  const char note[] = "demo run; stain H&E";
  QrxPrivateInfo priv{};
  // demo_read.cpp looks the entry up by this same value.
  priv.uid = 0xFF000001u;
  priv.data = reinterpret_cast<uint8_t*>(const_cast<char*>(note));
  // The terminating zero is not counted, which gives 19 bytes; demo_read.cpp prints the text with
  // an explicit length.
  priv.length = static_cast<uint32_t>(strlen(note));
  ok = ok && Check(QrxWritePrivateInfo(fp, &priv), "QrxWritePrivateInfo");
  ok = ok && Check(QrxFlushFile(fp), "QrxFlushFile");
  // Runs after a failure too, and before the file is reopened below to measure its size.
  DestroyQrxWriter(fp);
  if (!ok) {
    return 1;
  }

  FILE* f = fopen(output.c_str(), "rb");
  // Stays 0 if the file cannot be reopened; that affects the printed size but not the exit status.
  long size = 0;
  if (f != nullptr) {
    fseek(f, 0, SEEK_END);
    size = ftell(f);
    fclose(f);
  }
  const double seconds =
      std::chrono::duration_cast<std::chrono::duration<double>>(std::chrono::steady_clock::now() - start).count();
  printf("frame-0 tiles written: %zu (%.1f MB of JPEG)\n", tileCount, tileBytes / 1e6);
  printf("label %ux%u (%zu bytes), preview %ux%u (%zu bytes), thumbnail %ux%u (%zu bytes)\n", 480u, 320u, label.size(),
         previewPicture.width, previewPicture.height, preview.size(), thumbPicture.width, thumbPicture.height,
         thumb.size());
  printf("scanner: %s %s, serial %s, software %s; one private entry 0x%08X (%u bytes)\n", scanner.manufacturer,
         scanner.modelName, scanner.serialNumber, scanner.softwareVersion, priv.uid, priv.length);
  printf("wrote %s: %ld bytes in %.2f s\n", output.c_str(), size, seconds);
  return 0;
}
