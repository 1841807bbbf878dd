// Colour conversion: YCbCr rows of the conversion buffer to packed RGB through the kernel
// table's converter.
#define QRX_MODULE QRX_MODULE_KREL_DECODE_COLOR

#include "imagekernels/krel_simp_jpeg_pri_decode.h"
#include "utils/qrx_error.h"

// ---- Set-up ----

uint32_t KrelSimpJpegDecodeCtrlMgr::InitColorDeconverter() {
  cconvert = static_cast<KrelSimpColorDeconverter*>(AllocPixelBlock(sizeof(KrelSimpColorDeconverter), true));
  if (cconvert == nullptr) {
    return QRX_ERR(QRX_KIND_READ);
  }
  BuildYccRgbTable();
  return QRX_OK;
}

// R = Y + 1.40200 Cr, G = Y - 0.34414 Cb - 0.71414 Cr, B = Y + 1.77200 Cb (Cb, Cr centred on
// 128) in 16-bit fixed point; the G terms keep their fraction and are summed before the shift.
void KrelSimpJpegDecodeCtrlMgr::BuildYccRgbTable() {
  constexpr int32_t kScaleBits = 16;
  constexpr int32_t kOneHalf = 1 << (kScaleBits - 1);
  constexpr int32_t kFix140200 = 91881;
  constexpr int32_t kFix177200 = 116130;
  constexpr int32_t kFix071414 = 46802;
  constexpr int32_t kFix034414 = 22554;
  KrelYccRgbTables& t = cconvert->tables;
  for (int32_t i = 0; i < 256; i++) {
    const int32_t x = i - 128;
    t.crRTab[i] = (kFix140200 * x + kOneHalf) >> kScaleBits;
    t.cbBTab[i] = (kFix177200 * x + kOneHalf) >> kScaleBits;
    t.crGTab[i] = -kFix071414 * x;
    t.cbGTab[i] = -kFix034414 * x + kOneHalf;
  }
  t.rangeLimit = sampleRangeLimit;
}

// ---- Rows ----

// Row `row` of the conversion buffer, the decode window's columns, into `out`.
void KrelSimpJpegDecodeCtrlMgr::ColorConvertRow(uint32_t row, uint8_t* out) const {
  const KrelSimpUpsampler* up = upsample;
  kernels->yccRgb(&cconvert->tables, up->colorBuf[0][row] + windowX, up->colorBuf[1][row] + windowX,
                  up->colorBuf[2][row] + windowX, out, windowWidth);
}
