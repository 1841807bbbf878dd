// Coefficient controller and inverse-DCT control: the quantization tables latched for the scan,
// the multiplier tables of the accurate integer inverse DCT, and the one-pass decode of an iMCU
// row into the main controller's sample rows.
#define QRX_MODULE QRX_MODULE_KREL_DECODE_COEF

#include <emmintrin.h>

#include <cstring>

#include "imagekernels/krel_simp_jpeg_pri_decode.h"
#include "utils/qrx_error.h"

// ---- Set-up ----

uint32_t KrelSimpJpegDecodeCtrlMgr::InitInverseDct() {
  for (int ci = 0; ci < kKrelMaxComponents; ci++) {
    compInfo[ci].dctTable = static_cast<int16_t*>(AllocPixelBlock(kKrelDctSize2 * sizeof(int16_t), true));
    if (compInfo[ci].dctTable == nullptr) {
      return QRX_ERR(QRX_KIND_READ);
    }
  }
  return QRX_OK;
}

uint32_t KrelSimpJpegDecodeCtrlMgr::InitDecompCoefController() {
  coef = static_cast<KrelSimpCoefController*>(AllocPixelBlock(sizeof(KrelSimpCoefController), true));
  if (coef == nullptr) {
    return QRX_ERR(QRX_KIND_READ);
  }
  auto* blocks = static_cast<int16_t*>(AllocPixelBlock(kKrelMaxBlocksInMcu * kKrelDctSize2 * sizeof(int16_t), true));
  if (blocks == nullptr) {
    return QRX_ERR(QRX_KIND_READ);
  }
  for (int i = 0; i < kKrelMaxBlocksInMcu; i++) {
    coef->mcuBuffer[i] = blocks + i * kKrelDctSize2;
  }
  return QRX_OK;
}

uint32_t KrelSimpJpegDecodeCtrlMgr::LatchQuantTables() {
  for (int ci = 0; ci < compsInScan; ci++) {
    KrelSimpJpegComponentInfo* comp = curCompInfo[ci];
    const uint32_t qtblNo = comp->quantTblNo;
    if (qtblNo >= kKrelNumQuantTbls || quantTblPtrs[qtblNo] == nullptr || quantTblDefined[qtblNo] == 0) {
      return QRX_ERR(QRX_KIND_STATE);
    }
    comp->quantTable = static_cast<KrelSimpJpegQuantTbl*>(AllocPixelBlock(sizeof(KrelSimpJpegQuantTbl), false));
    if (comp->quantTable == nullptr) {
      return QRX_ERR(QRX_KIND_READ);
    }
    memcpy(comp->quantTable, quantTblPtrs[qtblNo], sizeof(KrelSimpJpegQuantTbl));
  }
  return QRX_OK;
}

// ---- Start of the pass ----

// The accurate integer method multiplies by the quantization values directly.
uint32_t KrelSimpJpegDecodeCtrlMgr::IdctStartPass() {
  for (int ci = 0; ci < kKrelMaxComponents; ci++) {
    KrelSimpJpegComponentInfo& comp = compInfo[ci];
    if (comp.dctScaledSize != kKrelDctSize) {
      return QRX_ERR(QRX_KIND_STATE);
    }
    if (comp.quantTable == nullptr) {
      continue;
    }
    for (int i = 0; i < kKrelDctSize2; i++) {
      comp.dctTable[i] = static_cast<int16_t>(comp.quantTable->quantVal[i]);
    }
  }
  return QRX_OK;
}

// ---- Coefficient controller ----

namespace {
// Whether coefficients 1..63 of a block are zero: the 128 bytes ORed as eight vectors (SSE2, on
// every x86-64 processor), the DC masked.
inline bool AcCoefficientsAreZero(const int16_t* block) {
  const __m128i* v = reinterpret_cast<const __m128i*>(block);
  __m128i any = _mm_and_si128(_mm_loadu_si128(v), _mm_setr_epi16(0, -1, -1, -1, -1, -1, -1, -1));
  for (int i = 1; i < 8; i++) {
    any = _mm_or_si128(any, _mm_loadu_si128(v + i));
  }
  return _mm_movemask_epi8(_mm_cmpeq_epi8(any, _mm_setzero_si128())) == 0xFFFF;
}

// An 8x8 block of one value into the output rows at `col`.
inline void FillFlatBlock(uint8_t* const* rows, uint32_t col, uint8_t value) {
  for (int r = 0; r < kKrelDctSize; r++) {
    memset(rows[r] + col, value, kKrelDctSize);
  }
}
}  // namespace

// Decodes one iMCU row, MCU by MCU, and inverse-transforms every block that lies inside its
// component into the main controller's rows.
uint32_t KrelSimpJpegDecodeCtrlMgr::DecompressOnepass(uint8_t** const* outputBuf) {
  const uint32_t lastMcuCol = mcusPerRow - 1;
  const uint32_t lastImcuRow = totalImcuRows - 1;
  const KrelIdctFn idct = kernels->idct;
  const uint8_t* idctRangeLimit = sampleRangeLimit + 128;
  for (uint32_t yoffset = coef->mcuVertOffset; yoffset < coef->mcuRowsPerImcuRow; yoffset++) {
    for (uint32_t mcuCol = coef->mcuCtr; mcuCol <= lastMcuCol; mcuCol++) {
      // MCUs outside the window are entropy-decoded only; their coefficients stay unused.
      const bool inWindow = mcuCol >= windowFirstMcuCol && mcuCol <= windowLastMcuCol;
      if (inWindow) {
        // The MCU's blocks lie back to back: one memset, not one string store per block.
        memset(coef->mcuBuffer[0], 0, blocksInMcu * kKrelDctSize2 * sizeof(int16_t));
      }
      QRX_RETURN_IF_ERROR(DecodeMcu(coef->mcuBuffer));
      if (!inWindow) {
        continue;
      }
      uint32_t blkn = 0;
      for (int ci = 0; ci < compsInScan; ci++) {
        const KrelSimpJpegComponentInfo* comp = curCompInfo[ci];
        const uint32_t usefulWidth = mcuCol < lastMcuCol ? comp->mcuWidth : comp->lastColWidth;
        uint8_t** outputPtr = outputBuf[comp->componentIndex] + yoffset * comp->dctScaledSize;
        const uint32_t startCol = mcuCol * comp->mcuSampleWidth;
        for (uint32_t yindex = 0; yindex < comp->mcuHeight; yindex++) {
          if (inputImcuRow < lastImcuRow || yoffset + yindex < comp->lastRowHeight) {
            uint32_t outputCol = startCol;
            for (uint32_t xindex = 0; xindex < usefulWidth; xindex++) {
              const int16_t* block = coef->mcuBuffer[blkn + xindex];
              if (AcCoefficientsAreZero(block)) {  // flat blocks (glass, smooth chroma) need no transform
                FillFlatBlock(outputPtr, outputCol, KrelIdctIslowDcOnly(block[0], comp->dctTable[0], idctRangeLimit));
              } else {
                idct(comp->dctTable, block, outputPtr, outputCol, idctRangeLimit);
              }
              outputCol += comp->dctScaledSize;
            }
          }
          blkn += comp->mcuWidth;
          outputPtr += comp->dctScaledSize;
        }
      }
    }
    coef->mcuCtr = 0;
  }
  outputImcuRow++;
  inputImcuRow++;
  coef->mcuVertOffset = 0;
  return QRX_OK;
}
