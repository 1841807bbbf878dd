// Encodes a three-channel picture as a baseline JPEG stream in a buffer the caller supplies. The
// entry method checks its input, builds tables, geometry and row buffers, writes the header, then
// feeds picture rows one at a time. Each row is colour converted into colourBuf; a full row group
// is down-sampled into downsampledBuf, and eight groups make an iMCU row, which is transformed,
// quantized and Huffman coded MCU by MCU. Header writers and entropy coder share outputLength as
// the write position, so the header must be complete before the first row and the bit buffer
// flushed before the end marker.
#define QRX_MODULE QRX_MODULE_KREL_ENCODE

#include "imagekernels/krel_simp_jpeg_pri_encode.h"

#include <cstdio>
#include <cstring>

#include "imagekernels/krel_jpeg_tables.h"
#include "utils/qrx_const.h"
#include "utils/qrx_error.h"

namespace {
// Side of a DCT block in samples. It is also the number of row groups in an iMCU row, which is why
// rowGroupCtr is compared with it.
constexpr uint32_t kDctSize = 8;
// Second bytes of the JPEG markers; EmitMarker puts the 0xFF in front.
constexpr uint32_t kMarkerSoi = 0xD8;
constexpr uint32_t kMarkerEoi = 0xD9;
constexpr uint32_t kMarkerApp0 = 0xE0;
constexpr uint32_t kMarkerDqt = 0xDB;
constexpr uint32_t kMarkerSof0 = 0xC0;
constexpr uint32_t kMarkerDht = 0xC4;
constexpr uint32_t kMarkerCom = 0xFE;
constexpr uint32_t kMarkerSos = 0xDA;

// A failing step flushes every open output stream before it returns its code.
[[nodiscard]] uint32_t Fail(uint32_t code) {
  (void)fflush(nullptr);
  return code;
}

// Repeats the last of `inputCols` samples up to `outputCols` in each row.
void ExpandRightEdge(uint8_t** rows, uint32_t numRows, uint32_t inputCols, uint32_t outputCols) {
  // Leaving early also keeps the unsigned difference below from wrapping to a huge fill length.
  if (outputCols <= inputCols) return;
  for (uint32_t r = 0; r < numRows; ++r) {
    // inputCols must be at least 1, since the repeated sample sits at inputCols - 1. Going from 13
    // to 16 columns writes sample 12 into columns 13, 14 and 15.
    std::memset(rows[r] + inputCols, rows[r][inputCols - 1], outputCols - inputCols);
  }
}

// Copies row firstRow - 1 into rows firstRow .. endRow - 1.
void ExpandBottomEdge(uint8_t** rows, uint32_t width, uint32_t firstRow, uint32_t endRow) {
  // firstRow must be at least 1 so that a source row exists; PreProcessData calls this only after
  // a row or row group has been stored. With firstRow equal to endRow nothing is copied.
  for (uint32_t r = firstRow; r < endRow; ++r) std::memcpy(rows[r], rows[firstRow - 1], width);
}

}  // namespace

// Takes no buffers: tables and rows are allocated from the pool during an encode, and most are
// kept in the members for the next one.
KrelSimpJpegEncodeCtrlMgr::KrelSimpJpegEncodeCtrlMgr(KrelSimpMemMgr* subPool)
    : memMgr(subPool), kernels(KrelJpegEncodeKernelsChosen()) {}

// ---- Entry --------------------------------------------------------------------------------

uint32_t KrelSimpJpegEncodeCtrlMgr::KrelStartEncodeJpeg(const KrelSimpImage* image, uint8_t* output, uint32_t capacity,
                                                        const KrelSimpJpegEncodeParam* param, uint32_t* outputLength,
                                                        uint64_t rowStride) {
  // The null tests come before the first write through outputLength, so a call rejected here
  // leaves the caller's length untouched.
  if (image == nullptr || output == nullptr || outputLength == nullptr || param == nullptr || capacity == 0) {
    return Fail(QRX_ERR(QRX_KIND_READ));
  }
  *outputLength = 0;
  // From here on a failing step leaves the caller's length at 0, because the real length is stored
  // only after the end marker has been written.
  QRX_RETURN_IF_ERROR(KrelSetIO(image, output, capacity));
  // Three bytes per pixel, formed in 64 bits.
  const uint64_t packed = uint64_t{imageWidth} * 3;
  // Zero means tightly packed rows. For a width of 100 the packed row is 300 bytes, so a stride of
  // 299 is refused and 300 accepted.
  if (rowStride != 0 && rowStride < packed) {
    return Fail(QRX_ERR(QRX_KIND_INVALID));
  }
  const uint64_t stride = rowStride != 0 ? rowStride : packed;
  // The order is fixed: the init step fills the tables and component geometry, the header writes
  // them out, and the pass preparation derives divisors and Huffman codes from the same tables.
  QRX_RETURN_IF_ERROR(JpegEncodeInit(param));
  QRX_RETURN_IF_ERROR(WriteJpegHeader());
  QRX_RETURN_IF_ERROR(PrepareForPass());

  // Row loop: one row at a time, pointed at by a one-entry row list.
  auto** rowList = static_cast<const uint8_t**>(memMgr->KrelMalloc(sizeof(uint8_t*)));
  if (rowList == nullptr) return Fail(QRX_ERR(QRX_KIND_READ));
  for (uint32_t r = 0; r < imageHeight; ++r) {
    // stride is 64 bits wide, so the row offset is not cut to 32 bits for large pictures.
    rowList[0] = image->data + stride * r;
    uint32_t consumed = 0;
    QRX_RETURN_IF_ERROR(JpegWriteScanlines(rowList, 1, &consumed));
  }
  memMgr->KrelFree(rowList);
  // The last bits of the scan may still wait in the bit buffer. They must be padded to a whole
  // byte and written first, since a marker starts on a byte boundary.
  QRX_RETURN_IF_ERROR(FlushBits());
  QRX_RETURN_IF_ERROR(EmitMarker(kMarkerEoi));
  *outputLength = this->outputLength;
  return QRX_OK;
}

// ---- Input and output checks --------------------------------------------------------------

