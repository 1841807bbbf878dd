// The decoder control of the baseline JPEG codec: marker reader and header checks
// (krel_simp_jpeg_pri_decode_header.cpp), and the pixel pipeline, one stage per file: the control
// that drives it (krel_simp_jpeg_pri_decode.cpp), Huffman decoding (_huff), coefficient
// controller and inverse DCT (_coef), up-sampling (_upsample) and colour conversion (_color).
//
// The decoder accepts one shape of stream: JFIF baseline, one 8-bit DQT table per segment (two),
// one SOF0 with three components sampled 1 or 2, one Huffman table per DHT (four), at most one
// COM of at most 32 bytes, one interleaved SOS over all three components, no restart interval,
// and an EOI that ends the buffer; APP1 segments are passed over. The pixel pipeline is the IJG
// decompressor design fixed to that case: one-pass coefficient controller, main controller with
// context rows, separate up-sampler, YCbCr to RGB deconverter, accurate integer inverse DCT.
//
// The control record lives in a block of the caller's pool and must stay trivially
// destructible; every table and buffer it uses is a block of its sub-pool.
#ifndef QRX_IMAGEKERNELS_KREL_SIMP_JPEG_PRI_DECODE_H
#define QRX_IMAGEKERNELS_KREL_SIMP_JPEG_PRI_DECODE_H

#include <cstddef>
#include <cstdint>

#include "imagekernels/krel_simp_jpeg.h"
#include "imagekernels/krel_simp_jpeg_records.h"
#include "imagekernels/krel_simp_mem.h"
#include "imagekernels/simd/jpeg_decode_kernels.h"

constexpr uint32_t kKrelDecodeSubPoolSize = 0x500000;
constexpr uint32_t kKrelMaxImageDimension = 65500;
// Bit reader of the entropy-coded data.
struct KrelSimpBitReadState {
  uint64_t getBuffer;  // the low `bitsLeft` bits are unread
  int32_t bitsLeft;
  const uint8_t* nextInputByte;  // next byte of the stream not yet loaded
  uint32_t bytesInBuffer;        // bytes from nextInputByte to the end of the stream
};

// The state that lives across MCUs.
struct KrelSimpHuffDecodeState {
  KrelSimpBitReadState bits;
  int32_t lastDcVal[kKrelMaxCompsInScan];  // DC predictor per scan component
};

struct KrelSimpHuffEntropyDecoder {
  KrelSimpHuffDecodeState saved;
  KrelSimpDecompDerivedTbl* dcDerivedTbls[kKrelMaxCompsInScan];  // one per scan component
  KrelSimpDecompDerivedTbl* acDerivedTbls[kKrelMaxCompsInScan];
  KrelSimpDecompDerivedTbl* dcCurTbls[kKrelMaxBlocksInMcu];  // per block of the MCU
  KrelSimpDecompDerivedTbl* acCurTbls[kKrelMaxBlocksInMcu];
  uint8_t dcNeeded[kKrelMaxBlocksInMcu];
  uint8_t acNeeded[kKrelMaxBlocksInMcu];
};

struct KrelSimpColorDeconverter {
  KrelYccRgbTables tables;
};

enum class KrelUpsampleMethod : uint8_t { FULLSIZE, H2V1, H2V1_FANCY, H2V2, H2V2_FANCY };

inline bool IsFancy(KrelUpsampleMethod method) {
  return method == KrelUpsampleMethod::H2V1_FANCY || method == KrelUpsampleMethod::H2V2_FANCY;
}

struct KrelSimpUpsampler {
  uint8_t** colorBuf[kKrelMaxComponents];  // full-size rows of one row group per component
  KrelUpsampleMethod methods[kKrelMaxComponents];
  uint32_t rowgroupHeight[kKrelMaxComponents];  // input rows per row group
  // The input samples that a fancy filter row covers: the whole row, or the decode window's part
  // with at least one true neighbour on each side of the samples the output needs.
  uint32_t windowStart[kKrelMaxComponents];
  uint32_t windowWidth[kKrelMaxComponents];
  uint32_t nextRowOut;  // next colorBuf row to convert
  uint32_t rowsToGo;    // output rows not yet emitted
  uint8_t needContextRows;
};

