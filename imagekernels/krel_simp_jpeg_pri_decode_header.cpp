// Decoder control: construction, the marker reader, the checks of every header segment and
// the quality estimate from the quantization tables.
#define QRX_MODULE QRX_MODULE_KREL_DECODE_HEADER

#include <cstring>
#include <type_traits>

#include "imagekernels/krel_jpeg_facts.h"
#include "imagekernels/krel_jpeg_tables.h"
#include "imagekernels/krel_simp_jpeg_pri_decode.h"
#include "utils/qrx_error.h"

// Walks a JPEG stream held in memory marker by marker and fills the control's header fields, table
// records and component array, which the scan decode then reads. KrelParseHeader takes the pending
// marker in curMarker, or reads the next one, and hands it to one handler; the handlers consume
// their segment through the bounded readers, which share readPos. A call ends at SOS with readPos
// on the first entropy-coded byte, where StartPassHuffDecoder begins, and a later call can take up
// the EOI after the scan. The per-segment counters refuse repeats and feed CheckMarkerComplete, so
// ClearState has to run before another stream is parsed.
static_assert(std::is_trivially_destructible<KrelSimpJpegDecodeCtrlMgr>::value,
              "the control lives in a pool block that is released without running a destructor");

// ---- Construction and reuse ----

KrelSimpJpegDecodeCtrlMgr::KrelSimpJpegDecodeCtrlMgr(KrelSimpMemMgr* subPool)
    : memMgr(subPool), kernels(KrelJpegDecodeKernelsChosen()) {}

// Only the pointer is kept, so the caller's buffer must stay valid until decoding has finished.
// Null data counts as an empty stream whatever the length says, and readPos is left alone;
// ClearState resets it.
void KrelSimpJpegDecodeCtrlMgr::SetStream(const uint8_t* data, uint32_t length) {
  stream = data;
  streamLen = data == nullptr ? 0 : length;
  // UINT32_MAX means that tailCopy holds nothing yet. Without this reset DecodeMcuTail could
  // decode the padded tail of the previous stream.
  tailOffset = UINT32_MAX;
}

// Prepares a reused control for a new stream. The header's blocks (table records, component
// array, comment) stay and are filled again by the next parse; the blocks of an earlier pixel
// decode go back to the sub-pool, so that repeated attempts on one control never exhaust it.
void KrelSimpJpegDecodeCtrlMgr::ClearState() {
  readPos = 0;
  curMarker = 0;
  soiSeen = 0;
  app0Cnt = 0;
  dqtCnt = 0;
  dhtCnt = 0;
  eoiSeen = 0;
  sofCnt = 0;
  sosCnt = 0;
  comSeen = 0;
  comLen = 0;
  dataPrecision = 0;
  imageHeight = 0;
  imageWidth = 0;
  numComponents = 0;
  compsInScan = 0;
  // The records stay allocated, so a non-null pointer no longer proves that a table belongs to
  // this stream; quantTblDefined does, and LatchQuantTables tests both.
  for (int i = 0; i < kKrelNumQuantTbls; i++) {
    quantTblDefined[i] = 0;
  }
  for (int i = 0; i < kKrelNumHuffTbls; i++) {
    // A Huffman record with sentTable 0 is refused by JpegMakeDecompDerivedTbl until a DHT of the
    // new stream fills it again.
    if (dcHuffTblPtrs[i] != nullptr) {
      dcHuffTblPtrs[i]->sentTable = 0;
    }
    if (acHuffTblPtrs[i] != nullptr) {
      acHuffTblPtrs[i]->sentTable = 0;
    }
  }
  maxHSampFactor = 1;
  maxVSampFactor = 1;
  rounding = KrelUpsampleRounding::FORMAT;
  ReleasePixelBlocks();
}

// The counts are of accepted segments, each holding one table, and do not show which slots were
// filled; LatchQuantTables and JpegMakeDecompDerivedTbl check the slots that the components name.
// APP1, COM and EOI have no say in the result.
bool KrelSimpJpegDecodeCtrlMgr::CheckMarkerComplete() const {
  return soiSeen != 0 && app0Cnt == 1 && sofCnt == 1 && dqtCnt == 2 && dhtCnt == 4 && sosCnt == 1;
}

// ---- Stream readers ----

