#define QRX_MODULE QRX_MODULE_KREL_RESIZE

#include "imagekernels/krel_simp_resize.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "utils/qrx_const.h"
#include "utils/qrx_error.h"

namespace {
// A failing step flushes every open output stream before it reports its code.
[[nodiscard]] uint32_t Fail(uint32_t code) {
  fflush(nullptr);
  return code;
}

constexpr uint32_t kAccAlign = 16;  // accumulator rows are rounded up to this many entries

// floor((i + 0.5) * factor - 0.5): computed in double, narrowed to float, then floored.
int32_t SourcePosition(uint32_t i, uint32_t factor) {
  const float pos = static_cast<float>((static_cast<double>(i) + 0.5) * factor - 0.5);
  return static_cast<int32_t>(std::floor(pos));
}
}  // namespace

KrelImgResizer::KrelImgResizer(KrelSimpMemMgr* memMgr) : memMgr(memMgr), kernels(KrelResizeKernelsChosen()) {}

// Entry: geometry, then a copy for factors 1x1 or the two passes; work tables always returned.
uint32_t KrelImgResizer::KrelSimpResize(KrelSimpImage* source, KrelSimpImage* destination, uint32_t horizontalFactor,
                                        uint32_t verticalFactor) {
  uint32_t ret = KrelSimpInitAttr(source, destination, horizontalFactor, verticalFactor);
  if (ret == QRX_OK) {
    if (horizontalFactor == 1 && verticalFactor == 1) {
      if (destination->bufLen < source->dataLen) {
        ret = Fail(QRX_ERR(QRX_KIND_READ));
      } else {
        if (source->dataLen != 0) {
          std::memcpy(destination->data, source->data, source->dataLen);
        }
        destination->dataLen = source->dataLen;
      }
    } else {
      KrelPreprocHoriMeta();
      KrelPreprocVertMeta();
      ret = KrelBilinearResize();
      if (ret == QRX_OK) {
        destination->dataLen = destination->width * destination->height * destination->channel;
      }
    }
  }
  KrelFreeResizerMem();
  return ret;
}