// The post-processing controller passes row groups straight from the up-sampler to the
// caller's rows (no colour quantization, one pass).
struct KrelSimpPostController {
  uint32_t passThrough;
};

struct KrelSimpCoefController {
  uint32_t mcuCtr;         // MCUs done in the current MCU row
  uint32_t mcuVertOffset;  // MCU rows done in the current iMCU row
  uint32_t mcuRowsPerImcuRow;
  int16_t* mcuBuffer[kKrelMaxBlocksInMcu];  // 64 coefficients each, natural order
};

struct KrelSimpMainController {
  uint8_t** buffer[kKrelMaxComponents];  // sample rows of each component
  uint8_t bufferFull;
  uint32_t rowgroupCtr;
  uint8_t** xbuffer[2][kKrelMaxComponents];  // the two "funny" pointer lists (context rows)
  uint32_t whichPtr;
  uint32_t contextState;
  uint32_t rowgroupsAvail;
  uint32_t iMcuRowCtr;
  uint8_t useContextRows;
};

class KrelSimpJpegDecodeCtrlMgr {
 public:
  explicit KrelSimpJpegDecodeCtrlMgr(KrelSimpMemMgr* subPool);
  KrelSimpJpegDecodeCtrlMgr(const KrelSimpJpegDecodeCtrlMgr&) = delete;
  KrelSimpJpegDecodeCtrlMgr& operator=(const KrelSimpJpegDecodeCtrlMgr&) = delete;

  KrelSimpMemMgr* GetMemMgr() const { return memMgr; }
  // Prepares a reused control for a new stream; see the definition.
  void ClearState();
  void SetStream(const uint8_t* data, uint32_t length);
  void SetImage(KrelSimpImage* target) { image = target; }
  // Kernel table of the pixel pipeline (the one chosen for the process by default).
  void SetKernels(const KrelJpegDecodeKernels* set) { kernels = set; }
  // Rounding of the fancy up-sampling (this format's own unless set; ClearState restores it).
  void SetUpsampleRounding(KrelUpsampleRounding value) { rounding = value; }
  // Where derived Huffman tables are looked up and kept (none unless set; it outlives the control).
  void SetDerivedCache(KrelHuffDerivedCache* cache) { derivedCache = cache; }

  // Marker loop: from SOI up to and including SOS (first call), or the EOI after the
  // entropy-coded data (second call of a full decode).
  [[nodiscard]] uint32_t KrelParseHeader();
  [[nodiscard]] uint32_t KrelGetImageInfoNew(KrelSimpJpegMeta* meta);
  bool CheckMarkerComplete() const;
  bool IsEoiSeen() const { return eoiSeen != 0; }
  // True after a decode whose rows reached the bottom of the picture (all entropy-coded data read).
  bool AllRowsDecoded() const { return imageHeight != 0 && outputScanline == imageHeight; }
  // The whole pixel decode into the image.
  [[nodiscard]] uint32_t KrelJpegStartDecomp();
  // The pixel decode of the rectangle of `width` x `height` pixels at (x, y) into packed RGB rows
  // at `out`, `stride` bytes apart (3 * width bytes written per row), with exactly the pixels of
  // the whole decode there. Entropy decoding stops after the last iMCU row the rectangle needs;
  // the inverse DCT, up-sampling and colour conversion run only for the MCU rows and columns it
  // needs, with one neighbouring MCU row and column of context for the fancy filters. A
  // rectangle outside the picture or a stride below 3 * width fails (kind 0xFC) before any
  // row is written; a stream error keeps the rows written before it.
  [[nodiscard]] uint32_t KrelJpegDecodeRect(uint32_t x, uint32_t y, uint32_t width, uint32_t height, uint8_t* out,
                                            size_t stride);