uint32_t KrelSimpJpegEncodeCtrlMgr::KrelSetIO(const KrelSimpImage* image, uint8_t* output, uint32_t capacity) {
  // Compared as signed values, so a size that turns negative in the cast fails the lower bound.
  const auto width = static_cast<int32_t>(image->width);
  const auto height = static_cast<int32_t>(image->height);
  if (width < 1 || width > static_cast<int32_t>(kKrelEncodeMaxDimension) || height < 1 ||
      height > static_cast<int32_t>(kKrelEncodeMaxDimension)) {
    return Fail(QRX_ERR(QRX_KIND_INVALID));
  }
  // The product is formed in 64 bits: a 32-bit product wraps for large pictures and could match
  // a short buffer, which would then be read far past its end.
  if (uint64_t{image->width} * image->height * image->channel != image->dataLen) {
    return Fail(QRX_ERR(QRX_KIND_INVALID));
  }
  // The row size and the colour conversion both rest on three samples per pixel.
  if (image->channel != 3) {
    return Fail(QRX_ERR(QRX_KIND_INVALID));
  }
  if (image->data == nullptr) {
    return Fail(QRX_ERR(QRX_KIND_INVALID));
  }
  // Members change only after every check has passed, so a refused picture leaves the fields of
  // the previous one as they were.
  this->image = image;
  imageWidth = image->width;
  imageHeight = image->height;
  rowBytes = width * 3;
  this->output = output;
  outputCapacity = capacity;
  // Moves the write position back to the start of the buffer, which lets one control encode
  // several pictures.
  outputLength = 0;
  numComponents = kKrelEncodeComponents;
  return QRX_OK;
}

// ---- Options ------------------------------------------------------------------------------

uint32_t KrelSimpJpegEncodeCtrlMgr::JpegEncodeInit(const KrelSimpJpegEncodeParam* param) {
  // JpegSetColorSpace must come before InititalSetup, which reads the sampling factors it puts
  // into compInfo.
  QRX_RETURN_IF_ERROR(JpegSetQuality(param->quality));
  QRX_RETURN_IF_ERROR(StdHuffTables());
  QRX_RETURN_IF_ERROR(JpegSetColorSpace(param->downSampleFactor));
  QRX_RETURN_IF_ERROR(InititalSetup());
  commentLength = 0;
  comment = nullptr;
  // Only the pointer is kept, so the comment bytes must stay valid until the header is written.
  // Without the flag, or with length 0, no comment segment appears.
  if (param->isAddCom != 0 && param->comLen != 0) {
    commentLength = param->comLen;  // the limit is checked when the segment is written
    comment = param->comData;
  }
  return QRX_OK;
}

// Quality 1..100 maps to a scale percentage as in the IJG library; 0 takes the finest tables and
// anything above 100 those of quality 50.
uint32_t KrelSimpJpegEncodeCtrlMgr::JpegSetQuality(uint32_t quality) {
  uint32_t scale;
  if (quality == 0) {
    scale = 1;
  } else if (quality < 50) {
    // Below 50 the tables get coarser: quality 25 gives 200 percent, and quality 1 gives 5000.
    scale = 5000 / quality;
  } else if (quality <= 100) {
    // Quality 75 gives 50 percent, halving the entries. Quality 100 gives 0, which the lower clamp
    // in JpegAddQuantTable turns into a table of ones.
    scale = 200 - quality * 2;
  } else {
    scale = 100;
  }
  return JpegSetLinearQuality(scale);
}

// Table 0 serves the first component and table 1 the other two, matching the quantTblNo values set
// in JpegSetColorSpace.
uint32_t KrelSimpJpegEncodeCtrlMgr::JpegSetLinearQuality(uint32_t scale) {
  QRX_RETURN_IF_ERROR(JpegAddQuantTable(0, krelSimpStdLuminanceQuantTbl, scale));
  return JpegAddQuantTable(1, krelSimpStdChrominanceQuantTbl, scale);
}

uint32_t KrelSimpJpegEncodeCtrlMgr::JpegAddQuantTable(uint32_t number, const uint16_t* basicTable, uint32_t scale) {
  if (number >= kKrelNumQuantTbls) {
    return Fail(QRX_ERR(QRX_KIND_INVALID));
  }
  // The memory of a slot is taken once and refilled on later encodes, so a new quality needs no
  // new allocation.
  if (quantTbls[number] == nullptr) {
    quantTbls[number] = static_cast<KrelSimpJpegQuantTbl*>(memMgr->KrelMalloc(sizeof(KrelSimpJpegQuantTbl)));
    if (quantTbls[number] == nullptr) {
      return Fail(QRX_ERR(QRX_KIND_READ));
    }
  }
  KrelSimpJpegQuantTbl* table = quantTbls[number];
  for (int i = 0; i < 64; ++i) {
    // Adding 50 before the division rounds to nearest. An entry of 16 becomes 8 at scale 50, and
    // 800 at scale 5000, which is then cut to 255.
    uint32_t value = (basicTable[i] * scale + 50) / 100;
    // A step of zero cannot be divided by, so 1 is the finest step a table can hold.
    if (value == 0) value = 1;
    if (value > 255) value = 255;  // baseline: 8-bit table entries
    table->quantVal[i] = static_cast<uint16_t>(value);
  }
  table->sentTable = 0;
  return QRX_OK;
}

// Slot 0 holds the luminance pair and slot 1 the chrominance pair, the same numbering that dcTblNo
// and acTblNo use.
uint32_t KrelSimpJpegEncodeCtrlMgr::StdHuffTables() {
  QRX_RETURN_IF_ERROR(AddHuffTable(&dcHuffTbls[0], bitsDcLuminance, valDcLuminance));
  QRX_RETURN_IF_ERROR(AddHuffTable(&acHuffTbls[0], bitsAcLuminance, valAcLuminance));
  QRX_RETURN_IF_ERROR(AddHuffTable(&dcHuffTbls[1], bitsDcChrominance, valDcChrominance));
  return AddHuffTable(&acHuffTbls[1], bitsAcChrominance, valAcChrominance);
}

uint32_t KrelSimpJpegEncodeCtrlMgr::AddHuffTable(KrelSimpJpegHuffTbl** slot, const uint8_t* bits,
                                                 const uint8_t* values) {
  if (*slot == nullptr) {
    *slot = static_cast<KrelSimpJpegHuffTbl*>(memMgr->KrelMalloc(sizeof(KrelSimpJpegHuffTbl)));
    if (*slot == nullptr) {
      return Fail(QRX_ERR(QRX_KIND_READ));
    }
  }
  KrelSimpJpegHuffTbl* table = *slot;
  // bits[l] is the number of codes of length l for l from 1 to 16; entry 0 is not counted. The
  // source must be as long as the destination array.
  std::memcpy(table->bits, bits, sizeof(table->bits));
  uint32_t count = 0;
  for (int l = 1; l <= 16; ++l) count += bits[l];
  // Each code has one symbol, so the sum of the length counts is also the number of symbol bytes
  // to copy. A byte can name at most 256 symbols.
  if (count < 1 || count > 256) {
    return Fail(QRX_ERR(QRX_KIND_INVALID));
  }
  std::memcpy(table->huffVal, values, count);
  // The memory may come from an earlier encode, so the tail is cleared to leave no old symbols
  // behind the new ones.
  std::memset(table->huffVal + count, 0, sizeof(table->huffVal) - count);
  table->sentTable = 0;
  return QRX_OK;
}