// Geometry and buffers: destination size, its buffer, the four tables.
uint32_t KrelImgResizer::KrelSimpInitAttr(KrelSimpImage* source, KrelSimpImage* destination, uint32_t horizontalFactor,
                                          uint32_t verticalFactor) {
  if (source == nullptr || destination == nullptr || source->data == nullptr) {
    return Fail(QRX_ERR(QRX_KIND_INVALID));
  }
  if (horizontalFactor == 0 || verticalFactor == 0) {
    return Fail(QRX_ERR(QRX_KIND_INVALID));
  }
  if (source->width == 0 || source->height == 0 || source->channel == 0) {
    return Fail(QRX_ERR(QRX_KIND_INVALID));
  }
  // The passes read width * height * channel bytes of the source; it must hold them, and row
  // offsets are 32-bit signed.
  const uint64_t srcBytes = static_cast<uint64_t>(source->width) * source->height * source->channel;
  const uint64_t srcRowBytes = static_cast<uint64_t>(source->width) * source->channel;
  if (srcBytes > source->dataLen || srcRowBytes > INT32_MAX || source->height > INT32_MAX) {
    return Fail(QRX_ERR(QRX_KIND_INVALID));
  }
  const uint32_t dstW = (source->width - 1) / horizontalFactor + 1;
  const uint32_t dstH = (source->height - 1) / verticalFactor + 1;
  const uint32_t n = dstW * dstH * source->channel;  // never above srcBytes, which fits 32 bits

  if (n > destination->bufLen && destination->data != nullptr) {
    if (destination->memMgr == nullptr) {
      return Fail(QRX_ERR(QRX_KIND_READ));
    }
    destination->memMgr->KrelFreeAndNull(&destination->data);
    destination->bufLen = 0;
  }
  if (destination->data == nullptr) {
    if (destination->memMgr == nullptr) {
      return Fail(QRX_ERR(QRX_KIND_READ));
    }
    destination->data = static_cast<uint8_t*>(destination->memMgr->KrelMalloc(n));
    if (destination->data == nullptr) {
      destination->bufLen = 0;
      return Fail(QRX_ERR(QRX_KIND_READ));
    }
    destination->bufLen = n;
  }
  destination->width = dstW;
  destination->height = dstH;
  destination->channel = source->channel;

  srcImg = source;
  dstImg = destination;
  horiFactor = horizontalFactor;
  vertFactor = verticalFactor;
  srcWidth = static_cast<int32_t>(source->width);
  srcHeight = static_cast<int32_t>(source->height);
  dstWidth = static_cast<int32_t>(dstW);
  dstHeight = dstH;
  channel = source->channel;
  xMin = 0;
  xMax = dstW;

  if (memMgr == nullptr) {
    return Fail(QRX_ERR(QRX_KIND_READ));
  }
  const uint64_t rowEntries = static_cast<uint64_t>(dstW) * channel;
  xOfs = static_cast<int32_t*>(memMgr->KrelMalloc(rowEntries * sizeof(int32_t)));
  if (xOfs == nullptr) {
    KrelFreeResizerMem();
    return Fail(QRX_ERR(QRX_KIND_READ));
  }
  yOfs = static_cast<int32_t*>(memMgr->KrelMalloc(static_cast<uint64_t>(dstH) * sizeof(int32_t)));
  if (yOfs == nullptr) {
    KrelFreeResizerMem();
    return Fail(QRX_ERR(QRX_KIND_READ));
  }
  alpha = static_cast<int16_t*>(memMgr->KrelMalloc(2 * rowEntries * sizeof(int16_t)));
  if (alpha == nullptr) {
    KrelFreeResizerMem();
    return Fail(QRX_ERR(QRX_KIND_READ));
  }
  beta = static_cast<int16_t*>(memMgr->KrelMalloc(2 * static_cast<uint64_t>(dstH) * sizeof(int16_t)));
  if (beta == nullptr) {
    KrelFreeResizerMem();
    return Fail(QRX_ERR(QRX_KIND_READ));
  }
  return QRX_OK;
}

// Column table: left source pixel and weights per output byte.
void KrelImgResizer::KrelPreprocHoriMeta() {
  const int32_t ch = static_cast<int32_t>(channel);
  for (int32_t i = 0; i < dstWidth; ++i) {
    int32_t sx = SourcePosition(static_cast<uint32_t>(i), horiFactor);
    if (sx < 0) {
      sx = 0;
      xMin = i + 1;
    }
    if (sx + 1 >= srcWidth) {
      if (static_cast<uint32_t>(i) < xMax) {
        xMax = static_cast<uint32_t>(i);
      }
      if (sx > srcWidth - 1) {
        sx = srcWidth - 1;
      }
    }
    for (int32_t c = 0; c < ch; ++c) {
      const int32_t x = i * ch + c;
      xOfs[x] = sx * ch + c;
      alpha[2 * x] = kKrelResizeHalfWeight;
      alpha[2 * x + 1] = kKrelResizeHalfWeight;
    }
  }
}

// Row table: upper source row (clamped only when used) and weights per output row.
void KrelImgResizer::KrelPreprocVertMeta() {
  for (uint32_t j = 0; j < dstHeight; ++j) {
    yOfs[j] = SourcePosition(j, vertFactor);
    beta[2 * j] = kKrelResizeHalfWeight;
    beta[2 * j + 1] = kKrelResizeHalfWeight;
  }
}

