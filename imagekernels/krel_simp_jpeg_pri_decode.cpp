// Decoder control: the header facts, and the pixel pipeline from the entropy-coded data to
// packed RGB rows (set-up, input pass, Huffman decoding, coefficient controller with inverse
// DCT, main controller with context rows, up-sampling, colour conversion, row loop).
#define QRX_MODULE QRX_MODULE_KREL_DECODE

#include "imagekernels/krel_simp_jpeg_pri_decode.h"

#include <emmintrin.h>

#include <cstring>

#include "imagekernels/krel_jpeg_tables.h"
#include "utils/qrx_error.h"

namespace {
constexpr uint32_t kCtxPrepareForImcu = 0;
constexpr uint32_t kCtxProcessImcu = 1;
constexpr uint32_t kCtxPostponedRow = 2;

// Entropy-coded bytes per block of an MCU that allow the fast Huffman path: more than one
// block can take even with every byte stuffed, plus the refill's look-ahead.
constexpr uint32_t kFastPathBytesPerBlock = 512;
constexpr int32_t kMinGetBits = 57;  // the careful refill stops above 56 bits

inline uint32_t DivRoundUp(uint32_t a, uint32_t b) { return static_cast<uint32_t>((uint64_t{a} + b - 1) / b); }
inline uint64_t RoundUp(uint64_t a, uint64_t b) { return (a + b - 1) / b * b; }

inline bool IsFancy(KrelUpsampleMethod method) {
  return method == KrelUpsampleMethod::H2V1_FANCY || method == KrelUpsampleMethod::H2V2_FANCY;
}

// Whether any of the six most significant bytes of x is 0xFF (the two low bytes are ignored).
inline bool HasFFInFirstSix(uint64_t x) {
  const uint64_t t = ~x | 0xFFFFu;  // a zero byte of t marks 0xFF; the ignored bytes never are
  return ((t - 0x0101010101010101ull) & ~t & 0x8080808080808080ull) != 0;
}

// Sign extension of an n-bit magnitude category value (T.81 F.2.2.1).
inline int32_t HuffExtend(int32_t x, int32_t s) { return x < (1 << (s - 1)) ? x - (1 << s) + 1 : x; }
}  // namespace

// ---- Header facts ----

uint32_t KrelSimpJpegDecodeCtrlMgr::KrelGetImageInfoNew(KrelSimpJpegMeta* meta) {
  if (imageWidth == 0 || imageHeight == 0 || numComponents == 0 || compInfo == nullptr) {
    return QRX_ERR(QRX_KIND_INVALID);
  }
  if (numComponents != kKrelMaxComponents) {
    return QRX_ERR(QRX_KIND_INVALID);
  }
  meta->width = imageWidth;
  meta->height = imageHeight;
  meta->channel = kKrelMaxComponents;
  const KrelSimpJpegComponentInfo& y = compInfo[0];
  const KrelSimpJpegComponentInfo& cb = compInfo[1];
  const KrelSimpJpegComponentInfo& cr = compInfo[2];
  if (y.hSampFactor == 2 * cb.hSampFactor && cb.hSampFactor == cr.hSampFactor) {
    meta->downSampleFactor = (y.vSampFactor == 2 * cb.vSampFactor && cb.vSampFactor == cr.vSampFactor)
                                 ? KREL_DOWNSAMPLE_420
                                 : KREL_DOWNSAMPLE_422;
  } else if (y.vSampFactor == 2 * cb.vSampFactor && y.vSampFactor == 2 * cr.vSampFactor) {
    return QRX_ERR(QRX_KIND_INVALID);  // vertical-only subsampling
  } else {
    meta->downSampleFactor = KREL_DOWNSAMPLE_444;
  }
  meta->quality = EstimateQuality();
  meta->comLen = comLen;
  if (comLen != 0 && comData != nullptr) {
    memcpy(meta->comData, comData, comLen);
  }
  return QRX_OK;
}

// ---- Blocks of the pixel pipeline ----

// Takes a block of the sub-pool and remembers it, so that ClearState can hand it back.
void* KrelSimpJpegDecodeCtrlMgr::AllocPixelBlock(uint64_t size, bool clear) {
  if (pixelBlockCnt >= kMaxPixelBlocks) {
    return nullptr;
  }
  void* block = memMgr->KrelMalloc(size);
  if (block == nullptr) {
    return nullptr;
  }
  if (clear) {
    memset(block, 0, size);
  }
  pixelBlocks[pixelBlockCnt++] = block;
  return block;
}

// Sample rows (row list and rows in one zeroed block) of the sub-pool, remembered like a block.
uint8_t** KrelSimpJpegDecodeCtrlMgr::AllocPixelRows(uint32_t numRows, uint64_t rowBytes) {
  if (pixelBlockCnt >= kMaxPixelBlocks) {
    return nullptr;
  }
  uint8_t** rows = memMgr->KrelAllocSampleRows(numRows, rowBytes);
  if (rows == nullptr) {
    return nullptr;
  }
  pixelBlocks[pixelBlockCnt++] = rows;
  return rows;
}

void KrelSimpJpegDecodeCtrlMgr::ReleasePixelBlocks() {
  while (pixelBlockCnt > 0) {
    memMgr->KrelFreeAndNull(&pixelBlocks[--pixelBlockCnt]);
  }
  sampleRangeLimit = nullptr;
  cconvert = nullptr;
  upsample = nullptr;
  post = nullptr;
  entropy = nullptr;
  coef = nullptr;
  mainCtl = nullptr;
  outputRow = nullptr;
  outputScanline = 0;
  if (compInfo != nullptr) {
    for (int ci = 0; ci < kKrelMaxComponents; ci++) {
      compInfo[ci].quantTable = nullptr;
      compInfo[ci].dctTable = nullptr;
    }
  }
}

// ---- Set-up ----

uint32_t KrelSimpJpegDecodeCtrlMgr::KrelJpegStartDecomp() {
  QRX_RETURN_IF_ERROR(InitPipeline());
  return StartDecomp();
}

