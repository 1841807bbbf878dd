// Huffman decoding of the entropy-coded data: the derived tables, and one MCU at a time through
// the fast path, the fast path over a padded copy of the tail, or the careful path.
#define QRX_MODULE QRX_MODULE_KREL_DECODE_HUFF

#include <cstring>

#include "imagekernels/krel_jpeg_tables.h"
#include "imagekernels/krel_simp_jpeg_pri_decode.h"
#include "utils/qrx_error.h"

namespace {
// Entropy-coded bytes per block of an MCU that allow the fast Huffman path: more than one
// block can take even with every byte stuffed, plus the refill's look-ahead.
constexpr uint32_t kFastPathBytesPerBlock = 512;
constexpr int32_t kMinGetBits = 57;  // the careful refill stops above 56 bits

// Whether any of the six most significant bytes of x is 0xFF (the two low bytes are ignored).
inline bool HasFFInFirstSix(uint64_t x) {
  const uint64_t t = ~x | 0xFFFFu;  // a zero byte of t marks 0xFF; the ignored bytes never are
  return ((t - 0x0101010101010101ull) & ~t & 0x8080808080808080ull) != 0;
}

// Sign extension of an n-bit magnitude category value (T.81 F.2.2.1).
inline int32_t HuffExtend(int32_t x, int32_t s) { return x < (1 << (s - 1)) ? x - (1 << s) + 1 : x; }
}  // namespace

// ---- Set-up ----

uint32_t KrelSimpJpegDecodeCtrlMgr::InitHuffDecoder() {
  entropy = static_cast<KrelSimpHuffEntropyDecoder*>(AllocPixelBlock(sizeof(KrelSimpHuffEntropyDecoder), true));
  if (entropy == nullptr) {
    return QRX_ERR(QRX_KIND_READ);
  }
  return QRX_OK;
}

uint32_t KrelSimpJpegDecodeCtrlMgr::StartPassHuffDecoder() {
  for (int ci = 0; ci < compsInScan; ci++) {
    const KrelSimpJpegComponentInfo* comp = curCompInfo[ci];
    // Components that use the same Huffman table share its derived tables (the decoding tables
    // are read only), so that they are built once and stay in cache together.
    KrelSimpDecompDerivedTbl* sameDc = nullptr;
    KrelSimpDecompDerivedTbl* sameAc = nullptr;
    for (int cj = 0; cj < ci; cj++) {
      sameDc = curCompInfo[cj]->dcTblNo == comp->dcTblNo ? entropy->dcDerivedTbls[cj] : sameDc;
      sameAc = curCompInfo[cj]->acTblNo == comp->acTblNo ? entropy->acDerivedTbls[cj] : sameAc;
    }
    if (sameDc != nullptr) {
      entropy->dcDerivedTbls[ci] = sameDc;
    } else {
      QRX_RETURN_IF_ERROR(JpegMakeDecompDerivedTbl(true, comp->dcTblNo, &entropy->dcDerivedTbls[ci]));
    }
    if (sameAc != nullptr) {
      entropy->acDerivedTbls[ci] = sameAc;
    } else {
      QRX_RETURN_IF_ERROR(JpegMakeDecompDerivedTbl(false, comp->acTblNo, &entropy->acDerivedTbls[ci]));
    }
    entropy->saved.lastDcVal[ci] = 0;
  }
  for (uint32_t blkn = 0; blkn < blocksInMcu; blkn++) {
    const int32_t ci = mcuMembership[blkn];
    entropy->dcCurTbls[blkn] = entropy->dcDerivedTbls[ci];
    entropy->acCurTbls[blkn] = entropy->acDerivedTbls[ci];
    entropy->dcNeeded[blkn] = 1;
    entropy->acNeeded[blkn] = 1;
  }
  KrelSimpBitReadState& bits = entropy->saved.bits;
  bits.getBuffer = 0;
  bits.bitsLeft = 0;
  bits.nextInputByte = stream + readPos;
  bits.bytesInBuffer = streamLen - readPos;
  return QRX_OK;
}

