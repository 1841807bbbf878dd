/*
 * Moves pictures between vectors and the library's JPEG calls, and finds the quality and sampling
 * that new tiles must match. Library codes pass through unchanged; kCodecRefused marks sizes
 * rejected here. Both coding readers start from defaults and replace them only on success.
 */
#include "tools/qrx/tile_codec.h"

namespace qrx_tool {

uint32_t TileCodec::Encode(const uint8_t* rgb, uint32_t width, uint32_t height, size_t stride, uint32_t quality,
                           std::vector<uint8_t>* jpeg, uint32_t sampling) {
  jpeg->clear();
  // Widened to 64 bits before multiplying: 40000 x 40000 needs 4,800,000,000 bytes and is refused,
  // where 32 bits would wrap to 505,032,704 and pass.
  const uint64_t pictureBytes = uint64_t{width} * height * 3;
  if (pictureBytes == 0 || pictureBytes > 0x7FFFFFFFu) return kCodecRefused;
  QrxImageInfo out = {};
  const uint32_t ret = QrxEncodeJpeg(rgb, width, height, stride, quality, sampling, &out);
  if (ret == 0) jpeg->assign(out.data, out.data + out.dataLen);
  // Runs on failure too, so `out` starts zeroed.
  QrxDestroyImage(&out);
  return ret;
}

uint32_t TileCodec::ReadHeader(const uint8_t* jpeg, uint32_t length, QrxJpegHeader* header) {
  return QrxGetJpegHeader(jpeg, length, header);
}

uint32_t TileCodec::Decode(const uint8_t* jpeg, uint32_t length, RgbPicture* picture) {
  // The header comes first because its size decides the buffer; rows are packed at width * 3
  // bytes.
  QrxJpegHeader header = {};
  const uint32_t ret = QrxGetJpegHeader(jpeg, length, &header);
  if (ret != 0) return ret;
  const uint64_t bytes = uint64_t{header.width} * header.height * 3;
  if (bytes == 0 || bytes > 0x7FFFFFFFu) return kCodecRefused;
  picture->width = header.width;
  picture->height = header.height;
  picture->pixels.resize(bytes);
  return QrxDecodeJpeg(jpeg, length, QRX_ROUNDING_PYRAMID, picture->pixels.data(), size_t{header.width} * 3);
}

LevelTileCoding ReadLevelTileCoding(QrxFormatFileObj* reader, uint32_t level) {
  LevelTileCoding result;
  QrxLevelCoding coding{};
  if (QrxGetLevelCoding(reader, level, &coding) == 0 && coding.quality >= 1 && coding.quality <= 100) {
    result.quality = coding.quality;
    result.sampling = coding.sampling != QRX_SAMPLING_UNKNOWN ? coding.sampling : uint32_t{QRX_SAMPLING_422};
    result.known = true;
  }
  return result;
}

LevelTileCoding StreamTileCoding(const uint8_t* jpeg, size_t length) {
  LevelTileCoding result;
  QrxJpegFacts facts{};
  // Unlike ReadLevelTileCoding, an unknown sampling here rejects the whole result, quality
  // included.
  if (QrxReadJpegFacts(jpeg, length, 0, &facts) == 0 && facts.sampling != QRX_SAMPLING_UNKNOWN) {
    result.quality = facts.quality;
    result.sampling = facts.sampling;
    result.known = true;
  }
  return result;
}

}  // namespace qrx_tool
