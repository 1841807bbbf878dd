/*
 * Fills the parameter structs of KrelSimplify and runs it on buffers that the object keeps between
 * calls. Run checks the sizes, grows the buffers, calls the library and turns the reported tile
 * lengths into offsets. Its results last until the next Run, which clears the tile lists and
 * reuses the output buffer. ReadComment works independently, on a pool of its own.
 */
#include "tools/qrx/block_recompute.h"

#include <new>
#include <numeric>

namespace qrx_tool {
namespace {

// The writer's work buffer for a block: 9 bytes per block pixel plus 10 MiB.
constexpr uint64_t kWorkExtra = 10485760u;
// The codec's pool for reading a header, as the library's one-shot entry points give it.
constexpr uint32_t kHeaderPool = 30u << 20;
// Refused before anything is allocated: beyond what the simplification can address.
constexpr uint32_t kTooLarge = 0xFFFFFFFFu;

// Old contents are not carried over. A failed allocation leaves a null buffer with size 0, so a
// later call allocates again.
[[nodiscard]] bool Grow(std::unique_ptr<uint8_t[]>* buffer, uint64_t* size, uint64_t wanted) {
  if (*size >= wanted) return true;
  buffer->reset(new (std::nothrow) uint8_t[wanted]);
  *size = *buffer != nullptr ? wanted : 0;
  return *buffer != nullptr;
}

}  // namespace

uint32_t BlockRecomputer::Run(const uint8_t* data, const std::vector<uint32_t>& lengths, uint32_t cols, uint32_t rows,
                              uint32_t blockWidth, uint32_t blockHeight, uint32_t ratio, uint32_t levels) {
  tiles_.clear();
  tilesPerLevel_.clear();
  const uint64_t inLength = std::accumulate(lengths.begin(), lengths.end(), uint64_t{0});
  const uint64_t workSize = static_cast<uint64_t>(blockWidth) * blockHeight * 9 + kWorkExtra;
  const uint64_t outSize = inLength * 3;
  // The sums are 64-bit because the library's size fields hold 32 bits. An 8192 x 8192 block needs
  // 67108864 * 9 + 10485760 = 614465536 work bytes and passes; 1500000000 input bytes would need
  // 4500000000 for output and are refused.
  if (inLength == 0 || inLength > 0xFFFFFFFFu || workSize > 0xFFFFFFFFu || outSize > 0xFFFFFFFFu ||
      lengths.size() != static_cast<size_t>(cols) * rows || levels == 0 || levels > 10) {
    return kTooLarge;
  }
  if (!Grow(&work_, &workSize_, workSize) || !Grow(&out_, &outSize_, outSize)) {
    return kTooLarge;
  }
  tileInfo_.assign(lengths.size() * levels + 1, KrelSimpTileInfo{0, 0, 0});

  KrelSimplifyInParam in = {};
  in.data = data;
  in.dataLen = static_cast<uint32_t>(inLength);
  in.jpegNum = static_cast<uint32_t>(lengths.size());
  in.jpegLens = lengths.data();
  in.cols = cols;
  in.rows = rows;
  in.ratio = ratio;
  in.times = levels;
  in.order = KREL_SIMP_ORDER_COL_MAJOR;  // as the writer gathers its blocks
  in.quality = quality_;
  in.downSampleFactor = downSampleFactor_;
  KrelSimplifyWorkMem work = {};
  work.buf = work_.get();
  // The size computed for this block, not the larger capacity an earlier one may have left.
  work.size = static_cast<uint32_t>(workSize);
  KrelSimplifyOutParam out = {};
  out.buf = out_.get();
  out.bufSize = static_cast<uint32_t>(outSize);
  out.tileInfo = tileInfo_.data();
  const uint32_t ret = static_cast<uint32_t>(KrelSimplify(&in, &work, &out));
  if (ret != 0) return ret;
  // Tiles lie back to back in the output: lengths 500 and 300 give offsets 0 and 500.
  uint32_t offset = 0;
  for (uint32_t i = 0; i < out.jpegNum; ++i) {
    RecomputedTile tile;
    tile.width = tileInfo_[i].width;
    tile.height = tileInfo_[i].height;
    tile.length = tileInfo_[i].length;
    tile.offset = offset;
    offset += tile.length;
    tiles_.push_back(tile);
  }
  tilesPerLevel_.assign(out.tilesPerFrame, out.tilesPerFrame + levels);
  return 0;
}

uint32_t BlockRecomputer::ReadComment(const uint8_t* jpeg, uint32_t length, std::vector<uint8_t>* comment) {
  comment->clear();
  if (headerPool_ == nullptr) headerPool_.reset(new (std::nothrow) uint8_t[kHeaderPool]);
  if (headerPool_ == nullptr) return kTooLarge;
  // Each call starts a new manager over the same memory, so calls on one object must not overlap.
  KrelSimpMemMgr pool(headerPool_.get(), kHeaderPool);
  KrelSimpJpegCoder coder(&pool);
  KrelSimpJpegMeta meta;
  const uint32_t ret = coder.KrelSimpGetJpegInfo(jpeg, length, &meta);
  if (ret == 0) comment->assign(meta.comData, meta.comData + meta.comLen);
  return ret;
}

}  // namespace qrx_tool