uint32_t KrelSimpJpegEncodeCtrlMgr::JpegSetColorSpace(uint32_t factor) {
  uint32_t lumaH, lumaV;
  switch (factor) {
    // The default is 4:2:2: chroma is halved across but keeps its full height.
    case KREL_DOWNSAMPLE_DEFAULT:
    case KREL_DOWNSAMPLE_422:
      lumaH = 2;
      lumaV = 1;
      break;
    case KREL_DOWNSAMPLE_444:
      lumaH = 1;
      lumaV = 1;
      break;
    case KREL_DOWNSAMPLE_420:
      lumaH = 2;
      lumaV = 2;
      break;
    default:
      return Fail(QRX_ERR(QRX_KIND_STATE));
  }
  if (compInfo == nullptr) {
    compInfo = static_cast<KrelSimpJpegComponentInfo*>(
        memMgr->KrelMalloc(sizeof(KrelSimpJpegComponentInfo) * kKrelEncodeComponents));
    if (compInfo == nullptr) {
      return Fail(QRX_ERR(QRX_KIND_READ));
    }
  }
  // Wipes geometry left by the previous picture, as compInfo is reused.
  std::memset(compInfo, 0, sizeof(KrelSimpJpegComponentInfo) * kKrelEncodeComponents);
  factorIndex = static_cast<uint8_t>(factor);
  for (uint32_t ci = 0; ci < kKrelEncodeComponents; ++ci) {
    KrelSimpJpegComponentInfo& comp = compInfo[ci];
    comp.componentId = static_cast<uint8_t>(ci + 1);
    comp.componentIndex = static_cast<uint8_t>(ci);
    // The second and third components stay at 1x1, so the factors of the first alone set the
    // subsampling. With 2x2, one chroma sample covers four pixels.
    comp.hSampFactor = static_cast<uint8_t>((ci == 0) ? lumaH : 1);
    comp.vSampFactor = static_cast<uint8_t>((ci == 0) ? lumaV : 1);
    // One selector, 0 for the first component and 1 for the others, picks the quantization table
    // and both Huffman tables.
    comp.quantTblNo = static_cast<uint8_t>((ci == 0) ? 0 : 1);
    comp.dcTblNo = comp.quantTblNo;
    comp.acTblNo = comp.quantTblNo;
  }
  return QRX_OK;
}

// Component geometry and the pixel pipeline's buffers.
uint32_t KrelSimpJpegEncodeCtrlMgr::InititalSetup() {
  // The maxima must be known for all components before any size is worked out, hence two loops.
  uint32_t maxH = 1, maxV = 1;
  for (uint32_t ci = 0; ci < numComponents; ++ci) {
    const KrelSimpJpegComponentInfo& comp = compInfo[ci];
    // JPEG allows sampling factors from 1 to 4.
    if (comp.hSampFactor < 1 || comp.hSampFactor > 4 || comp.vSampFactor < 1 || comp.vSampFactor > 4) {
      return Fail(QRX_ERR(QRX_KIND_INVALID));
    }
    if (comp.hSampFactor > maxH) maxH = comp.hSampFactor;
    if (comp.vSampFactor > maxV) maxV = comp.vSampFactor;
  }
  maxHSampFactor = static_cast<uint8_t>(maxH);
  maxVSampFactor = static_cast<uint8_t>(maxV);
  for (uint32_t ci = 0; ci < numComponents; ++ci) {
    KrelSimpJpegComponentInfo& comp = compInfo[ci];
    // Sizes round up to whole blocks but not to whole MCUs. At width 100 in 4:2:0, luma has
    // ceil(200 / 16) = 13 blocks and chroma ceil(100 / 16) = 7. Seven MCUs need 14 luma blocks, so
    // CompressData supplies one dummy block at the right.
    comp.widthInBlocks = QrxCeilDiv(imageWidth * comp.hSampFactor, kDctSize * maxH);
    comp.heightInBlocks = QrxCeilDiv(imageHeight * comp.vSampFactor, kDctSize * maxV);
    comp.downsampledWidth = QrxCeilDiv(imageWidth * comp.hSampFactor, maxH);
    comp.downsampledHeight = QrxCeilDiv(imageHeight * comp.vSampFactor, maxV);
    comp.dctScaledSize = kDctSize;
  }
  // A partly filled last iMCU row counts as a whole one: height 100 in 4:2:0 gives ceil(100 / 16)
  // = 7.
  totalIMcuRows = QrxCeilDiv(imageHeight, kDctSize * maxV);
  return TakePipelineBuffers();
}

// Colour rows of one row group and down-sampled rows of one iMCU row, per component. Their size
// follows the width, so a control that encodes again gives back the rows of the last picture
// and takes new ones.
uint32_t KrelSimpJpegEncodeCtrlMgr::TakePipelineBuffers() {
  for (uint32_t ci = 0; ci < numComponents; ++ci) {
    const KrelSimpJpegComponentInfo& comp = compInfo[ci];
    // Full-size columns needed to fill the component's blocks, often more than the picture width.
    // At width 100 in 4:2:0, chroma gets 8 * 2 * 7 / 1 = 112 columns; the down-samplers extend the
    // rows into that extra space in place.
    colourRowWidth[ci] = kDctSize * maxHSampFactor * comp.widthInBlocks / comp.hSampFactor;
    memMgr->KrelFreeAndNull(&colourBuf[ci]);
    colourBuf[ci] = memMgr->KrelAllocSampleRows(maxVSampFactor, colourRowWidth[ci]);
    if (colourBuf[ci] == nullptr) {
      return Fail(QRX_ERR(QRX_KIND_READ));
    }
    memMgr->KrelFreeAndNull(&downsampledBuf[ci]);
    // One iMCU row holds 8 * vSampFactor lines of a component: in 4:2:0, 16 for luma and 8 for
    // chroma.
    downsampledBuf[ci] = memMgr->KrelAllocSampleRows(kDctSize * comp.vSampFactor, kDctSize * comp.widthInBlocks);
    if (downsampledBuf[ci] == nullptr) {
      return Fail(QRX_ERR(QRX_KIND_READ));
    }
  }
  // The size of this buffer does not depend on the picture, so it is taken once and kept. Entry 0
  // holds the address of the whole allocation, and the other entries point into it, 64
  // coefficients apart.
  if (mcuBuffer[0] == nullptr) {
    auto* blocks = static_cast<int16_t*>(memMgr->KrelMalloc(sizeof(int16_t) * 64 * kKrelMaxBlocksInMcu));
    if (blocks == nullptr) {
      return Fail(QRX_ERR(QRX_KIND_READ));
    }
    for (uint32_t b = 0; b < kKrelMaxBlocksInMcu; ++b) mcuBuffer[b] = blocks + 64 * b;
  }
  return QRX_OK;
}