// Row loop: two source rows through the horizontal pass, then one output row.
uint32_t KrelImgResizer::KrelBilinearResize() {
  const int32_t ch = static_cast<int32_t>(channel);
  xMin *= ch;
  xMax *= channel;
  dstWidth *= ch;
  srcWidth *= ch;

  const uint64_t accEntries = QrxRoundUp(dstWidth, kAccAlign);
  int32_t* acc0 = static_cast<int32_t*>(memMgr->KrelMalloc(accEntries * sizeof(int32_t)));
  int32_t* acc1 = static_cast<int32_t*>(memMgr->KrelMalloc(accEntries * sizeof(int32_t)));
  if (acc0 == nullptr || acc1 == nullptr) {
    memMgr->KrelFreeAndNull(&acc1);
    memMgr->KrelFreeAndNull(&acc0);
    return Fail(QRX_ERR(QRX_KIND_READ));
  }

  // Factor 2 both ways samples whole 2x2 blocks; its rows go through the halving kernel.
  const bool halving = horiFactor == 2 && vertFactor == 2;
  const uint8_t* src = srcImg->data;
  uint8_t* dst = dstImg->data;
  const int32_t lastRow = srcHeight - 1;
  int32_t* const accRows[2] = {acc0, acc1};
  for (uint32_t j = 0; j < dstHeight; ++j) {
    int32_t upper = yOfs[j];
    int32_t lower = yOfs[j] + 1;
    upper = upper < 0 ? 0 : (upper > lastRow ? lastRow : upper);
    lower = lower < 0 ? 0 : (lower > lastRow ? lastRow : lower);
    const uint8_t* const rows[2] = {src + static_cast<size_t>(upper) * static_cast<size_t>(srcWidth),
                                    src + static_cast<size_t>(lower) * static_cast<size_t>(srcWidth)};
    uint8_t* const outRow = dst + static_cast<size_t>(j) * static_cast<size_t>(dstWidth);
    if (halving) {
      // The pixels with both neighbours in one step; the passes finish the row's last pixel.
      kernels->halve(rows[0], rows[1], srcWidth, outRow, static_cast<int32_t>(xMax / channel), ch);
      const int32_t done = static_cast<int32_t>(xMax);
      if (done < dstWidth) {
        kernels->hori(rows[0], srcWidth, acc0 + done, dstWidth - done, xOfs + done, alpha + 2 * done, 0, ch);
        kernels->hori(rows[1], srcWidth, acc1 + done, dstWidth - done, xOfs + done, alpha + 2 * done, 0, ch);
        kernels->vert(acc0 + done, acc1 + done, beta + 2 * j, outRow + done, dstWidth - done);
      }
      continue;
    }
    KrelBilinearHoriResize(rows, accRows, 2);
    const int32_t* const accIn[2] = {acc0, acc1};
    KrelBilinearVertResize(accIn, beta + 2 * j, outRow);
  }
  memMgr->KrelFreeAndNull(&acc1);
  memMgr->KrelFreeAndNull(&acc0);
  return QRX_OK;
}

// Horizontal pass: each source row into its accumulator row.
void KrelImgResizer::KrelBilinearHoriResize(const uint8_t* const* rows, int32_t* const* accumulators, int rowCount) {
  for (int k = 0; k < rowCount; ++k) {
    kernels->hori(rows[k], srcWidth, accumulators[k], dstWidth, xOfs, alpha, static_cast<int32_t>(xMax),
                  static_cast<int32_t>(channel));
  }
}

// Vertical pass: the two accumulator rows of the current output row into its bytes.
void KrelImgResizer::KrelBilinearVertResize(const int32_t* const* accumulators, const int16_t* rowBeta,
                                            uint8_t* outputRow) {
  kernels->vert(accumulators[0], accumulators[1], rowBeta, outputRow, dstWidth);
}

void KrelImgResizer::KrelFreeResizerMem() {
  if (memMgr == nullptr) {
    return;
  }
  memMgr->KrelFreeAndNull(&beta);
  memMgr->KrelFreeAndNull(&alpha);
  memMgr->KrelFreeAndNull(&yOfs);
  memMgr->KrelFreeAndNull(&xOfs);
}