// The IJG derived decoding tables of one Huffman table (T.81 Figures C.1, C.2 and F.15, plus
// an 8-bit look-ahead table).
uint32_t KrelSimpJpegDecodeCtrlMgr::JpegMakeDecompDerivedTbl(bool isDc, int32_t tblNo,
                                                             KrelSimpDecompDerivedTbl** derived) {
  if (tblNo < 0 || tblNo >= kKrelNumHuffTbls) {
    return QRX_ERR(QRX_KIND_STATE);
  }
  const KrelSimpJpegHuffTbl* htbl = isDc ? dcHuffTblPtrs[tblNo] : acHuffTblPtrs[tblNo];
  if (htbl == nullptr || htbl->sentTable == 0) {
    return QRX_ERR(QRX_KIND_STATE);
  }
  auto* dtbl = static_cast<KrelSimpDecompDerivedTbl*>(AllocPixelBlock(sizeof(KrelSimpDecompDerivedTbl), false));
  if (dtbl == nullptr) {
    return QRX_ERR(QRX_KIND_READ);
  }
  *derived = dtbl;
  if (derivedCache != nullptr) {
    for (const KrelHuffDerivedCache::Entry& entry : derivedCache->entries) {
      if (entry.used && entry.isDc == isDc && memcmp(entry.bits, htbl->bits, sizeof(entry.bits)) == 0 &&
          memcmp(entry.huffVal, htbl->huffVal, sizeof(entry.huffVal)) == 0) {
        memcpy(dtbl, &entry.table, sizeof(*dtbl));
        dtbl->pub = htbl;
        return QRX_OK;
      }
    }
  }
  QRX_RETURN_IF_ERROR(BuildDecompDerivedTbl(isDc, htbl, dtbl));
  if (derivedCache != nullptr) {
    KrelHuffDerivedCache::Entry& entry = derivedCache->entries[derivedCache->next];
    derivedCache->next = (derivedCache->next + 1) % KrelHuffDerivedCache::kEntries;
    entry.used = true;
    entry.isDc = isDc;
    memcpy(entry.bits, htbl->bits, sizeof(entry.bits));
    memcpy(entry.huffVal, htbl->huffVal, sizeof(entry.huffVal));
    memcpy(&entry.table, dtbl, sizeof(*dtbl));
  }
  return QRX_OK;
}