 private:
  // Markers and header (module 0xEA).
  [[nodiscard]] uint32_t CalJpegQuality();
  uint32_t EstimateQuality() const;
  [[nodiscard]] uint32_t ReadByte(uint8_t* out);
  [[nodiscard]] uint32_t Read2Bytes(uint16_t* out);
  [[nodiscard]] uint32_t GetMarkerLen(uint32_t* out);
  [[nodiscard]] uint32_t ReadNBytes(uint8_t* destination, uint32_t capacity, uint32_t count);
  [[nodiscard]] uint32_t SkipNBytes(uint32_t count);
  [[nodiscard]] uint32_t ReadFirstMarker();
  [[nodiscard]] uint32_t ReadNextMarker();
  [[nodiscard]] uint32_t ParseSoi();
  [[nodiscard]] uint32_t ParseApp0();
  [[nodiscard]] uint32_t ParseApp1();
  [[nodiscard]] uint32_t ParseDqt();
  [[nodiscard]] uint32_t ParseDht();
  [[nodiscard]] uint32_t ParseSof0();
  [[nodiscard]] uint32_t ParseSos();
  [[nodiscard]] uint32_t ParseEoi();
  [[nodiscard]] uint32_t KrelSimpParseCom();

  // Pixel pipeline control (module 0xE9), in pipeline order.
  void* AllocPixelBlock(uint64_t size, bool clear);
  uint8_t** AllocPixelRows(uint32_t numRows, uint64_t rowBytes);
  void ReleasePixelBlocks();
  [[nodiscard]] uint32_t InitPipeline();
  [[nodiscard]] uint32_t InitialBeforeDecomp();
  [[nodiscard]] uint32_t InitialRangeLimitTable();
  [[nodiscard]] uint32_t InitPostController();
  [[nodiscard]] uint32_t InitDecompMainController();
  [[nodiscard]] uint32_t AllocFunnyPointers();
  [[nodiscard]] uint32_t StartDecomp();
  void SetWindow(uint32_t x, uint32_t y, uint32_t width, uint32_t height);
  void NeededSamples(int ci, uint32_t x, uint32_t width, uint32_t* first, uint32_t* last) const;
  uint32_t WindowEnd(int ci, uint32_t lastCol) const;
  [[nodiscard]] uint32_t SkipImcuRows();
  [[nodiscard]] uint32_t StartInputPass();
  [[nodiscard]] uint32_t PerScanSetup();
  [[nodiscard]] uint32_t PrepareForOutputPass();
  void MainStartPass();
  void MakeFunnyPointers();
  void SetWraparoundPointers();
  void SetBottomPointers();
  [[nodiscard]] uint32_t JpegReadScanlines(uint8_t** scanlines, uint32_t maxLines, uint32_t* rowsRead);
  [[nodiscard]] uint32_t ProcessDataSimpleMain(uint8_t** outputBuf, uint32_t* outRowCtr, uint32_t outRowsAvail);
  [[nodiscard]] uint32_t ProcessDataContextMain(uint8_t** outputBuf, uint32_t* outRowCtr, uint32_t outRowsAvail);
  [[nodiscard]] uint32_t PostProcessData(uint8_t** const* inputBuf, uint32_t* inRowGroupCtr, uint32_t inRowGroupsAvail,
                                         uint8_t** outputBuf, uint32_t* outRowCtr, uint32_t outRowsAvail);

