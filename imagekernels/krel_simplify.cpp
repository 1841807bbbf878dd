#define QRX_MODULE QRX_MODULE_KREL_SIMPLIFY

#include "imagekernels/krel_simplify.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "imagekernels/krel_simp_resize.h"
#include "imagekernels/simd/crc32c_kernels.h"
#include "utils/qrx_error.h"

namespace {
// A failing step flushes every open output stream before it reports its code.
[[nodiscard]] uint32_t Fail(uint32_t code) {
  fflush(nullptr);
  return code;
}

int32_t AsResult(uint32_t code) { return static_cast<int32_t>(code); }

constexpr uint32_t kCompressPoolExtra = 0x1400000;  // encode pool beyond the picture itself
constexpr uint32_t kCrcBytes = 4;
constexpr uint32_t kDecodedChannels = 3;  // the decoder writes packed R G B

// A block of a pool, returned to it when the holder goes out of scope.
template <typename T>
struct PoolBlock {
  explicit PoolBlock(KrelSimpMemMgr* pool) : pool(pool) {}
  ~PoolBlock() { pool->KrelFreeAndNull(&ptr); }
  PoolBlock(const PoolBlock&) = delete;
  PoolBlock& operator=(const PoolBlock&) = delete;
  bool Take(uint64_t count) {
    ptr = static_cast<T*>(pool->KrelMalloc(count * sizeof(T)));
    return ptr != nullptr;
  }
  KrelSimpMemMgr* pool;
  T* ptr = nullptr;
};

// The work buffer of the one-shot entry points: one per thread, taken at the thread's first call,
// used again by its later calls (every call builds a fresh pool on it) and released when the
// thread ends. A call that needs more (an encode of a large picture) gets a heap buffer of its
// own in `ownBuffer`, released when the call returns. Null when the heap refuses; the pool built
// on it then reports its coder's allocation failure, as before.
uint8_t* EntryWorkBuffer(uint32_t size, std::unique_ptr<uint8_t[]>* ownBuffer) {
  thread_local std::unique_ptr<uint8_t[]> kept;
  if (size <= kKrelDecodePoolSize) {
    if (!kept) {
      kept.reset(new (std::nothrow) uint8_t[kKrelDecodePoolSize]);
    }
    return kept.get();
  }
  ownBuffer->reset(new (std::nothrow) uint8_t[size]);
  return ownBuffer->get();
}

// A pool over the entry work buffer of exactly `size` bytes (of none when the heap refused).
class EntryPool {
 public:
  explicit EntryPool(uint32_t size) : buffer_(EntryWorkBuffer(size, &own_)), pool_(buffer_, buffer_ ? size : 0) {}
  KrelSimpMemMgr* Get() { return &pool_; }

 private:
  std::unique_ptr<uint8_t[]> own_;
  uint8_t* buffer_;
  KrelSimpMemMgr pool_;
};

// CRC-32C: all ones in, complement out; the update runs through QRX_CRC32_TABLE or its twin on
// the processor's CRC32 instruction, which gives the same values.
uint32_t Crc32c(const uint8_t* data, size_t length) {
  return ~KrelCrc32cKernelsChosen()->update(0xFFFFFFFFu, data, length);
}

// Where each input JPEG lies and what its header says, indexed [row][column].
struct GridCell {
  uint32_t offset;
  uint32_t length;
  uint32_t width;
  uint32_t height;
};

uint32_t InputIndex(const KrelSimplifyInParam* in, uint32_t row, uint32_t col) {
  return in->order == KREL_SIMP_ORDER_COL_MAJOR ? col * in->rows + row : row * in->cols + col;
}
}  // namespace

