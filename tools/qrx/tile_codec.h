// The library's own JPEG codec, held ready for many calls on one thread: one pool buffer is
// kept between calls instead of a fresh heap buffer per call.
#ifndef QRX_TOOLS_QRX_TILE_CODEC_H
#define QRX_TOOLS_QRX_TILE_CODEC_H

#include <cstdint>
#include <memory>
#include <vector>

#include "imagekernels/krel_simp_jpeg.h"
#include "qrx_sdk.h"
#include "tools/qrx/image_source.h"

namespace qrx_tool {

// Returned when a request lies outside what the codec takes (a picture of 0 or more than 2 GiB,
// a stream that is not three-component); not a code of the library.
constexpr uint32_t kCodecRefused = 0xFFFFFFFFu;

class TileCodec {
 public:
  TileCodec() = default;
  TileCodec(const TileCodec&) = delete;
  TileCodec& operator=(const TileCodec&) = delete;

  // Encodes `width` x `height` RGB pixels (rows `stride` bytes apart) at `quality` with the
  // chroma sampling `downSampleFactor` (a KrelSimpJpegDownSampleFactor, 4:2:2 unless told), no
  // comment segment; `jpeg` receives the stream. Returns 0 or the codec's code.
  [[nodiscard]] uint32_t Encode(const uint8_t* rgb, uint32_t width, uint32_t height, size_t stride, uint32_t quality,
                                std::vector<uint8_t>* jpeg, uint32_t downSampleFactor = KREL_DOWNSAMPLE_422);
  // The most bytes Encode writes for a `width` x `height` picture (larger streams are refused).
  static uint64_t EncodeCapacity(uint32_t width, uint32_t height) {
    // A baseline stream is smaller than its raw picture plus headers, except for noise at very
    // high quality; twice the raw size plus a margin always suffices.
    return static_cast<uint64_t>(width) * height * 3 * 2 + 65536;
  }
  // Header facts (size, sampling, estimated quality, comment) without decoding pixels.
  [[nodiscard]] uint32_t ReadHeader(const uint8_t* jpeg, uint32_t length, KrelSimpJpegMeta* meta);
  // Decodes into `picture` (3 channels). Returns 0, the codec's code, or kCodecRefused.
  [[nodiscard]] uint32_t Decode(const uint8_t* jpeg, uint32_t length, RgbPicture* picture);

 private:
  // A pool of at least `bytes`; the old one is kept when large enough.
  [[nodiscard]] bool EnsurePool(uint64_t bytes);

  std::unique_ptr<uint8_t[]> poolBuffer_;
  uint64_t poolSize_ = 0;
  std::vector<uint8_t> packed_;        // contiguous copy of a strided picture
  std::unique_ptr<uint8_t[]> output_;  // encoder output before it is copied out
  uint64_t outputSize_ = 0;
};

// The public QRX_SAMPLING_* of a KrelSimpJpegDownSampleFactor, and the factor of a public value
// (4:2:2 for one it does not name).
uint32_t SamplingOfFactor(uint32_t downSampleFactor);
uint32_t FactorOfSampling(uint32_t sampling);

// How tiles encoded beside a level's stored ones are coded, so that they match them.
struct LevelTileCoding {
  uint32_t quality = QRX_DEFAULT_COMPUTED_QUALITY;
  uint32_t samplingFactor = KREL_DOWNSAMPLE_422;  // a KrelSimpJpegDownSampleFactor
  bool known = false;                             // false: the defaults above, the level told nothing
};

// The coding of `level` as QrxGetLevelCoding tells it (recorded in the file, else estimated from
// its first stored tile); a sampling it cannot name becomes 4:2:2.
LevelTileCoding ReadLevelTileCoding(QrxFormatFileObj* reader, uint32_t level);

}  // namespace qrx_tool

#endif  // QRX_TOOLS_QRX_TILE_CODEC_H