  // Huffman decoding (module 0xEC).
  [[nodiscard]] uint32_t InitHuffDecoder();
  [[nodiscard]] uint32_t StartPassHuffDecoder();
  [[nodiscard]] uint32_t JpegMakeDecompDerivedTbl(bool isDc, int32_t tblNo, KrelSimpDecompDerivedTbl** derived);
  [[nodiscard]] uint32_t BuildDecompDerivedTbl(bool isDc, const KrelSimpJpegHuffTbl* htbl,
                                               KrelSimpDecompDerivedTbl* dtbl);
  [[nodiscard]] uint32_t DecodeMcu(int16_t* const* mcuData);
  [[nodiscard]] uint32_t DecodeMcuFast(int16_t* const* mcuData);
  [[nodiscard]] uint32_t DecodeMcuSlow(int16_t* const* mcuData);
  [[nodiscard]] uint32_t DecodeMcuTail(int16_t* const* mcuData);
  [[nodiscard]] uint32_t JpegFillBitBuffer(KrelSimpBitReadState* state, int32_t nbits);
  [[nodiscard]] uint32_t JpegHuffDecode(KrelSimpBitReadState* state, const KrelSimpDecompDerivedTbl* tbl,
                                        int32_t minBits, int32_t* symbol);
  [[nodiscard]] uint32_t HuffDecode(KrelSimpBitReadState& state, const KrelSimpDecompDerivedTbl* tbl, int32_t* symbol);
  [[nodiscard]] uint32_t GetBits(KrelSimpBitReadState& state, int32_t nbits, int32_t* value);

  // Coefficient controller and inverse DCT (module 0xED).
  [[nodiscard]] uint32_t InitInverseDct();
  [[nodiscard]] uint32_t InitDecompCoefController();
  [[nodiscard]] uint32_t LatchQuantTables();
  [[nodiscard]] uint32_t IdctStartPass();
  [[nodiscard]] uint32_t DecompressOnepass(uint8_t** const* outputBuf);

  // Up-sampling (module 0xEE).
  [[nodiscard]] uint32_t InitUpsampler();
  void StartPassUpsample();
  [[nodiscard]] uint32_t SepUpsample(uint8_t** const* inputBuf, uint32_t* inRowGroupCtr, uint32_t inRowGroupsAvail,
                                     uint8_t** outputBuf, uint32_t* outRowCtr, uint32_t outRowsAvail);
  void H2V1Upsample(uint8_t* const* inputData, uint8_t* const* outputData) const;
  void H2V1FancyUpsample(const KrelSimpJpegComponentInfo* comp, uint8_t* const* inputData,
                         uint8_t* const* outputData) const;
  void H2V2Upsample(uint8_t* const* inputData, uint8_t* const* outputData) const;
  void H2V2FancyUpsample(const KrelSimpJpegComponentInfo* comp, uint8_t* const* inputData,
                         uint8_t* const* outputData) const;

  // Colour conversion (module 0xEF).
  [[nodiscard]] uint32_t InitColorDeconverter();
  void BuildYccRgbTable();
  void ColorConvertRow(uint32_t row, uint8_t* out) const;

  // Marker codes the decoder handles.
  static constexpr uint32_t kMarkerSof0 = 0xC0;
  static constexpr uint32_t kMarkerDht = 0xC4;
  static constexpr uint32_t kMarkerSoi = 0xD8;
  static constexpr uint32_t kMarkerEoi = 0xD9;
  static constexpr uint32_t kMarkerSos = 0xDA;
  static constexpr uint32_t kMarkerDqt = 0xDB;
  static constexpr uint32_t kMarkerApp0 = 0xE0;
  static constexpr uint32_t kMarkerApp1 = 0xE1;
  static constexpr uint32_t kMarkerCom = 0xFE;
  static constexpr uint32_t kMaxSegmentsPerParse = 11;
  static constexpr uint32_t kMaxPixelBlocks = 64;