// Builds the derived tables of `htbl` into `dtbl`.
uint32_t KrelSimpJpegDecodeCtrlMgr::BuildDecompDerivedTbl(bool isDc, const KrelSimpJpegHuffTbl* htbl,
                                                          KrelSimpDecompDerivedTbl* dtbl) {
  dtbl->pub = htbl;

  // Code length of each symbol.
  uint8_t huffSize[257];
  uint32_t huffCode[257];
  int32_t p = 0;
  for (int l = 1; l <= 16; l++) {
    const int32_t count = htbl->bits[l];
    if (p + count > 256) {
      return QRX_ERR(QRX_KIND_STATE);
    }
    for (int32_t i = 0; i < count; i++) {
      huffSize[p++] = static_cast<uint8_t>(l);
    }
  }
  huffSize[p] = 0;
  const int32_t numSymbols = p;

  // The codes themselves; a code must fit in its length (no all-ones overflow).
  uint32_t code = 0;
  int32_t si = huffSize[0];
  p = 0;
  while (huffSize[p] != 0) {
    while (huffSize[p] == si) {
      huffCode[p++] = code;
      code++;
    }
    if (code >= (1u << si)) {
      return QRX_ERR(QRX_KIND_STATE);
    }
    code <<= 1;
    si++;
  }

  // Largest code and value offset per length.
  p = 0;
  for (int l = 1; l <= 16; l++) {
    if (htbl->bits[l] != 0) {
      dtbl->valoffset[l] = p - static_cast<int32_t>(huffCode[p]);
      p += htbl->bits[l];
      dtbl->maxcode[l] = static_cast<int32_t>(huffCode[p - 1]);
    } else {
      dtbl->maxcode[l] = -1;
      dtbl->valoffset[l] = 0;
    }
  }
  dtbl->maxcode[0] = -1;
  dtbl->valoffset[0] = 0;
  dtbl->valoffset[17] = 0;
  dtbl->maxcode[17] = 0xFFFFF;  // ends every code search

  // Look-ahead table of the codes up to 8 bits long.
  for (int i = 0; i < (1 << kKrelHuffLookahead); i++) {
    dtbl->lookup[i] = (kKrelHuffLookahead + 1) << kKrelHuffLookahead;
  }
  p = 0;
  for (int l = 1; l <= kKrelHuffLookahead; l++) {
    for (int i = 1; i <= htbl->bits[l]; i++, p++) {
      int32_t lookBits = static_cast<int32_t>(huffCode[p]) << (kKrelHuffLookahead - l);
      for (int ctr = 1 << (kKrelHuffLookahead - l); ctr > 0; ctr--) {
        dtbl->lookup[lookBits++] = (l << kKrelHuffLookahead) | htbl->huffVal[p];
      }
    }
  }

  // AC codes that fit the 9-bit window together with their value bits, decoded in one step.
  for (int32_t look = 0; look < (1 << kKrelFastAcBits); look++) {
    int32_t entry = 0;
    const int32_t code = isDc ? 0 : dtbl->lookup[look >> (kKrelFastAcBits - kKrelHuffLookahead)];
    const int32_t nb = code >> kKrelHuffLookahead;
    const int32_t run = (code >> 4) & 15;
    const int32_t size = code & 15;
    if (!isDc && nb <= kKrelHuffLookahead && size != 0 && nb + size <= kKrelFastAcBits) {
      const int32_t bits = (look >> (kKrelFastAcBits - nb - size)) & ((1 << size) - 1);
      entry = static_cast<int32_t>(static_cast<uint32_t>(HuffExtend(bits, size)) << 16) | (run << 8) | (nb + size);
    }
    dtbl->fastAc[look] = entry;
  }

  // DC symbols are magnitude categories: at most 15 bits follow.
  if (isDc) {
    for (int32_t i = 0; i < numSymbols; i++) {
      if (htbl->huffVal[i] > 15) {
        return QRX_ERR(QRX_KIND_STATE);
      }
    }
  }
  return QRX_OK;
}

// ---- MCU decoding ----

uint32_t KrelSimpJpegDecodeCtrlMgr::DecodeMcu(int16_t* const* mcuData) {
  if (readPos > streamLen) {
    return QRX_ERR(QRX_KIND_INVALID);
  }
  uint32_t ret;
  if (curMarker != 0) {
    ret = DecodeMcuSlow(mcuData);
  } else if (streamLen - readPos >= kFastPathBytesPerBlock * blocksInMcu) {
    ret = DecodeMcuFast(mcuData);
  } else {
    ret = DecodeMcuTail(mcuData);
  }
  if (ret == QRX_OK) {
    readPos = static_cast<uint32_t>(entropy->saved.bits.nextInputByte - stream);
  }
  return ret;
}