// ---- Parameter checks, in the order the block's rules are stated ----
[[nodiscard]] static uint32_t KrelSimpCheckParam(const KrelSimplifyInParam* in, const KrelSimplifyWorkMem* work,
                                                 const KrelSimplifyOutParam* out) {
  if (in == nullptr || work == nullptr || out == nullptr) {
    return Fail(QRX_ERR(QRX_KIND_STATE));
  }
  if (in->dataLen == 0) {
    return Fail(QRX_ERR(QRX_KIND_STATE));
  }
  if (in->data == nullptr) {
    return Fail(QRX_ERR(QRX_KIND_STATE));
  }
  if (in->times < 1 || in->times > kKrelSimpMaxTimes) {
    return Fail(QRX_ERR(QRX_KIND_STATE));
  }
  if (in->ratio < 1 || in->ratio > kKrelSimpMaxRatio) {
    return Fail(QRX_ERR(QRX_KIND_STATE));
  }
  if (in->order > KREL_SIMP_ORDER_COL_MAJOR) {
    return Fail(QRX_ERR(QRX_KIND_STATE));
  }
  if (in->rows < 1 || in->rows > kKrelSimpMaxRows || in->cols < 1 || in->cols > kKrelSimpMaxCols) {
    return Fail(QRX_ERR(QRX_KIND_STATE));
  }
  if (in->jpegNum < 1 || in->jpegNum > kKrelSimpMaxInJpegs) {
    return Fail(QRX_ERR(QRX_KIND_STATE));
  }
  if (in->jpegNum != in->rows * in->cols) {
    return Fail(QRX_ERR(QRX_KIND_STATE));
  }
  if (in->jpegLens == nullptr) {
    return Fail(QRX_ERR(QRX_KIND_STATE));
  }
  if (in->quality > 100 ||
      (in->quality != 0 && in->downSampleFactor != KREL_DOWNSAMPLE_444 && in->downSampleFactor != KREL_DOWNSAMPLE_422 &&
       in->downSampleFactor != KREL_DOWNSAMPLE_420)) {
    return Fail(QRX_ERR(QRX_KIND_STATE));
  }
  uint64_t sum = 0;
  for (uint32_t i = 0; i < in->jpegNum; ++i) {
    if (in->jpegLens[i] < 1 || in->jpegLens[i] > kKrelSimpMaxJpegLen) {
      return Fail(QRX_ERR(QRX_KIND_STATE));
    }
    sum += in->jpegLens[i];
  }
  if (sum != in->dataLen) {
    return Fail(QRX_ERR(QRX_KIND_STATE));
  }
  if (work->buf == nullptr || work->size == 0) {
    return Fail(QRX_ERR(QRX_KIND_STATE));
  }
  if (out->buf == nullptr || out->bufSize == 0) {
    return Fail(QRX_ERR(QRX_KIND_STATE));
  }
  if (out->tileInfo == nullptr) {
    return Fail(QRX_ERR(QRX_KIND_STATE));
  }
  return QRX_OK;
}

// ---- CRC of the block's source bytes ----
int32_t KrelSimpCalMaxFrameJpegCrc(const KrelSimpFrameInfo* info, KrelSimpMemMgr* pool, uint32_t* crc) {
  if (info == nullptr || pool == nullptr || crc == nullptr) {
    return AsResult(Fail(QRX_ERR(QRX_KIND_STATE)));
  }
  if (info->dataLen == 0) {
    *crc = 0;
    return AsResult(QRX_OK);
  }
  if (info->data == nullptr) {
    return AsResult(Fail(QRX_ERR(QRX_KIND_STATE)));
  }
  if (info->isColMajor != 0) {
    *crc = Crc32c(info->data, info->dataLen);
    return AsResult(QRX_OK);
  }
  // Row-major: regroup the pieces column by column. The lengths must cover the data exactly, or
  // the regrouping would read outside it.
  const uint32_t count = info->cols * info->rows;
  if (info->jpegLens == nullptr || info->cols == 0 || info->rows == 0 || info->cols > kKrelSimpMaxCols ||
      info->rows > kKrelSimpMaxRows) {
    return AsResult(Fail(QRX_ERR(QRX_KIND_STATE)));
  }
  PoolBlock<uint32_t> starts(pool);
  if (!starts.Take(count)) {
    return AsResult(Fail(QRX_ERR(QRX_KIND_READ)));
  }
  uint64_t sum = 0;
  for (uint32_t i = 0; i < count; ++i) {
    starts.ptr[i] = static_cast<uint32_t>(sum);
    sum += info->jpegLens[i];
  }
  if (sum != info->dataLen) {
    return AsResult(Fail(QRX_ERR(QRX_KIND_STATE)));
  }
  PoolBlock<uint8_t> copy(pool);
  if (!copy.Take(info->dataLen)) {
    return AsResult(Fail(QRX_ERR(QRX_KIND_READ)));
  }
  uint32_t pos = 0;
  for (uint32_t col = 0; col < info->cols; ++col) {
    for (uint32_t row = 0; row < info->rows; ++row) {
      const uint32_t idx = row * info->cols + col;
      std::memcpy(copy.ptr + pos, info->data + starts.ptr[idx], info->jpegLens[idx]);
      pos += info->jpegLens[idx];
    }
  }
  *crc = Crc32c(copy.ptr, info->dataLen);
  return AsResult(QRX_OK);
}

// ---- Join: decode every tile into one picture ----

// The tile grid of a block, checked: every tile's header read, the tiles of a column of one
// width, those of a row of one height, one component count; the picture's size.
struct JoinPlan {
  explicit JoinPlan(KrelSimpMemMgr* pool) : grid(pool) {}
  PoolBlock<GridCell> grid;  // row-major
  uint64_t width = 0;
  uint64_t height = 0;
  uint32_t channel = 0;
};

