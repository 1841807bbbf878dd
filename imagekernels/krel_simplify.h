// Pyramid simplification and the one-shot JPEG entry points of the image kernels.
//
// KrelSimplify turns one down-sampling block (up to 32 x 32 JPEG tiles) into the tiles of the
// next pyramid levels: decode and join, then per level shrink by the ratio, cut into tiles of the
// top-left tile's size and re-encode each with a comment holding the CRC-32C of the block's source
// bytes. All working memory comes from the caller's work buffer.
//
// The entry points KrelJpegGetDim, KrelJpegGetInfo, KrelJpegDecompress, KrelJpegDecodeRect and
// KrelJpegCompress each build a fresh private pool (30 MiB; for KrelJpegCompress the picture's
// bytes plus 20 MiB) on a work buffer of the calling thread: one buffer of 30 MiB per thread,
// taken at its first call and released when the thread ends (pages are committed only as the
// codec touches them), and a heap buffer of its own for a larger encode. Any thread may call them.
//
// Nothing here writes text. Results are error codes (0 on success) of this module (0xE6) or of
// the codec, resizer or pool steps below it, passed on unchanged.
#ifndef QRX_IMAGEKERNELS_KREL_SIMPLIFY_H
#define QRX_IMAGEKERNELS_KREL_SIMPLIFY_H

#include <cstddef>
#include <cstdint>

#include "imagekernels/krel_simp_jpeg.h"
#include "imagekernels/krel_simp_mem.h"
#include "imagekernels/krel_upsample_rounding.h"
#include "qrx_sdk.h"

constexpr uint32_t kKrelSimpMaxCols = 32;
constexpr uint32_t kKrelSimpMaxRows = 32;
constexpr uint32_t kKrelSimpMaxInJpegs = 1024;
constexpr uint32_t kKrelSimpMaxJpegLen = 0x200000;
constexpr uint32_t kKrelSimpMaxRatio = 16;
constexpr uint32_t kKrelSimpMaxTimes = 10;
constexpr uint32_t kKrelSimpMaxOutJpegs = 2048;
// Quality of the produced tiles when neither the caller nor the first input tile tells one.
constexpr uint32_t kKrelSimpDefaultQuality = QRX_DEFAULT_TILE_QUALITY;
// The work pool of the one-shot header and decode entry points: the decoded picture beside the
// decoder's sub-pool and records. Callers that size their own codec pool, or refuse a tile whose
// picture could never fit, take the same figure.
constexpr uint32_t kKrelDecodePoolSize = 0x1E00000;

// Input order of the tiles in KrelSimplifyInParam::data.
constexpr uint32_t KREL_SIMP_ORDER_ROW_MAJOR = 0;  // index = row * cols + column
constexpr uint32_t KREL_SIMP_ORDER_COL_MAJOR = 1;  // index = column * rows + row (the writer's order)

// One block of input tiles, filled by the caller. Buffers stay the caller's.
struct KrelSimplifyInParam {
  const uint8_t* data = nullptr;       // all input JPEGs back to back, in `order`
  uint32_t dataLen = 0;                // total bytes of data
  uint32_t jpegNum = 0;                // 1..1024, equal to cols * rows
  const uint32_t* jpegLens = nullptr;  // jpegNum lengths, each 1..0x200000, summing to dataLen
  uint32_t cols = 0;                   // tiles per row, 1..32
  uint32_t rows = 0;                   // tiles per column, 1..32
  uint32_t ratio = 0;                  // shrink per level, 1..16
  uint32_t times = 0;                  // levels to produce, 1..10
  uint32_t order = 0;                  // KREL_SIMP_ORDER_COL_MAJOR or KREL_SIMP_ORDER_ROW_MAJOR
  // Coding of the produced tiles: quality 1..100 with downSampleFactor KREL_DOWNSAMPLE_444, _422
  // or _420, as the caller knows its tiles were coded; quality 0 estimates both from the first
  // input tile's header.
  uint32_t quality = 0;
  uint32_t downSampleFactor = 0;
};

// The caller's work buffer; every picture and codec table of a run comes from it.
struct KrelSimplifyWorkMem {
  uint8_t* buf = nullptr;
  uint32_t size = 0;
};

// Facts of one produced JPEG.
struct KrelSimpTileInfo {
  uint32_t width;
  uint32_t height;
  uint32_t length;  // bytes in KrelSimplifyOutParam::buf
};

// Results. buf and tileInfo are supplied by the caller; tileInfo must have room for every JPEG
// the run produces (at most 2048). On failure the counters and buffer are partial; discard them.
struct KrelSimplifyOutParam {
  uint8_t* buf = nullptr;  // produced JPEGs back to back, in production order
  uint32_t bufSize = 0;    // capacity of buf
  uint32_t used = 0;       // bytes written
  uint32_t jpegNum = 0;    // JPEGs produced
  KrelSimpTileInfo* tileInfo = nullptr;
  uint32_t frameNum = 0;                           // levels produced (times on success)
  uint32_t tilesPerFrame[kKrelSimpMaxTimes] = {};  // JPEGs per level, index 0 = first level down
  uint32_t done = 0;                               // 1 after a complete run
};

// Input of the CRC step.
struct KrelSimpFrameInfo {
  const uint8_t* data = nullptr;
  uint32_t dataLen = 0;
  const uint32_t* jpegLens = nullptr;
  uint32_t cols = 0;
  uint32_t rows = 0;
  uint8_t isColMajor = 1;  // 1: data is column-major; 0: row-major
};