namespace {
// The fast path's bit reader, held in registers while an MCU is decoded.
struct KrelFastBits {
  const uint8_t* buffer;
  uint64_t getBuffer;
  int32_t bitsLeft;
  uint32_t markerMet;  // first marker code met, 0 for none
};

// One byte into the bit buffer; 0xFF 0x00 gives 0xFF. At a marker the position stays on its
// 0xFF and zeros are shifted in, so that the MCU can finish before it is refused.
__attribute__((always_inline)) inline void GetByte(KrelFastBits& b) {
  const uint32_t c0 = *b.buffer++;
  const uint32_t c1 = *b.buffer;
  b.getBuffer = (b.getBuffer << 8) | c0;
  b.bitsLeft += 8;
  if (c0 == 0xFF) {
    b.buffer++;
    if (c1 != 0) {
      b.markerMet = b.markerMet == 0 ? c1 : b.markerMet;
      b.buffer -= 2;
      b.getBuffer &= ~uint64_t{0xFF};
    }
  }
}

// Whenever 16 or fewer bits are left: six bytes; when none of them is 0xFF they go in with one
// shift, otherwise byte by byte with the stuffing and marker rules.
__attribute__((always_inline)) inline void FillBitBufferFast(KrelFastBits& b) {
  if (b.bitsLeft <= 16) {
    uint64_t next8;
    memcpy(&next8, b.buffer, 8);
    next8 = __builtin_bswap64(next8);
    if (!HasFFInFirstSix(next8)) {
      b.getBuffer = (b.getBuffer << 48) | (next8 >> 16);
      b.bitsLeft += 48;
      b.buffer += 6;
    } else {
      for (int i = 0; i < 6; i++) {
        GetByte(b);
      }
    }
  }
}

__attribute__((always_inline)) inline int32_t GetBitsFast(KrelFastBits& b, int32_t nbits) {
  b.bitsLeft -= nbits;
  return static_cast<int32_t>(b.getBuffer >> b.bitsLeft) & ((1 << nbits) - 1);
}

// Codes up to 8 bits through the look-ahead table, longer ones bit by bit; false for a code
// longer than 16 bits.
__attribute__((always_inline)) inline bool HuffDecodeFast(KrelFastBits& b, const KrelSimpDecompDerivedTbl* tbl,
                                                          int32_t* symbol) {
  FillBitBufferFast(b);
  const int32_t entry = tbl->lookup[(b.getBuffer >> (b.bitsLeft - kKrelHuffLookahead)) & 0xFF];
  int32_t nb = entry >> kKrelHuffLookahead;
  if (nb <= kKrelHuffLookahead) {
    b.bitsLeft -= nb;
    *symbol = entry & 0xFF;
    return true;
  }
  int32_t code = GetBitsFast(b, nb);
  while (code > tbl->maxcode[nb]) {
    code = (code << 1) | GetBitsFast(b, 1);
    nb++;
  }
  if (nb > 16) {
    return false;
  }
  *symbol = tbl->pub->huffVal[(code + tbl->valoffset[nb]) & 0xFF];
  return true;
}

// An AC code and its value bits in one step when both fit the 9-bit window: the run, or -1.
__attribute__((always_inline)) inline int32_t FastAc(const KrelSimpDecompDerivedTbl* tbl, uint64_t getBuffer,
                                                     int32_t& bitsLeft, int16_t* value) {
  const int32_t fast = tbl->fastAc[(getBuffer >> (bitsLeft - kKrelFastAcBits)) & ((1 << kKrelFastAcBits) - 1)];
  if (fast == 0) {
    return -1;
  }
  bitsLeft -= fast & 15;
  *value = static_cast<int16_t>(fast >> 16);
  return (fast >> 8) & 15;
}
}  // namespace