// ---- Header -------------------------------------------------------------------------------

uint32_t KrelSimpJpegEncodeCtrlMgr::EmitByte(uint32_t value) {
  // Tested before every byte, so the header cannot pass the capacity. A full buffer is reported as
  // an error; the bytes already written stay there.
  if (outputLength >= outputCapacity) {
    return Fail(QRX_ERR(QRX_KIND_READ));
  }
  output[outputLength++] = static_cast<uint8_t>(value);
  return QRX_OK;
}

// JPEG stores 16-bit fields high byte first.
uint32_t KrelSimpJpegEncodeCtrlMgr::Emit2Bytes(uint32_t value) {
  QRX_RETURN_IF_ERROR(EmitByte((value >> 8) & 0xFF));
  return EmitByte(value & 0xFF);
}

uint32_t KrelSimpJpegEncodeCtrlMgr::EmitMarker(uint32_t code) {
  QRX_RETURN_IF_ERROR(EmitByte(0xFF));
  return EmitByte(code);
}

uint32_t KrelSimpJpegEncodeCtrlMgr::EmitBytes(const uint8_t* bytes, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    QRX_RETURN_IF_ERROR(EmitByte(bytes[i]));
  }
  return QRX_OK;
}

// Both kinds of table go out before the scan that uses them. The scan header must be last, because
// entropy-coded data follows it directly.
uint32_t KrelSimpJpegEncodeCtrlMgr::WriteJpegHeader() {
  QRX_RETURN_IF_ERROR(EmitMarker(kMarkerSoi));
  QRX_RETURN_IF_ERROR(EmitJfifApp0());
  QRX_RETURN_IF_ERROR(KrelEmitAllDqts());
  QRX_RETURN_IF_ERROR(EmitSof0());
  QRX_RETURN_IF_ERROR(KrelEmitAllDhts());
  QRX_RETURN_IF_ERROR(KrelSimpEmitCom());
  return EmitSos();
}

// JFIF 1.01, no units, density 1x1, no thumbnail.
uint32_t KrelSimpJpegEncodeCtrlMgr::EmitJfifApp0() {
  // The first two bytes are the segment length, 16, which counts itself but not the marker.
  static const uint8_t kApp0[] = {0x00, 0x10, 'J',  'F',  'I',  'F',  0x00, 0x01,
                                  0x01, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00};
  QRX_RETURN_IF_ERROR(EmitMarker(kMarkerApp0));
  return EmitBytes(kApp0, sizeof(kApp0));
}

uint32_t KrelSimpJpegEncodeCtrlMgr::KrelEmitAllDqts() {
  QRX_RETURN_IF_ERROR(EmitDqt(0));
  return EmitDqt(1);
}

uint32_t KrelSimpJpegEncodeCtrlMgr::EmitDqt(uint32_t number) {
  const KrelSimpJpegQuantTbl* table = quantTbls[number];
  QRX_RETURN_IF_ERROR(EmitMarker(kMarkerDqt));
  // The length, 67, covers its own two bytes, the table number and 64 entries.
  QRX_RETURN_IF_ERROR(Emit2Bytes(64 + 1 + 2));
  QRX_RETURN_IF_ERROR(EmitByte(number));  // 8-bit precision
  // Table entries are held in natural row order but sent in zigzag order, so k walks the zigzag
  // and the lookup gives the stored position.
  for (int k = 0; k < 64; ++k) {
    QRX_RETURN_IF_ERROR(EmitByte(table->quantVal[krelSimpJpegNaturalOrder[k]]));
  }
  quantTbls[number]->sentTable = 1;
  return QRX_OK;
}

uint32_t KrelSimpJpegEncodeCtrlMgr::EmitSof0() {
  QRX_RETURN_IF_ERROR(EmitMarker(kMarkerSof0));
  // For three components this is 17: nine bytes of component data and eight fixed ones.
  QRX_RETURN_IF_ERROR(Emit2Bytes(3 * numComponents + 2 + 5 + 1));
  QRX_RETURN_IF_ERROR(EmitByte(8));  // sample precision
  // The frame header takes the height before the width.
  QRX_RETURN_IF_ERROR(Emit2Bytes(imageHeight));
  QRX_RETURN_IF_ERROR(Emit2Bytes(imageWidth));
  QRX_RETURN_IF_ERROR(EmitByte(numComponents));
  for (uint32_t ci = 0; ci < numComponents; ++ci) {
    const KrelSimpJpegComponentInfo& comp = compInfo[ci];
    QRX_RETURN_IF_ERROR(EmitByte(comp.componentId));
    // Horizontal factor in the high four bits, vertical in the low four: 2x1 is sent as 0x21.
    QRX_RETURN_IF_ERROR(EmitByte((comp.hSampFactor << 4) + comp.vSampFactor));
    QRX_RETURN_IF_ERROR(EmitByte(comp.quantTblNo));
  }
  return QRX_OK;
}

uint32_t KrelSimpJpegEncodeCtrlMgr::KrelEmitAllDhts() {
  QRX_RETURN_IF_ERROR(EmitDht(0, false));
  QRX_RETURN_IF_ERROR(EmitDht(0, true));
  QRX_RETURN_IF_ERROR(EmitDht(1, false));
  return EmitDht(1, true);
}

