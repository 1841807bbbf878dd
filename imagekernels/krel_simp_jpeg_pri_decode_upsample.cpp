// Up-sampling: chroma rows brought to full size (box or fancy triangle filter) in the
// conversion buffer, whose rows the colour converter then emits.
#define QRX_MODULE QRX_MODULE_KREL_DECODE_UPSAMPLE

#include <cstring>

#include "imagekernels/krel_simp_jpeg_pri_decode.h"
#include "utils/qrx_const.h"
#include "utils/qrx_error.h"

// ---- Set-up ----

uint32_t KrelSimpJpegDecodeCtrlMgr::InitUpsampler() {
  upsample = static_cast<KrelSimpUpsampler*>(AllocPixelBlock(sizeof(KrelSimpUpsampler), true));
  if (upsample == nullptr) {
    return QRX_ERR(QRX_KIND_READ);
  }
  upsample->needContextRows = 0;
  const uint64_t rowBytes = QrxRoundUp(outputWidth, maxHSampFactor) + kKrelRowSlack;
  for (int ci = 0; ci < kKrelMaxComponents; ci++) {
    const KrelSimpJpegComponentInfo& comp = compInfo[ci];
    const uint32_t hIn = comp.hSampFactor;
    const uint32_t vIn = comp.vSampFactor;
    upsample->rowgroupHeight[ci] = vIn;
    bool needBuffer = true;
    if (hIn == maxHSampFactor && vIn == maxVSampFactor) {
      upsample->methods[ci] = KrelUpsampleMethod::FULLSIZE;
      needBuffer = false;
    } else if (hIn * 2 == maxHSampFactor && vIn == maxVSampFactor) {
      upsample->methods[ci] = comp.downsampledWidth > 2 ? KrelUpsampleMethod::H2V1_FANCY : KrelUpsampleMethod::H2V1;
    } else if (hIn * 2 == maxHSampFactor && vIn * 2 == maxVSampFactor) {
      if (comp.downsampledWidth > 2) {
        upsample->methods[ci] = KrelUpsampleMethod::H2V2_FANCY;
        upsample->needContextRows = 1;
      } else {
        upsample->methods[ci] = KrelUpsampleMethod::H2V2;
      }
    } else {
      return QRX_ERR(QRX_KIND_INVALID);  // a sampling relation the up-sampler does not handle
    }
    if (needBuffer) {
      upsample->colorBuf[ci] = AllocPixelRows(maxVSampFactor, rowBytes);
      if (upsample->colorBuf[ci] == nullptr) {
        return QRX_ERR(QRX_KIND_READ);
      }
    }
  }
  return QRX_OK;
}

// ---- Start of the pass ----

void KrelSimpJpegDecodeCtrlMgr::StartPassUpsample() {
  upsample->nextRowOut = maxVSampFactor;  // the conversion buffer starts empty
  upsample->rowsToGo = outputHeight - outputScanline;
}

// ---- Row groups ----