// The fast path: enough bytes remain that the refill needs no bounds check. Any marker it meets
// makes the MCU fail; it never falls back to the careful path.
uint32_t KrelSimpJpegDecodeCtrlMgr::DecodeMcuFast(int16_t* const* mcuData) {
  KrelSimpHuffEntropyDecoder* e = entropy;
  KrelFastBits b{e->saved.bits.nextInputByte, e->saved.bits.getBuffer, e->saved.bits.bitsLeft, 0};
  for (uint32_t blkn = 0; blkn < blocksInMcu; blkn++) {
    int16_t* block = mcuData[blkn];
    const KrelSimpDecompDerivedTbl* actbl = e->acCurTbls[blkn];
    int32_t s = 0;
    if (!HuffDecodeFast(b, e->dcCurTbls[blkn], &s)) {
      return QRX_ERR(QRX_KIND_INVALID);  // a code longer than 16 bits
    }
    if (s != 0) {
      FillBitBufferFast(b);
      s = HuffExtend(GetBitsFast(b, s), s);
    }
    if (e->dcNeeded[blkn] != 0) {
      const int32_t ci = mcuMembership[blkn];
      s = static_cast<int32_t>(static_cast<uint32_t>(s) + static_cast<uint32_t>(e->saved.lastDcVal[ci]));
      e->saved.lastDcVal[ci] = s;
      block[0] = static_cast<int16_t>(s);
    }
    if (e->acNeeded[blkn] != 0) {
      for (int k = 1; k < kKrelDctSize2; k++) {
        FillBitBufferFast(b);
        int16_t value = 0;
        const int32_t run = FastAc(actbl, b.getBuffer, b.bitsLeft, &value);
        if (run >= 0) {
          k += run;
          block[krelSimpJpegNaturalOrder[k]] = value;
          continue;
        }
        if (!HuffDecodeFast(b, actbl, &s)) {
          return QRX_ERR(QRX_KIND_INVALID);  // a code longer than 16 bits
        }
        const int32_t r = s >> 4;
        s &= 15;
        if (s != 0) {
          k += r;
          FillBitBufferFast(b);
          block[krelSimpJpegNaturalOrder[k]] = static_cast<int16_t>(HuffExtend(GetBitsFast(b, s), s));
        } else {
          if (r != 15) {
            break;
          }
          k += 15;
        }
      }
    }
  }
  if (b.markerMet != 0 && b.markerMet != kMarkerEoi) {
    return QRX_ERR(QRX_KIND_INVALID);  // a marker other than EOI inside the data
  }
  if (b.bitsLeft < 0) {
    return QRX_ERR(QRX_KIND_INVALID);
  }
  if (b.markerMet != 0) {
    curMarker = b.markerMet;
    return QRX_ERR(QRX_KIND_INVALID);  // the data ended inside the fast path
  }
  e->saved.bits.getBuffer = b.getBuffer;
  e->saved.bits.bitsLeft = b.bitsLeft;
  e->saved.bits.bytesInBuffer -= static_cast<uint32_t>(b.buffer - e->saved.bits.nextInputByte);
  e->saved.bits.nextInputByte = b.buffer;
  return QRX_OK;
}

// Careful refill: loads bytes until more than 56 bits are present or the EOI stops it; then
// at least `nbits` bits must be present.
__attribute__((noinline)) uint32_t KrelSimpJpegDecodeCtrlMgr::JpegFillBitBuffer(KrelSimpBitReadState* state,
                                                                                int32_t nbits) {
  const uint8_t* next = state->nextInputByte;
  uint32_t bytesLeft = state->bytesInBuffer;
  uint64_t getBuffer = state->getBuffer;
  int32_t bitsLeft = state->bitsLeft;
  uint32_t ret = QRX_OK;
  if (curMarker == 0) {
    while (bitsLeft < kMinGetBits) {
      if (bytesLeft == 0) {
        ret = QRX_ERR(QRX_KIND_INVALID);  // the data ends without a marker
        break;
      }
      uint32_t c = *next++;
      bytesLeft--;
      if (c == 0xFF) {
        do {
          if (bytesLeft == 0) {
            ret = QRX_ERR(QRX_KIND_INVALID);  // a lone 0xFF ends the data
            break;
          }
          c = *next++;
          bytesLeft--;
        } while (c == 0xFF);
        if (ret != QRX_OK) {
          break;
        }
        if (c == 0) {
          c = 0xFF;
        } else if (c == kMarkerEoi) {
          curMarker = c;
          break;
        } else {
          ret = QRX_ERR(QRX_KIND_INVALID);  // a marker other than EOI inside the data
          break;
        }
      }
      getBuffer = (getBuffer << 8) | c;
      bitsLeft += 8;
    }
  }
  state->nextInputByte = next;
  state->bytesInBuffer = bytesLeft;
  state->getBuffer = getBuffer;
  state->bitsLeft = bitsLeft;
  QRX_RETURN_IF_ERROR(ret);
  if (nbits > bitsLeft) {
    return QRX_ERR(QRX_KIND_INVALID);  // EOI reached with too few bits
  }
  return QRX_OK;
}