uint32_t KrelSimpJpegDecodeCtrlMgr::ReadByte(uint8_t* out) {
  if (readPos >= streamLen) {
    return QRX_ERR(QRX_KIND_STATE);  // the one end-of-stream code of every single-byte read
  }
  *out = stream[readPos++];
  return QRX_OK;
}

// Big-endian, as JPEG stores its 16-bit fields: the bytes 0x00 0x43 give 67. On failure neither
// the position nor the output changes.
uint32_t KrelSimpJpegDecodeCtrlMgr::Read2Bytes(uint16_t* out) {
  // The subtraction wraps to a large value if readPos is past the end, which the second test
  // catches; comparing readPos + 2 with the length could itself overflow.
  if (streamLen - readPos < 2 || readPos > streamLen) {
    return QRX_ERR(QRX_KIND_STATE);
  }
  *out = static_cast<uint16_t>((stream[readPos] << 8) | stream[readPos + 1]);
  readPos += 2;
  return QRX_OK;
}

// The declared length includes its own two bytes, so a caller subtracts 2 to get the payload. A
// failed read leaves 0 in the output.
uint32_t KrelSimpJpegDecodeCtrlMgr::GetMarkerLen(uint32_t* out) {
  uint16_t len = 0;
  const uint32_t ret = Read2Bytes(&len);
  *out = len;
  return ret;
}

// Copies all of the bytes or none, and moves the position only on success. A destination that is
// too small gives the READ kind, a stream that is too short the STATE kind.
uint32_t KrelSimpJpegDecodeCtrlMgr::ReadNBytes(uint8_t* destination, uint32_t capacity, uint32_t count) {
  if (count > capacity) {
    return QRX_ERR(QRX_KIND_READ);
  }
  if (readPos > streamLen || streamLen - readPos < count) {
    return QRX_ERR(QRX_KIND_STATE);
  }
  // memcpy needs valid pointers even for zero bytes, and the stream pointer may be null when the
  // stream is empty.
  if (count > 0) {
    memcpy(destination, stream + readPos, count);
  }
  readPos += count;
  return QRX_OK;
}

uint32_t KrelSimpJpegDecodeCtrlMgr::SkipNBytes(uint32_t count) {
  if (readPos > streamLen || streamLen - readPos < count) {
    return QRX_ERR(QRX_KIND_STATE);
  }
  readPos += count;
  return QRX_OK;
}

// ---- Marker scanning ----

uint32_t KrelSimpJpegDecodeCtrlMgr::ReadFirstMarker() {
  uint8_t c1 = 0;
  uint8_t c2 = 0;
  QRX_RETURN_IF_ERROR(ReadByte(&c1));
  QRX_RETURN_IF_ERROR(ReadByte(&c2));
  // SOI must be the first two bytes exactly; the tolerant search of ReadNextMarker is used only
  // once soiSeen is set.
  if (c1 != 0xFF || c2 != kMarkerSoi) {
    return QRX_ERR(QRX_KIND_STATE);
  }
  curMarker = c2;
  return QRX_OK;
}

// Leaves the position just after the marker code, on the segment's length field if it has one. For
// example, FF 00 12 FF FF C4 gives 0xC4: the stuffed zero restarts the scan, 12 is passed over and
// the second FF of the pair is fill.
uint32_t KrelSimpJpegDecodeCtrlMgr::ReadNextMarker() {
  uint8_t c = 0;
  for (;;) {
    // Bytes other than 0xFF between segments are passed over.
    do {
      QRX_RETURN_IF_ERROR(ReadByte(&c));
    } while (c != 0xFF);
    // Fill bytes.
    do {
      QRX_RETURN_IF_ERROR(ReadByte(&c));
    } while (c == 0xFF);
    if (c != 0) {
      break;  // a stuffed zero left over from data starts the scan again
    }
  }
  curMarker = c;
  return QRX_OK;
}

// ---- The marker loop ----