uint32_t KrelSimpJpegDecodeCtrlMgr::KrelJpegDecodeRect(uint32_t x, uint32_t y, uint32_t width, uint32_t height,
                                                       uint8_t* out, size_t stride) {
  if (out == nullptr || width == 0 || height == 0 || x >= imageWidth || y >= imageHeight || width > imageWidth - x ||
      height > imageHeight - y || stride < size_t{3} * width) {
    return QRX_ERR(QRX_KIND_INVALID);  // a rectangle outside the picture, or rows too short for it
  }
  QRX_RETURN_IF_ERROR(InitPipeline());
  QRX_RETURN_IF_ERROR(StartInputPass());
  SetWindow(x, y, width, height);
  QRX_RETURN_IF_ERROR(PrepareForOutputPass());
  QRX_RETURN_IF_ERROR(SkipImcuRows());
  // Rows above the rectangle in its first iMCU row are up-sampled where a row below needs them,
  // but not converted: the row list holds no target for them.
  uint8_t* rowList[1];
  while (outputScanline < outputHeight) {
    rowList[0] = outputScanline < y ? nullptr : out + (outputScanline - y) * stride;
    uint32_t rowsRead = 0;
    QRX_RETURN_IF_ERROR(JpegReadScanlines(rowList, 1, &rowsRead));
    if (rowsRead != 1) {
      return QRX_ERR(QRX_KIND_CREATE);  // the main controller produced nothing
    }
  }
  return QRX_OK;
}

// Everything the pixel pipeline needs, in pipeline order.
uint32_t KrelSimpJpegDecodeCtrlMgr::InitPipeline() {
  QRX_RETURN_IF_ERROR(InitialBeforeDecomp());
  QRX_RETURN_IF_ERROR(InitialRangeLimitTable());
  QRX_RETURN_IF_ERROR(InitColorDeconverter());
  QRX_RETURN_IF_ERROR(InitUpsampler());
  QRX_RETURN_IF_ERROR(InitPostController());
  QRX_RETURN_IF_ERROR(InitInverseDct());
  QRX_RETURN_IF_ERROR(InitHuffDecoder());
  QRX_RETURN_IF_ERROR(InitDecompCoefController());
  return InitDecompMainController();
}

uint32_t KrelSimpJpegDecodeCtrlMgr::InitialBeforeDecomp() {
  if (!CheckMarkerComplete()) {
    return QRX_ERR(QRX_KIND_STATE);
  }
  if (imageWidth > kKrelMaxImageDimension || imageHeight > kKrelMaxImageDimension) {
    return QRX_ERR(QRX_KIND_STATE);
  }
  if (dataPrecision != 8) {
    return QRX_ERR(QRX_KIND_STATE);
  }
  if (numComponents != kKrelMaxComponents) {
    return QRX_ERR(QRX_KIND_STATE);
  }
  maxHSampFactor = 1;
  maxVSampFactor = 1;
  for (int ci = 0; ci < kKrelMaxComponents; ci++) {
    const KrelSimpJpegComponentInfo& comp = compInfo[ci];
    if (comp.hSampFactor < 1 || comp.hSampFactor > 4 || comp.vSampFactor < 1 || comp.vSampFactor > 4) {
      return QRX_ERR(QRX_KIND_STATE);
    }
    maxHSampFactor = comp.hSampFactor > maxHSampFactor ? comp.hSampFactor : maxHSampFactor;
    maxVSampFactor = comp.vSampFactor > maxVSampFactor ? comp.vSampFactor : maxVSampFactor;
  }
  minDctScaledSize = kKrelDctSize;
  for (int ci = 0; ci < kKrelMaxComponents; ci++) {
    KrelSimpJpegComponentInfo& comp = compInfo[ci];
    comp.dctScaledSize = kKrelDctSize;
    comp.widthInBlocks = DivRoundUp(uint32_t{imageWidth} * comp.hSampFactor, kKrelDctSize * maxHSampFactor);
    comp.heightInBlocks = DivRoundUp(uint32_t{imageHeight} * comp.vSampFactor, kKrelDctSize * maxVSampFactor);
    comp.downsampledWidth = DivRoundUp(uint32_t{imageWidth} * comp.hSampFactor, maxHSampFactor);
    comp.downsampledHeight = DivRoundUp(uint32_t{imageHeight} * comp.vSampFactor, maxVSampFactor);
    comp.componentNeeded = 1;
    comp.quantTable = nullptr;
    comp.dctTable = nullptr;
  }
  totalImcuRows = DivRoundUp(imageHeight, kKrelDctSize * maxVSampFactor);
  outputWidth = imageWidth;
  outputHeight = imageHeight;
  outputScanline = 0;
  return QRX_OK;
}

// The IJG range-limit table: limit[x] = 0 for x < 0, x for 0..255, 255 above; the inverse DCT
// indexes it at sampleRangeLimit + 128 with (value & 1023), which wraps far outliers.
uint32_t KrelSimpJpegDecodeCtrlMgr::InitialRangeLimitTable() {
  auto* table = static_cast<uint8_t*>(AllocPixelBlock(5 * 256 + 128, false));
  if (table == nullptr) {
    return QRX_ERR(QRX_KIND_READ);
  }
  table += 256;
  sampleRangeLimit = table;
  memset(table - 256, 0, 256);
  for (int i = 0; i < 256; i++) {
    table[i] = static_cast<uint8_t>(i);
  }
  table += 128;
  for (int i = 128; i < 512; i++) {
    table[i] = 255;
  }
  memset(table + 512, 0, 512 - 128);
  memcpy(table + 1024 - 128, sampleRangeLimit, 128);
  return QRX_OK;
}

uint32_t KrelSimpJpegDecodeCtrlMgr::InitColorDeconverter() {
  cconvert = static_cast<KrelSimpColorDeconverter*>(AllocPixelBlock(sizeof(KrelSimpColorDeconverter), true));
  if (cconvert == nullptr) {
    return QRX_ERR(QRX_KIND_READ);
  }
  BuildYccRgbTable();
  return QRX_OK;
}