[[nodiscard]] static uint32_t PlanJoin(const KrelSimplifyInParam* in, KrelSimpMemMgr* pool, KrelSimpJpegCoder* coder,
                                       JoinPlan* plan) {
  if (in == nullptr || pool == nullptr || in->data == nullptr || in->jpegLens == nullptr || in->rows < 1 ||
      in->rows > kKrelSimpMaxRows || in->cols < 1 || in->cols > kKrelSimpMaxCols ||
      in->jpegNum != in->rows * in->cols) {
    return Fail(QRX_ERR(QRX_KIND_STATE));
  }
  const uint32_t rows = in->rows;
  const uint32_t cols = in->cols;
  PoolBlock<uint32_t> starts(pool);
  if (!plan->grid.Take(static_cast<uint64_t>(rows) * cols) || !starts.Take(in->jpegNum)) {
    return Fail(QRX_ERR(QRX_KIND_READ));
  }
  GridCell* grid = plan->grid.ptr;
  // Locate every JPEG by the running sum of the lengths, in input order.
  uint64_t sum = 0;
  for (uint32_t i = 0; i < in->jpegNum; ++i) {
    starts.ptr[i] = static_cast<uint32_t>(sum);
    sum += in->jpegLens[i];
  }
  if (sum > in->dataLen) {
    return Fail(QRX_ERR(QRX_KIND_STATE));
  }
  for (uint32_t r = 0; r < rows; ++r) {
    for (uint32_t c = 0; c < cols; ++c) {
      const uint32_t idx = InputIndex(in, r, c);
      grid[r * cols + c] = GridCell{starts.ptr[idx], in->jpegLens[idx], 0, 0};
    }
  }
  for (uint32_t r = 0; r < rows; ++r) {
    for (uint32_t c = 0; c < cols; ++c) {
      GridCell& cell = grid[r * cols + c];
      KrelSimpJpegMeta meta;
      QRX_RETURN_IF_ERROR(coder->KrelSimpGetJpegInfo(in->data + cell.offset, cell.length, &meta));
      if (r == 0 && c == 0) {
        plan->channel = meta.channel;
      }
      const uint32_t colWidth = r == 0 ? meta.width : grid[c].width;
      const uint32_t rowHeight = c == 0 ? meta.height : grid[r * cols].height;
      if (meta.width == 0 || meta.height == 0 || meta.channel == 0 || meta.width != colWidth ||
          meta.height != rowHeight || meta.channel != plan->channel) {
        return Fail(QRX_ERR(QRX_KIND_STATE));
      }
      cell.width = meta.width;
      cell.height = meta.height;
    }
  }
  // The picture: row-0 widths across, column-0 heights down.
  for (uint32_t c = 0; c < cols; ++c) plan->width += grid[c].width;
  for (uint32_t r = 0; r < rows; ++r) plan->height += grid[r * cols].height;
  return QRX_OK;
}

// The tiles of grid row `r` straight into their rectangles of `rows`, a picture `width` pixels
// wide whose first row is the row's top.
[[nodiscard]] static uint32_t DecodeTileRow(const KrelSimplifyInParam* in, const JoinPlan& plan, uint32_t r,
                                            KrelSimpJpegCoder* coder, uint8_t* rows) {
  const size_t stride = static_cast<size_t>(plan.width) * kDecodedChannels;
  uint64_t colOffset = 0;
  for (uint32_t c = 0; c < in->cols; ++c) {
    const GridCell& cell = plan.grid.ptr[r * in->cols + c];
    QRX_RETURN_IF_ERROR(coder->KrelSimpDecodeJpegRect(in->data + cell.offset, cell.length, 0, 0, cell.width,
                                                      cell.height, KrelUpsampleRounding::FORMAT,
                                                      rows + colOffset * kDecodedChannels, stride));
    colOffset += cell.width;
  }
  return QRX_OK;
}

// Every tile straight into its rectangle of the picture (a whole-picture rectangle gives exactly
// the pixels of a whole decode).
[[nodiscard]] static uint32_t DecodeTilesInPlace(const KrelSimplifyInParam* in, const JoinPlan& plan,
                                                 KrelSimpJpegCoder* coder, uint8_t* picture) {
  const size_t stride = static_cast<size_t>(plan.width) * kDecodedChannels;
  uint64_t rowOffset = 0;
  for (uint32_t r = 0; r < in->rows; ++r) {
    QRX_RETURN_IF_ERROR(DecodeTileRow(in, plan, r, coder, picture + rowOffset * stride));
    rowOffset += plan.grid.ptr[r * in->cols].height;
  }
  return QRX_OK;
}