// Bit reading of the careful path on the caller's local state: inline while the bit buffer
// holds enough; the refill works on a copy, so that the local state stays in registers.
__attribute__((always_inline)) inline uint32_t KrelSimpJpegDecodeCtrlMgr::GetBits(KrelSimpBitReadState& state,
                                                                                  int32_t nbits, int32_t* value) {
  if (state.bitsLeft < nbits) {
    KrelSimpBitReadState copy = state;
    const uint32_t ret = JpegFillBitBuffer(&copy, nbits);
    state = copy;
    QRX_RETURN_IF_ERROR(ret);
  }
  state.bitsLeft -= nbits;
  *value = static_cast<int32_t>(state.getBuffer >> state.bitsLeft) & ((1 << nbits) - 1);
  return QRX_OK;
}

// Bit-by-bit search of a code at least `minBits` long.
__attribute__((noinline)) uint32_t KrelSimpJpegDecodeCtrlMgr::JpegHuffDecode(KrelSimpBitReadState* state,
                                                                             const KrelSimpDecompDerivedTbl* tbl,
                                                                             int32_t minBits, int32_t* symbol) {
  int32_t l = minBits;
  int32_t code = 0;
  QRX_RETURN_IF_ERROR(GetBits(*state, l, &code));
  while (code > tbl->maxcode[l]) {
    int32_t bit = 0;
    QRX_RETURN_IF_ERROR(GetBits(*state, 1, &bit));
    code = (code << 1) | bit;
    l++;
  }
  if (l > 16) {
    return QRX_ERR(QRX_KIND_INVALID);  // a code longer than 16 bits
  }
  *symbol = tbl->pub->huffVal[(code + tbl->valoffset[l]) & 0xFF];
  return QRX_OK;
}

// One code: the look-ahead table when 8 bits are present after an attempt to refill, else bit
// by bit.
__attribute__((always_inline)) inline uint32_t KrelSimpJpegDecodeCtrlMgr::HuffDecode(
    KrelSimpBitReadState& state, const KrelSimpDecompDerivedTbl* tbl, int32_t* symbol) {
  if (state.bitsLeft < kKrelHuffLookahead) {
    KrelSimpBitReadState copy = state;
    uint32_t ret = JpegFillBitBuffer(&copy, 0);
    if (ret == QRX_OK && copy.bitsLeft < kKrelHuffLookahead) {
      ret = JpegHuffDecode(&copy, tbl, 1, symbol);
      state = copy;
      return ret;
    }
    state = copy;
    QRX_RETURN_IF_ERROR(ret);
  }
  const int32_t entry = tbl->lookup[(state.getBuffer >> (state.bitsLeft - kKrelHuffLookahead)) & 0xFF];
  const int32_t nb = entry >> kKrelHuffLookahead;
  if (nb <= kKrelHuffLookahead) {
    state.bitsLeft -= nb;
    *symbol = entry & 0xFF;
    return QRX_OK;
  }
  KrelSimpBitReadState copy = state;
  const uint32_t ret = JpegHuffDecode(&copy, tbl, nb, symbol);
  state = copy;
  return ret;
}

