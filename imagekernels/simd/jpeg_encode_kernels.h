// Per-row and per-block steps of the JPEG encoder gathered in one table: colour conversion,
// chroma down-sampling, forward DCT with quantization, and Huffman coding of a block. Every
// vector twin gives the same bytes as its scalar routine; the encoder runs the table chosen once
// per process (see cpu_features.h).
#ifndef QRX_IMAGEKERNELS_SIMD_JPEG_ENCODE_KERNELS_H
#define QRX_IMAGEKERNELS_SIMD_JPEG_ENCODE_KERNELS_H

#include "imagekernels/simd/jpeg_color_enc.h"
#include "imagekernels/simd/jpeg_downsample.h"
#include "imagekernels/simd/jpeg_fdct.h"
#include "imagekernels/simd/jpeg_huff_enc.h"

struct KrelJpegEncodeKernels {
  const char* name;
  KrelRgbYccRowFn rgbYcc;
  bool rgbYccReadsTable;  // false: the conversion computes the products itself, the table need not be filled
  KrelH2V1DownSampleFn h2v1DownSample;
  KrelH2V2DownSampleFn h2v2DownSample;
  KrelFdctQuantizeFn fdctQuantize;
  KrelHuffEncodeBlockFn huffEncodeBlock;
};

const KrelJpegEncodeKernels* KrelJpegEncodeKernelsScalar();
// The AVX2 kernels, with the BMI2 block coder where the processor has BMI2 and LZCNT; null when
// the processor lacks AVX2.
const KrelJpegEncodeKernels* KrelJpegEncodeKernelsAvx2();
// The table of this process: the fastest that KrelCpuForKernels() allows, chosen at the first call.
const KrelJpegEncodeKernels* KrelJpegEncodeKernelsChosen();

#endif  // QRX_IMAGEKERNELS_SIMD_JPEG_ENCODE_KERNELS_H