// Every tile into a buffer of the pool, then its rows into place.
[[nodiscard]] static uint32_t DecodeTilesAndCopy(const KrelSimplifyInParam* in, const JoinPlan& plan,
                                                 KrelSimpMemMgr* pool, KrelSimpJpegCoder* coder, uint8_t* picture) {
  const uint32_t channel = plan.channel;
  const uint64_t width = plan.width;
  const uint64_t pictureBytes = plan.width * plan.height * channel;
  PoolBlock<uint8_t> decoded(pool);
  uint64_t decodedCap = 0;
  uint64_t rowOffset = 0;
  for (uint32_t r = 0; r < in->rows; ++r) {
    uint64_t colOffset = 0;
    for (uint32_t c = 0; c < in->cols; ++c) {
      const GridCell& cell = plan.grid.ptr[r * in->cols + c];
      const uint64_t rowBytes = static_cast<uint64_t>(cell.width) * channel;
      const uint64_t tileBytes = rowBytes * cell.height;
      if (tileBytes > decodedCap) {
        pool->KrelFreeAndNull(&decoded.ptr);
        decodedCap = 0;
        if (tileBytes > UINT32_MAX || !decoded.Take(tileBytes)) {
          return Fail(QRX_ERR(QRX_KIND_READ));
        }
        decodedCap = tileBytes;
      }
      KrelSimpImage tile;
      tile.data = decoded.ptr;
      tile.bufLen = static_cast<uint32_t>(decodedCap);
      tile.width = cell.width;
      tile.height = cell.height;
      tile.channel = channel;
      QRX_RETURN_IF_ERROR(coder->KrelSimpDecodeJpeg(in->data + cell.offset, cell.length, &tile));
      if (tile.dataLen != tileBytes) {
        return Fail(QRX_ERR(QRX_KIND_STATE));
      }
      for (uint32_t y = 0; y < cell.height; ++y) {
        const uint64_t at = ((rowOffset + y) * width + colOffset) * channel;
        if (at + rowBytes > pictureBytes) {
          return Fail(QRX_ERR(QRX_KIND_READ));
        }
        std::memcpy(picture + at, decoded.ptr + y * rowBytes, rowBytes);
      }
      colOffset += cell.width;
    }
    rowOffset += plan.grid.ptr[r * in->cols].height;
  }
  return QRX_OK;
}

int32_t KrelSimpJoinImg(const KrelSimplifyInParam* in, KrelSimpMemMgr* pool, KrelSimpImage* out) {
  if (out == nullptr || pool == nullptr) {
    return AsResult(Fail(QRX_ERR(QRX_KIND_STATE)));
  }
  KrelSimpJpegCoder coder(pool);
  JoinPlan plan(pool);
  QRX_RETURN_IF_ERROR(PlanJoin(in, pool, &coder, &plan));
  const uint64_t pictureBytes = plan.width * plan.height * plan.channel;
  if (pictureBytes > UINT32_MAX) {
    return AsResult(Fail(QRX_ERR(QRX_KIND_READ)));
  }
  auto* picture = static_cast<uint8_t*>(pool->KrelMalloc(pictureBytes));
  if (picture == nullptr) {
    return AsResult(Fail(QRX_ERR(QRX_KIND_READ)));
  }
  // Packed RGB tiles are decoded straight into their place in the picture; other component
  // counts go through a tile buffer and are copied row by row.
  const uint32_t ret = plan.channel == kDecodedChannels ? DecodeTilesInPlace(in, plan, &coder, picture)
                                                        : DecodeTilesAndCopy(in, plan, pool, &coder, picture);
  if (ret != QRX_OK) {
    pool->KrelFree(picture);
    return AsResult(ret);
  }
  out->data = picture;
  out->dataLen = static_cast<uint32_t>(pictureBytes);
  out->bufLen = static_cast<uint32_t>(pictureBytes);
  out->width = static_cast<uint32_t>(plan.width);
  out->height = static_cast<uint32_t>(plan.height);
  out->channel = plan.channel;
  out->memMgr = pool;
  return AsResult(QRX_OK);
}

// ---- Join and halve: level 1 of a block, row of tiles by row of tiles ----

