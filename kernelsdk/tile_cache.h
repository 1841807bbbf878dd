// The decoded-tile cache of a reader handle: whole tiles decoded once and kept for later region
// reads, least recently used out first, bounded by the bytes they hold. One per reader handle;
// every method may be called from several threads at once. A tile found in the cache stays valid
// for its holder even when another thread evicts it meanwhile.
#ifndef QRX_KERNELSDK_TILE_CACHE_H
#define QRX_KERNELSDK_TILE_CACHE_H

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "kernelsdk/qrx_records.h"

// A stored tile decoded and cut to its slot: packed RGB rows of `width` x 3 bytes.
struct QrxDecodedTile {
  uint32_t width = 0;
  uint32_t height = 0;
  QrxBuffer pixels;
};

// Which tile, decoded how: the level's records, the tile's top-left pixel and the decoder's
// up-sampling rounding (the two roundings give different pixels of the same tile).
struct QrxTileKey {
  const void* level = nullptr;
  uint32_t x = 0;
  uint32_t y = 0;
  uint32_t rounding = 0;

  bool operator==(const QrxTileKey& other) const {
    return level == other.level && x == other.x && y == other.y && rounding == other.rounding;
  }
};

class QrxTileCache {
 public:
  static constexpr uint64_t kDefaultLimit = 64ull << 20;
  // Bytes charged for one kept tile besides its pixels: its list and map nodes.
  static constexpr uint64_t kEntryOverhead = 128;

  QrxTileCache() = default;
  QrxTileCache(const QrxTileCache&) = delete;
  QrxTileCache& operator=(const QrxTileCache&) = delete;

  // False when the limit is 0: callers then decode only what they need and keep nothing.
  bool Enabled() const;
  // The tile under `key`, now the most recently used; null when not kept.
  std::shared_ptr<const QrxDecodedTile> Find(const QrxTileKey& key);
  // Keeps `tile` under `key` (replacing a tile kept there) and evicts the least recently used
  // tiles until the limit holds. A tile larger than the whole limit is not kept.
  void Insert(const QrxTileKey& key, std::shared_ptr<const QrxDecodedTile> tile);
  // Sets the limit and evicts down to it; 0 releases every tile.
  void SetLimit(uint64_t bytes);
  // Bytes charged for the tiles kept now.
  uint64_t Bytes() const;

 private:
  struct KeyHash {
    size_t operator()(const QrxTileKey& key) const;
  };
  struct Entry {
    QrxTileKey key;
    std::shared_ptr<const QrxDecodedTile> tile;
    uint64_t bytes;
  };
  using Lru = std::list<Entry>;  // most recently used first

  // Evicts from the back until the bytes fit the limit; the caller holds the mutex.
  void EvictToLimit();

  mutable std::mutex mutex_;
  uint64_t limit_ = kDefaultLimit;
  uint64_t bytes_ = 0;
  Lru lru_;
  std::unordered_map<QrxTileKey, Lru::iterator, KeyHash> index_;
};

#endif  // QRX_KERNELSDK_TILE_CACHE_H
