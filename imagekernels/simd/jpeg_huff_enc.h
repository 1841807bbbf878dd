// Baseline Huffman coding of one 8x8 block (T.81 F.1.2): the DC difference as a category and
// its low bits, the AC coefficients as run/size symbols with ZRL for every 16 zeros and an EOB
// when the block ends in zeros. Bits gather in a 64-bit buffer and leave it as whole bytes;
// every 0xFF byte is followed by a 0x00 byte. The _bmi2 form is the same code built for
// processors with BMI2 and LZCNT (one-instruction variable shifts and bit counts).
#ifndef QRX_IMAGEKERNELS_SIMD_JPEG_HUFF_ENC_H
#define QRX_IMAGEKERNELS_SIMD_JPEG_HUFF_ENC_H

#include <cstdint>

// Code and code length per symbol.
struct KrelSimpCompDerivedTbl {
  uint32_t ehufco[256];
  uint8_t ehufsi[256];
};

// Bit writer of the entropy coder.
struct KrelSimpEncodeWorkingState {
  uint8_t* nextOutputByte;
  uint32_t freeInBuffer;
  uint64_t putBuffer;  // pending bits, right-aligned; bits above putBits are not cleared
  uint32_t putBits;    // number of pending bits (0..63)
  int32_t lastDcVal[4];
};

// The most bytes one block can produce: 16 + 11 bits for the DC, 16 + 10 bits for each of 63
// AC coefficients, the pending bits carried in, all doubled by byte stuffing: under 450.
constexpr uint32_t kKrelHuffMaxBlockBytes = 450;

// Codes `block` (64 coefficients in the layout of the DCT kernel, see jpeg_fdct.h; bit k of
// `nonzero` set when the k-th coefficient in zig-zag order is not 0) after `lastDc` into state->nextOutputByte, which
// must have room for kKrelHuffMaxBlockBytes bytes, and advances nextOutputByte, putBuffer and putBits. Leaves
// freeInBuffer and lastDcVal alone.
using KrelHuffEncodeBlockFn = void (*)(KrelSimpEncodeWorkingState* state, const int16_t* block, uint64_t nonzero,
                                       int32_t lastDc, const KrelSimpCompDerivedTbl* dcTbl,
                                       const KrelSimpCompDerivedTbl* acTbl);
void KrelHuffEncodeBlock_scalar(KrelSimpEncodeWorkingState* state, const int16_t* block, uint64_t nonzero,
                                int32_t lastDc, const KrelSimpCompDerivedTbl* dcTbl,
                                const KrelSimpCompDerivedTbl* acTbl);
void KrelHuffEncodeBlock_bmi2(KrelSimpEncodeWorkingState* state, const int16_t* block, uint64_t nonzero, int32_t lastDc,
                              const KrelSimpCompDerivedTbl* dcTbl, const KrelSimpCompDerivedTbl* acTbl);

#endif  // QRX_IMAGEKERNELS_SIMD_JPEG_HUFF_ENC_H
