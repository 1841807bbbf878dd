/*
 * Makes a complete slide file from synthetic pictures. Tile and picture streams are first gathered
 * in one pixel buffer while their positions are noted, then the entries that refer to them are
 * written around that buffer. The returned struct keeps the source pictures and streams beside the
 * file bytes, so a test can compare what a reader returns with what went in.
 */
#include "support/hand_built_slide.h"

#include <algorithm>

#include "kernelsdk/qrx_tags.h"
#include "support/libjpeg_ref.h"

using namespace entry;

RgbImage Halve(const RgbImage& img) {
  RgbImage out;
  // A width of 5 gives (5 + 1) / 2 = 3 columns, taken from source columns 0, 2 and 4.
  out.width = (img.width + 1) / 2;
  out.height = (img.height + 1) / 2;
  out.pixels.resize(static_cast<size_t>(out.width) * out.height * 3);
  for (uint32_t y = 0; y < out.height; ++y) {
    for (uint32_t x = 0; x < out.width; ++x) {
      for (int c = 0; c < 3; ++c) {
        out.Row(y)[x * 3 + c] = img.Row(std::min(2 * y, img.height - 1))[std::min(2 * x, img.width - 1) * 3 + c];
      }
    }
  }
  return out;
}

HandBuiltSlide MakeHandBuiltSlide(const HandBuiltSlideOptions& opt) {
  HandBuiltSlide s;
  s.picture = MakeSyntheticImage(600, 400, Pattern::kPhoto, 11);
  s.half = Halve(s.picture);
  std::vector<uint8_t> pixel;
  auto append = [&pixel](const std::vector<uint8_t>& b) {
    // Offsets count from the start of the pixel buffer, not of the file, so they do not depend on
    // the entries written before it.
    const uint64_t at = pixel.size();
    pixel.insert(pixel.end(), b.begin(), b.end());
    return at;
  };
  BuiltFrame f0{0, 40.0f, 600, 400, {}};
  for (uint32_t r = 0; r < 2; ++r) {
    for (uint32_t c = 0; c < 3; ++c) {
      const int idx = static_cast<int>(r * 3 + c);
      const uint32_t x = c * 256, y = r * 256;
      const uint32_t w = std::min(256u, 600 - x), h = std::min(256u, 400 - y);
      // Kept before the missing-tile check, so tiles0 has all six streams and stays indexed by r *
      // 3 + c.
      s.tiles0.push_back(RefEncode(Crop(s.picture, x, y, w, h), 95, 1));
      if (idx == opt.missingTile) {
        continue;
      }
      const std::vector<uint8_t>& bytes = idx == opt.replacedTile ? opt.replacement : s.tiles0.back();
      const uint64_t at = append(bytes);
      // Only the replaced slot can declare a length other than its stored size.
      const uint64_t len = idx == opt.replacedTile && opt.replacedLength != 0 ? opt.replacedLength : bytes.size();
      f0.tiles.push_back({x, y, w, h, at, len});
    }
  }
  BuiltFrame f1{1, 20.0f, 300, 200, {}};
  f1.tiles.push_back({0, 0, 256, 200, append(RefEncode(Crop(s.half, 0, 0, 256, 200), 95, 1)), 0});
  // append returns just the offset, so the length is worked out from the buffer's growth, before
  // anything else is appended.
  f1.tiles.back().length = pixel.size() - f1.tiles.back().offset;
  f1.tiles.push_back({256, 0, 44, 200, append(RefEncode(Crop(s.half, 256, 0, 44, 200), 95, 1)), 0});
  f1.tiles.back().length = pixel.size() - f1.tiles.back().offset;
  std::vector<BuiltRoi> rois = {{0, 0, 600, 400}};
  RgbImage dark = MakeSyntheticImage(256, 256, Pattern::kFlat, 3);
  for (uint8_t& p : dark.pixels) p = 0;
  for (const BuiltRoi& extra : opt.extraRois) {
    rois.push_back(extra);
    // The crop starts at the corner of a 256 x 256 picture, so an extra region should be no larger
    // than that.
    const std::vector<uint8_t> darkJpeg = RefEncode(Crop(dark, 0, 0, extra.w, extra.h), 95, 1);
    f0.tiles.push_back({extra.x, extra.y, extra.w, extra.h, append(darkJpeg), darkJpeg.size()});
  }
  s.label = RefEncode(MakeSyntheticImage(64, 32, Pattern::kEdges, 5), 90, 1);
  s.thumb = RefEncode(MakeSyntheticImage(40, 30, Pattern::kGradient, 6), 90, 1);
  const uint64_t labelAt = append(s.label);
  const uint64_t thumbAt = append(s.thumb);

  ContainerBuilder b(opt.offsetType);
  b.Add(SeqOf(kUidEquipment, Str(kUidManufacturer, "maker")));
  b.Add(AttachedImageEntry(0, 64, 32, labelAt, s.label.size()));
  b.Add(AttachedImageEntry(1, 0, 0, 0, 0));
  b.Add(AttachedImageEntry(2, 40, 30, thumbAt, s.thumb.size()));
  b.AddPixelData(pixel);
  // Must come directly before the scan results are added, because it records the position where
  // the next entry starts.
  b.MarkScanResult();
  b.Add(ScanResultsEntry(ScanConfigEntry(256, 256, 2.0f), ImageEntry(rois, {f0, f1})));
  s.bytes = b.Build();
  return s;
}