uint32_t KrelSimpJpegDecodeCtrlMgr::KrelParseHeader() {
  uint32_t allowance = kMaxSegmentsPerParse;
  for (;;) {
    uint32_t ret = QRX_OK;
    // A marker may already be pending: the careful Huffman refill stores EOI here when it meets it
    // in the data, and its two bytes are consumed by then, so reading another marker would miss
    // it.
    if (curMarker == 0) {
      QRX_RETURN_IF_ERROR(soiSeen == 0 ? ReadFirstMarker() : ReadNextMarker());
    }
    switch (curMarker) {
      case kMarkerSof0:
        ret = ParseSof0();
        break;
      case kMarkerDht:
        ret = ParseDht();
        break;
      case kMarkerSoi:
        ret = ParseSoi();
        break;
      case kMarkerEoi:
        QRX_RETURN_IF_ERROR(ParseEoi());
        curMarker = 0;
        return CalJpegQuality();
      // SOS ends the call at once, because entropy-coded data follows and must not be scanned for
      // markers. The final check makes the call fail if the two quantization tables have not come
      // before the scan.
      case kMarkerSos:
        QRX_RETURN_IF_ERROR(ParseSos());
        curMarker = 0;
        return CalJpegQuality();
      case kMarkerDqt:
        ret = ParseDqt();
        break;
      case kMarkerApp0:
        ret = ParseApp0();
        break;
      case kMarkerApp1:
        ret = ParseApp1();
        break;
      case kMarkerCom:
        ret = KrelSimpParseCom();
        break;
      default:
        // Other SOFn (progressive, lossless, arithmetic), DRI, RSTn, APP2..APP15, DNL, DAC, ...
        return QRX_ERR(QRX_KIND_STATE);
    }
    QRX_RETURN_IF_ERROR(ret);  // the marker stays pending
    curMarker = 0;
    // Bounds the work of one call, SOI included. When the allowance runs out, readPos and the
    // cleared curMarker let a further call go on with the next segment.
    if (--allowance == 0) {
      return CalJpegQuality();
    }
  }
}

// ---- Segment handlers ----

uint32_t KrelSimpJpegDecodeCtrlMgr::ParseSoi() {
  if (soiSeen != 0) {
    return QRX_ERR(QRX_KIND_STATE);
  }
  soiSeen = 1;
  return QRX_OK;
}

uint32_t KrelSimpJpegDecodeCtrlMgr::ParseApp0() {
  constexpr uint32_t kJfifPayloadLen = 14;
  if (app0Cnt != 0) {
    return QRX_ERR(QRX_KIND_STATE);
  }
  uint32_t len = 0;
  QRX_RETURN_IF_ERROR(GetMarkerLen(&len));
  const uint32_t payloadLen = (len >= 2 && len <= 16) ? len - 2 : kJfifPayloadLen;
  uint8_t payload[kJfifPayloadLen] = {};
  QRX_RETURN_IF_ERROR(ReadNBytes(payload, sizeof(payload), payloadLen));
  static const uint8_t kJfifId[5] = {0x4A, 0x46, 0x49, 0x46, 0x00};
  if (payloadLen != kJfifPayloadLen || memcmp(payload, kJfifId, sizeof(kJfifId)) != 0) {
    return QRX_ERR(QRX_KIND_STATE);
  }
  if (payload[5] != 1) {
    return QRX_ERR(QRX_KIND_STATE);  // JFIF major version
  }
  if (payload[12] != 0 || payload[13] != 0) {
    return QRX_ERR(QRX_KIND_STATE);  // thumbnail present
  }
  app0Cnt++;
  return QRX_OK;
}

// APP1 (Exif, XMP) is not interpreted; the segment is passed over by its declared length, so
// that bytes inside it are never taken for markers.
uint32_t KrelSimpJpegDecodeCtrlMgr::ParseApp1() {
  uint32_t len = 0;
  QRX_RETURN_IF_ERROR(GetMarkerLen(&len));
  if (len < 2) {
    return QRX_ERR(QRX_KIND_STATE);
  }
  return SkipNBytes(len - 2);
}

