// A small slide built entry by entry, with tiles and pictures encoded by libjpeg, for reader tests
// that need real pixels without the library's writer: a 600 x 400 picture in one region with
// tiles of 256 (frame 0 slots of widths 256, 256, 88 and heights 256, 144), frame 1 at
// magnification 20 holding the picture halved by taking every second pixel, a label and a
// thumbnail (the preview slot is empty).
#ifndef QRX_TESTS_SUPPORT_HAND_BUILT_SLIDE_H
#define QRX_TESTS_SUPPORT_HAND_BUILT_SLIDE_H

#include <cstdint>
#include <vector>

#include "support/container_builder.h"
#include "support/synthetic_image.h"

struct HandBuiltSlide {
  RgbImage picture;                          // frame 0
  RgbImage half;                             // frame 1
  std::vector<std::vector<uint8_t>> tiles0;  // frame-0 tile streams, row-major (as encoded)
  std::vector<uint8_t> label;
  std::vector<uint8_t> thumb;
  std::vector<uint8_t> bytes;  // the file
};

struct HandBuiltSlideOptions {
  int missingTile = -1;   // frame-0 slot left without a tile
  int replacedTile = -1;  // frame-0 slot whose stored bytes are `replacement`
  std::vector<uint8_t> replacement;
  uint64_t replacedLength = 0;      // declared length of the replaced tile (0: its size)
  std::vector<BuiltRoi> extraRois;  // further frame-0 regions, each one black tile
  uint16_t offsetType = 64;
};

// Every second pixel in both directions (rounding the size up).
RgbImage Halve(const RgbImage& img);

HandBuiltSlide MakeHandBuiltSlide(const HandBuiltSlideOptions& opt = {});

#endif  // QRX_TESTS_SUPPORT_HAND_BUILT_SLIDE_H
