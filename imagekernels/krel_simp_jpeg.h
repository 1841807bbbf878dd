// The coder facade: the only way into the library's own baseline JPEG codec, and the records
// through which the image kernels exchange pictures and JPEG facts. Every operation works in a
// sub-pool of the caller's pool, so no operation touches the process heap.
#ifndef QRX_IMAGEKERNELS_KREL_SIMP_JPEG_H
#define QRX_IMAGEKERNELS_KREL_SIMP_JPEG_H

#include <cstddef>
#include <cstdint>

#include "imagekernels/krel_simp_jpeg_records.h"
#include "imagekernels/krel_simp_mem.h"
#include "imagekernels/krel_upsample_rounding.h"

// A picture in memory: rows top to bottom, `width * channel` bytes each, R G B per pixel.
struct KrelSimpImage {
  uint8_t* data = nullptr;
  uint32_t dataLen = 0;  // bytes of pixel data held
  uint32_t bufLen = 0;   // capacity of `data`
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t channel = 0;              // bytes per pixel (3)
  KrelSimpMemMgr* memMgr = nullptr;  // pool owning `data`, or null
};

// Luminance sampling factors of a three-component YCbCr stream (chroma always 1x1).
enum KrelSimpJpegDownSampleFactor : uint32_t {
  KREL_DOWNSAMPLE_DEFAULT = 0,  // 2x1, treated as 4:2:2 by the encoder
  KREL_DOWNSAMPLE_444 = 1,      // 1x1
  KREL_DOWNSAMPLE_422 = 3,      // 2x1
  KREL_DOWNSAMPLE_420 = 7,      // 2x2
};

constexpr uint32_t kKrelComMaxLen = 32;

// Header facts of a stream.
struct KrelSimpJpegMeta {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t channel = 0;
  uint32_t downSampleFactor = 0;
  uint32_t quality = 0;
  uint8_t comData[kKrelComMaxLen] = {};
  uint32_t comLen = 0;
};

// Options of one encode.
struct KrelSimpJpegEncodeParam {
  uint32_t quality = 0;
  uint32_t downSampleFactor = 0;
  uint8_t isAddCom = 0;
  uint32_t comLen = 0;
  uint8_t comData[kKrelComMaxLen] = {};
};

class KrelSimpJpegDecodeCtrlMgr;
class KrelSimpJpegEncodeCtrlMgr;

class KrelSimpJpegCoder {
 public:
  explicit KrelSimpJpegCoder(KrelSimpMemMgr* memMgr) : memMgr(memMgr) {}
  ~KrelSimpJpegCoder();
  KrelSimpJpegCoder(const KrelSimpJpegCoder&) = delete;
  KrelSimpJpegCoder& operator=(const KrelSimpJpegCoder&) = delete;

  // Reads the markers up to the scan header and reports the header facts; no pixels.
  [[nodiscard]] uint32_t KrelSimpGetJpegInfo(const uint8_t* stream, uint32_t length, KrelSimpJpegMeta* meta);
  // Decodes the whole stream into image->data (packed RGB) with the given up-sampling rounding;
  // sets image->dataLen.
  [[nodiscard]] uint32_t KrelSimpDecodeJpeg(const uint8_t* stream, uint32_t length, KrelSimpImage* image,
                                            KrelUpsampleRounding rounding = KrelUpsampleRounding::FORMAT);
  // Decodes the rectangle of `width` x `height` pixels at (x, y) into packed RGB rows at `out`,
  // `stride` bytes apart, with exactly the pixels of the whole decode there (see
  // KrelSimpJpegDecodeCtrlMgr::KrelJpegDecodeRect). The data below the rectangle's last iMCU row
  // is not read; a rectangle that reaches the last row also checks the EOI, as a whole decode does.
  [[nodiscard]] uint32_t KrelSimpDecodeJpegRect(const uint8_t* stream, uint32_t length, uint32_t x, uint32_t y,
                                                uint32_t width, uint32_t height, KrelUpsampleRounding rounding,
                                                uint8_t* out, size_t stride);
  // Encodes the image into `output` (capacity bytes); *outputLength receives the bytes written.
  // Rows lie `rowStride` bytes apart (0: packed, width * 3), so that a tile can be encoded in
  // place from a larger picture; image->dataLen stays width * height * 3.
  [[nodiscard]] uint32_t KrelSimpEncodeJpeg(const KrelSimpImage* image, uint8_t* output, uint32_t capacity,
                                            uint32_t* outputLength, const KrelSimpJpegEncodeParam* param,
                                            uint64_t rowStride = 0);

  [[nodiscard]] uint32_t KrelSimpInitDecodeCtrlMgr();
  void KrelSimpDestroyDecodeCtrlMgr();
  [[nodiscard]] uint32_t KrelSimpInitEncodeCtrlMgr();
  void KrelSimpDestroyEncodeCtrlMgr();

 private:
  [[nodiscard]] uint32_t ParseStreamEnd();

  KrelSimpMemMgr* memMgr = nullptr;  // the caller's pool, parent of the sub-pools
  KrelSimpJpegDecodeCtrlMgr* decodeCtrlMgr = nullptr;
  KrelSimpJpegEncodeCtrlMgr* encodeCtrlMgr = nullptr;
  // Derived Huffman tables shared by the controls this coder makes, one after another. It lives in
  // the coder itself, so that every call still gives back all the pool blocks it took. Only the
  // entries' flags are set at construction: a coder for one call should not clear 14 KiB.
  KrelHuffDerivedCache derivedCache;
};

#endif  // QRX_IMAGEKERNELS_KREL_SIMP_JPEG_H