// Near the end of the data: the fast path over a padded copy of the stream's last bytes, where an
// EOI follows them. An MCU that it decodes without meeting a marker read only real bytes, so its
// results are those of the careful path; any other outcome (a marker met, the real EOI or the
// padding's, or a bad code) is undone and the MCU decoded again by the careful path, which thus
// gives every failure exactly as before.
uint32_t KrelSimpJpegDecodeCtrlMgr::DecodeMcuTail(int16_t* const* mcuData) {
  KrelSimpHuffEntropyDecoder* e = entropy;
  const uint8_t* real = e->saved.bits.nextInputByte;
  const uint64_t offset = static_cast<uint64_t>(real - stream);
  if (real < stream || offset > streamLen || streamLen - offset >= kTailMargin) {
    return DecodeMcuSlow(mcuData);
  }
  if (tailOffset == UINT32_MAX || offset < tailOffset) {
    tailOffset = static_cast<uint32_t>(offset);
    const uint32_t left = streamLen - tailOffset;
    memcpy(tailCopy, real, left);
    tailCopy[left] = 0xFF;
    tailCopy[left + 1] = static_cast<uint8_t>(kMarkerEoi);
    memset(tailCopy + left + 2, 0, kTailPad - 2);
  }
  int32_t lastDcVal[kKrelMaxCompsInScan];
  memcpy(lastDcVal, e->saved.lastDcVal, sizeof(lastDcVal));
  const uint8_t* copy = tailCopy + (offset - tailOffset);
  e->saved.bits.nextInputByte = copy;
  if (DecodeMcuFast(mcuData) == QRX_OK) {
    e->saved.bits.nextInputByte = real + (e->saved.bits.nextInputByte - copy);
    return QRX_OK;
  }
  e->saved.bits.nextInputByte = real;
  memcpy(e->saved.lastDcVal, lastDcVal, sizeof(lastDcVal));
  curMarker = 0;
  memset(mcuData[0], 0, blocksInMcu * kKrelDctSize2 * sizeof(int16_t));
  return DecodeMcuSlow(mcuData);
}

// The careful path, for an MCU after a marker and for one that the fast path over the padded
// tail could not finish: every refill is bounded and the EOI may be met. Refills happen exactly
// when a step lacks bits, so its results and failures are those of decoding bit by bit; they
// equal the fast path's wherever both apply.
uint32_t KrelSimpJpegDecodeCtrlMgr::DecodeMcuSlow(int16_t* const* mcuData) {
  KrelSimpHuffEntropyDecoder* e = entropy;
  KrelSimpBitReadState state = e->saved.bits;
  int32_t lastDcVal[kKrelMaxCompsInScan];
  memcpy(lastDcVal, e->saved.lastDcVal, sizeof(lastDcVal));
  for (uint32_t blkn = 0; blkn < blocksInMcu; blkn++) {
    int16_t* block = mcuData[blkn];
    int32_t s = 0;
    QRX_RETURN_IF_ERROR(HuffDecode(state, e->dcCurTbls[blkn], &s));
    if (s != 0) {
      int32_t r = 0;
      QRX_RETURN_IF_ERROR(GetBits(state, s, &r));
      s = HuffExtend(r, s);
    }
    if (e->dcNeeded[blkn] != 0) {
      const int32_t ci = mcuMembership[blkn];
      s = static_cast<int32_t>(static_cast<uint32_t>(s) + static_cast<uint32_t>(lastDcVal[ci]));
      lastDcVal[ci] = s;
      block[0] = static_cast<int16_t>(s);
    }
    if (e->acNeeded[blkn] != 0) {
      const KrelSimpDecompDerivedTbl* actbl = e->acCurTbls[blkn];
      for (int k = 1; k < kKrelDctSize2; k++) {
        // With 9 bits present neither the code nor its value bits would need a refill.
        if (state.bitsLeft >= kKrelFastAcBits) {
          int16_t value = 0;
          const int32_t run = FastAc(actbl, state.getBuffer, state.bitsLeft, &value);
          if (run >= 0) {
            k += run;
            block[krelSimpJpegNaturalOrder[k]] = value;
            continue;
          }
        }
        QRX_RETURN_IF_ERROR(HuffDecode(state, actbl, &s));
        int32_t r = s >> 4;
        s &= 15;
        if (s != 0) {
          k += r;
          QRX_RETURN_IF_ERROR(GetBits(state, s, &r));
          block[krelSimpJpegNaturalOrder[k]] = static_cast<int16_t>(HuffExtend(r, s));
        } else {
          if (r != 15) {
            break;
          }
          k += 15;
        }
      }
    }
  }
  e->saved.bits = state;
  memcpy(e->saved.lastDcVal, lastDcVal, sizeof(lastDcVal));
  return QRX_OK;
}
