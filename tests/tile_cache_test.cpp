// The decoded-tile cache: least recently used out first, bounded by the bytes it holds, keyed by
// level, position and rounding; tiles in use outlive their eviction.
#include "kernelsdk/tile_cache.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

int kLevelA = 0;
int kLevelB = 0;

// A decoded tile of w x h pixels whose first byte tells tiles apart.
std::shared_ptr<const QrxDecodedTile> Tile(uint32_t w, uint32_t h, uint8_t mark) {
  auto tile = std::make_shared<QrxDecodedTile>();
  tile->width = w;
  tile->height = h;
  tile->pixels = QrxAllocBuffer(static_cast<size_t>(w) * h * 3);
  tile->pixels[0] = mark;
  return tile;
}

uint64_t Charge(uint32_t w, uint32_t h) { return static_cast<uint64_t>(w) * h * 3 + QrxTileCache::kEntryOverhead; }

QrxTileKey Key(uint32_t x, uint32_t rounding = 0, const void* level = &kLevelA) { return {level, x, 0, rounding}; }

TEST(TileCache, LeastRecentlyUsedGoesFirstWhenTheBytesPassTheLimit) {
  QrxTileCache cache;
  cache.SetLimit(3 * Charge(16, 16));
  cache.Insert(Key(0), Tile(16, 16, 1));
  cache.Insert(Key(16), Tile(16, 16, 2));
  cache.Insert(Key(32), Tile(16, 16, 3));
  EXPECT_EQ(cache.Bytes(), 3 * Charge(16, 16));
  ASSERT_NE(cache.Find(Key(0)), nullptr);  // now the most recently used
  cache.Insert(Key(48), Tile(16, 16, 4));
  EXPECT_EQ(cache.Find(Key(16)), nullptr);  // the least recently used went
  EXPECT_NE(cache.Find(Key(0)), nullptr);
  EXPECT_NE(cache.Find(Key(32)), nullptr);
  EXPECT_EQ(cache.Find(Key(48))->pixels[0], 4);
  EXPECT_EQ(cache.Bytes(), 3 * Charge(16, 16));
  // A larger tile takes the room of as many smaller ones as it needs, oldest first.
  cache.Insert(Key(64), Tile(16, 32, 5));
  EXPECT_EQ(cache.Find(Key(0)), nullptr);
  EXPECT_EQ(cache.Find(Key(32)), nullptr);
  EXPECT_NE(cache.Find(Key(48)), nullptr);
  EXPECT_EQ(cache.Bytes(), Charge(16, 16) + Charge(16, 32));
}

TEST(TileCache, KeysTellLevelsPositionsAndRoundingsApart) {
  QrxTileCache cache;
  cache.Insert(Key(0, 0), Tile(8, 8, 1));
  cache.Insert(Key(0, 1), Tile(8, 8, 2));
  cache.Insert(Key(0, 0, &kLevelB), Tile(8, 8, 3));
  cache.Insert(QrxTileKey{&kLevelA, 0, 8, 0}, Tile(8, 8, 4));
  EXPECT_EQ(cache.Find(Key(0, 0))->pixels[0], 1);
  EXPECT_EQ(cache.Find(Key(0, 1))->pixels[0], 2);
  EXPECT_EQ(cache.Find(Key(0, 0, &kLevelB))->pixels[0], 3);
  EXPECT_EQ(cache.Find(QrxTileKey{&kLevelA, 0, 8, 0})->pixels[0], 4);
  // The same key again replaces the tile and is charged once.
  cache.Insert(Key(0, 0), Tile(8, 8, 5));
  EXPECT_EQ(cache.Find(Key(0, 0))->pixels[0], 5);
  EXPECT_EQ(cache.Bytes(), 4 * Charge(8, 8));
}

TEST(TileCache, LimitZeroTurnsItOffAndOversizedTilesAreNotKept) {
  QrxTileCache cache;
  EXPECT_TRUE(cache.Enabled());  // 64 MiB by default
  cache.SetLimit(Charge(8, 8));
  cache.Insert(Key(0), Tile(8, 9, 1));
  EXPECT_EQ(cache.Find(Key(0)), nullptr);
  EXPECT_EQ(cache.Bytes(), 0u);
  cache.Insert(Key(0), Tile(8, 8, 1));
  EXPECT_NE(cache.Find(Key(0)), nullptr);
  cache.SetLimit(0);
  EXPECT_FALSE(cache.Enabled());
  EXPECT_EQ(cache.Bytes(), 0u);
  EXPECT_EQ(cache.Find(Key(0)), nullptr);
  cache.Insert(Key(0), Tile(1, 1, 1));
  EXPECT_EQ(cache.Find(Key(0)), nullptr);
}

TEST(TileCache, ATileInUseOutlivesItsEviction) {
  QrxTileCache cache;
  cache.SetLimit(Charge(8, 8));
  cache.Insert(Key(0), Tile(8, 8, 7));
  std::shared_ptr<const QrxDecodedTile> held = cache.Find(Key(0));
  cache.Insert(Key(8), Tile(8, 8, 8));
  EXPECT_EQ(cache.Find(Key(0)), nullptr);
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(held->pixels[0], 7);
}

}  // namespace