// R = Y + 1.40200 Cr, G = Y - 0.34414 Cb - 0.71414 Cr, B = Y + 1.77200 Cb (Cb, Cr centred on
// 128) in 16-bit fixed point; the G terms keep their fraction and are summed before the shift.
void KrelSimpJpegDecodeCtrlMgr::BuildYccRgbTable() {
  constexpr int32_t kScaleBits = 16;
  constexpr int32_t kOneHalf = 1 << (kScaleBits - 1);
  constexpr int32_t kFix140200 = 91881;
  constexpr int32_t kFix177200 = 116130;
  constexpr int32_t kFix071414 = 46802;
  constexpr int32_t kFix034414 = 22554;
  KrelYccRgbTables& t = cconvert->tables;
  for (int32_t i = 0; i < 256; i++) {
    const int32_t x = i - 128;
    t.crRTab[i] = (kFix140200 * x + kOneHalf) >> kScaleBits;
    t.cbBTab[i] = (kFix177200 * x + kOneHalf) >> kScaleBits;
    t.crGTab[i] = -kFix071414 * x;
    t.cbGTab[i] = -kFix034414 * x + kOneHalf;
  }
  t.rangeLimit = sampleRangeLimit;
}

uint32_t KrelSimpJpegDecodeCtrlMgr::InitUpsampler() {
  upsample = static_cast<KrelSimpUpsampler*>(AllocPixelBlock(sizeof(KrelSimpUpsampler), true));
  if (upsample == nullptr) {
    return QRX_ERR(QRX_KIND_READ);
  }
  upsample->needContextRows = 0;
  const uint64_t rowBytes = RoundUp(outputWidth, maxHSampFactor) + kKrelRowSlack;
  for (int ci = 0; ci < kKrelMaxComponents; ci++) {
    const KrelSimpJpegComponentInfo& comp = compInfo[ci];
    const uint32_t hIn = comp.hSampFactor;
    const uint32_t vIn = comp.vSampFactor;
    upsample->rowgroupHeight[ci] = vIn;
    bool needBuffer = true;
    if (hIn == maxHSampFactor && vIn == maxVSampFactor) {
      upsample->methods[ci] = KrelUpsampleMethod::FULLSIZE;
      needBuffer = false;
    } else if (hIn * 2 == maxHSampFactor && vIn == maxVSampFactor) {
      upsample->methods[ci] = comp.downsampledWidth > 2 ? KrelUpsampleMethod::H2V1_FANCY : KrelUpsampleMethod::H2V1;
    } else if (hIn * 2 == maxHSampFactor && vIn * 2 == maxVSampFactor) {
      if (comp.downsampledWidth > 2) {
        upsample->methods[ci] = KrelUpsampleMethod::H2V2_FANCY;
        upsample->needContextRows = 1;
      } else {
        upsample->methods[ci] = KrelUpsampleMethod::H2V2;
      }
    } else {
      return QRX_ERR(QRX_KIND_INVALID);  // a sampling relation the up-sampler does not handle
    }
    if (needBuffer) {
      upsample->colorBuf[ci] = AllocPixelRows(maxVSampFactor, rowBytes);
      if (upsample->colorBuf[ci] == nullptr) {
        return QRX_ERR(QRX_KIND_READ);
      }
    }
  }
  return QRX_OK;
}

uint32_t KrelSimpJpegDecodeCtrlMgr::InitPostController() {
  post = static_cast<KrelSimpPostController*>(AllocPixelBlock(sizeof(KrelSimpPostController), true));
  if (post == nullptr) {
    return QRX_ERR(QRX_KIND_READ);
  }
  post->passThrough = 1;
  return QRX_OK;
}

uint32_t KrelSimpJpegDecodeCtrlMgr::InitInverseDct() {
  for (int ci = 0; ci < kKrelMaxComponents; ci++) {
    compInfo[ci].dctTable = static_cast<int16_t*>(AllocPixelBlock(kKrelDctSize2 * sizeof(int16_t), true));
    if (compInfo[ci].dctTable == nullptr) {
      return QRX_ERR(QRX_KIND_READ);
    }
  }
  return QRX_OK;
}

uint32_t KrelSimpJpegDecodeCtrlMgr::InitHuffDecoder() {
  entropy = static_cast<KrelSimpHuffEntropyDecoder*>(AllocPixelBlock(sizeof(KrelSimpHuffEntropyDecoder), true));
  if (entropy == nullptr) {
    return QRX_ERR(QRX_KIND_READ);
  }
  return QRX_OK;
}

uint32_t KrelSimpJpegDecodeCtrlMgr::InitDecompCoefController() {
  coef = static_cast<KrelSimpCoefController*>(AllocPixelBlock(sizeof(KrelSimpCoefController), true));
  if (coef == nullptr) {
    return QRX_ERR(QRX_KIND_READ);
  }
  auto* blocks = static_cast<int16_t*>(AllocPixelBlock(kKrelMaxBlocksInMcu * kKrelDctSize2 * sizeof(int16_t), true));
  if (blocks == nullptr) {
    return QRX_ERR(QRX_KIND_READ);
  }
  for (int i = 0; i < kKrelMaxBlocksInMcu; i++) {
    coef->mcuBuffer[i] = blocks + i * kKrelDctSize2;
  }
  return QRX_OK;
}

// Sample rows of one iMCU row per component; with context rows two more row groups, so that
// every row group sees the row group above and below it.
uint32_t KrelSimpJpegDecodeCtrlMgr::InitDecompMainController() {
  mainCtl = static_cast<KrelSimpMainController*>(AllocPixelBlock(sizeof(KrelSimpMainController), true));
  if (mainCtl == nullptr) {
    return QRX_ERR(QRX_KIND_READ);
  }
  uint32_t ngroups = minDctScaledSize;
  mainCtl->useContextRows = upsample->needContextRows;
  if (mainCtl->useContextRows != 0) {
    QRX_RETURN_IF_ERROR(AllocFunnyPointers());
    ngroups = minDctScaledSize + 2;
  }
  for (int ci = 0; ci < kKrelMaxComponents; ci++) {
    const KrelSimpJpegComponentInfo& comp = compInfo[ci];
    const uint32_t rgroup = comp.vSampFactor * comp.dctScaledSize / minDctScaledSize;
    const uint32_t numRows = rgroup * ngroups;
    mainCtl->buffer[ci] = AllocPixelRows(numRows, uint64_t{comp.widthInBlocks} * comp.dctScaledSize + kKrelRowSlack);
    if (mainCtl->buffer[ci] == nullptr) {
      return QRX_ERR(QRX_KIND_READ);
    }
  }
  return QRX_OK;
}