uint32_t KrelSimpJpegDecodeCtrlMgr::SepUpsample(uint8_t** const* inputBuf, uint32_t* inRowGroupCtr,
                                                uint32_t inRowGroupsAvail, uint8_t** outputBuf, uint32_t* outRowCtr,
                                                uint32_t outRowsAvail) {
  KrelSimpUpsampler* up = upsample;
  if (*inRowGroupCtr >= inRowGroupsAvail) {
    return QRX_ERR(QRX_KIND_CREATE);  // no row group left to up-sample
  }
  if (*outRowCtr >= outRowsAvail) {
    return QRX_ERR(QRX_KIND_CREATE);  // no room for a row
  }
  // Fill the conversion buffer when it is empty, unless all its rows lie above the window.
  if (up->nextRowOut >= maxVSampFactor) {
    const bool aboveWindow = outputScanline + *outRowCtr + maxVSampFactor <= windowY;
    for (int ci = 0; ci < kKrelMaxComponents && !aboveWindow; ci++) {
      const KrelSimpJpegComponentInfo* comp = &compInfo[ci];
      uint8_t** inputData = inputBuf[ci] + *inRowGroupCtr * up->rowgroupHeight[ci];
      switch (up->methods[ci]) {
        case KrelUpsampleMethod::FULLSIZE:
          up->colorBuf[ci] = inputData;
          break;
        case KrelUpsampleMethod::H2V1:
          H2V1Upsample(inputData, up->colorBuf[ci]);
          break;
        case KrelUpsampleMethod::H2V1_FANCY:
          H2V1FancyUpsample(comp, inputData, up->colorBuf[ci]);
          break;
        case KrelUpsampleMethod::H2V2:
          H2V2Upsample(inputData, up->colorBuf[ci]);
          break;
        case KrelUpsampleMethod::H2V2_FANCY:
          H2V2FancyUpsample(comp, inputData, up->colorBuf[ci]);
          break;
      }
    }
    up->nextRowOut = 0;
  }
  // Convert and emit rows: not past the end of the image, not more than the caller takes.
  uint32_t numRows = maxVSampFactor - up->nextRowOut;
  if (numRows > up->rowsToGo) {
    numRows = up->rowsToGo;
  }
  if (numRows > outRowsAvail - *outRowCtr) {
    numRows = outRowsAvail - *outRowCtr;
  }
  for (uint32_t r = 0; r < numRows; r++) {
    const uint32_t row = up->nextRowOut + r;
    if (outputBuf[*outRowCtr + r] != nullptr) {  // null: a row above the window
      ColorConvertRow(row, outputBuf[*outRowCtr + r]);
    }
  }
  *outRowCtr += numRows;
  up->rowsToGo -= numRows;
  up->nextRowOut += numRows;
  if (up->nextRowOut >= maxVSampFactor) {
    (*inRowGroupCtr)++;
  }
  return QRX_OK;
}

// Each sample doubled horizontally (chroma 1 or 2 samples wide).
void KrelSimpJpegDecodeCtrlMgr::H2V1Upsample(uint8_t* const* inputData, uint8_t* const* outputData) const {
  for (uint32_t row = 0; row < maxVSampFactor; row++) {
    const uint8_t* in = inputData[row];
    uint8_t* out = outputData[row];
    for (uint32_t col = 0; col < outputWidth; col += 2) {
      out[col] = out[col + 1] = in[col / 2];
    }
  }
}

void KrelSimpJpegDecodeCtrlMgr::H2V1FancyUpsample(const KrelSimpJpegComponentInfo* comp, uint8_t* const* inputData,
                                                  uint8_t* const* outputData) const {
  const uint32_t start = upsample->windowStart[comp->componentIndex];
  const uint32_t width = upsample->windowWidth[comp->componentIndex];
  for (uint32_t row = 0; row < maxVSampFactor; row++) {
    kernels->h2v1Fancy(inputData[row] + start, width, rounding, outputData[row] + 2 * start);
  }
}

// Each sample copied into a 2x2 square.
void KrelSimpJpegDecodeCtrlMgr::H2V2Upsample(uint8_t* const* inputData, uint8_t* const* outputData) const {
  for (uint32_t inRow = 0, outRow = 0; outRow < maxVSampFactor; inRow++, outRow += 2) {
    const uint8_t* in = inputData[inRow];
    uint8_t* out = outputData[outRow];
    for (uint32_t col = 0; col < outputWidth; col += 2) {
      out[col] = out[col + 1] = in[col / 2];
    }
    memcpy(outputData[outRow + 1], out, QrxRoundUp(outputWidth, 2));
  }
}

// Triangle filter in both directions; the far row is the input row above for the upper output
// row and the row below for the lower one (context rows supply both at the image edges).
void KrelSimpJpegDecodeCtrlMgr::H2V2FancyUpsample(const KrelSimpJpegComponentInfo* comp, uint8_t* const* inputData,
                                                  uint8_t* const* outputData) const {
  const uint32_t start = upsample->windowStart[comp->componentIndex];
  const uint32_t width = upsample->windowWidth[comp->componentIndex];
  for (uint32_t inRow = 0, outRow = 0; outRow < maxVSampFactor; inRow++) {
    const uint8_t* nearRow = inputData[inRow] + start;
    kernels->h2v2Fancy(nearRow, *(inputData + inRow - 1) + start, width, rounding, outputData[outRow++] + 2 * start);
    kernels->h2v2Fancy(nearRow, inputData[inRow + 1] + start, width, rounding, outputData[outRow++] + 2 * start);
  }
}
