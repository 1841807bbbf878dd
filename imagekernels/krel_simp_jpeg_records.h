// Private records of the baseline JPEG codec, shared by the decoder and the encoder: a frame
// component with its geometry, a Huffman table and a quantization table as they appear in
// the DHT and DQT segments.
#ifndef QRX_IMAGEKERNELS_KREL_SIMP_JPEG_RECORDS_H
#define QRX_IMAGEKERNELS_KREL_SIMP_JPEG_RECORDS_H

#include <cstdint>

constexpr int kKrelDctSize = 8;
constexpr int kKrelDctSize2 = 64;
constexpr int kKrelNumQuantTbls = 4;
constexpr int kKrelNumHuffTbls = 4;
constexpr int kKrelMaxComponents = 3;
constexpr int kKrelMaxCompsInScan = 4;
constexpr int kKrelMaxBlocksInMcu = 10;

// One quantization table: 64 entries in natural (row-major) order.
struct KrelSimpJpegQuantTbl {
  uint16_t quantVal[kKrelDctSize2];
  uint8_t sentTable;  // decoder: read by the current parse; encoder: written
};

// One Huffman table as carried by a DHT segment.
struct KrelSimpJpegHuffTbl {
  uint8_t bits[17];      // bits[0] = 0, bits[l] = number of codes of length l
  uint8_t huffVal[256];  // symbols in code order; positions past the count are 0
  uint8_t sentTable;     // decoder: read by the current parse; encoder: written
};

// One frame component: the fields of the SOF0 and SOS segments, then the geometry that the
// pixel pipelines derive from them.
struct KrelSimpJpegComponentInfo {
  uint8_t componentId;
  uint8_t componentIndex;
  uint8_t hSampFactor;
  uint8_t vSampFactor;
  uint8_t quantTblNo;
  int32_t dcTblNo;
  int32_t acTblNo;
  // Geometry.
  uint32_t widthInBlocks;
  uint32_t heightInBlocks;
  uint32_t dctScaledSize;
  uint32_t downsampledWidth;
  uint32_t downsampledHeight;
  uint8_t componentNeeded;
  // Per scan.
  uint32_t mcuWidth;
  uint32_t mcuHeight;
  uint32_t mcuBlocks;
  uint32_t mcuSampleWidth;
  uint32_t lastColWidth;
  uint32_t lastRowHeight;
  KrelSimpJpegQuantTbl* quantTable;  // private copy latched at the start of the scan (decoder)
  int16_t* dctTable;                 // dequantization multipliers (decoder)
};

constexpr int kKrelHuffLookahead = 8;
constexpr int kKrelFastAcBits = 9;

// Decoding tables derived from one Huffman table for one use in the scan.
struct KrelSimpDecompDerivedTbl {
  int32_t maxcode[18];    // largest code of each length, -1 if none; maxcode[17] ends every search
  int32_t valoffset[18];  // symbol index minus code, per length
  // Indexed by the next 8 bits: (code length << 8) | symbol for codes up to 8 bits long;
  // a length of 9 means "longer code, search on".
  int32_t lookup[1 << kKrelHuffLookahead];
  // AC tables only, indexed by the next 9 bits: when they hold a whole code with a nonzero
  // magnitude category and its value bits, (value << 16) | (run << 8) | bits used; else 0.
  int32_t fastAc[1 << kKrelFastAcBits];
  const KrelSimpJpegHuffTbl* pub;
};

// Derived decoding tables of the Huffman tables seen last, kept by a coder across the streams it
// decodes: the tiles of one slide carry the same tables, and building them again is most of the
// header work of a small tile. An entry is used only for a table equal in every byte.
struct KrelHuffDerivedCache {
  static constexpr int kEntries = 4;  // a luminance and a chrominance pair
  struct Entry {
    bool used = false;  // the rest is filled when an entry is first used
    bool isDc;
    uint8_t bits[17];
    uint8_t huffVal[256];
    KrelSimpDecompDerivedTbl table;  // `pub` is set anew for every use
  };
  Entry entries[kEntries];
  int next = 0;  // the entry to replace next
};

#endif  // QRX_IMAGEKERNELS_KREL_SIMP_JPEG_RECORDS_H
