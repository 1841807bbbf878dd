// YCbCr to RGB conversion of the JFIF colour space through the IJG fixed-point tables:
// R = Y + Cr_r[Cr], G = Y + ((Cb_g[Cb] + Cr_g[Cr]) >> 16), B = Y + Cb_b[Cb], each range-limited.
#include "imagekernels/simd/jpeg_decode_kernels.h"

void KrelYccRgbConvert_scalar(const KrelYccRgbTables* tables, const uint8_t* y, const uint8_t* cb, const uint8_t* cr,
                              uint8_t* rgb, uint32_t width) {
  const uint8_t* rangeLimit = tables->rangeLimit;
  for (uint32_t col = 0; col < width; col++) {
    const int32_t yy = y[col];
    const int32_t cbv = cb[col];
    const int32_t crv = cr[col];
    rgb[0] = rangeLimit[yy + tables->crRTab[crv]];
    rgb[1] = rangeLimit[yy + ((tables->cbGTab[cbv] + tables->crGTab[crv]) >> 16)];
    rgb[2] = rangeLimit[yy + tables->cbBTab[cbv]];
    rgb += 3;
  }
}
