// The baseline JPEG encoder control: one packed RGB picture in, one JFIF stream out. Three
// YCbCr components (luminance 1x1, 2x1 or 2x2, chroma 1x1), one interleaved scan, standard
// Huffman tables, quantization tables scaled from the example tables by a quality setting,
// accurate integer DCT, an optional comment of at most 32 bytes. Every buffer is a block of the
// control's sub-pool; the memory needed depends on the width only, never on the height.
#ifndef QRX_IMAGEKERNELS_KREL_SIMP_JPEG_PRI_ENCODE_H
#define QRX_IMAGEKERNELS_KREL_SIMP_JPEG_PRI_ENCODE_H

#include <cstdint>

#include "imagekernels/krel_simp_jpeg.h"
#include "imagekernels/krel_simp_jpeg_records.h"
#include "imagekernels/krel_simp_mem.h"
#include "imagekernels/simd/jpeg_encode_kernels.h"

constexpr uint32_t kKrelEncodeMaxDimension = 65500;
constexpr uint32_t kKrelEncodeComponents = 3;
// Near the end of the output a block is first coded into a local area of this size: more than
// one block can take, byte stuffing and the bit buffer's carried bytes included.
constexpr uint32_t kKrelEncodeLocalArea = 512;
static_assert(kKrelEncodeLocalArea >= kKrelHuffMaxBlockBytes, "the local area must hold any coded block");

class KrelSimpJpegEncodeCtrlMgr {
 public:
  explicit KrelSimpJpegEncodeCtrlMgr(KrelSimpMemMgr* subPool);
  KrelSimpJpegEncodeCtrlMgr(const KrelSimpJpegEncodeCtrlMgr&) = delete;
  KrelSimpJpegEncodeCtrlMgr& operator=(const KrelSimpJpegEncodeCtrlMgr&) = delete;

  KrelSimpMemMgr* GetMemMgr() const { return memMgr; }

  // The whole encode. On success *outputLength holds the stream length; on failure it is 0 and
  // the bytes already written stay in the output. Row r of the picture is read at
  // image->data + r * rowStride; a rowStride of 0 means packed rows (width * 3 bytes), and a
  // non-zero one below width * 3 is refused (kind 0xFC).
  [[nodiscard]] uint32_t KrelStartEncodeJpeg(const KrelSimpImage* image, uint8_t* output, uint32_t capacity,
                                             const KrelSimpJpegEncodeParam* param, uint32_t* outputLength,
                                             uint64_t rowStride = 0);

  // Kernel table of the pixel pipeline (the one chosen for the process by default). Every table
  // produces identical streams.
  void SetKernels(const KrelJpegEncodeKernels* set) { kernels = set; }

 private:
  // Options and headers.
  [[nodiscard]] uint32_t KrelSetIO(const KrelSimpImage* image, uint8_t* output, uint32_t capacity);
  [[nodiscard]] uint32_t JpegEncodeInit(const KrelSimpJpegEncodeParam* param);
  [[nodiscard]] uint32_t JpegSetQuality(uint32_t quality);
  [[nodiscard]] uint32_t JpegSetLinearQuality(uint32_t scale);
  [[nodiscard]] uint32_t JpegAddQuantTable(uint32_t number, const uint16_t* basicTable, uint32_t scale);
  [[nodiscard]] uint32_t StdHuffTables();
  [[nodiscard]] uint32_t AddHuffTable(KrelSimpJpegHuffTbl** slot, const uint8_t* bits, const uint8_t* values);
  [[nodiscard]] uint32_t JpegSetColorSpace(uint32_t factor);
  [[nodiscard]] uint32_t InititalSetup();
  [[nodiscard]] uint32_t WriteJpegHeader();
  [[nodiscard]] uint32_t EmitJfifApp0();
  [[nodiscard]] uint32_t KrelEmitAllDqts();
  [[nodiscard]] uint32_t EmitDqt(uint32_t number);
  [[nodiscard]] uint32_t EmitSof0();
  [[nodiscard]] uint32_t KrelEmitAllDhts();
  [[nodiscard]] uint32_t EmitDht(uint32_t number, bool isAc);
  [[nodiscard]] uint32_t KrelSimpEmitCom();
  [[nodiscard]] uint32_t EmitSos();
  [[nodiscard]] uint32_t EmitByte(uint32_t value);
  [[nodiscard]] uint32_t Emit2Bytes(uint32_t value);
  [[nodiscard]] uint32_t EmitMarker(uint32_t code);
  [[nodiscard]] uint32_t EmitBytes(const uint8_t* bytes, uint32_t count);

