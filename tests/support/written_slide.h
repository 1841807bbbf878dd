// Slides written through the library's exported writer functions from a synthetic picture, for
// reader tests that need the writer's own pyramid: every frame-0 tile of every region cut from
// the picture and encoded by libjpeg in a chosen sampling, the lower levels made by the writer.
#ifndef QRX_TESTS_SUPPORT_WRITTEN_SLIDE_H
#define QRX_TESTS_SUPPORT_WRITTEN_SLIDE_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "qrx_sdk.h"
#include "support/slide_fixture.h"
#include "support/synthetic_image.h"

struct SlideRecipe {
  uint32_t tile = 256;
  float ratio = 2.0f;
  uint32_t imageWidth = 0;
  uint32_t imageHeight = 0;
  std::vector<RoiInfo> rois;  // full-resolution regions, in the order they are added
  int quality = 90;           // of the frame-0 tiles
  int factor = 3;             // sampling of the frame-0 tiles: 1 = 4:4:4, 3 = 4:2:2, 7 = 4:2:0 (RefEncode)
  bool stateCoding = false;   // tell the writer that quality and sampling (QrxSetTileCoding)
  Pattern pattern = Pattern::kTissue;
  uint32_t seed = 5;
};

struct WrittenSlide {
  RgbImage picture;               // the full-resolution source
  std::vector<SlideTile> tiles0;  // the frame-0 tiles as given to the writer, region by region
};

// Private entries stored before the flush: tag and bytes.
using PrivateEntries = std::vector<std::pair<uint32_t, std::string>>;

// Writes the slide to `path`; an empty string on success, else the step that failed.
std::string WriteSlide(const std::string& path, const SlideRecipe& recipe, WrittenSlide* out,
                       const PrivateEntries& privateEntries = {});

#endif  // QRX_TESTS_SUPPORT_WRITTEN_SLIDE_H
