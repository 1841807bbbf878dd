// The exported codec functions of the tools family: the library's own JPEG codec, as the writer
// encodes tiles and the reader decodes them. Each thread keeps one pool buffer for the codec
// between calls, so that a program encoding tile after tile does not take a fresh 30 MiB each time.
#define QRX_MODULE QRX_MODULE_QRX_API_CODEC

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "imagekernels/krel_jpeg_facts.h"
#include "imagekernels/krel_simp_jpeg.h"
#include "imagekernels/krel_simp_mem.h"
#include "imagekernels/krel_simplify.h"
#include "imagekernels/krel_upsample_rounding.h"
#include "kernelsdk/qrx_api_check.h"
#include "qrx_sdk.h"
#include "utils/qrx_error.h"
#include "utils/qrx_file.h"
#include "utils/qrx_log.h"

static_assert(int{QRX_SAMPLING_444} == int{KREL_DOWNSAMPLE_444} && int{QRX_SAMPLING_422} == int{KREL_DOWNSAMPLE_422} &&
                  int{QRX_SAMPLING_420} == int{KREL_DOWNSAMPLE_420},
              "the public sampling values are the codec's own");
static_assert(sizeof(QrxJpegHeader) == 32, "QrxJpegHeader is 32 bytes");
static_assert(sizeof(QrxJpegFacts) == 96, "QrxJpegFacts is 96 bytes");

namespace {

// Room the codec needs beside a picture: the decoder's 5 MiB sub-pool, the encoder's sub-pool
// (half of the free bytes) and the control records, as the library's one-shot entry points give.
constexpr uint64_t kCodecPoolBase = kKrelDecodePoolSize;
// Pictures and streams stay below 2 GiB: the codec counts bytes in 32 bits.
constexpr uint64_t kMaxPictureBytes = 0x7FFFFFFFu;

// A buffer of the calling thread, kept between calls and grown on demand.
class ThreadBuffer {
 public:
  // At least `bytes`, or null when they cannot be allocated.
  uint8_t* Get(uint64_t bytes) {
    if (size_ < bytes) {
      buffer_.reset();
      size_ = 0;
      buffer_.reset(new (std::nothrow) uint8_t[bytes]);
      if (buffer_ != nullptr) size_ = bytes;
    }
    return buffer_.get();
  }
  uint64_t Size() const { return size_; }

 private:
  std::unique_ptr<uint8_t[]> buffer_;
  uint64_t size_ = 0;
};

thread_local ThreadBuffer tPool;    // the codec's pool
thread_local ThreadBuffer tOutput;  // the encoder's output before it is copied out

// The most bytes an encoded `width` x `height` stream takes: a baseline stream is smaller than its
// raw picture plus headers, except for noise at very high quality; twice the raw size plus a
// margin always suffices.
uint64_t EncodeCapacity(uint32_t width, uint32_t height) { return uint64_t{width} * height * 3 * 2 + 65536; }

// True when `height` rows `stride` bytes apart, the last `width` RGB pixels long, stay below 2 GiB
// and no row is longer than the stride.
bool PictureFits(uint32_t width, uint32_t height, size_t stride) {
  const uint64_t row = uint64_t{width} * 3;
  if (width == 0 || height == 0 || stride < row) return false;
  if (stride > kMaxPictureBytes) return false;
  return uint64_t{stride} * (height - 1) + row <= kMaxPictureBytes;
}

[[nodiscard]] uint32_t ReadHeader(KrelSimpJpegCoder& coder, const uint8_t* jpeg, uint32_t length,
                                  KrelSimpJpegMeta* meta) {
  return coder.KrelSimpGetJpegInfo(jpeg, length, meta);
}

}  // namespace

uint32_t QrxGetJpegHeader(const uint8_t* jpeg, uint32_t length, QrxJpegHeader* info) {
  QRX_CHECK_ARGS(jpeg == nullptr || info == nullptr, "jpeg=%p, info=%p\n", QrxArg(jpeg), QrxArg(info));
  uint8_t* pool = tPool.Get(kCodecPoolBase);
  if (pool == nullptr) {
    QRX_LOG_ERROR("allocate memory error!\n");
    return QRX_ERR(QRX_KIND_MEMORY);
  }
  KrelSimpMemMgr memory(pool, static_cast<uint32_t>(tPool.Size()));
  KrelSimpJpegCoder coder(&memory);
  KrelSimpJpegMeta meta;
  QRX_RETURN_IF_ERROR(ReadHeader(coder, jpeg, length, &meta));
  QrxJpegHeader filled;
  memset(&filled, 0, sizeof(filled));
  filled.width = meta.width;
  filled.height = meta.height;
  filled.sampling = meta.downSampleFactor;
  filled.quality = meta.quality;
  *info = filled;
  return QRX_OK;
}

uint32_t QrxReadJpegFacts(const uint8_t* jpeg, size_t length, uint32_t headerOnly, QrxJpegFacts* facts) {
  QRX_CHECK_ARGS(jpeg == nullptr || facts == nullptr, "jpeg=%p, facts=%p\n", QrxArg(jpeg), QrxArg(facts));
  KrelJpegFacts read;
  KrelReadJpegFacts(jpeg, length, &read, headerOnly != 0);
  QrxJpegFacts filled;
  memset(&filled, 0, sizeof(filled));
  filled.width = read.width;
  filled.height = read.height;
  filled.components = read.components;
  filled.lumaH = read.lumaH;
  filled.lumaV = read.lumaV;
  filled.quality = KrelEstimateQuality(&read);
  KrelStreamCoding coding;
  filled.sampling = KrelCodingOfFacts(&read, &coding) ? coding.samplingFactor : uint32_t{QRX_SAMPLING_UNKNOWN};
  filled.baseline = read.baseline ? 1 : 0;
  filled.singleScan = read.singleScan ? 1 : 0;
  filled.tablesInStream = read.tablesInStream ? 1 : 0;
  filled.passableAsYCbCr = KrelPassableAsYCbCr(&read) ? 1 : 0;
  static_assert(sizeof(filled.damage) == sizeof(read.why), "the damage text is the facts reader's own");
  memcpy(filled.damage, read.why, sizeof(filled.damage));
  filled.damage[sizeof(filled.damage) - 1] = '\0';
  *facts = filled;
  return QRX_OK;
}

