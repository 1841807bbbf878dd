// Decoder control: the header facts, the blocks of the pixel pipeline, the set-up and start of
// each pass, the decode window, the main controller with its context rows, and the row loop that
// drives the stages (Huffman decoding, coefficients and inverse DCT, up-sampling, colour
// conversion, each in a krel_simp_jpeg_pri_decode_<stage>.cpp of its own).
#define QRX_MODULE QRX_MODULE_KREL_DECODE

#include "imagekernels/krel_simp_jpeg_pri_decode.h"

#include <cstring>

#include "utils/qrx_const.h"
#include "utils/qrx_error.h"

namespace {
constexpr uint32_t kCtxPrepareForImcu = 0;
constexpr uint32_t kCtxProcessImcu = 1;
constexpr uint32_t kCtxPostponedRow = 2;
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
    comp.widthInBlocks = QrxCeilDiv(uint32_t{imageWidth} * comp.hSampFactor, kKrelDctSize * maxHSampFactor);
    comp.heightInBlocks = QrxCeilDiv(uint32_t{imageHeight} * comp.vSampFactor, kKrelDctSize * maxVSampFactor);
    comp.downsampledWidth = QrxCeilDiv(uint32_t{imageWidth} * comp.hSampFactor, maxHSampFactor);
    comp.downsampledHeight = QrxCeilDiv(uint32_t{imageHeight} * comp.vSampFactor, maxVSampFactor);
    comp.componentNeeded = 1;
    comp.quantTable = nullptr;
    comp.dctTable = nullptr;
  }
  totalImcuRows = QrxCeilDiv(imageHeight, kKrelDctSize * maxVSampFactor);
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

uint32_t KrelSimpJpegDecodeCtrlMgr::InitPostController() {
  post = static_cast<KrelSimpPostController*>(AllocPixelBlock(sizeof(KrelSimpPostController), true));
  if (post == nullptr) {
    return QRX_ERR(QRX_KIND_READ);
  }
  post->passThrough = 1;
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
  mcusPerRow = QrxCeilDiv(imageWidth, kKrelDctSize * maxHSampFactor);
  mcuRowsInScan = QrxCeilDiv(imageHeight, kKrelDctSize * maxVSampFactor);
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

uint32_t KrelSimpJpegDecodeCtrlMgr::PrepareForOutputPass() {
  QRX_RETURN_IF_ERROR(IdctStartPass());
  StartPassUpsample();
  MainStartPass();
  return QRX_OK;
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