// Two pointer lists per component of (M + 4) row groups each, with one row group addressable
// below index 0.
uint32_t KrelSimpJpegDecodeCtrlMgr::AllocFunnyPointers() {
  const uint32_t m = minDctScaledSize;
  for (int ci = 0; ci < kKrelMaxComponents; ci++) {
    const KrelSimpJpegComponentInfo& comp = compInfo[ci];
    const uint32_t rgroup = comp.vSampFactor * comp.dctScaledSize / minDctScaledSize;
    auto** xbuf = static_cast<uint8_t**>(AllocPixelBlock(2 * (rgroup * (m + 4)) * sizeof(uint8_t*), true));
    if (xbuf == nullptr) {
      return QRX_ERR(QRX_KIND_READ);
    }
    xbuf += rgroup;
    mainCtl->xbuffer[0][ci] = xbuf;
    xbuf += rgroup * (m + 4);
    mainCtl->xbuffer[1][ci] = xbuf;
  }
  return QRX_OK;
}

// ---- Start of the pass ----

uint32_t KrelSimpJpegDecodeCtrlMgr::StartDecomp() {
  QRX_RETURN_IF_ERROR(StartInputPass());
  SetWindow(0, 0, outputWidth, outputHeight);
  QRX_RETURN_IF_ERROR(PrepareForOutputPass());
  // Row loop.
  if (image == nullptr) {
    return QRX_ERR(QRX_KIND_CREATE);
  }
  image->dataLen = 0;
  if (image->data == nullptr) {
    return QRX_ERR(QRX_KIND_CREATE);
  }
  const uint32_t rowBytes = 3 * outputWidth;
  outputRow = AllocPixelRows(1, rowBytes);
  if (outputRow == nullptr) {
    return QRX_ERR(QRX_KIND_READ);
  }
  uint8_t* const ownRow = outputRow[0];
  while (outputScanline < outputHeight) {
    // A row that fits is produced straight into the image; one that does not is produced into
    // the control's own row and then refused.
    const bool fits = uint64_t{image->dataLen} + rowBytes <= image->bufLen;
    outputRow[0] = fits ? image->data + image->dataLen : ownRow;
    uint32_t rowsRead = 0;
    QRX_RETURN_IF_ERROR(JpegReadScanlines(outputRow, 1, &rowsRead));
    if (rowsRead != 1) {
      return QRX_ERR(QRX_KIND_CREATE);  // the main controller produced nothing
    }
    if (!fits) {
      return QRX_ERR(QRX_KIND_READ);
    }
    image->dataLen += rowBytes;
  }
  return QRX_OK;
}

// The decode window of the rectangle (x, y, width, height), in MCU columns, iMCU rows and, per
// fancy-filtered component, input samples. A fancy filter output at column X reads the samples
// X / 2 and X / 2 - 1 or X / 2 + 1 of its component, and a filtered row's first and last outputs
// are edge outputs; so each window reaches one sample beyond the ones needed where the picture
// goes on, and is cut at MCU boundaries. A row group's vertical filter reads the row group above,
// so with context rows the pipeline starts at the iMCU row of that one: its first row group,
// taken for the top of the picture, is never part of the rectangle.
void KrelSimpJpegDecodeCtrlMgr::SetWindow(uint32_t x, uint32_t y, uint32_t width, uint32_t height) {
  uint32_t firstCol = mcusPerRow - 1;
  uint32_t lastCol = 0;
  for (int ci = 0; ci < kKrelMaxComponents; ci++) {
    uint32_t first = 0;
    uint32_t last = 0;
    NeededSamples(ci, x, width, &first, &last);
    const uint32_t samplesPerMcu = compInfo[ci].hSampFactor * compInfo[ci].dctScaledSize;
    firstCol = first / samplesPerMcu < firstCol ? first / samplesPerMcu : firstCol;
    lastCol = last / samplesPerMcu > lastCol ? last / samplesPerMcu : lastCol;
  }
  // A filtered row needs 3 samples; only a last MCU column narrower than that gives fewer.
  for (int ci = 0; ci < kKrelMaxComponents; ci++) {
    const uint32_t samplesPerMcu = compInfo[ci].hSampFactor * compInfo[ci].dctScaledSize;
    if (IsFancy(upsample->methods[ci]) && firstCol > 0 && WindowEnd(ci, lastCol) - firstCol * samplesPerMcu < 3) {
      firstCol--;
    }
  }
  for (int ci = 0; ci < kKrelMaxComponents; ci++) {
    const uint32_t samplesPerMcu = compInfo[ci].hSampFactor * compInfo[ci].dctScaledSize;
    upsample->windowStart[ci] = firstCol * samplesPerMcu;
    upsample->windowWidth[ci] = WindowEnd(ci, lastCol) - firstCol * samplesPerMcu;
  }
  windowFirstMcuCol = firstCol;
  windowLastMcuCol = lastCol;
  windowX = x;
  windowY = y;
  windowWidth = width;
  const uint32_t rowGroup = y / maxVSampFactor;
  const uint32_t contextGroup = upsample->needContextRows != 0 && rowGroup > 0 ? rowGroup - 1 : rowGroup;
  firstImcuRow = contextGroup / minDctScaledSize;
  outputScanline = firstImcuRow * minDctScaledSize * maxVSampFactor;
  outputHeight = y + height;
}

