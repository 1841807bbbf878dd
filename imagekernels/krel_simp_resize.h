// Whole-number down-scaling of a packed picture: a separable fixed-point bilinear filter whose
// weights are one half each, so every output sample is the rounded mean of the 2x2 source
// samples at its sampled position (for factor 2, of one 2x2 block). The destination buffer comes
// from the destination's pool, the work tables from the resizer's pool; no heap, no text.
#ifndef QRX_IMAGEKERNELS_KREL_SIMP_RESIZE_H
#define QRX_IMAGEKERNELS_KREL_SIMP_RESIZE_H

#include <cstdint>

#include "imagekernels/krel_simp_jpeg.h"
#include "imagekernels/krel_simp_mem.h"
#include "imagekernels/simd/resize_kernels.h"

// Weights are in units of 1/2048; both taps of every entry carry half of that.
constexpr int16_t kKrelResizeHalfWeight = 1024;

class KrelImgResizer {
 public:
  // The pool serves the work tables and accumulator rows of every call; `kernels` picks the
  // row passes (the table chosen for the process unless a caller sets another).
  explicit KrelImgResizer(KrelSimpMemMgr* memMgr);
  ~KrelImgResizer() { KrelFreeResizerMem(); }
  KrelImgResizer(const KrelImgResizer&) = delete;
  KrelImgResizer& operator=(const KrelImgResizer&) = delete;

  // Shrinks `source` by the two factors into `destination`, whose memMgr serves its buffer
  // (a buffer already large enough is kept). On success destination->dataLen is set; on
  // failure it is unchanged. Factors of 0 are refused.
  [[nodiscard]] uint32_t KrelSimpResize(KrelSimpImage* source, KrelSimpImage* destination, uint32_t horizontalFactor,
                                        uint32_t verticalFactor);

  // Destination geometry and buffer, and the four work tables.
  [[nodiscard]] uint32_t KrelSimpInitAttr(KrelSimpImage* source, KrelSimpImage* destination, uint32_t horizontalFactor,
                                          uint32_t verticalFactor);
  void KrelPreprocHoriMeta();
  void KrelPreprocVertMeta();
  [[nodiscard]] uint32_t KrelBilinearResize();
  // Horizontal pass of `rowCount` source rows into as many accumulator rows.
  void KrelBilinearHoriResize(const uint8_t* const* rows, int32_t* const* accumulators, int rowCount);
  // Vertical pass: two accumulator rows into one output row with that row's weight pair.
  void KrelBilinearVertResize(const int32_t* const* accumulators, const int16_t* rowBeta, uint8_t* outputRow);
  // Returns every work table that is present to the pool; safe to call again.
  void KrelFreeResizerMem();

  KrelSimpImage* srcImg = nullptr;
  KrelSimpImage* dstImg = nullptr;
  uint32_t horiFactor = 1;
  uint32_t vertFactor = 1;
  KrelSimpMemMgr* memMgr = nullptr;
  const KrelResizeKernels* kernels = nullptr;

  int32_t srcWidth = 0;  // pixels, then bytes per row once the passes start
  int32_t srcHeight = 0;
  int32_t dstWidth = 0;  // pixels, then bytes per row once the passes start
  uint32_t dstHeight = 0;
  uint32_t channel = 0;
  int32_t xMin = 0;          // first output column with a non-negative source position
  uint32_t xMax = 0;         // first output column whose right neighbour lies outside the source
  int32_t* xOfs = nullptr;   // per output byte: byte offset of the left source sample
  int32_t* yOfs = nullptr;   // per output row: upper source row, not clamped
  int16_t* alpha = nullptr;  // per output byte: two horizontal weights
  int16_t* beta = nullptr;   // per output row: two vertical weights
};

#endif  // QRX_IMAGEKERNELS_KREL_SIMP_RESIZE_H