uint32_t KrelSimpJpegDecodeCtrlMgr::ParseDqt() {
  if (dqtCnt >= 2) {
    return QRX_ERR(QRX_KIND_STATE);
  }
  uint16_t len = 0;
  QRX_RETURN_IF_ERROR(Read2Bytes(&len));
  // Exactly one table of 8-bit values per segment: 2 length bytes, 1 index byte and 64 values make
  // 67.
  if (len != 2 + 1 + kKrelDctSize2) {
    return QRX_ERR(QRX_KIND_STATE);
  }
  uint8_t pqTq = 0;
  QRX_RETURN_IF_ERROR(ReadByte(&pqTq));
  // The high half of the byte is the precision, where only 0 (8-bit values) is accepted, and the
  // low half the table number: 0x01 is an 8-bit table 1.
  const uint32_t pq = pqTq >> 4;
  const uint32_t tq = pqTq & 0x0F;
  if (pq != 0) {
    return QRX_ERR(QRX_KIND_STATE);
  }
  if (tq >= kKrelNumQuantTbls) {
    return QRX_ERR(QRX_KIND_STATE);
  }
  if (quantTblDefined[tq] != 0) {
    return QRX_ERR(QRX_KIND_STATE);
  }
  quantTblDefined[tq] = 1;
  if (quantTblPtrs[tq] == nullptr) {
    quantTblPtrs[tq] = static_cast<KrelSimpJpegQuantTbl*>(memMgr->KrelMalloc(sizeof(KrelSimpJpegQuantTbl)));
    if (quantTblPtrs[tq] == nullptr) {
      return QRX_ERR(QRX_KIND_READ);
    }
  }
  KrelSimpJpegQuantTbl* tbl = quantTblPtrs[tq];
  for (int k = 0; k < kKrelDctSize2; k++) {
    uint8_t value = 0;
    QRX_RETURN_IF_ERROR(ReadByte(&value));
    // The segment lists its values in zigzag order. They are stored in natural order, the order
    // DecodeMcu uses for coefficients, so that IdctStartPass can copy them index for index.
    tbl->quantVal[krelSimpJpegNaturalOrder[k]] = value;
  }
  tbl->sentTable = 1;
  dqtCnt++;
  return QRX_OK;
}

uint32_t KrelSimpJpegDecodeCtrlMgr::ParseDht() {
  if (dhtCnt >= 4) {
    return QRX_ERR(QRX_KIND_STATE);
  }
  uint16_t len = 0;
  QRX_RETURN_IF_ERROR(Read2Bytes(&len));
  uint8_t index = 0;
  QRX_RETURN_IF_ERROR(ReadByte(&index));
  // Indexed by code length, 1 to 16; entry 0 stays zero.
  uint8_t bits[17] = {};
  uint32_t count = 0;
  for (int l = 1; l <= 16; l++) {
    QRX_RETURN_IF_ERROR(ReadByte(&bits[l]));
    count += bits[l];
  }
  // The 19 bytes are the length field (2), the index (1) and the counts (16), so a table of 12
  // symbols must declare 31. The signed comparison makes a length below 19 negative and thus a
  // mismatch, and the limit of 256 keeps the next loop inside huffVal.
  if (count > 256 || static_cast<int32_t>(len) - 19 != static_cast<int32_t>(count)) {
    return QRX_ERR(QRX_KIND_STATE);
  }
  // The unused end must be zero: the whole array is stored, and the derived-table cache compares
  // all of it, so leftovers would make equal tables look different.
  uint8_t huffVal[256] = {};
  for (uint32_t i = 0; i < count; i++) {
    QRX_RETURN_IF_ERROR(ReadByte(&huffVal[i]));
  }
  KrelSimpJpegHuffTbl** slot = nullptr;
  // Bit 4 selects the AC tables and the rest is the slot number, so 0x11 is AC table 1. Other high
  // bits push the number out of range and are refused.
  if ((index & 0x10) != 0) {
    if (index - 0x10 >= kKrelNumHuffTbls) {
      return QRX_ERR(QRX_KIND_STATE);
    }
    slot = &acHuffTblPtrs[index - 0x10];
  } else {
    if (index >= kKrelNumHuffTbls) {
      return QRX_ERR(QRX_KIND_STATE);
    }
    slot = &dcHuffTblPtrs[index];
  }
  if (*slot == nullptr) {
    *slot = static_cast<KrelSimpJpegHuffTbl*>(memMgr->KrelMalloc(sizeof(KrelSimpJpegHuffTbl)));
    if (*slot == nullptr) {
      return QRX_ERR(QRX_KIND_READ);
    }
  }
  // The slot is written only after the whole segment has been read and checked, so a truncated one
  // leaves it unchanged. Unlike DQT, a second table for the same slot replaces the first.
  memcpy((*slot)->bits, bits, sizeof(bits));
  memcpy((*slot)->huffVal, huffVal, sizeof(huffVal));
  (*slot)->sentTable = 1;
  dhtCnt++;
  return QRX_OK;
}

