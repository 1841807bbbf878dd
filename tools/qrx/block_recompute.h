// Recomputes the derived tiles of one down-sampling block with the library's own pyramid
// simplification, with the parameters and buffer sizes the writer's down-sampling task uses, so
// that a sound file's derived tiles come out byte for byte the same.
#ifndef QRX_TOOLS_QRX_BLOCK_RECOMPUTE_H
#define QRX_TOOLS_QRX_BLOCK_RECOMPUTE_H

#include <cstdint>
#include <memory>
#include <vector>

#include "kernelsdk/qrx_internal.h"

namespace qrx_tool {

struct RecomputedTile {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t offset = 0;  // in Bytes()
  uint32_t length = 0;
};

class BlockRecomputer {
 public:
  // `data` holds the block's `cols` x `rows` tiles concatenated column by column (top to bottom
  // within a column), `lengths` their byte counts in the same order; the block is `blockWidth` x
  // `blockHeight` pixels. Produces `levels` levels, each shrunk by `ratio`. Returns 0 or the
  // simplification's code.
  [[nodiscard]] uint32_t Run(const uint8_t* data, const std::vector<uint32_t>& lengths, uint32_t cols, uint32_t rows,
                             uint32_t blockWidth, uint32_t blockHeight, uint32_t ratio, uint32_t levels);
  // The coding the writer's caller stated for its tiles (quality 1..100, QRX_SAMPLING_* as the
  // kernels' factor), which the writer encodes every lower level with; 0 (the default) estimates
  // it from each block's first tile, as a writer told nothing does.
  void SetCoding(uint32_t quality, uint32_t downSampleFactor) {
    quality_ = quality;
    downSampleFactor_ = downSampleFactor;
  }
  // Produced tiles in production order: level by level, column by column within a level.
  const std::vector<RecomputedTile>& Tiles() const { return tiles_; }
  // Number of tiles produced for each level, first level down first.
  const std::vector<uint32_t>& TilesPerLevel() const { return tilesPerLevel_; }
  const uint8_t* Bytes() const { return out_.get(); }

  // The comment segment of a JPEG stream (where a derived tile carries its block's checksum):
  // 0 with `comment` set (empty without one), or the codec's code for a header that does not parse.
  [[nodiscard]] uint32_t ReadComment(const uint8_t* jpeg, uint32_t length, std::vector<uint8_t>* comment);

 private:
  std::unique_ptr<uint8_t[]> work_;
  uint64_t workSize_ = 0;
  std::unique_ptr<uint8_t[]> headerPool_;  // the codec's pool for ReadComment, taken at its first call
  std::unique_ptr<uint8_t[]> out_;
  uint64_t outSize_ = 0;
  std::vector<KrelSimpTileInfo> tileInfo_;
  std::vector<RecomputedTile> tiles_;
  std::vector<uint32_t> tilesPerLevel_;
  uint32_t quality_ = 0;
  uint32_t downSampleFactor_ = 0;
};

}  // namespace qrx_tool

#endif  // QRX_TOOLS_QRX_BLOCK_RECOMPUTE_H