  // Header part.
  const uint8_t* stream = nullptr;
  uint32_t streamLen = 0;
  KrelHuffDerivedCache* derivedCache = nullptr;
  // The stream's last bytes (fewer than the fast path's margin) followed by an EOI and zeros, so
  // that the fast path can run over them: copied once per stream, from tailOffset on (UINT32_MAX
  // while no copy is made).
  static constexpr uint32_t kTailMargin = 512 * kKrelMaxBlocksInMcu;
  static constexpr uint32_t kTailPad = 16;
  uint32_t tailOffset = UINT32_MAX;
  uint8_t tailCopy[kTailMargin + kTailPad];
  KrelSimpImage* image = nullptr;
  uint32_t comLen = 0;
  uint8_t* comData = nullptr;  // sub-pool block of kKrelComMaxLen bytes, taken once
  uint32_t readPos = 0;
  uint32_t curMarker = 0;
  uint8_t soiSeen = 0;
  uint8_t app0Cnt = 0;
  uint8_t dqtCnt = 0;
  uint8_t dhtCnt = 0;
  uint8_t eoiSeen = 0;
  uint8_t sofCnt = 0;
  uint8_t sosCnt = 0;
  uint8_t comSeen = 0;
  uint8_t dataPrecision = 0;
  uint16_t imageHeight = 0;
  uint16_t imageWidth = 0;
  uint8_t numComponents = 0;
  KrelSimpJpegComponentInfo* compInfo = nullptr;  // three records
  uint8_t compsInScan = 0;
  KrelSimpJpegComponentInfo* curCompInfo[kKrelMaxCompsInScan] = {};
  KrelSimpJpegQuantTbl* quantTblPtrs[kKrelNumQuantTbls] = {};
  uint8_t quantTblDefined[kKrelNumQuantTbls] = {};
  KrelSimpJpegHuffTbl* dcHuffTblPtrs[kKrelNumHuffTbls] = {};
  KrelSimpJpegHuffTbl* acHuffTblPtrs[kKrelNumHuffTbls] = {};

  // Decoding part.
  uint8_t maxHSampFactor = 1;
  uint8_t maxVSampFactor = 1;
  uint8_t minDctScaledSize = kKrelDctSize;
  uint32_t outputWidth = 0;
  uint32_t outputHeight = 0;  // the last row produced plus one
  uint32_t outputScanline = 0;
  // The decode window (the whole picture unless a rectangle is asked for): its first output
  // column and width, the MCU columns whose blocks are inverse-transformed, and the first iMCU
  // row that goes through the pixel pipeline (the ones above it are entropy-decoded only).
  uint32_t windowX = 0;
  uint32_t windowY = 0;
  uint32_t windowWidth = 0;
  uint32_t windowFirstMcuCol = 0;
  uint32_t windowLastMcuCol = 0;
  uint32_t firstImcuRow = 0;
  uint32_t totalImcuRows = 0;
  uint32_t mcusPerRow = 0;
  uint32_t mcuRowsInScan = 0;
  uint32_t blocksInMcu = 0;
  int32_t mcuMembership[kKrelMaxBlocksInMcu] = {};
  uint32_t inputImcuRow = 0;
  uint32_t outputImcuRow = 0;
  uint8_t* sampleRangeLimit = nullptr;  // index -256..639 valid
  KrelSimpColorDeconverter* cconvert = nullptr;
  KrelSimpUpsampler* upsample = nullptr;
  KrelSimpPostController* post = nullptr;
  KrelSimpHuffEntropyDecoder* entropy = nullptr;
  KrelSimpCoefController* coef = nullptr;
  KrelSimpMainController* mainCtl = nullptr;
  uint8_t** outputRow = nullptr;  // one row pointer, then the row of 3 * width bytes
  KrelSimpMemMgr* memMgr = nullptr;
  const KrelJpegDecodeKernels* kernels = nullptr;
  KrelUpsampleRounding rounding = KrelUpsampleRounding::FORMAT;
  void* pixelBlocks[kMaxPixelBlocks] = {};  // blocks taken by the pixel pipeline
  uint32_t pixelBlockCnt = 0;
};

#endif  // QRX_IMAGEKERNELS_KREL_SIMP_JPEG_PRI_DECODE_H