uint32_t KrelSimpJpegEncodeCtrlMgr::EmitDht(uint32_t number, bool isAc) {
  KrelSimpJpegHuffTbl* table = isAc ? acHuffTbls[number] : dcHuffTbls[number];
  if (table == nullptr) {
    return Fail(QRX_ERR(QRX_KIND_INVALID));
  }
  // The table does not store its symbol count, so it is summed again from the code lengths.
  uint32_t count = 0;
  for (int l = 1; l <= 16; ++l) count += table->bits[l];
  QRX_RETURN_IF_ERROR(EmitMarker(kMarkerDht));
  // Length bytes, table number, sixteen counts and the symbols: 12 symbols give 31.
  QRX_RETURN_IF_ERROR(Emit2Bytes(count + 2 + 1 + 16));
  // The high four bits tell AC from DC, so AC table 1 is sent as 0x11.
  QRX_RETURN_IF_ERROR(EmitByte(isAc ? number + 0x10 : number));
  // Skips entry 0, which has no place in the segment.
  QRX_RETURN_IF_ERROR(EmitBytes(table->bits + 1, 16));
  QRX_RETURN_IF_ERROR(EmitBytes(table->huffVal, count));
  table->sentTable = 1;
  return QRX_OK;
}

uint32_t KrelSimpJpegEncodeCtrlMgr::KrelSimpEmitCom() {
  if (commentLength == 0) return QRX_OK;
  // An overlong comment is found only here, when the segments before it are already in the buffer;
  // the encode then fails as a whole.
  if (commentLength > kKrelComMaxLen) {
    return Fail(QRX_ERR(QRX_KIND_STATE));
  }
  QRX_RETURN_IF_ERROR(EmitMarker(kMarkerCom));
  // The segment length counts its own two bytes as well.
  QRX_RETURN_IF_ERROR(Emit2Bytes(commentLength + 2));
  return EmitBytes(comment, commentLength);
}

uint32_t KrelSimpJpegEncodeCtrlMgr::EmitSos() {
  QRX_RETURN_IF_ERROR(EmitMarker(kMarkerSos));
  // Twelve for three components: two bytes each and six fixed ones.
  QRX_RETURN_IF_ERROR(Emit2Bytes(2 * numComponents + 2 + 1 + 3));
  QRX_RETURN_IF_ERROR(EmitByte(numComponents));
  for (uint32_t ci = 0; ci < numComponents; ++ci) {
    QRX_RETURN_IF_ERROR(EmitByte(compInfo[ci].componentId));
    // DC table number in the high four bits, AC in the low four; the chroma components send 0x11.
    QRX_RETURN_IF_ERROR(
        EmitByte((static_cast<uint32_t>(compInfo[ci].dcTblNo) << 4) + static_cast<uint32_t>(compInfo[ci].acTblNo)));
  }
  // A baseline scan carries all 64 coefficients at once, so the range is 0 to 63 with no
  // successive approximation.
  QRX_RETURN_IF_ERROR(EmitByte(0));   // spectral selection start
  QRX_RETURN_IF_ERROR(EmitByte(63));  // spectral selection end
  return EmitByte(0);                 // successive approximation
}

// ---- Pass preparation ---------------------------------------------------------------------

uint32_t KrelSimpJpegEncodeCtrlMgr::PrepareForPass() {
  PerSacnSetup();
  QRX_RETURN_IF_ERROR(RgbYccStart());
  QRX_RETURN_IF_ERROR(StartPassFdctmgr());
  QRX_RETURN_IF_ERROR(StartPassHuff());
  // Every counter restarts, since the control may have encoded before. rowsToGo falls by one per
  // row, and reaching 0 triggers the padding at the bottom.
  iMcuRowNum = 0;
  mcuCtr = 0;
  nextBufRow = 0;
  rowsToGo = imageHeight;
  rowGroupCtr = 0;
  return QRX_OK;
}

// MCU geometry of the one interleaved scan.
void KrelSimpJpegEncodeCtrlMgr::PerSacnSetup() {
  mcusPerRow = QrxCeilDiv(imageWidth, kDctSize * maxHSampFactor);
  mcuRows = QrxCeilDiv(imageHeight, kDctSize * maxVSampFactor);
  blocksInMcu = 0;
  for (uint32_t ci = 0; ci < numComponents; ++ci) {
    KrelSimpJpegComponentInfo& comp = compInfo[ci];
    comp.mcuWidth = comp.hSampFactor;
    comp.mcuHeight = comp.vSampFactor;
    comp.mcuBlocks = comp.mcuWidth * comp.mcuHeight;
    comp.mcuSampleWidth = comp.mcuWidth * kDctSize;
    // Real blocks in the last MCU column. With 13 luma blocks and MCUs two blocks wide the rest is
    // 1, so one block is real and one is a dummy; a rest of 0 means the last MCU is full.
    uint32_t rest = comp.widthInBlocks % comp.mcuWidth;
    comp.lastColWidth = (rest == 0) ? comp.mcuWidth : rest;
    rest = comp.heightInBlocks % comp.mcuHeight;
    comp.lastRowHeight = (rest == 0) ? comp.mcuHeight : rest;
    // Records which component each block of an MCU belongs to; 4:2:0 gives 0, 0, 0, 0, 1, 2.
    // EncodeMcuHuff relies on this order being the one in which CompressData fills mcuBuffer.
    for (uint32_t b = 0; b < comp.mcuBlocks && blocksInMcu < kKrelMaxBlocksInMcu; ++b) {
      mcuMembership[blocksInMcu++] = ci;
    }
  }
}

uint32_t KrelSimpJpegEncodeCtrlMgr::RgbYccStart() {
  if (colourTable == nullptr) {
    colourTable = static_cast<int64_t*>(memMgr->KrelMalloc(sizeof(int64_t) * kKrelRgbYccTableEntries));
    if (colourTable == nullptr) {
      return Fail(QRX_ERR(QRX_KIND_READ));
    }
  }
  // The kernel is handed the table in either case, but its contents are built only when the chosen
  // kernel reads them.
  if (kernels->rgbYccReadsTable) {
    KrelRgbYccBuildTable(colourTable);
  }
  return QRX_OK;
}

// Divisors of every quantization table in use.
uint32_t KrelSimpJpegEncodeCtrlMgr::StartPassFdctmgr() {
  for (uint32_t ci = 0; ci < numComponents; ++ci) {
    const uint32_t qtblNo = compInfo[ci].quantTblNo;
    if (qtblNo >= kKrelNumQuantTbls || quantTbls[qtblNo] == nullptr) {
      return Fail(QRX_ERR(QRX_KIND_STATE));
    }
    // The memory is kept between encodes, but the divisors are rebuilt each time because the
    // quality may have changed. Components 1 and 2 share table 1, so its second build repeats the
    // same values.
    if (divisors[qtblNo] == nullptr) {
      divisors[qtblNo] = static_cast<KrelFdctDivisors*>(memMgr->KrelMalloc(sizeof(KrelFdctDivisors)));
      if (divisors[qtblNo] == nullptr) {
        return Fail(QRX_ERR(QRX_KIND_READ));
      }
    }
    KrelFdctBuildDivisors(quantTbls[qtblNo]->quantVal, divisors[qtblNo]);
  }
  return QRX_OK;
}