// The input samples of component `ci` that the output columns [x, x + width) read.
void KrelSimpJpegDecodeCtrlMgr::NeededSamples(int ci, uint32_t x, uint32_t width, uint32_t* first,
                                              uint32_t* last) const {
  const KrelSimpJpegComponentInfo& comp = compInfo[ci];
  *first = x;
  *last = x + width - 1;
  if (comp.hSampFactor * 2 == maxHSampFactor) {
    const bool fancy = IsFancy(upsample->methods[ci]);
    *first = fancy ? (x == 0 ? 0 : (x - 1) / 2) : x / 2;
    *last = fancy ? (x + width) / 2 : (x + width - 1) / 2;
    *last = *last < comp.downsampledWidth ? *last : comp.downsampledWidth - 1;
  }
}

// One past the last input sample of component `ci` in the MCU columns up to `lastCol`.
uint32_t KrelSimpJpegDecodeCtrlMgr::WindowEnd(int ci, uint32_t lastCol) const {
  const KrelSimpJpegComponentInfo& comp = compInfo[ci];
  const uint64_t end = uint64_t{lastCol + 1} * comp.hSampFactor * comp.dctScaledSize;
  return end < comp.downsampledWidth ? static_cast<uint32_t>(end) : comp.downsampledWidth;
}

// The iMCU rows above the window's first one: their Huffman data must be read through for the
// bit position and the DC predictors, but no block of them is inverse-transformed.
uint32_t KrelSimpJpegDecodeCtrlMgr::SkipImcuRows() {
  for (uint32_t row = 0; row < firstImcuRow; row++) {
    for (uint32_t mcu = 0; mcu < mcusPerRow * coef->mcuRowsPerImcuRow; mcu++) {
      QRX_RETURN_IF_ERROR(DecodeMcu(coef->mcuBuffer));
    }
  }
  inputImcuRow = firstImcuRow;
  outputImcuRow = firstImcuRow;
  return QRX_OK;
}

uint32_t KrelSimpJpegDecodeCtrlMgr::StartInputPass() {
  QRX_RETURN_IF_ERROR(PerScanSetup());
  QRX_RETURN_IF_ERROR(LatchQuantTables());
  QRX_RETURN_IF_ERROR(StartPassHuffDecoder());
  inputImcuRow = 0;
  outputImcuRow = 0;
  coef->mcuCtr = 0;
  coef->mcuVertOffset = 0;
  coef->mcuRowsPerImcuRow = 1;  // interleaved scan
  return QRX_OK;
}

uint32_t KrelSimpJpegDecodeCtrlMgr::PerScanSetup() {
  if (compsInScan != kKrelMaxComponents) {
    return QRX_ERR(QRX_KIND_STATE);
  }
  mcusPerRow = DivRoundUp(imageWidth, kKrelDctSize * maxHSampFactor);
  mcuRowsInScan = DivRoundUp(imageHeight, kKrelDctSize * maxVSampFactor);
  blocksInMcu = 0;
  for (int ci = 0; ci < compsInScan; ci++) {
    KrelSimpJpegComponentInfo* comp = curCompInfo[ci];
    comp->mcuWidth = comp->hSampFactor;
    comp->mcuHeight = comp->vSampFactor;
    comp->mcuBlocks = comp->mcuWidth * comp->mcuHeight;
    comp->mcuSampleWidth = comp->mcuWidth * comp->dctScaledSize;
    uint32_t tmp = comp->widthInBlocks % comp->mcuWidth;
    comp->lastColWidth = tmp == 0 ? comp->mcuWidth : tmp;
    tmp = comp->heightInBlocks % comp->mcuHeight;
    comp->lastRowHeight = tmp == 0 ? comp->mcuHeight : tmp;
    if (blocksInMcu + comp->mcuBlocks > kKrelMaxBlocksInMcu) {
      return QRX_ERR(QRX_KIND_STATE);
    }
    for (uint32_t b = 0; b < comp->mcuBlocks; b++) {
      mcuMembership[blocksInMcu++] = ci;
    }
  }
  return QRX_OK;
}