uint32_t QrxDecodeJpeg(const uint8_t* jpeg, uint32_t length, uint32_t rounding, uint8_t* out, size_t stride) {
  QRX_CHECK_ARGS(jpeg == nullptr || out == nullptr, "jpeg=%p, out=%p\n", QrxArg(jpeg), QrxArg(out));
  QRX_CHECK_ARGS(rounding != QRX_ROUNDING_PYRAMID && rounding != QRX_ROUNDING_LIBJPEG, "rounding=%u\n", rounding);
  uint8_t* pool = tPool.Get(kCodecPoolBase);
  if (pool == nullptr) {
    QRX_LOG_ERROR("allocate memory error!\n");
    return QRX_ERR(QRX_KIND_MEMORY);
  }
  KrelSimpMemMgr memory(pool, static_cast<uint32_t>(tPool.Size()));
  KrelSimpJpegCoder coder(&memory);
  KrelSimpJpegMeta meta;
  QRX_RETURN_IF_ERROR(ReadHeader(coder, jpeg, length, &meta));
  QRX_CHECK_ARGS(!PictureFits(meta.width, meta.height, stride), "width=%u, height=%u, stride=%zu\n", meta.width,
                 meta.height, stride);
  const KrelUpsampleRounding kernelRounding =
      rounding == QRX_ROUNDING_LIBJPEG ? KrelUpsampleRounding::IJG : KrelUpsampleRounding::FORMAT;
  const uint64_t packedBytes = uint64_t{meta.width} * meta.height * 3;
  if (stride != size_t{meta.width} * 3) {
    // Rows apart: the rectangle decoder writes each row at its place and nothing between rows.
    return coder.KrelSimpDecodeJpegRect(jpeg, length, 0, 0, meta.width, meta.height, kernelRounding, out, stride);
  }
  KrelSimpImage image;
  image.data = out;
  image.bufLen = static_cast<uint32_t>(packedBytes);
  image.width = meta.width;
  image.height = meta.height;
  image.channel = 3;
  QRX_RETURN_IF_ERROR(coder.KrelSimpDecodeJpeg(jpeg, length, &image, kernelRounding));
  if (image.dataLen != packedBytes) {
    QRX_LOG_ERROR("decoded %u bytes, expected %llu!\n", image.dataLen, static_cast<unsigned long long>(packedBytes));
    return QRX_ERR(QRX_KIND_INVALID);
  }
  return QRX_OK;
}

uint32_t QrxEncodeJpeg(const uint8_t* pixels, uint32_t width, uint32_t height, size_t stride, uint32_t quality,
                       uint32_t sampling, QrxImageInfo* out) {
  QRX_CHECK_ARGS(pixels == nullptr || out == nullptr, "pixels=%p, out=%p\n", QrxArg(pixels), QrxArg(out));
  QRX_CHECK_ARGS(quality < 1 || quality > 100 ||
                     (sampling != QRX_SAMPLING_444 && sampling != QRX_SAMPLING_422 && sampling != QRX_SAMPLING_420),
                 "quality=%u, sampling=%u\n", quality, sampling);
  QRX_CHECK_ARGS(!PictureFits(width, height, stride), "width=%u, height=%u, stride=%zu\n", width, height, stride);
  const uint64_t pictureBytes = uint64_t{width} * height * 3;
  const uint64_t capacity = EncodeCapacity(width, height);
  uint8_t* pool = pictureBytes + kCodecPoolBase <= 0xFFFFFFFFu ? tPool.Get(kCodecPoolBase + pictureBytes) : nullptr;
  uint8_t* output = capacity <= 0xFFFFFFFFu ? tOutput.Get(capacity) : nullptr;
  if (pool == nullptr || output == nullptr) {
    QRX_LOG_ERROR("allocate memory error!\n");
    return QRX_ERR(QRX_KIND_MEMORY);
  }
  KrelSimpMemMgr memory(pool, static_cast<uint32_t>(tPool.Size()));
  KrelSimpJpegCoder coder(&memory);
  KrelSimpImage image;
  image.data = const_cast<uint8_t*>(pixels);  // read only by the encoder
  image.dataLen = static_cast<uint32_t>(pictureBytes);
  image.bufLen = static_cast<uint32_t>(pictureBytes);
  image.width = width;
  image.height = height;
  image.channel = 3;
  KrelSimpJpegEncodeParam param;
  param.quality = quality;
  param.downSampleFactor = sampling;
  param.isAddCom = 0;
  uint32_t length = 0;
  QRX_RETURN_IF_ERROR(
      coder.KrelSimpEncodeJpeg(&image, output, static_cast<uint32_t>(capacity), &length, &param, stride));
  uint8_t* data = static_cast<uint8_t*>(QrxMalloc(length));
  if (data == nullptr) {
    QRX_LOG_ERROR("allocate memory error!\n");
    return QRX_ERR(QRX_KIND_MEMORY);
  }
  memcpy(data, output, length);
  memset(out, 0, sizeof(*out));
  out->width = width;
  out->height = height;
  out->data = data;
  out->dataLen = length;
  return QRX_OK;
}