// The stripe holds one row of tiles at a time; it is halved while its pixels are still in the
// cache, so the full-resolution picture of the block is never made.
int32_t KrelSimpJoinHalved(const KrelSimplifyInParam* in, KrelSimpMemMgr* pool, KrelSimpImage* out, bool* done,
                           KrelSimpRowsReady rowsReady, void* context) {
  if (in == nullptr || pool == nullptr || out == nullptr || done == nullptr) {
    return AsResult(Fail(QRX_ERR(QRX_KIND_STATE)));
  }
  *done = false;
  if (in->ratio != 2 || in->times < 1) {
    return QRX_OK;
  }
  KrelImgResizer resizer(pool);
  KrelSimpJpegCoder coder(pool);
  JoinPlan plan(pool);
  QRX_RETURN_IF_ERROR(PlanJoin(in, pool, &coder, &plan));
  uint32_t stripeHeight = 0;
  for (uint32_t r = 0; r < in->rows; ++r) {
    const uint32_t h = plan.grid.ptr[r * in->cols].height;
    if (h % 2 != 0 && r + 1 < in->rows) {
      return QRX_OK;
    }
    stripeHeight = h > stripeHeight ? h : stripeHeight;
  }
  if (plan.channel != kDecodedChannels) {
    return QRX_OK;
  }
  const uint64_t rowBytes = plan.width * kDecodedChannels;
  const uint64_t halfWidth = (plan.width - 1) / 2 + 1;
  const uint64_t halfHeight = (plan.height - 1) / 2 + 1;
  const uint64_t halfBytes = halfWidth * halfHeight * kDecodedChannels;
  if (rowBytes * plan.height > UINT32_MAX) {
    return Fail(QRX_ERR(QRX_KIND_READ));
  }
  PoolBlock<uint8_t> stripe(pool);
  if (!stripe.Take(rowBytes * stripeHeight)) {
    return Fail(QRX_ERR(QRX_KIND_READ));
  }
  auto* half = static_cast<uint8_t*>(pool->KrelMalloc(halfBytes));
  if (half == nullptr) {
    return Fail(QRX_ERR(QRX_KIND_READ));
  }
  KrelSimpImage level;  // the picture as far as it is made, for `rowsReady`
  level.data = half;
  level.dataLen = static_cast<uint32_t>(halfBytes);
  level.bufLen = level.dataLen;
  level.width = static_cast<uint32_t>(halfWidth);
  level.height = static_cast<uint32_t>(halfHeight);
  level.channel = kDecodedChannels;
  level.memMgr = pool;
  uint64_t outRow = 0;
  for (uint32_t r = 0; r < in->rows; ++r) {
    const uint32_t h = plan.grid.ptr[r * in->cols].height;
    uint32_t ret = DecodeTileRow(in, plan, r, &coder, stripe.ptr);
    KrelSimpImage rows;
    rows.data = stripe.ptr;
    rows.dataLen = static_cast<uint32_t>(rowBytes * h);
    rows.bufLen = rows.dataLen;
    rows.width = static_cast<uint32_t>(plan.width);
    rows.height = h;
    rows.channel = kDecodedChannels;
    KrelSimpImage halved;
    halved.data = half + outRow * halfWidth * kDecodedChannels;
    halved.bufLen = static_cast<uint32_t>(halfBytes - outRow * halfWidth * kDecodedChannels);
    if (ret == QRX_OK) {
      ret = resizer.KrelSimpResize(&rows, &halved, 2, 2);
    }
    outRow += halved.height;
    if (ret == QRX_OK && rowsReady != nullptr) {
      ret = rowsReady(context, &level, static_cast<uint32_t>(outRow));
    }
    if (ret != QRX_OK) {
      pool->KrelFree(half);
      return AsResult(ret);
    }
  }
  *out = level;
  *done = true;
  return QRX_OK;
}

// ---- Cut one level into tiles and encode each ----

// What the tiles of the levels are encoded with and appended to.
struct TileEncoder {
  uint32_t tileW0;
  uint32_t tileH0;
  KrelSimpJpegCoder* coder;
  const KrelSimpJpegEncodeParam* param;
  KrelSimplifyOutParam* out;
};

// The tile (tx, ty) of a level encoded in place (its rows are those of the level) and appended.
[[nodiscard]] static uint32_t EncodeTile(const TileEncoder& e, const KrelSimpImage* level, uint32_t levelIdx,
                                         uint32_t tx, uint32_t ty) {
  const uint32_t ch = level->channel;
  const uint64_t levelRowBytes = static_cast<uint64_t>(level->width) * ch;
  const uint32_t x = tx * e.tileW0;
  const uint32_t y = ty * e.tileH0;
  const uint32_t w = level->width - x < e.tileW0 ? level->width - x : e.tileW0;
  const uint32_t h = level->height - y < e.tileH0 ? level->height - y : e.tileH0;
  const uint64_t rowBytes = static_cast<uint64_t>(w) * ch;
  const uint64_t first = (static_cast<uint64_t>(y) * level->width + x) * ch;
  if (first + static_cast<uint64_t>(h - 1) * levelRowBytes + rowBytes > level->dataLen) {
    return Fail(QRX_ERR(QRX_KIND_READ));
  }
  KrelSimpImage tile;
  tile.data = level->data + first;
  tile.width = w;
  tile.height = h;
  tile.channel = ch;
  tile.dataLen = static_cast<uint32_t>(rowBytes * h);
  tile.bufLen = tile.dataLen;

  KrelSimplifyOutParam* out = e.out;
  uint32_t length = 0;
  const uint32_t capacity = out->bufSize - out->used;
  QRX_RETURN_IF_ERROR(
      e.coder->KrelSimpEncodeJpeg(&tile, out->buf + out->used, capacity, &length, e.param, levelRowBytes));
  if (length > capacity) {
    return Fail(QRX_ERR(QRX_KIND_READ));
  }
  out->used += length;
  if (out->jpegNum >= kKrelSimpMaxOutJpegs) {
    return Fail(QRX_ERR(QRX_KIND_STATE));
  }
  out->tileInfo[out->jpegNum] = KrelSimpTileInfo{w, h, length};
  ++out->jpegNum;
  ++out->tilesPerFrame[levelIdx];
  return QRX_OK;
}