// Decodes, joins, shrinks `times` levels by `ratio` and re-encodes the block. Every parameter is
// checked (kind 0xFD) before any JPEG is read. Levels are cut column by column when the input is
// column-major and row by row otherwise.
[[nodiscard]] int32_t KrelSimplify(const KrelSimplifyInParam* in, KrelSimplifyWorkMem* work, KrelSimplifyOutParam* out);

// Decodes every input JPEG and joins them into one picture taken from `pool`; the tiles must form
// a consistent grid (column widths, row heights, component count), otherwise kind 0xFD.
[[nodiscard]] int32_t KrelSimpJoinImg(const KrelSimplifyInParam* in, KrelSimpMemMgr* pool, KrelSimpImage* out);
// Called as the rows of a picture are made: rows 0 .. rowsReady-1 of `level` hold their final
// pixels. A code other than 0 stops the making and is returned.
using KrelSimpRowsReady = uint32_t (*)(void* context, const KrelSimpImage* level, uint32_t rowsReady);

// Level 1 of a block at ratio 2 (in->times at least 1) without its full-resolution picture: each
// row of tiles is decoded into a stripe and halved into its rows of level 1 at once, and
// `rowsReady` (when not null) is told after each. Taken when every 2x2 block of the halving lies
// in one row of tiles (packed RGB, tile rows of even height above the last); the picture in `out`
// (a block of `pool`) equals KrelSimpJoinImg's picture halved. `*done` is false, and `out`
// untouched, when the block does not qualify.
[[nodiscard]] int32_t KrelSimpJoinHalved(const KrelSimplifyInParam* in, KrelSimpMemMgr* pool, KrelSimpImage* out,
                                         bool* done, KrelSimpRowsReady rowsReady = nullptr, void* context = nullptr);

// CRC-32C of the block's JPEG bytes taken in column-major order (a row-major input is regrouped
// through a pool copy first). 0 for no data.
[[nodiscard]] int32_t KrelSimpCalMaxFrameJpegCrc(const KrelSimpFrameInfo* info, KrelSimpMemMgr* pool, uint32_t* crc);

// ---- One-shot entry points ----

// Size of a JPEG from its header.
[[nodiscard]] uint32_t KrelJpegGetDim(const uint8_t* data, uint32_t len, uint32_t* width, uint32_t* height);

// Header facts of a stream for KrelJpegDecodeRect.
struct KrelJpegStreamInfo {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t quality = 0;           // the codec's estimate from the quantisation tables; 0 without them
  uint32_t downSampleFactor = 0;  // KREL_DOWNSAMPLE_444, KREL_DOWNSAMPLE_422 or KREL_DOWNSAMPLE_420
};

// Width, height, chroma sampling and estimated quality of a stream from its header (no pixels).
// The codes of a bad header are those of KrelJpegGetDim; a null argument is kind 0xFC.
[[nodiscard]] uint32_t KrelJpegGetInfo(const uint8_t* jpeg, uint32_t len, KrelJpegStreamInfo* info);

// Decodes a JPEG into `out`; *outLen is its capacity on entry and width * height * components on
// success. A capacity below the picture fails with kind 0xFE.
[[nodiscard]] uint32_t KrelJpegDecompress(const uint8_t* jpeg, uint32_t len, uint8_t* out, uint32_t* outLen);

// Decodes the rectangle of `w` x `h` pixels whose top-left pixel is (x, y) of the stream's picture
// into packed R G B rows: row r of the rectangle goes to out + r * stride, 3 * w bytes, and nothing
// else of `out` is written (the caller provides (h - 1) * stride + 3 * w bytes). The pixels are
// exactly those of a whole decode with the same rounding, cut to the rectangle; `rounding` picks
// the up-sampling constants (KrelUpsampleRounding::IJG gives the system libjpeg's pixels,
// KrelUpsampleRounding::FORMAT those of KrelJpegDecompress and of the derived tiles). Only the work
// the rectangle needs is done: entropy decoding stops after the last iMCU row it needs (the data
// below is not read, so a flaw there goes unnoticed unless the rectangle reaches the last row, when
// the EOI is checked as a whole decode checks it); the inverse DCT, up-sampling and colour
// conversion run only for the MCU rows and columns it touches, plus one neighbouring MCU row and
// column that the fancy up-sampling reads. The whole picture is the rectangle (0, 0, width,
// height). Codes: kind 0xFC for a null pointer, an empty rectangle, one reaching outside the
// picture or a stride below 3 * w, before any byte of `out` is written; a bad stream gives the
// codes of KrelJpegDecompress, with the rows decoded before the fault left in `out`.
[[nodiscard]] uint32_t KrelJpegDecodeRect(const uint8_t* jpeg, uint32_t len, uint32_t x, uint32_t y, uint32_t w,
                                          uint32_t h, KrelUpsampleRounding rounding, uint8_t* out, size_t stride);

// Picture handed to KrelJpegCompress; the caller's pixels are read in place.
struct KrelJpegCompInParam {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t channels = 0;          // bytes per pixel (3)
  const uint8_t* data = nullptr;  // rows top to bottom, back to back
  uint32_t dataLen = 0;           // at least width * height * channels
  uint32_t quality = 0;           // 1..100
};

// Encodes the picture (4:2:2, no comment) into `out`; *outLen is its capacity on entry and the
// encoded length on success.
[[nodiscard]] uint32_t KrelJpegCompress(const KrelJpegCompInParam* param, uint8_t* out, uint32_t* outLen);

// Inner step of KrelJpegCompress on a caller's work buffer.
[[nodiscard]] int32_t InnerJpegCompress(uint8_t* poolBuf, uint32_t poolSize, const KrelJpegCompInParam* param,
                                        uint8_t* out, uint32_t* outLen);

#endif  // QRX_IMAGEKERNELS_KREL_SIMPLIFY_H