uint32_t KrelSimpJpegDecodeCtrlMgr::ParseSof0() {
  if (sofCnt != 0) {
    return QRX_ERR(QRX_KIND_STATE);
  }
  uint16_t len = 0;
  QRX_RETURN_IF_ERROR(Read2Bytes(&len));
  QRX_RETURN_IF_ERROR(ReadByte(&dataPrecision));
  QRX_RETURN_IF_ERROR(Read2Bytes(&imageHeight));
  QRX_RETURN_IF_ERROR(Read2Bytes(&imageWidth));
  QRX_RETURN_IF_ERROR(ReadByte(&numComponents));
  if (imageHeight == 0 || imageWidth == 0 || numComponents != kKrelMaxComponents) {
    return QRX_ERR(QRX_KIND_STATE);
  }
  if (len != 8 + 3 * kKrelMaxComponents) {
    return QRX_ERR(QRX_KIND_STATE);
  }
  if (compInfo == nullptr) {
    compInfo = static_cast<KrelSimpJpegComponentInfo*>(
        memMgr->KrelMalloc(kKrelMaxComponents * sizeof(KrelSimpJpegComponentInfo)));
    if (compInfo == nullptr) {
      return QRX_ERR(QRX_KIND_READ);
    }
  }
  // The array may be left from an earlier stream. Zeroing it also drops the quantTable and
  // dctTable pointers, whose pixel blocks ClearState has released; IdctStartPass skips a component
  // whose quantTable is null.
  memset(compInfo, 0, kKrelMaxComponents * sizeof(KrelSimpJpegComponentInfo));
  for (int i = 0; i < kKrelMaxComponents; i++) {
    KrelSimpJpegComponentInfo* comp = &compInfo[i];
    comp->componentIndex = static_cast<uint8_t>(i);
    uint8_t sampling = 0;
    QRX_RETURN_IF_ERROR(ReadByte(&comp->componentId));
    QRX_RETURN_IF_ERROR(ReadByte(&sampling));
    // Horizontal factor in the high half, vertical in the low: 0x21 means 2 across and 1 down.
    // Each must be 1 or 2.
    comp->hSampFactor = sampling >> 4;
    comp->vSampFactor = sampling & 0x0F;
    if (comp->hSampFactor < 1 || comp->hSampFactor > 2 || comp->vSampFactor < 1 || comp->vSampFactor > 2) {
      return QRX_ERR(QRX_KIND_STATE);
    }
    // Taken as it stands; LatchQuantTables checks its range and that the table is defined.
    QRX_RETURN_IF_ERROR(ReadByte(&comp->quantTblNo));
  }
  sofCnt++;
  return QRX_OK;
}

uint32_t KrelSimpJpegDecodeCtrlMgr::ParseSos() {
  if (sosCnt != 0) {
    return QRX_ERR(QRX_KIND_STATE);
  }
  uint16_t len = 0;
  QRX_RETURN_IF_ERROR(Read2Bytes(&len));
  QRX_RETURN_IF_ERROR(ReadByte(&compsInScan));
  if (len != 2 * compsInScan + 6 || compsInScan != kKrelMaxComponents) {
    return QRX_ERR(QRX_KIND_STATE);
  }
  // The search below reads entries that this scan has not filled yet, so they must start as null.
  for (int i = 0; i < kKrelMaxCompsInScan; i++) {
    curCompInfo[i] = nullptr;
  }
  for (int i = 0; i < compsInScan; i++) {
    uint8_t selector = 0;
    uint8_t tables = 0;
    QRX_RETURN_IF_ERROR(ReadByte(&selector));
    QRX_RETURN_IF_ERROR(ReadByte(&tables));
    // A frame component k is eligible while scan entry k is still empty (components are stored
    // by scan position), so a scan must list the components in frame order.
    KrelSimpJpegComponentInfo* found = nullptr;
    // Before the first SOF0 there is no array and nothing is found. If two frame components share
    // an id, the filled entry 0 makes scan entry 1 pass over component 0 and take component 1.
    for (int k = 0; compInfo != nullptr && k < kKrelMaxComponents; k++) {
      if (compInfo[k].componentId == selector && curCompInfo[k] == nullptr) {
        found = &compInfo[k];
        break;
      }
    }
    if (found == nullptr) {
      return QRX_ERR(QRX_KIND_STATE);
    }
    // The eligibility test alone lets a repeat through: if entry 0 took component 1, entry 1 is
    // still empty and component 1 could be found again.
    for (int j = 0; j < i; j++) {
      if (curCompInfo[j] == found) {
        return QRX_ERR(QRX_KIND_STATE);
      }
    }
    curCompInfo[i] = found;
    // The table numbers are range-checked only when JpegMakeDecompDerivedTbl looks them up.
    found->dcTblNo = tables >> 4;
    found->acTblNo = tables & 0x0F;
  }
  // Ss, Se, Ah/Al: a baseline scan has 0, 63, 0; they are not checked.
  for (int i = 0; i < 3; i++) {
    uint8_t ignored = 0;
    QRX_RETURN_IF_ERROR(ReadByte(&ignored));
  }
  sosCnt++;
  return QRX_OK;
}