[[nodiscard]] static uint32_t KrelSimpCutAndEncode(const TileEncoder& e, const KrelSimpImage* level, uint32_t levelIdx,
                                                   uint32_t order) {
  const uint32_t across = (level->width - 1) / e.tileW0 + 1;
  const uint32_t down = (level->height - 1) / e.tileH0 + 1;
  const uint32_t outer = order == KREL_SIMP_ORDER_COL_MAJOR ? across : down;
  const uint32_t inner = order == KREL_SIMP_ORDER_COL_MAJOR ? down : across;
  for (uint32_t a = 0; a < outer; ++a) {
    for (uint32_t b = 0; b < inner; ++b) {
      QRX_RETURN_IF_ERROR(order == KREL_SIMP_ORDER_COL_MAJOR ? EncodeTile(e, level, levelIdx, a, b)
                                                             : EncodeTile(e, level, levelIdx, b, a));
    }
  }
  return QRX_OK;
}

// Level 1 as it is made row of tiles by row of tiles: each row of its tiles is encoded as soon as
// the rows under it are there, while they are still in the cache.
struct RowsAsTheyCome {
  TileEncoder encoder;
  uint32_t nextTileRow = 0;
};

[[nodiscard]] static uint32_t EncodeReadyTileRows(void* context, const KrelSimpImage* level, uint32_t rowsReady) {
  auto* c = static_cast<RowsAsTheyCome*>(context);
  const uint32_t tileH0 = c->encoder.tileH0;
  const uint32_t across = (level->width - 1) / c->encoder.tileW0 + 1;
  const uint32_t down = (level->height - 1) / tileH0 + 1;
  while (c->nextTileRow < down) {
    const uint64_t bottom = static_cast<uint64_t>(c->nextTileRow + 1) * tileH0;
    if ((bottom < level->height ? bottom : level->height) > rowsReady) {
      break;
    }
    for (uint32_t tx = 0; tx < across; ++tx) {
      QRX_RETURN_IF_ERROR(EncodeTile(c->encoder, level, 0, tx, c->nextTileRow));
    }
    ++c->nextTileRow;
  }
  return QRX_OK;
}

// The tiles of one level, produced row by row from tile `first` and byte `firstByte` on, put
// column by column (bytes and records), through a copy in the pool.
[[nodiscard]] static uint32_t RowsToColumns(KrelSimplifyOutParam* out, uint32_t first, uint32_t firstByte,
                                            uint32_t across, uint32_t down, KrelSimpMemMgr* pool) {
  const uint32_t count = out->jpegNum - first;
  const uint32_t bytes = out->used - firstByte;
  if (count != across * down) {
    return Fail(QRX_ERR(QRX_KIND_STATE));
  }
  PoolBlock<uint8_t> data(pool);
  PoolBlock<KrelSimpTileInfo> info(pool);
  PoolBlock<uint32_t> offsets(pool);
  if (!data.Take(bytes == 0 ? 1 : bytes) || !info.Take(count) || !offsets.Take(count)) {
    return Fail(QRX_ERR(QRX_KIND_READ));
  }
  std::memcpy(data.ptr, out->buf + firstByte, bytes);
  std::memcpy(info.ptr, out->tileInfo + first, count * sizeof(KrelSimpTileInfo));
  uint32_t at = 0;
  for (uint32_t i = 0; i < count; ++i) {
    offsets.ptr[i] = at;
    at += info.ptr[i].length;
  }
  uint32_t pos = firstByte;
  uint32_t idx = first;
  for (uint32_t tx = 0; tx < across; ++tx) {
    for (uint32_t ty = 0; ty < down; ++ty) {
      const uint32_t produced = ty * across + tx;
      const KrelSimpTileInfo& t = info.ptr[produced];
      std::memcpy(out->buf + pos, data.ptr + offsets.ptr[produced], t.length);
      pos += t.length;
      out->tileInfo[idx++] = t;
    }
  }
  return QRX_OK;
}