uint32_t KrelSimpJpegEncodeCtrlMgr::StartPassHuff() {
  for (uint32_t ci = 0; ci < numComponents; ++ci) {
    const auto dcTblNo = static_cast<uint32_t>(compInfo[ci].dcTblNo);
    const auto acTblNo = static_cast<uint32_t>(compInfo[ci].acTblNo);
    // The slot address is formed before the callee checks the table number, so the mask keeps the
    // index within 0 to 3.
    QRX_RETURN_IF_ERROR(JpegMakeCompDerivedTbl(true, dcTblNo, &dcDerivedTbls[dcTblNo & 3]));
    QRX_RETURN_IF_ERROR(JpegMakeCompDerivedTbl(false, acTblNo, &acDerivedTbls[acTblNo & 3]));
  }
  // DC predictions and pending bits start afresh, so nothing carries over from an earlier picture.
  savedState = KrelSimpEncodeWorkingState{};
  return QRX_OK;
}

// Code and length of every symbol of a table (T.81 Figures C.1 to C.3).
uint32_t KrelSimpJpegEncodeCtrlMgr::JpegMakeCompDerivedTbl(bool isDc, uint32_t tblNo,
                                                           KrelSimpCompDerivedTbl** derived) {
  if (tblNo >= kKrelNumHuffTbls) {
    return Fail(QRX_ERR(QRX_KIND_STATE));
  }
  const KrelSimpJpegHuffTbl* table = isDc ? dcHuffTbls[tblNo] : acHuffTbls[tblNo];
  if (table == nullptr) {
    return Fail(QRX_ERR(QRX_KIND_STATE));
  }
  if (*derived == nullptr) {
    *derived = static_cast<KrelSimpCompDerivedTbl*>(memMgr->KrelMalloc(sizeof(KrelSimpCompDerivedTbl)));
    if (*derived == nullptr) {
      return Fail(QRX_ERR(QRX_KIND_READ));
    }
  }
  KrelSimpCompDerivedTbl* dtbl = *derived;
  // Room for 256 codes plus the zero length that ends the list.
  uint8_t huffSize[257];
  uint32_t huffCode[257];
  uint32_t p = 0;
  for (uint32_t l = 1; l <= 16; ++l) {
    const uint32_t count = table->bits[l];
    // Tested before the lengths are stored, so p never passes 256 and the terminator still fits.
    if (p + count > 256) {
      return Fail(QRX_ERR(QRX_KIND_STATE));
    }
    for (uint32_t i = 0; i < count; ++i) huffSize[p++] = static_cast<uint8_t>(l);
  }
  huffSize[p] = 0;
  const uint32_t lastP = p;
  uint32_t code = 0;
  uint32_t si = huffSize[0];
  p = 0;
  // Codes of one length are consecutive; moving to the next length appends a 0 bit. Two codes of
  // length 2 and one of length 3 become 00, 01 and 100. A length without codes only doubles the
  // running value.
  while (huffSize[p] != 0) {
    while (huffSize[p] == si) {
      huffCode[p++] = code++;
    }
    // The code after the last one of a length must still fit that length (no all-ones code).
    if (code >= (uint32_t{1} << si)) {
      return Fail(QRX_ERR(QRX_KIND_STATE));
    }
    code <<= 1;
    ++si;
  }
  // Size 0 marks a symbol without a code. Reused memory must be cleared, because the duplicate
  // test below relies on it.
  std::memset(dtbl->ehufsi, 0, sizeof(dtbl->ehufsi));
  std::memset(dtbl->ehufco, 0, sizeof(dtbl->ehufco));
  // A DC symbol is a bit count, held here to at most 15; an AC symbol packs a zero run and a bit
  // count and may use the whole byte.
  const uint32_t maxSymbol = isDc ? 15 : 255;
  for (p = 0; p < lastP; ++p) {
    const uint32_t symbol = table->huffVal[p];
    // A symbol listed twice would have two codes, so the table is refused.
    if (symbol > maxSymbol || dtbl->ehufsi[symbol] != 0) {
      return Fail(QRX_ERR(QRX_KIND_INVALID));
    }
    dtbl->ehufco[symbol] = huffCode[p];
    dtbl->ehufsi[symbol] = huffSize[p];
  }
  return QRX_OK;
}

// ---- Pre-processing: colour conversion and down-sampling ----------------------------------

uint32_t KrelSimpJpegEncodeCtrlMgr::JpegWriteScanlines(const uint8_t* const* rows, uint32_t count, uint32_t* consumed) {
  *consumed = 0;
  for (uint32_t i = 0; i < count; ++i) {
    if (iMcuRowNum >= totalIMcuRows) return QRX_OK;  // every iMCU row is complete: ignore the rest
    QRX_RETURN_IF_ERROR(PreProcessData(rows[i]));
    ++*consumed;
    // The count reaches 8 after eight real row groups, or when PreProcessData fills up the last
    // iMCU row. In 4:2:0 that is normally every 16 picture rows.
    if (rowGroupCtr == kDctSize) {
      QRX_RETURN_IF_ERROR(CompressData());
      ++iMcuRowNum;
      rowGroupCtr = 0;
    }
  }
  return QRX_OK;
}

void KrelSimpJpegEncodeCtrlMgr::RgbYccConvert(const uint8_t* row, uint32_t colourRow) {
  uint8_t* y = colourBuf[0][colourRow];
  uint8_t* cb = colourBuf[1][colourRow];
  uint8_t* cr = colourBuf[2][colourRow];
  // Converts only the picture's own columns; extending the rows to the right is left to the
  // down-sampling step.
  kernels->rgbYcc(colourTable, row, imageWidth, y, cb, cr);
}