uint32_t KrelSimpJpegDecodeCtrlMgr::ParseEoi() {
  if (sosCnt == 0) {
    return QRX_ERR(QRX_KIND_INVALID);
  }
  if (eoiSeen != 0) {
    return QRX_ERR(QRX_KIND_INVALID);
  }
  // Up to 7 bits may remain as padding of the last byte; 8 or more would be an undecoded byte.
  // Without an entropy decoder there are no buffered bits to count.
  const int32_t unreadBits = entropy != nullptr ? entropy->saved.bits.bitsLeft : 0;
  // EOI must also be the very end of the stream, so trailing bytes are refused.
  if (readPos != streamLen || unreadBits > 7) {
    return QRX_ERR(QRX_KIND_INVALID);
  }
  eoiSeen = 1;
  return QRX_OK;
}

uint32_t KrelSimpJpegDecodeCtrlMgr::KrelSimpParseCom() {
  if (comSeen != 0) {
    return QRX_ERR(QRX_KIND_INVALID);
  }
  uint16_t len = 0;
  QRX_RETURN_IF_ERROR(Read2Bytes(&len));
  // The subtraction is kept to 16 bits, so a declared length of 0 or 1 becomes 65534 or 65535 and
  // meets the upper limit below.
  const uint16_t payloadLen = static_cast<uint16_t>(len - 2);
  if (payloadLen > kKrelComMaxLen) {
    return QRX_ERR(QRX_KIND_INVALID);
  }
  // Allocated once at the largest accepted size, so a reused control can take any later comment in
  // the same buffer.
  if (comData == nullptr) {
    comData = static_cast<uint8_t*>(memMgr->KrelMalloc(kKrelComMaxLen));
    if (comData == nullptr) {
      return QRX_ERR(QRX_KIND_READ);
    }
  }
  QRX_RETURN_IF_ERROR(ReadNBytes(comData, kKrelComMaxLen, payloadLen));
  // Set only after the full payload has been read, so comLen describes a complete comment.
  comSeen = 1;
  comLen = payloadLen;
  return QRX_OK;
}

// ---- Quality estimate ----

// Every parse ends by checking that the two tables the quality estimate reads are present.
uint32_t KrelSimpJpegDecodeCtrlMgr::CalJpegQuality() {
  if (dqtCnt != 2 || quantTblDefined[0] == 0 || quantTblDefined[1] == 0 || quantTblPtrs[0] == nullptr ||
      quantTblPtrs[1] == nullptr) {
    return QRX_ERR(QRX_KIND_INVALID);
  }
  return QRX_OK;  // the estimate itself is made only when the header facts are asked for
}

// The header's reading of the quality (KREL_QUALITY_HEADER of the codec's one estimator), made
// only when the header facts are asked for; 0 without the two tables.
uint32_t KrelSimpJpegDecodeCtrlMgr::EstimateQuality() const {
  if (dqtCnt != 2 || quantTblDefined[0] == 0 || quantTblDefined[1] == 0 || quantTblPtrs[0] == nullptr ||
      quantTblPtrs[1] == nullptr) {
    return 0;
  }
  // Both tables are passed in natural order, as ParseDqt stored them.
  return KrelEstimateQuality(quantTblPtrs[0]->quantVal, quantTblPtrs[1]->quantVal, KREL_QUALITY_HEADER);
}
