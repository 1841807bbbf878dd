/*
 * Holds decoded tiles in a recency list, with a hash index of iterators into it for lookup by key.
 * Insert and Find move entries to the front, and eviction takes them from the back. One mutex
 * guards list, index, byte count and limit, which must change together.
 */
#include "kernelsdk/tile_cache.h"

#include <functional>
#include <utility>

size_t QrxTileCache::KeyHash::operator()(const QrxTileKey& key) const {
  // Tiles of one level differ in x and y; mix both with the level and the rounding.
  uint64_t h = std::hash<const void*>()(key.level);
  h ^= (static_cast<uint64_t>(key.x) << 32 | key.y) + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2);
  h ^= static_cast<uint64_t>(key.rounding) + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2);
  return static_cast<size_t>(h);
}

bool QrxTileCache::Enabled() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return limit_ != 0;
}

std::shared_ptr<const QrxDecodedTile> QrxTileCache::Find(const QrxTileKey& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = index_.find(key);
  if (it == index_.end()) {
    return nullptr;
  }
  // Splicing relinks the node without copying, so the iterator stored in the index stays valid.
  lru_.splice(lru_.begin(), lru_, it->second);
  return it->second->tile;
}

void QrxTileCache::Insert(const QrxTileKey& key, std::shared_ptr<const QrxDecodedTile> tile) {
  // Widened before multiplying; a 256 x 256 tile is charged 196608 + 128 = 196736 bytes.
  const uint64_t bytes = static_cast<uint64_t>(tile->width) * tile->height * 3 + kEntryOverhead;
  std::lock_guard<std::mutex> lock(mutex_);
  if (bytes > limit_) {
    return;
  }
  const auto it = index_.find(key);
  if (it != index_.end()) {
    // Another thread decoded the same tile meanwhile: keep one copy.
    bytes_ -= it->second->bytes;
    lru_.erase(it->second);
    index_.erase(it);
  }
  lru_.push_front(Entry{key, std::move(tile), bytes});
  index_.emplace(key, lru_.begin());
  bytes_ += bytes;
  // The new entry is at the front and fits the limit alone, so older ones go first.
  EvictToLimit();
}

void QrxTileCache::SetLimit(uint64_t bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  limit_ = bytes;
  EvictToLimit();
}

uint64_t QrxTileCache::Bytes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return bytes_;
}

void QrxTileCache::EvictToLimit() {
  while (bytes_ > limit_ && !lru_.empty()) {
    bytes_ -= lru_.back().bytes;
    // The key lives in the list node, so the index entry goes before the node.
    index_.erase(lru_.back().key);
    lru_.pop_back();
  }
}
