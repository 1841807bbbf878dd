#include "tools/qrx/tile_codec.h"

namespace qrx_tool {

uint32_t TileCodec::Encode(const uint8_t* rgb, uint32_t width, uint32_t height, size_t stride, uint32_t quality,
                           std::vector<uint8_t>* jpeg, uint32_t sampling) {
  jpeg->clear();
  const uint64_t pictureBytes = uint64_t{width} * height * 3;
  if (pictureBytes == 0 || pictureBytes > 0x7FFFFFFFu) return kCodecRefused;
  QrxImageInfo out = {};
  const uint32_t ret = QrxEncodeJpeg(rgb, width, height, stride, quality, sampling, &out);
  if (ret == 0) jpeg->assign(out.data, out.data + out.dataLen);
  QrxDestroyImage(&out);
  return ret;
}

uint32_t TileCodec::ReadHeader(const uint8_t* jpeg, uint32_t length, QrxJpegHeader* header) {
  return QrxGetJpegHeader(jpeg, length, header);
}

uint32_t TileCodec::Decode(const uint8_t* jpeg, uint32_t length, RgbPicture* picture) {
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

}  // namespace qrx_tool
