#include "tools/qrx/tile_codec.h"

#include <cstring>
#include <new>

#include "imagekernels/krel_simp_mem.h"
#include "imagekernels/krel_simplify.h"

namespace qrx_tool {
namespace {

// Room the codec needs beside a picture: the decoder's 5 MiB sub-pool, the encoder's sub-pool
// (half of the free bytes) and the control records, as the library's one-shot entry points give.
constexpr uint64_t kCodecPoolBase = kKrelDecodePoolSize;
constexpr uint64_t kMaxPool = 0xFFFFFFFFu;

}  // namespace

bool TileCodec::EnsurePool(uint64_t bytes) {
  if (bytes > kMaxPool) return false;
  if (poolSize_ >= bytes) return true;
  poolBuffer_.reset(new (std::nothrow) uint8_t[bytes]);
  poolSize_ = poolBuffer_ != nullptr ? bytes : 0;
  return poolBuffer_ != nullptr;
}

uint32_t TileCodec::Encode(const uint8_t* rgb, uint32_t width, uint32_t height, size_t stride, uint32_t quality,
                           std::vector<uint8_t>* jpeg, uint32_t downSampleFactor) {
  const size_t rowBytes = static_cast<size_t>(width) * 3;
  const uint64_t pictureBytes = static_cast<uint64_t>(rowBytes) * height;
  if (pictureBytes == 0 || pictureBytes > 0x7FFFFFFFu || !EnsurePool(kCodecPoolBase + pictureBytes)) {
    return kCodecRefused;
  }
  const uint8_t* pixels = rgb;
  if (stride != rowBytes) {
    packed_.resize(pictureBytes);
    for (uint32_t y = 0; y < height; ++y) memcpy(packed_.data() + y * rowBytes, rgb + y * stride, rowBytes);
    pixels = packed_.data();
  }
  KrelSimpMemMgr pool(poolBuffer_.get(), static_cast<uint32_t>(poolSize_));
  KrelSimpJpegCoder coder(&pool);
  KrelSimpImage image;
  image.data = const_cast<uint8_t*>(pixels);  // read only by the encoder
  image.dataLen = static_cast<uint32_t>(pictureBytes);
  image.bufLen = static_cast<uint32_t>(pictureBytes);
  image.width = width;
  image.height = height;
  image.channel = 3;
  KrelSimpJpegEncodeParam param;
  param.quality = quality;
  param.downSampleFactor = downSampleFactor;
  param.isAddCom = 0;
  const uint64_t capacity = EncodeCapacity(width, height);
  if (outputSize_ < capacity) {
    output_.reset(new (std::nothrow) uint8_t[capacity]);
    outputSize_ = output_ != nullptr ? capacity : 0;
    if (output_ == nullptr) return kCodecRefused;
  }
  uint32_t length = 0;
  const uint32_t ret =
      coder.KrelSimpEncodeJpeg(&image, output_.get(), static_cast<uint32_t>(capacity), &length, &param);
  if (ret == 0) {
    jpeg->assign(output_.get(), output_.get() + length);
  } else {
    jpeg->clear();
  }
  return ret;
}

uint32_t TileCodec::ReadHeader(const uint8_t* jpeg, uint32_t length, KrelSimpJpegMeta* meta) {
  if (!EnsurePool(kCodecPoolBase)) return kCodecRefused;
  KrelSimpMemMgr pool(poolBuffer_.get(), static_cast<uint32_t>(poolSize_));
  KrelSimpJpegCoder coder(&pool);
  return coder.KrelSimpGetJpegInfo(jpeg, length, meta);
}

uint32_t TileCodec::Decode(const uint8_t* jpeg, uint32_t length, RgbPicture* picture) {
  if (!EnsurePool(kCodecPoolBase)) return kCodecRefused;
  KrelSimpMemMgr pool(poolBuffer_.get(), static_cast<uint32_t>(poolSize_));
  KrelSimpJpegCoder coder(&pool);
  KrelSimpJpegMeta meta;
  uint32_t ret = coder.KrelSimpGetJpegInfo(jpeg, length, &meta);
  if (ret != 0) return ret;
  const uint64_t bytes = static_cast<uint64_t>(meta.width) * meta.height * 3;
  if (meta.channel != 3 || bytes == 0 || bytes > 0x7FFFFFFFu) return kCodecRefused;
  picture->width = meta.width;
  picture->height = meta.height;
  picture->pixels.resize(bytes);
  KrelSimpImage image;
  image.data = picture->pixels.data();
  image.bufLen = static_cast<uint32_t>(bytes);
  image.width = meta.width;
  image.height = meta.height;
  image.channel = 3;
  ret = coder.KrelSimpDecodeJpeg(jpeg, length, &image);
  if (ret == 0 && image.dataLen != bytes) return kCodecRefused;
  return ret;
}

uint32_t SamplingOfFactor(uint32_t downSampleFactor) {
  switch (downSampleFactor) {
    case KREL_DOWNSAMPLE_444:
      return QRX_SAMPLING_444;
    case KREL_DOWNSAMPLE_420:
      return QRX_SAMPLING_420;
    default:
      return QRX_SAMPLING_422;
  }
}

uint32_t FactorOfSampling(uint32_t sampling) {
  switch (sampling) {
    case QRX_SAMPLING_444:
      return KREL_DOWNSAMPLE_444;
    case QRX_SAMPLING_420:
      return KREL_DOWNSAMPLE_420;
    default:
      return KREL_DOWNSAMPLE_422;
  }
}

LevelTileCoding ReadLevelTileCoding(QrxFormatFileObj* reader, uint32_t level) {
  LevelTileCoding result;
  QrxLevelCoding coding{};
  if (QrxGetLevelCoding(reader, level, &coding) == 0 && coding.quality >= 1 && coding.quality <= 100) {
    result.quality = coding.quality;
    result.samplingFactor = FactorOfSampling(coding.sampling);
    result.known = true;
  }
  return result;
}

}  // namespace qrx_tool