// One input row into the colour buffer; a full row group goes on to down-sampling.
uint32_t KrelSimpJpegEncodeCtrlMgr::PreProcessData(const uint8_t* row) {
  RgbYccConvert(row, nextBufRow);
  ++nextBufRow;
  --rowsToGo;
  // The picture can end inside a row group. In 4:2:0 with 101 rows, the last row stands alone in
  // colour row 0 and is copied to row 1, so the down-sampler still gets its two rows.
  if (rowsToGo == 0 && nextBufRow < maxVSampFactor) {
    for (uint32_t ci = 0; ci < numComponents; ++ci) {
      ExpandBottomEdge(colourBuf[ci], imageWidth, nextBufRow, maxVSampFactor);
    }
    nextBufRow = maxVSampFactor;
  }
  // Down-sampling must precede the reset of nextBufRow, after which the next picture row
  // overwrites colour row 0.
  if (nextBufRow == maxVSampFactor) {
    QRX_RETURN_IF_ERROR(SepDownsample(rowGroupCtr));
    nextBufRow = 0;
    ++rowGroupCtr;
  }
  // After the last row the iMCU row is completed with copies of each component's last row.
  if (rowsToGo == 0 && rowGroupCtr < kDctSize) {
    for (uint32_t ci = 0; ci < numComponents; ++ci) {
      const KrelSimpJpegComponentInfo& comp = compInfo[ci];
      ExpandBottomEdge(downsampledBuf[ci], comp.widthInBlocks * kDctSize, rowGroupCtr * comp.vSampFactor,
                       kDctSize * comp.vSampFactor);
    }
    // Reports the iMCU row as full, which makes JpegWriteScanlines compress it.
    rowGroupCtr = kDctSize;
  }
  return QRX_OK;
}

uint32_t KrelSimpJpegEncodeCtrlMgr::SepDownsample(uint32_t rowGroup) {
  for (uint32_t ci = 0; ci < numComponents; ++ci) {
    const KrelSimpJpegComponentInfo* comp = &compInfo[ci];
    uint8_t** out = downsampledBuf[ci] + rowGroup * comp->vSampFactor;
    // The method follows from the ratio to the largest factors, not from the component number: in
    // 4:4:4 all three components take the full-size path, in 4:2:0 only luma does.
    if (comp->hSampFactor == maxHSampFactor && comp->vSampFactor == maxVSampFactor) {
      QRX_RETURN_IF_ERROR(FullSizeDownSample(comp, colourBuf[ci], out));
    } else if (comp->hSampFactor * 2 == maxHSampFactor && comp->vSampFactor == maxVSampFactor) {
      H2V1DownSample(comp, colourBuf[ci], out);
    } else if (comp->hSampFactor * 2 == maxHSampFactor && comp->vSampFactor * 2 == maxVSampFactor) {
      QRX_RETURN_IF_ERROR(H2V2DownSample(comp, colourBuf[ci], out));
    } else {
      return Fail(QRX_ERR(QRX_KIND_INVALID));
    }
  }
  return QRX_OK;
}

uint32_t KrelSimpJpegEncodeCtrlMgr::FullSizeDownSample(const KrelSimpJpegComponentInfo* comp, uint8_t** input,
                                                       uint8_t** output) {
  const uint32_t outputCols = comp->widthInBlocks * kDctSize;
  // Both conditions protect the edge fill, which reads column imageWidth - 1 and expects the
  // target to be no narrower than the source.
  if (outputCols < imageWidth || imageWidth == 0) {
    return Fail(QRX_ERR(QRX_KIND_INVALID));
  }
  // The caller chose this path because vSampFactor equals the maximum, so input and output have
  // the same number of rows.
  for (uint32_t r = 0; r < maxVSampFactor; ++r) std::memcpy(output[r], input[r], imageWidth);
  ExpandRightEdge(output, maxVSampFactor, imageWidth, outputCols);
  return QRX_OK;
}

void KrelSimpJpegEncodeCtrlMgr::H2V1DownSample(const KrelSimpJpegComponentInfo* comp, uint8_t** input,
                                               uint8_t** output) {
  const uint32_t outputCols = comp->widthInBlocks * kDctSize;
  // Extended in place before down-sampling, so every output column has two input columns. 56
  // output columns need 112, exactly the width TakePipelineBuffers gave the row.
  ExpandRightEdge(input, maxVSampFactor, imageWidth, outputCols * 2);
  for (uint32_t r = 0; r < maxVSampFactor; ++r) kernels->h2v1DownSample(input[r], outputCols, output[r]);
}

uint32_t KrelSimpJpegEncodeCtrlMgr::H2V2DownSample(const KrelSimpJpegComponentInfo* comp, uint8_t** input,
                                                   uint8_t** output) {
  // The caller has already matched vSampFactor * 2 with the maximum, so a factor of 1 means
  // exactly two input rows and one output row, as the kernel call below assumes.
  if (comp->vSampFactor != 1) {
    return Fail(QRX_ERR(QRX_KIND_CREATE));
  }
  const uint32_t outputCols = comp->widthInBlocks * kDctSize;
  if (outputCols * 2 < imageWidth || imageWidth == 0) {
    return Fail(QRX_ERR(QRX_KIND_INVALID));
  }
  ExpandRightEdge(input, maxVSampFactor, imageWidth, outputCols * 2);
  kernels->h2v2DownSample(input[0], input[1], outputCols, output[0]);
  return QRX_OK;
}

// ---- Coefficients: one iMCU row -----------------------------------------------------------

void KrelSimpJpegEncodeCtrlMgr::ForwardDct(const KrelSimpJpegComponentInfo* comp, uint8_t** sampleRows, uint32_t blkn,
                                           uint32_t col) {
  // The kernel's result is kept beside the coefficients because the Huffman kernel is given both.
  mcuNonzero[blkn] = kernels->fdctQuantize(sampleRows, col, divisors[comp->quantTblNo], mcuBuffer[blkn]);
}

// A block outside the component: all zero but the DC, copied from a neighbour.
void KrelSimpJpegEncodeCtrlMgr::DummyBlock(uint32_t blkn, int16_t dc) {
  // mcuBuffer is used again for each MCU, so old coefficients must be cleared.
  std::memset(mcuBuffer[blkn], 0, sizeof(int16_t) * 64);
  // The same DC as the block coded before it makes the coded difference zero, which keeps the
  // padding short.
  mcuBuffer[blkn][0] = dc;
  mcuNonzero[blkn] = (dc != 0) ? 1 : 0;
}