// ---- The block: checks, CRC, header, join, then shrink, cut and encode per level ----
int32_t KrelSimplify(const KrelSimplifyInParam* in, KrelSimplifyWorkMem* work, KrelSimplifyOutParam* out) {
  QRX_RETURN_IF_ERROR(KrelSimpCheckParam(in, work, out));
  out->used = 0;
  out->jpegNum = 0;
  out->frameNum = 0;
  std::memset(out->tilesPerFrame, 0, sizeof(out->tilesPerFrame));
  out->done = 0;

  KrelSimpMemMgr pool(work->buf, work->size);
  if (pool.GetUsefulBufSize() == 0) {
    return AsResult(Fail(QRX_ERR(QRX_KIND_READ)));
  }

  KrelSimpFrameInfo frame;
  frame.data = in->data;
  frame.dataLen = in->dataLen;
  frame.jpegLens = in->jpegLens;
  frame.cols = in->cols;
  frame.rows = in->rows;
  frame.isColMajor = in->order == KREL_SIMP_ORDER_COL_MAJOR ? 1 : 0;
  uint32_t crc = 0;
  QRX_RETURN_IF_ERROR(KrelSimpCalMaxFrameJpegCrc(&frame, &pool, &crc));

  KrelSimpJpegCoder coder(&pool);
  KrelSimpJpegMeta meta;
  QRX_RETURN_IF_ERROR(coder.KrelSimpGetJpegInfo(in->data, in->jpegLens[0], &meta));
  const uint32_t tileW0 = meta.width;
  const uint32_t tileH0 = meta.height;
  if (tileW0 == 0 || tileH0 == 0) {
    return AsResult(Fail(QRX_ERR(QRX_KIND_STATE)));
  }
  KrelSimpJpegEncodeParam param;
  if (in->quality != 0) {  // the caller knows how its tiles were coded
    param.quality = in->quality;
    param.downSampleFactor = in->downSampleFactor;
  } else {
    param.quality = meta.quality >= 1 && meta.quality <= 99 ? meta.quality : kKrelSimpDefaultQuality;
    param.downSampleFactor = meta.downSampleFactor;
  }
  param.isAddCom = 1;
  param.comLen = kCrcBytes;
  for (uint32_t i = 0; i < kCrcBytes; ++i) {
    param.comData[i] = static_cast<uint8_t>(crc >> (8 * i));
  }

  // Level pictures alternate between two buffers; tiles are encoded from them in place. Level 1
  // comes from the tiles row by row when it can, else from the joined picture.
  KrelSimpImage joined;
  KrelSimpImage levels[2];
  levels[0].memMgr = &pool;
  levels[1].memMgr = &pool;
  KrelImgResizer resizer(&pool);
  const TileEncoder encoder{tileW0, tileH0, &coder, &param, out};
  RowsAsTheyCome streamed{encoder};
  bool halved = false;
  QRX_RETURN_IF_ERROR(KrelSimpJoinHalved(in, &pool, &levels[0], &halved, EncodeReadyTileRows, &streamed));
  if (halved && in->order == KREL_SIMP_ORDER_COL_MAJOR) {
    const uint32_t err =
        RowsToColumns(out, 0, 0, (levels[0].width - 1) / tileW0 + 1, (levels[0].height - 1) / tileH0 + 1, &pool);
    if (err != QRX_OK) {
      pool.KrelFreeAndNull(&levels[0].data);
      return AsResult(err);
    }
  }
  if (!halved) {
    QRX_RETURN_IF_ERROR(KrelSimpJoinImg(in, &pool, &joined));
  }
  KrelSimpImage* previous = &joined;
  uint32_t ret = QRX_OK;
  for (uint32_t k = 1; k <= in->times && ret == QRX_OK; ++k) {
    KrelSimpImage* current = &levels[(k - 1) % 2];
    if (k == 1 && halved) {
      previous = current;  // made and encoded row by row above
      continue;
    }
    ret = resizer.KrelSimpResize(previous, current, in->ratio, in->ratio);
    if (ret == QRX_OK) {
      ret = KrelSimpCutAndEncode(encoder, current, k - 1, in->order);
    }
    previous = current;
  }
  pool.KrelFreeAndNull(&levels[1].data);
  pool.KrelFreeAndNull(&levels[0].data);
  pool.KrelFreeAndNull(&joined.data);
  QRX_RETURN_IF_ERROR(ret);
  out->frameNum = in->times;
  out->done = 1;
  return AsResult(QRX_OK);
}

// ---- One-shot entry points, each on a fresh pool over the thread's work buffer ----
uint32_t KrelJpegGetDim(const uint8_t* data, uint32_t len, uint32_t* width, uint32_t* height) {
  if (data == nullptr || width == nullptr || height == nullptr) {
    return Fail(QRX_ERR(QRX_KIND_INVALID));
  }
  EntryPool pool(kKrelDecodePoolSize);
  KrelSimpJpegCoder coder(pool.Get());
  KrelSimpJpegMeta meta;
  const uint32_t ret = coder.KrelSimpGetJpegInfo(data, len, &meta);
  if (ret == QRX_OK) {
    *width = meta.width;
    *height = meta.height;
  }
  return ret;
}

uint32_t KrelJpegGetInfo(const uint8_t* jpeg, uint32_t len, KrelJpegStreamInfo* info) {
  if (jpeg == nullptr || info == nullptr) {
    return Fail(QRX_ERR(QRX_KIND_INVALID));
  }
  EntryPool pool(kKrelDecodePoolSize);
  KrelSimpJpegCoder coder(pool.Get());
  KrelSimpJpegMeta meta;
  QRX_RETURN_IF_ERROR(coder.KrelSimpGetJpegInfo(jpeg, len, &meta));
  info->width = meta.width;
  info->height = meta.height;
  info->downSampleFactor = meta.downSampleFactor;
  info->quality = meta.quality;
  return QRX_OK;
}

