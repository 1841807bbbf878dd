/*
 * Appends the Huffman code of one quantized block to a byte stream. EncodeBlock takes the writer's
 * state into locals, codes the DC difference and then the nonzero AC coefficients found through
 * the mask, and stores the state back. Its putBits lambda gathers codes in a 64-bit register and
 * hands full words to FlushWord, which stuffs bytes where HasFfByte finds the need. Bits that fill
 * no word stay in the state for the next block, so blocks must be coded in stream order.
 */
#include "imagekernels/simd/jpeg_huff_enc.h"

#include <cstring>

#include "imagekernels/simd/jpeg_fdct.h"

namespace {
// True when one of the eight bytes is 0xFF (then it needs a stuffed 0x00 after it).
__attribute__((always_inline)) inline bool HasFfByte(uint64_t v) {
  const uint64_t inverted = ~v;
  // Inverting turns 0xFF into 0x00, which reduces the question to the usual test for a zero byte
  // in a word.
  return ((inverted - 0x0101010101010101ull) & ~inverted & 0x8080808080808080ull) != 0;
}

// Writes 64 bits, most significant byte first, stuffing a 0x00 after every 0xFF.
__attribute__((always_inline)) inline uint8_t* FlushWord(uint64_t bits, uint8_t* out) {
  // Most words need no stuffing and go out in one store; the loop below can write up to 16 bytes.
  if (!HasFfByte(bits)) {
    const uint64_t bigEndian = __builtin_bswap64(bits);
    std::memcpy(out, &bigEndian, 8);
    return out + 8;
  }
  for (int shift = 56; shift >= 0; shift -= 8) {
    const auto byte = static_cast<uint8_t>(bits >> shift);
    *out++ = byte;
    if (byte == 0xFF) *out++ = 0;
  }
  return out;
}

__attribute__((always_inline)) inline void EncodeBlock(KrelSimpEncodeWorkingState* state, const int16_t* block,
                                                       uint64_t nonzero, int32_t lastDc,
                                                       const KrelSimpCompDerivedTbl* dcTbl,
                                                       const KrelSimpCompDerivedTbl* acTbl) {
  // Locals spare reloading the state after each byte store, since a uint8_t pointer may alias it.
  uint64_t buffer = state->putBuffer;
  uint32_t freeBits = 64 - state->putBits;
  uint8_t* out = state->nextOutputByte;
  auto putBits = [&](uint64_t code, uint32_t size) {
    // freeBits stays in 1..64, so an exact fit takes the other branch and leaves 64 free. With 10
    // free and 14 bits to put, the top 10 complete the word and rest is 4.
    if (size < freeBits) {
      buffer = (buffer << size) | code;
      freeBits -= size;
    } else {
      const uint32_t rest = size - freeBits;
      buffer = (buffer << freeBits) | (code >> rest);
      out = FlushWord(buffer, out);
      buffer = code;  // the bits above `rest` leave the register before the next flush
      freeBits = 64 - rest;
    }
  };

  // DC difference: category, then the low bits of the difference (minus 1 when negative, which
  // is the complement of its magnitude).
  const int32_t diff = block[0] - lastDc;
  const int32_t sign = diff >> 31;
  auto magnitude = static_cast<uint32_t>((diff ^ sign) - sign);
  // __builtin_clz is undefined for 0, and equal DC values do occur. A difference of -5 has
  // magnitude 5, nbits 3 and low bits 010.
  uint32_t nbits = magnitude == 0 ? 0 : 32 - static_cast<uint32_t>(__builtin_clz(magnitude));
  putBits((static_cast<uint64_t>(dcTbl->ehufco[nbits]) << nbits) |
              ((magnitude ^ static_cast<uint32_t>(sign)) & ((uint32_t{1} << nbits) - 1)),
          dcTbl->ehufsi[nbits] + nbits);

  // AC coefficients. `pending` holds the nonzero marks after the last coded coefficient `index`.
  uint64_t pending = nonzero >> 1;
  uint32_t index = 0;
  while (pending != 0) {
    uint32_t run = static_cast<uint32_t>(__builtin_ctzll(pending));
    index += run + 1;
    pending = (pending >> run) >> 1;
    // A symbol has four bits for the run. After 35 zeros, two ZRL codes leave a run of 3; with a
    // 2-bit value the symbol is 0x32.
    while (run >= 16) {
      putBits(acTbl->ehufco[0xF0], acTbl->ehufsi[0xF0]);
      run -= 16;
    }
    const int32_t value = block[kKrelFdctZigzagToLayout[index]];
    const int32_t valueSign = value >> 31;
    magnitude = static_cast<uint32_t>((value ^ valueSign) - valueSign);
    // No zero test here: a set mask bit promises a nonzero coefficient, so the mask must agree
    // with the block.
    nbits = 32 - static_cast<uint32_t>(__builtin_clz(magnitude));
    const uint32_t symbol = (run << 4) + nbits;
    putBits((static_cast<uint64_t>(acTbl->ehufco[symbol]) << nbits) |
                ((magnitude ^ static_cast<uint32_t>(valueSign)) & ((uint32_t{1} << nbits) - 1)),
            acTbl->ehufsi[symbol] + nbits);
  }
  // At index 63 the last coefficient was coded and the block is complete without an EOB. A block
  // with no AC coefficients leaves index at 0 and gets one.
  if (index != 63) putBits(acTbl->ehufco[0], acTbl->ehufsi[0]);

  state->putBuffer = buffer;
  state->putBits = 64 - freeBits;
  state->nextOutputByte = out;
}
}  // namespace

void KrelHuffEncodeBlock_scalar(KrelSimpEncodeWorkingState* state, const int16_t* block, uint64_t nonzero,
                                int32_t lastDc, const KrelSimpCompDerivedTbl* dcTbl,
                                const KrelSimpCompDerivedTbl* acTbl) {
  EncodeBlock(state, block, nonzero, lastDc, dcTbl, acTbl);
}

// Forced inlining compiles EncodeBlock anew under this target, so the function may run only where
// ForFeatures has found the instructions.
__attribute__((target("bmi,bmi2,lzcnt"))) void KrelHuffEncodeBlock_bmi2(KrelSimpEncodeWorkingState* state,
                                                                        const int16_t* block, uint64_t nonzero,
                                                                        int32_t lastDc,
                                                                        const KrelSimpCompDerivedTbl* dcTbl,
                                                                        const KrelSimpCompDerivedTbl* acTbl) {
  EncodeBlock(state, block, nonzero, lastDc, dcTbl, acTbl);
}
