// Constant tables of baseline JPEG (ITU T.81): the zig-zag order and the example quantization
// and Huffman tables of Annex K. Shared by the decoder and the encoder.
#ifndef QRX_IMAGEKERNELS_KREL_JPEG_TABLES_H
#define QRX_IMAGEKERNELS_KREL_JPEG_TABLES_H

#include <cstdint>

// Natural (row-major) position of the k-th coefficient in zig-zag order (Figure A.6). Sixteen
// extra entries of 63 follow, so that a decoder indexing with a corrupt run length past 63
// lands on a valid position instead of outside the block.
extern const uint8_t krelSimpJpegNaturalOrder[64 + 16];

// Tables K.1 and K.2 in natural order.
extern const uint16_t krelSimpStdLuminanceQuantTbl[64];
extern const uint16_t krelSimpStdChrominanceQuantTbl[64];

// Tables K.3 to K.6. Each count list is 17 bytes: a leading 0, then the number of codes of
// length 1 to 16. The value lists hold the symbols in code order.
extern const uint8_t bitsDcLuminance[17];
extern const uint8_t valDcLuminance[12];
extern const uint8_t bitsDcChrominance[17];
extern const uint8_t valDcChrominance[12];
extern const uint8_t bitsAcLuminance[17];
extern const uint8_t valAcLuminance[162];
extern const uint8_t bitsAcChrominance[17];
extern const uint8_t valAcChrominance[162];

#endif  // QRX_IMAGEKERNELS_KREL_JPEG_TABLES_H