uint32_t KrelJpegDecodeRect(const uint8_t* jpeg, uint32_t len, uint32_t x, uint32_t y, uint32_t w, uint32_t h,
                            KrelUpsampleRounding rounding, uint8_t* out, size_t stride) {
  if (jpeg == nullptr || out == nullptr) {
    return Fail(QRX_ERR(QRX_KIND_INVALID));
  }
  EntryPool pool(kKrelDecodePoolSize);
  KrelSimpJpegCoder coder(pool.Get());
  return coder.KrelSimpDecodeJpegRect(jpeg, len, x, y, w, h, rounding, out, stride);
}

uint32_t KrelJpegDecompress(const uint8_t* jpeg, uint32_t len, uint8_t* out, uint32_t* outLen) {
  if (jpeg == nullptr || out == nullptr || outLen == nullptr) {
    return Fail(QRX_ERR(QRX_KIND_INVALID));
  }
  EntryPool pool(kKrelDecodePoolSize);
  KrelSimpJpegCoder coder(pool.Get());
  KrelSimpJpegMeta meta;
  QRX_RETURN_IF_ERROR(coder.KrelSimpGetJpegInfo(jpeg, len, &meta));
  const uint64_t pictureBytes = static_cast<uint64_t>(meta.width) * meta.height * meta.channel;
  PoolBlock<uint8_t> picture(pool.Get());
  if (pictureBytes == 0 || pictureBytes > UINT32_MAX || !picture.Take(pictureBytes)) {
    return Fail(QRX_ERR(QRX_KIND_READ));
  }
  KrelSimpImage image;
  image.data = picture.ptr;
  image.bufLen = static_cast<uint32_t>(pictureBytes);
  image.width = meta.width;
  image.height = meta.height;
  image.channel = meta.channel;
  QRX_RETURN_IF_ERROR(coder.KrelSimpDecodeJpeg(jpeg, len, &image));
  if (*outLen < pictureBytes) {
    return Fail(QRX_ERR(QRX_KIND_READ));
  }
  std::memcpy(out, picture.ptr, pictureBytes);
  *outLen = static_cast<uint32_t>(pictureBytes);
  return QRX_OK;
}

uint32_t KrelJpegCompress(const KrelJpegCompInParam* param, uint8_t* out, uint32_t* outLen) {
  if (param == nullptr || out == nullptr || outLen == nullptr) {
    return Fail(QRX_ERR(QRX_KIND_INVALID));
  }
  const uint64_t size = static_cast<uint64_t>(param->dataLen) + kCompressPoolExtra;
  if (size > UINT32_MAX) {
    return Fail(QRX_ERR(QRX_KIND_READ));
  }
  std::unique_ptr<uint8_t[]> own;
  uint8_t* work = EntryWorkBuffer(static_cast<uint32_t>(size), &own);
  return static_cast<uint32_t>(InnerJpegCompress(work, work ? static_cast<uint32_t>(size) : 0, param, out, outLen));
}

int32_t InnerJpegCompress(uint8_t* poolBuf, uint32_t poolSize, const KrelJpegCompInParam* param, uint8_t* out,
                          uint32_t* outLen) {
  if (param == nullptr || out == nullptr || outLen == nullptr || param->data == nullptr) {
    return AsResult(Fail(QRX_ERR(QRX_KIND_INVALID)));
  }
  // The encoder reads width * height * channels bytes; the caller's pixels must hold them.
  const uint64_t pictureBytes = static_cast<uint64_t>(param->width) * param->height * param->channels;
  if (pictureBytes > param->dataLen) {
    return AsResult(Fail(QRX_ERR(QRX_KIND_INVALID)));
  }
  KrelSimpMemMgr pool(poolBuf, poolSize);
  KrelSimpJpegCoder coder(&pool);
  KrelSimpImage image;
  image.width = param->width;
  image.height = param->height;
  image.channel = param->channels;
  image.dataLen = static_cast<uint32_t>(pictureBytes);
  image.bufLen = static_cast<uint32_t>(pictureBytes);
  PoolBlock<uint8_t> copy(&pool);
  if (poolSize >= pictureBytes) {
    image.data = const_cast<uint8_t*>(param->data);  // read only: the encoder never writes its input
  } else {
    if (pictureBytes == 0 || !copy.Take(pictureBytes)) {
      return AsResult(Fail(QRX_ERR(QRX_KIND_READ)));
    }
    std::memcpy(copy.ptr, param->data, pictureBytes);
    image.data = copy.ptr;
  }
  KrelSimpJpegEncodeParam encodeParam;
  encodeParam.quality = param->quality;
  encodeParam.downSampleFactor = KREL_DOWNSAMPLE_422;
  encodeParam.isAddCom = 0;
  uint32_t length = 0;
  QRX_RETURN_IF_ERROR(coder.KrelSimpEncodeJpeg(&image, out, *outLen, &length, &encodeParam));
  *outLen = length;
  return AsResult(QRX_OK);
}
