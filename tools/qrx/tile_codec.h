// The library's own JPEG codec (QrxEncodeJpeg, QrxDecodeJpeg, QrxGetJpegHeader) in the shapes the
// tools use: streams and pictures in vectors. The library keeps one codec pool per thread, so a
// worker thread encoding tile after tile pays for it once.
#ifndef QRX_TOOLS_QRX_TILE_CODEC_H
#define QRX_TOOLS_QRX_TILE_CODEC_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "qrx_sdk.h"
#include "tools/qrx/image_source.h"

namespace qrx_tool {

// Returned when a request lies outside what the codec takes (a picture of 0 or more than 2 GiB);
// not a code of the library.
constexpr uint32_t kCodecRefused = 0xFFFFFFFFu;

class TileCodec {
 public:
  TileCodec() = default;
  TileCodec(const TileCodec&) = delete;
  TileCodec& operator=(const TileCodec&) = delete;
  TileCodec(TileCodec&&) = default;
  TileCodec& operator=(TileCodec&&) = default;

  // Encodes `width` x `height` RGB pixels (rows `stride` bytes apart) at `quality` with the
  // chroma `sampling` (a QRX_SAMPLING_* value, 4:2:2 unless told), no comment segment; `jpeg`
  // receives the stream (emptied on failure). Returns 0 or the library's code.
  [[nodiscard]] uint32_t Encode(const uint8_t* rgb, uint32_t width, uint32_t height, size_t stride, uint32_t quality,
                                std::vector<uint8_t>* jpeg, uint32_t sampling = QRX_SAMPLING_422);
  // The most bytes Encode writes for a `width` x `height` picture.
  static uint64_t EncodeCapacity(uint32_t width, uint32_t height) {
    // A baseline stream is smaller than its raw picture plus headers, except for noise at very
    // high quality; twice the raw size plus a margin always suffices.
    return static_cast<uint64_t>(width) * height * 3 * 2 + 65536;
  }
  // Header facts (size, sampling, estimated quality) without decoding pixels.
  [[nodiscard]] uint32_t ReadHeader(const uint8_t* jpeg, uint32_t length, QrxJpegHeader* header);
  // Decodes into `picture` (3 channels) with the writer's rounding, as the pyramid was built.
  // Returns 0, the library's code, or kCodecRefused.
  [[nodiscard]] uint32_t Decode(const uint8_t* jpeg, uint32_t length, RgbPicture* picture);
};

// How tiles encoded beside a level's stored ones are coded, so that they match them.
struct LevelTileCoding {
  uint32_t quality = QRX_DEFAULT_COMPUTED_QUALITY;
  uint32_t sampling = QRX_SAMPLING_422;
  bool known = false;  // false: the defaults above, the level (or stream) told nothing
};

// The coding of `level` as QrxGetLevelCoding tells it (recorded in the file, else estimated from
// its first stored tile); a sampling it cannot name becomes 4:2:2.
LevelTileCoding ReadLevelTileCoding(QrxFormatFileObj* reader, uint32_t level);

// The coding of one stream, read exactly from its tables: known for a whole YCbCr stream that
// could pass through and has both tables.
LevelTileCoding StreamTileCoding(const uint8_t* jpeg, size_t length);

}  // namespace qrx_tool

#endif  // QRX_TOOLS_QRX_TILE_CODEC_H