uint32_t KrelSimpJpegEncodeCtrlMgr::CompressData() {
  // The picture is at least 1x1, so both counts are at least 1 and the subtractions cannot wrap.
  const uint32_t lastMcuCol = mcusPerRow - 1;
  const uint32_t lastIMcuRow = totalIMcuRows - 1;
  for (mcuCtr = 0; mcuCtr <= lastMcuCol; ++mcuCtr) {
    uint32_t blkn = 0;
    for (uint32_t ci = 0; ci < numComponents; ++ci) {
      const KrelSimpJpegComponentInfo* comp = &compInfo[ci];
      // Only the last MCU column can hold fewer real blocks than the full MCU width.
      const uint32_t blockCount = (mcuCtr < lastMcuCol) ? comp->mcuWidth : comp->lastColWidth;
      const uint32_t xpos = mcuCtr * comp->mcuSampleWidth;
      uint32_t ypos = 0;
      for (uint32_t yindex = 0; yindex < comp->mcuHeight; ++yindex) {
        // lastRowHeight matters only in the last iMCU row; in earlier ones every block row is
        // real.
        if (iMcuRowNum < lastIMcuRow || yindex < comp->lastRowHeight) {
          for (uint32_t bi = 0; bi < blockCount; ++bi) {
            ForwardDct(comp, downsampledBuf[ci] + ypos, blkn + bi, xpos + bi * kDctSize);
          }
          // Dummy blocks right of the component take the DC of the block to their left.
          for (uint32_t bi = blockCount; bi < comp->mcuWidth; ++bi) {
            // blockCount is at least 1 and the loop runs left to right, so the block at bi - 1 has
            // already been filled.
            DummyBlock(blkn + bi, mcuBuffer[blkn + bi - 1][0]);
          }
        } else {
          // A row of dummy blocks below the component takes the DC of the last block before it.
          for (uint32_t bi = 0; bi < comp->mcuWidth; ++bi) {
            // lastRowHeight is at least 1, so this branch is not reached for the first block row
            // and blkn - 1 belongs to the same component. All blocks of the row take that one DC.
            DummyBlock(blkn + bi, mcuBuffer[blkn - 1][0]);
          }
        }
        blkn += comp->mcuWidth;
        ypos += kDctSize;
      }
    }
    // Must run before the next MCU, which overwrites the same coefficient buffer.
    QRX_RETURN_IF_ERROR(EncodeMcuHuff());
  }
  return QRX_OK;
}

// ---- Huffman entropy coding ---------------------------------------------------------------

void KrelSimpJpegEncodeCtrlMgr::KrelSaveToState(KrelSimpEncodeWorkingState* state) const {
  *state = savedState;
  // Position and free space come from outputLength, so coding continues right behind the last
  // header byte or the previous MCU.
  state->nextOutputByte = output + outputLength;
  state->freeInBuffer = outputCapacity - outputLength;
}

void KrelSimpJpegEncodeCtrlMgr::KrelLoadFromState(const KrelSimpEncodeWorkingState* state) {
  savedState = *state;
  // Turns the moved pointer back into a length, so that EmitMarker can append after the scan.
  outputLength = static_cast<uint32_t>(state->nextOutputByte - output);
}

uint32_t KrelSimpJpegEncodeCtrlMgr::EncodeMcuHuff() {
  const KrelHuffEncodeBlockFn encodeOneBlock = kernels->huffEncodeBlock;
  KrelSimpEncodeWorkingState state;
  // Coding works on a copy that is stored back only after the whole MCU, so a failure leaves the
  // saved predictions, bits and length as they were.
  KrelSaveToState(&state);
  for (uint32_t blkn = 0; blkn < blocksInMcu; ++blkn) {
    const uint32_t ci = mcuMembership[blkn];
    const KrelSimpJpegComponentInfo& comp = compInfo[ci];
    const int16_t* block = mcuBuffer[blkn];
    const KrelSimpCompDerivedTbl* dcTbl = dcDerivedTbls[comp.dcTblNo & 3];
    const KrelSimpCompDerivedTbl* acTbl = acDerivedTbls[comp.acTblNo & 3];
    // With at least kKrelEncodeLocalArea bytes free the kernel may write straight to the output.
    // It reports how far it got only through the pointer, so the free space is adjusted here.
    if (state.freeInBuffer >= kKrelEncodeLocalArea) {
      uint8_t* before = state.nextOutputByte;
      encodeOneBlock(&state, block, mcuNonzero[blkn], state.lastDcVal[ci], dcTbl, acTbl);
      state.freeInBuffer -= static_cast<uint32_t>(state.nextOutputByte - before);
    } else {
      // Near the end of the output: code into a local area, copy only what fits.
      uint8_t localArea[kKrelEncodeLocalArea];
      // The kernel writes wherever nextOutputByte points, so the true position is held here while
      // the pointer is turned to the local area.
      uint8_t* target = state.nextOutputByte;
      state.nextOutputByte = localArea;
      encodeOneBlock(&state, block, mcuNonzero[blkn], state.lastDcVal[ci], dcTbl, acTbl);
      const auto produced = static_cast<uint32_t>(state.nextOutputByte - localArea);
      if (produced > state.freeInBuffer) {
        return Fail(QRX_ERR(QRX_KIND_READ));
      }
      std::memcpy(target, localArea, produced);
      state.nextOutputByte = target + produced;
      state.freeInBuffer -= produced;
    }
    // The next block of this component is coded as a difference from this DC, so each component
    // keeps its own prediction.
    state.lastDcVal[ci] = block[0];
  }
  KrelLoadFromState(&state);
  return QRX_OK;
}

// Pads the last partial byte with 1-bits and writes every pending byte.
uint32_t KrelSimpJpegEncodeCtrlMgr::FlushBits() {
  KrelSimpEncodeWorkingState state;
  KrelSaveToState(&state);
  uint32_t pending = state.putBits;
  uint64_t buffer = state.putBuffer;
  // With 13 pending bits, 3 one-bits are added to make 16, or two bytes.
  if (pending % 8 != 0) {
    const uint32_t pad = 8 - pending % 8;
    buffer = (buffer << pad) | ((uint64_t{1} << pad) - 1);
    pending += pad;
  }
  // Holds eight bytes of the 64-bit buffer even if each is followed by a stuffed zero.
  uint8_t localArea[16];
  uint32_t produced = 0;
  // The oldest bits are the highest pending ones, so bytes are taken from the top down.
  for (uint32_t i = pending / 8; i > 0; --i) {
    const auto byte = static_cast<uint8_t>(buffer >> (8 * (i - 1)));
    localArea[produced++] = byte;
    // A 0xFF in the scan data must be followed by a zero, or a decoder would take it for the start
    // of a marker.
    if (byte == 0xFF) localArea[produced++] = 0;
  }
  if (produced > state.freeInBuffer) {
    return Fail(QRX_ERR(QRX_KIND_READ));
  }
  std::memcpy(state.nextOutputByte, localArea, produced);
  state.nextOutputByte += produced;
  state.freeInBuffer -= produced;
  // The pending bits are now in the output, so the stored state must no longer hold them.
  state.putBuffer = 0;
  state.putBits = 0;
  KrelLoadFromState(&state);
  return QRX_OK;
}