  // Pixels and entropy coding.
  [[nodiscard]] uint32_t PrepareForPass();
  void PerSacnSetup();
  [[nodiscard]] uint32_t RgbYccStart();
  [[nodiscard]] uint32_t StartPassFdctmgr();
  [[nodiscard]] uint32_t StartPassHuff();
  [[nodiscard]] uint32_t JpegMakeCompDerivedTbl(bool isDc, uint32_t tblNo, KrelSimpCompDerivedTbl** derived);
  [[nodiscard]] uint32_t TakePipelineBuffers();
  [[nodiscard]] uint32_t JpegWriteScanlines(const uint8_t* const* rows, uint32_t count, uint32_t* consumed);
  [[nodiscard]] uint32_t PreProcessData(const uint8_t* row);
  [[nodiscard]] uint32_t SepDownsample(uint32_t rowGroup);
  [[nodiscard]] uint32_t FullSizeDownSample(const KrelSimpJpegComponentInfo* comp, uint8_t** input, uint8_t** output);
  void H2V1DownSample(const KrelSimpJpegComponentInfo* comp, uint8_t** input, uint8_t** output);
  [[nodiscard]] uint32_t H2V2DownSample(const KrelSimpJpegComponentInfo* comp, uint8_t** input, uint8_t** output);
  void RgbYccConvert(const uint8_t* row, uint32_t colourRow);
  [[nodiscard]] uint32_t CompressData();
  void ForwardDct(const KrelSimpJpegComponentInfo* comp, uint8_t** sampleRows, uint32_t blkn, uint32_t col);
  void DummyBlock(uint32_t blkn, int16_t dc);
  [[nodiscard]] uint32_t EncodeMcuHuff();
  [[nodiscard]] uint32_t FlushBits();
  void KrelSaveToState(KrelSimpEncodeWorkingState* state) const;
  void KrelLoadFromState(const KrelSimpEncodeWorkingState* state);

  // Options and headers (declaration order of the record).
  const KrelSimpImage* image = nullptr;
  uint8_t* output = nullptr;
  uint32_t outputCapacity = 0;
  uint32_t outputLength = 0;
  uint32_t commentLength = 0;
  const uint8_t* comment = nullptr;  // inside the caller's parameter record
  KrelSimpMemMgr* memMgr = nullptr;  // the sub-pool; owned by the coder facade
  uint32_t imageWidth = 0;
  uint32_t imageHeight = 0;
  uint8_t maxHSampFactor = 0;
  uint8_t maxVSampFactor = 0;
  int32_t rowBytes = 0;
  KrelSimpJpegComponentInfo* compInfo = nullptr;
  uint32_t numComponents = 0;
  KrelSimpJpegQuantTbl* quantTbls[kKrelNumQuantTbls] = {};
  KrelSimpJpegHuffTbl* dcHuffTbls[kKrelNumHuffTbls] = {};
  KrelSimpJpegHuffTbl* acHuffTbls[kKrelNumHuffTbls] = {};
  uint32_t totalIMcuRows = 0;

  // Pass state.
  int64_t* colourTable = nullptr;
  KrelFdctDivisors* divisors[kKrelNumQuantTbls] = {};
  KrelSimpCompDerivedTbl* dcDerivedTbls[kKrelNumHuffTbls] = {};
  KrelSimpCompDerivedTbl* acDerivedTbls[kKrelNumHuffTbls] = {};
  KrelSimpEncodeWorkingState savedState = {};
  uint32_t mcusPerRow = 0;
  uint32_t mcuRows = 0;
  uint32_t blocksInMcu = 0;
  uint32_t mcuMembership[kKrelMaxBlocksInMcu] = {};
  int16_t* mcuBuffer[kKrelMaxBlocksInMcu] = {};   // coefficients in the DCT kernel's layout
  uint64_t mcuNonzero[kKrelMaxBlocksInMcu] = {};  // bit k set when zig-zag coefficient k is not 0
  uint32_t iMcuRowNum = 0;
  uint32_t mcuCtr = 0;
  uint8_t** colourBuf[kKrelEncodeComponents] = {};       // maxV rows per component
  uint8_t** downsampledBuf[kKrelEncodeComponents] = {};  // 8 * V rows per component
  uint32_t colourRowWidth[kKrelEncodeComponents] = {};
  uint32_t nextBufRow = 0;
  uint32_t rowsToGo = 0;
  uint32_t rowGroupCtr = 0;
  uint8_t factorIndex = 0;  // the KrelSimpJpegDownSampleFactor in use
  const KrelJpegEncodeKernels* kernels = nullptr;
};

#endif  // QRX_IMAGEKERNELS_KREL_SIMP_JPEG_PRI_ENCODE_H