uint32_t KrelSimpJpegDecodeCtrlMgr::LatchQuantTables() {
  for (int ci = 0; ci < compsInScan; ci++) {
    KrelSimpJpegComponentInfo* comp = curCompInfo[ci];
    const uint32_t qtblNo = comp->quantTblNo;
    if (qtblNo >= kKrelNumQuantTbls || quantTblPtrs[qtblNo] == nullptr || quantTblDefined[qtblNo] == 0) {
      return QRX_ERR(QRX_KIND_STATE);
    }
    comp->quantTable = static_cast<KrelSimpJpegQuantTbl*>(AllocPixelBlock(sizeof(KrelSimpJpegQuantTbl), false));
    if (comp->quantTable == nullptr) {
      return QRX_ERR(QRX_KIND_READ);
    }
    memcpy(comp->quantTable, quantTblPtrs[qtblNo], sizeof(KrelSimpJpegQuantTbl));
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

uint32_t KrelSimpJpegDecodeCtrlMgr::PrepareForOutputPass() {
  QRX_RETURN_IF_ERROR(IdctStartPass());
  StartPassUpsample();
  MainStartPass();
  return QRX_OK;
}

// The accurate integer method multiplies by the quantization values directly.
uint32_t KrelSimpJpegDecodeCtrlMgr::IdctStartPass() {
  for (int ci = 0; ci < kKrelMaxComponents; ci++) {
    KrelSimpJpegComponentInfo& comp = compInfo[ci];
    if (comp.dctScaledSize != kKrelDctSize) {
      return QRX_ERR(QRX_KIND_STATE);
    }
    if (comp.quantTable == nullptr) {
      continue;
    }
    for (int i = 0; i < kKrelDctSize2; i++) {
      comp.dctTable[i] = static_cast<int16_t>(comp.quantTable->quantVal[i]);
    }
  }
  return QRX_OK;
}

void KrelSimpJpegDecodeCtrlMgr::StartPassUpsample() {
  upsample->nextRowOut = maxVSampFactor;  // the conversion buffer starts empty
  upsample->rowsToGo = outputHeight - outputScanline;
}

void KrelSimpJpegDecodeCtrlMgr::MainStartPass() {
  if (mainCtl->useContextRows != 0) {
    MakeFunnyPointers();
    mainCtl->whichPtr = 0;
    mainCtl->contextState = kCtxPrepareForImcu;
    mainCtl->iMcuRowCtr = firstImcuRow;
  }
  mainCtl->bufferFull = 0;
  mainCtl->rowgroupCtr = 0;
}

// The second pointer list swaps the last four row groups, so that after an iMCU row has been
// decoded into one list the other list sees the row group above it (its last row group) and
// the one below (the first row group of the new iMCU row) without copying samples.
void KrelSimpJpegDecodeCtrlMgr::MakeFunnyPointers() {
  const uint32_t m = minDctScaledSize;
  for (int ci = 0; ci < kKrelMaxComponents; ci++) {
    const KrelSimpJpegComponentInfo& comp = compInfo[ci];
    const uint32_t rgroup = comp.vSampFactor * comp.dctScaledSize / minDctScaledSize;
    uint8_t** xbuf0 = mainCtl->xbuffer[0][ci];
    uint8_t** xbuf1 = mainCtl->xbuffer[1][ci];
    uint8_t** buf = mainCtl->buffer[ci];
    for (uint32_t i = 0; i < rgroup * (m + 2); i++) {
      xbuf0[i] = xbuf1[i] = buf[i];
    }
    for (uint32_t i = 0; i < rgroup * 2; i++) {
      xbuf1[rgroup * (m - 2) + i] = buf[rgroup * m + i];
      xbuf1[rgroup * m + i] = buf[rgroup * (m - 2) + i];
    }
    // Above the first row stands the first row itself.
    for (uint32_t i = 0; i < rgroup; i++) {
      *(xbuf0 - rgroup + i) = xbuf0[0];
    }
  }
}

void KrelSimpJpegDecodeCtrlMgr::SetWraparoundPointers() {
  const uint32_t m = minDctScaledSize;
  for (int ci = 0; ci < kKrelMaxComponents; ci++) {
    const KrelSimpJpegComponentInfo& comp = compInfo[ci];
    const uint32_t rgroup = comp.vSampFactor * comp.dctScaledSize / minDctScaledSize;
    uint8_t** xbuf0 = mainCtl->xbuffer[0][ci];
    uint8_t** xbuf1 = mainCtl->xbuffer[1][ci];
    for (uint32_t i = 0; i < rgroup; i++) {
      *(xbuf0 - rgroup + i) = xbuf0[rgroup * (m + 1) + i];
      *(xbuf1 - rgroup + i) = xbuf1[rgroup * (m + 1) + i];
      xbuf0[rgroup * (m + 2) + i] = xbuf0[i];
      xbuf1[rgroup * (m + 2) + i] = xbuf1[i];
    }
  }
}

// At the last iMCU row: below the last real row stand copies of it, and only the row groups
// that hold real rows are processed.
void KrelSimpJpegDecodeCtrlMgr::SetBottomPointers() {
  for (int ci = 0; ci < kKrelMaxComponents; ci++) {
    const KrelSimpJpegComponentInfo& comp = compInfo[ci];
    const uint32_t imcuHeight = comp.vSampFactor * comp.dctScaledSize;
    const uint32_t rgroup = imcuHeight / minDctScaledSize;
    uint32_t rowsLeft = comp.downsampledHeight % imcuHeight;
    if (rowsLeft == 0) {
      rowsLeft = imcuHeight;
    }
    if (ci == 0) {
      mainCtl->rowgroupsAvail = (rowsLeft - 1) / rgroup + 1;
    }
    uint8_t** xbuf = mainCtl->xbuffer[mainCtl->whichPtr][ci];
    for (uint32_t i = 0; i < rgroup * 2; i++) {
      xbuf[rowsLeft + i] = xbuf[rowsLeft - 1];
    }
  }
}

// ---- Row production ----

uint32_t KrelSimpJpegDecodeCtrlMgr::JpegReadScanlines(uint8_t** scanlines, uint32_t maxLines, uint32_t* rowsRead) {
  *rowsRead = 0;
  if (outputScanline >= outputHeight) {
    return QRX_OK;
  }
  uint32_t rowCtr = 0;
  const uint32_t ret = mainCtl->useContextRows != 0 ? ProcessDataContextMain(scanlines, &rowCtr, maxLines)
                                                    : ProcessDataSimpleMain(scanlines, &rowCtr, maxLines);
  outputScanline += rowCtr;
  *rowsRead = rowCtr;
  return ret;
}

uint32_t KrelSimpJpegDecodeCtrlMgr::ProcessDataSimpleMain(uint8_t** outputBuf, uint32_t* outRowCtr,
                                                          uint32_t outRowsAvail) {
  if (mainCtl->bufferFull == 0) {
    QRX_RETURN_IF_ERROR(DecompressOnepass(mainCtl->buffer));
    mainCtl->bufferFull = 1;
  }
  const uint32_t rowgroupsAvail = minDctScaledSize;  // always M row groups in an iMCU row
  const uint32_t ret =
      PostProcessData(mainCtl->buffer, &mainCtl->rowgroupCtr, rowgroupsAvail, outputBuf, outRowCtr, outRowsAvail);
  if (mainCtl->rowgroupCtr >= rowgroupsAvail) {
    mainCtl->bufferFull = 0;
    mainCtl->rowgroupCtr = 0;
  }
  return ret;
}

uint32_t KrelSimpJpegDecodeCtrlMgr::ProcessDataContextMain(uint8_t** outputBuf, uint32_t* outRowCtr,
                                                           uint32_t outRowsAvail) {
  KrelSimpMainController* m = mainCtl;
  uint32_t ret = QRX_OK;
  if (m->bufferFull == 0) {
    QRX_RETURN_IF_ERROR(DecompressOnepass(m->xbuffer[m->whichPtr]));
    m->bufferFull = 1;
    m->iMcuRowCtr++;
  }
  switch (m->contextState) {
    case kCtxPostponedRow:
      // The last row group of the previous iMCU row, now that the row group below it exists.
      ret = PostProcessData(m->xbuffer[m->whichPtr], &m->rowgroupCtr, m->rowgroupsAvail, outputBuf, outRowCtr,
                            outRowsAvail);
      if (ret != QRX_OK || m->rowgroupCtr < m->rowgroupsAvail) {
        return ret;
      }
      m->contextState = kCtxPrepareForImcu;
      if (*outRowCtr >= outRowsAvail) {
        return QRX_OK;
      }
      [[fallthrough]];
    case kCtxPrepareForImcu:
      // The first M - 1 row groups of this iMCU row.
      m->rowgroupCtr = 0;
      m->rowgroupsAvail = minDctScaledSize - 1;
      if (m->iMcuRowCtr == totalImcuRows) {
        SetBottomPointers();
      }
      m->contextState = kCtxProcessImcu;
      [[fallthrough]];
    case kCtxProcessImcu:
      ret = PostProcessData(m->xbuffer[m->whichPtr], &m->rowgroupCtr, m->rowgroupsAvail, outputBuf, outRowCtr,
                            outRowsAvail);
      if (ret != QRX_OK || m->rowgroupCtr < m->rowgroupsAvail) {
        return ret;
      }
      if (m->iMcuRowCtr == firstImcuRow + 1) {
        SetWraparoundPointers();
      }
      // Load the next iMCU row through the other list; its last row group still waits, saved
      // at index M + 1 of the other list.
      m->whichPtr ^= 1;
      m->bufferFull = 0;
      m->rowgroupCtr = minDctScaledSize + 1;
      m->rowgroupsAvail = minDctScaledSize + 2;
      m->contextState = kCtxPostponedRow;
      return QRX_OK;
    default:
      return QRX_ERR(QRX_KIND_CREATE);
  }
}

// One pass, no quantization: the post-processing step hands row groups to the up-sampler.
uint32_t KrelSimpJpegDecodeCtrlMgr::PostProcessData(uint8_t** const* inputBuf, uint32_t* inRowGroupCtr,
                                                    uint32_t inRowGroupsAvail, uint8_t** outputBuf, uint32_t* outRowCtr,
                                                    uint32_t outRowsAvail) {
  return SepUpsample(inputBuf, inRowGroupCtr, inRowGroupsAvail, outputBuf, outRowCtr, outRowsAvail);
}

uint32_t KrelSimpJpegDecodeCtrlMgr::SepUpsample(uint8_t** const* inputBuf, uint32_t* inRowGroupCtr,
                                                uint32_t inRowGroupsAvail, uint8_t** outputBuf, uint32_t* outRowCtr,
                                                uint32_t outRowsAvail) {
  KrelSimpUpsampler* up = upsample;
  if (*inRowGroupCtr >= inRowGroupsAvail) {
    return QRX_ERR(QRX_KIND_CREATE);  // no row group left to up-sample
  }
  if (*outRowCtr >= outRowsAvail) {
    return QRX_ERR(QRX_KIND_CREATE);  // no room for a row
  }
  // Fill the conversion buffer when it is empty, unless all its rows lie above the window.
  if (up->nextRowOut >= maxVSampFactor) {
    const bool aboveWindow = outputScanline + *outRowCtr + maxVSampFactor <= windowY;
    for (int ci = 0; ci < kKrelMaxComponents && !aboveWindow; ci++) {
      const KrelSimpJpegComponentInfo* comp = &compInfo[ci];
      uint8_t** inputData = inputBuf[ci] + *inRowGroupCtr * up->rowgroupHeight[ci];
      switch (up->methods[ci]) {
        case KrelUpsampleMethod::FULLSIZE:
          up->colorBuf[ci] = inputData;
          break;
        case KrelUpsampleMethod::H2V1:
          H2V1Upsample(inputData, up->colorBuf[ci]);
          break;
        case KrelUpsampleMethod::H2V1_FANCY:
          H2V1FancyUpsample(comp, inputData, up->colorBuf[ci]);
          break;
        case KrelUpsampleMethod::H2V2:
          H2V2Upsample(inputData, up->colorBuf[ci]);
          break;
        case KrelUpsampleMethod::H2V2_FANCY:
          H2V2FancyUpsample(comp, inputData, up->colorBuf[ci]);
          break;
      }
    }
    up->nextRowOut = 0;
  }
  // Convert and emit rows: not past the end of the image, not more than the caller takes.
  uint32_t numRows = maxVSampFactor - up->nextRowOut;
  if (numRows > up->rowsToGo) {
    numRows = up->rowsToGo;
  }
  if (numRows > outRowsAvail - *outRowCtr) {
    numRows = outRowsAvail - *outRowCtr;
  }
  for (uint32_t r = 0; r < numRows; r++) {
    const uint32_t row = up->nextRowOut + r;
    if (outputBuf[*outRowCtr + r] != nullptr) {  // null: a row above the window
      kernels->yccRgb(&cconvert->tables, up->colorBuf[0][row] + windowX, up->colorBuf[1][row] + windowX,
                      up->colorBuf[2][row] + windowX, outputBuf[*outRowCtr + r], windowWidth);
    }
  }
  *outRowCtr += numRows;
  up->rowsToGo -= numRows;
  up->nextRowOut += numRows;
  if (up->nextRowOut >= maxVSampFactor) {
    (*inRowGroupCtr)++;
  }
  return QRX_OK;
}

// Each sample doubled horizontally (chroma 1 or 2 samples wide).
void KrelSimpJpegDecodeCtrlMgr::H2V1Upsample(uint8_t* const* inputData, uint8_t* const* outputData) const {
  for (uint32_t row = 0; row < maxVSampFactor; row++) {
    const uint8_t* in = inputData[row];
    uint8_t* out = outputData[row];
    for (uint32_t col = 0; col < outputWidth; col += 2) {
      out[col] = out[col + 1] = in[col / 2];
    }
  }
}

void KrelSimpJpegDecodeCtrlMgr::H2V1FancyUpsample(const KrelSimpJpegComponentInfo* comp, uint8_t* const* inputData,
                                                  uint8_t* const* outputData) const {
  const uint32_t start = upsample->windowStart[comp->componentIndex];
  const uint32_t width = upsample->windowWidth[comp->componentIndex];
  for (uint32_t row = 0; row < maxVSampFactor; row++) {
    kernels->h2v1Fancy(inputData[row] + start, width, rounding, outputData[row] + 2 * start);
  }
}

// Each sample copied into a 2x2 square.
void KrelSimpJpegDecodeCtrlMgr::H2V2Upsample(uint8_t* const* inputData, uint8_t* const* outputData) const {
  for (uint32_t inRow = 0, outRow = 0; outRow < maxVSampFactor; inRow++, outRow += 2) {
    const uint8_t* in = inputData[inRow];
    uint8_t* out = outputData[outRow];
    for (uint32_t col = 0; col < outputWidth; col += 2) {
      out[col] = out[col + 1] = in[col / 2];
    }
    memcpy(outputData[outRow + 1], out, RoundUp(outputWidth, 2));
  }
}

// Triangle filter in both directions; the far row is the input row above for the upper output
// row and the row below for the lower one (context rows supply both at the image edges).
void KrelSimpJpegDecodeCtrlMgr::H2V2FancyUpsample(const KrelSimpJpegComponentInfo* comp, uint8_t* const* inputData,
                                                  uint8_t* const* outputData) const {
  const uint32_t start = upsample->windowStart[comp->componentIndex];
  const uint32_t width = upsample->windowWidth[comp->componentIndex];
  for (uint32_t inRow = 0, outRow = 0; outRow < maxVSampFactor; inRow++) {
    const uint8_t* nearRow = inputData[inRow] + start;
    kernels->h2v2Fancy(nearRow, *(inputData + inRow - 1) + start, width, rounding, outputData[outRow++] + 2 * start);
    kernels->h2v2Fancy(nearRow, inputData[inRow + 1] + start, width, rounding, outputData[outRow++] + 2 * start);
  }
}

// ---- Coefficient controller ----

namespace {
// Whether coefficients 1..63 of a block are zero: the 128 bytes ORed as eight vectors (SSE2, on
// every x86-64 processor), the DC masked.
inline bool AcCoefficientsAreZero(const int16_t* block) {
  const __m128i* v = reinterpret_cast<const __m128i*>(block);
  __m128i any = _mm_and_si128(_mm_loadu_si128(v), _mm_setr_epi16(0, -1, -1, -1, -1, -1, -1, -1));
  for (int i = 1; i < 8; i++) {
    any = _mm_or_si128(any, _mm_loadu_si128(v + i));
  }
  return _mm_movemask_epi8(_mm_cmpeq_epi8(any, _mm_setzero_si128())) == 0xFFFF;
}

// An 8x8 block of one value into the output rows at `col`.
inline void FillFlatBlock(uint8_t* const* rows, uint32_t col, uint8_t value) {
  for (int r = 0; r < kKrelDctSize; r++) {
    memset(rows[r] + col, value, kKrelDctSize);
  }
}
}  // namespace

// Decodes one iMCU row, MCU by MCU, and inverse-transforms every block that lies inside its
// component into the main controller's rows.
uint32_t KrelSimpJpegDecodeCtrlMgr::DecompressOnepass(uint8_t** const* outputBuf) {
  const uint32_t lastMcuCol = mcusPerRow - 1;
  const uint32_t lastImcuRow = totalImcuRows - 1;
  const KrelIdctFn idct = kernels->idct;
  const uint8_t* idctRangeLimit = sampleRangeLimit + 128;
  for (uint32_t yoffset = coef->mcuVertOffset; yoffset < coef->mcuRowsPerImcuRow; yoffset++) {
    for (uint32_t mcuCol = coef->mcuCtr; mcuCol <= lastMcuCol; mcuCol++) {
      // MCUs outside the window are entropy-decoded only; their coefficients stay unused.
      const bool inWindow = mcuCol >= windowFirstMcuCol && mcuCol <= windowLastMcuCol;
      if (inWindow) {
        // The MCU's blocks lie back to back: one memset, not one string store per block.
        memset(coef->mcuBuffer[0], 0, blocksInMcu * kKrelDctSize2 * sizeof(int16_t));
      }
      QRX_RETURN_IF_ERROR(DecodeMcu(coef->mcuBuffer));
      if (!inWindow) {
        continue;
      }
      uint32_t blkn = 0;
      for (int ci = 0; ci < compsInScan; ci++) {
        const KrelSimpJpegComponentInfo* comp = curCompInfo[ci];
        const uint32_t usefulWidth = mcuCol < lastMcuCol ? comp->mcuWidth : comp->lastColWidth;
        uint8_t** outputPtr = outputBuf[comp->componentIndex] + yoffset * comp->dctScaledSize;
        const uint32_t startCol = mcuCol * comp->mcuSampleWidth;
        for (uint32_t yindex = 0; yindex < comp->mcuHeight; yindex++) {
          if (inputImcuRow < lastImcuRow || yoffset + yindex < comp->lastRowHeight) {
            uint32_t outputCol = startCol;
            for (uint32_t xindex = 0; xindex < usefulWidth; xindex++) {
              const int16_t* block = coef->mcuBuffer[blkn + xindex];
              if (AcCoefficientsAreZero(block)) {  // flat blocks (glass, smooth chroma) need no transform
                FillFlatBlock(outputPtr, outputCol,
                              KrelIdctIslowDcOnly(block[0], comp->dctTable[0], idctRangeLimit));
              } else {
                idct(comp->dctTable, block, outputPtr, outputCol, idctRangeLimit);
              }
              outputCol += comp->dctScaledSize;
            }
          }
          blkn += comp->mcuWidth;
          outputPtr += comp->dctScaledSize;
        }
      }
    }
    coef->mcuCtr = 0;
  }
  outputImcuRow++;
  inputImcuRow++;
  coef->mcuVertOffset = 0;
  return QRX_OK;
}

// ---- Huffman decoding ----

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
