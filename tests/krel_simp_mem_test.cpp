// Pool memory manager: construction limits, best fit with the strict "greater than" rule,
// splitting, merging, foreign and repeated releases, and invariants under random traffic.
#include "imagekernels/krel_simp_mem.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <random>
#include <vector>

namespace {
struct AlignedBuffer {
  explicit AlignedBuffer(size_t size) : data(static_cast<uint8_t*>(aligned_alloc(128, (size + 127) / 128 * 128))) {}
  ~AlignedBuffer() { free(data); }
  uint8_t* data;
};

// Walks the ring: blocks in address order without gaps, closing over the end of the area.
void ExpectRingSound(const KrelSimpMemMgr& mgr, uint8_t* first, uint8_t* end) {
  auto* head = reinterpret_cast<KrelSimpMemNode*>(first);
  KrelSimpMemNode* node = head;
  uint64_t freeSum = 0;
  bool prevFree = false;
  do {
    ASSERT_EQ(node->payload, reinterpret_cast<uint8_t*>(node) + 128);
    ASSERT_EQ(node->next->prev, node);
    if (node->isFree) {
      freeSum += node->blockSize;
      ASSERT_FALSE(prevFree && node != head) << "neighbouring free blocks left unmerged";
    }
    prevFree = node->isFree;
    uint8_t* after = node->payload + node->blockSize;
    if (node->next == head) {
      ASSERT_EQ(after, end);
    } else {
      ASSERT_EQ(after, reinterpret_cast<uint8_t*>(node->next));
    }
    node = node->next;
  } while (node != head);
  EXPECT_EQ(freeSum, mgr.GetUsefulBufSize());
}
}  // namespace

TEST(KrelSimpMemMgr, TooSmallOrMissingBufferServesNothing) {
  AlignedBuffer buf(256);
  KrelSimpMemMgr none(nullptr, 4096);
  KrelSimpMemMgr tiny(buf.data, 127);
  KrelSimpMemMgr exact(buf.data, 128);        // no room for a payload after the header
  KrelSimpMemMgr shifted(buf.data + 1, 255);  // 127 bytes of gap plus one header leave nothing
  for (KrelSimpMemMgr* m : {&none, &tiny, &exact, &shifted}) {
    EXPECT_EQ(m->GetUsefulBufSize(), 0u);
    EXPECT_EQ(m->KrelMalloc(1), nullptr);
  }
  EXPECT_EQ(none.GetRootBuffer(), nullptr);
  EXPECT_EQ(tiny.GetRootBuffer(), nullptr);
}

TEST(KrelSimpMemMgr, FirstAllocationSplitsTheSingleBlock) {
  AlignedBuffer buf(4096);
  KrelSimpMemMgr mgr(buf.data, 4096);
  EXPECT_EQ(mgr.GetUsefulBufSize(), 3968u);
  void* p = mgr.KrelMalloc(1);
  EXPECT_EQ(p, buf.data + 128);
  EXPECT_EQ(mgr.GetUsefulBufSize(), 3712u);
  EXPECT_EQ(mgr.GetMemSize(p), 128u);
  EXPECT_EQ(mgr.GetMaxUseSize(), 4096u - 3712u);
  EXPECT_EQ(mgr.GetMemSize(nullptr), 0u);
  EXPECT_EQ(mgr.GetMemSize(buf.data + 8192), 0u);
  mgr.KrelFree(p);
  EXPECT_EQ(mgr.GetUsefulBufSize(), 3968u);
  ExpectRingSound(mgr, buf.data, buf.data + 4096);
}

TEST(KrelSimpMemMgr, StrictGreaterBestFitAndWholeBlockHandOut) {
  // Layout: [A 256][B 256 guard][C 512][D guard][rest]; free A and C.
  AlignedBuffer buf(8192);
  KrelSimpMemMgr mgr(buf.data, 8192);
  void* a = mgr.KrelMalloc(256);
  void* guard1 = mgr.KrelMalloc(128);
  void* c = mgr.KrelMalloc(512);
  void* guard2 = mgr.KrelMalloc(128);
  ASSERT_TRUE(a && guard1 && c && guard2);
  mgr.KrelFree(a);
  mgr.KrelFree(c);
  // 200 rounds to 256: A (exactly 256) is not taken, C (512) is the smallest larger block.
  EXPECT_EQ(mgr.KrelMalloc(200), c);
  mgr.KrelFree(c);
  // 128 takes A whole: 128 + 128 is not less than 256, so no split.
  const uint64_t before = mgr.GetUsefulBufSize();
  EXPECT_EQ(mgr.KrelMalloc(128), a);
  EXPECT_EQ(mgr.GetMemSize(a), 256u);
  EXPECT_EQ(mgr.GetUsefulBufSize(), before - 256);
  ExpectRingSound(mgr, buf.data, buf.data + 8192);
}

TEST(KrelSimpMemMgr, EqualSizesTakeTheFirstAlongTheRing) {
  AlignedBuffer buf(8192);
  KrelSimpMemMgr mgr(buf.data, 8192);
  void* a = mgr.KrelMalloc(384);
  void* g1 = mgr.KrelMalloc(128);
  void* b = mgr.KrelMalloc(384);
  void* g2 = mgr.KrelMalloc(128);
  ASSERT_TRUE(a && g1 && b && g2);
  mgr.KrelFree(b);
  mgr.KrelFree(a);
  EXPECT_EQ(mgr.KrelMalloc(128), a);
}

TEST(KrelSimpMemMgr, ReleaseMergesBothNeighboursButNeverTheRingSeam) {
  AlignedBuffer buf(4096);
  KrelSimpMemMgr mgr(buf.data, 4096);
  void* a = mgr.KrelMalloc(128);
  void* b = mgr.KrelMalloc(128);
  void* c = mgr.KrelMalloc(128);
  void* d = mgr.KrelMalloc(128);
  ASSERT_TRUE(a && b && c && d);
  mgr.KrelFree(a);
  mgr.KrelFree(c);
  const uint64_t before = mgr.GetUsefulBufSize();
  mgr.KrelFree(b);  // between two free blocks
  EXPECT_EQ(mgr.GetUsefulBufSize(), before + 128 + 256);
  EXPECT_EQ(mgr.GetMemSize(a), 128u * 3 + 256);
  ExpectRingSound(mgr, buf.data, buf.data + 4096);
  // The head block and the last block are both free now but stay apart.
  auto* head = reinterpret_cast<KrelSimpMemNode*>(buf.data);
  EXPECT_TRUE(head->isFree);
  EXPECT_TRUE(head->prev->isFree);
  EXPECT_NE(head->prev, head);
}

TEST(KrelSimpMemMgr, ForeignRepeatedAndZeroRequestsAreSafe) {
  AlignedBuffer buf(4096);
  KrelSimpMemMgr mgr(buf.data, 4096);
  void* a = mgr.KrelMalloc(128);
  void* b = mgr.KrelMalloc(128);
  const uint64_t free0 = mgr.GetUsefulBufSize();
  int local = 0;
  mgr.KrelFree(&local);
  mgr.KrelFree(static_cast<uint8_t*>(a) + 8);
  mgr.KrelFree(nullptr);
  EXPECT_EQ(mgr.GetUsefulBufSize(), free0);
  mgr.KrelFree(b);
  const uint64_t free1 = mgr.GetUsefulBufSize();
  mgr.KrelFree(b);  // second release of a block already merged away
  EXPECT_EQ(mgr.GetUsefulBufSize(), free1);
  void* z = mgr.KrelMalloc(0);  // served as 128 bytes, never a block overlapping a header
  ASSERT_NE(z, nullptr);
  EXPECT_EQ(mgr.GetMemSize(z), 128u);
  void* n = nullptr;
  mgr.KrelFreeAndNull(&n);
  EXPECT_EQ(n, nullptr);
  mgr.KrelFreeAndNull(&a);
  EXPECT_EQ(a, nullptr);
  ExpectRingSound(mgr, buf.data, buf.data + 4096);
  EXPECT_EQ(mgr.KrelMalloc(UINT64_MAX), nullptr);
}

TEST(KrelSimpMemMgr, RandomTrafficKeepsInvariantsAndContents) {
  constexpr size_t kSize = 1 << 20;
  AlignedBuffer buf(kSize);
  KrelSimpMemMgr mgr(buf.data, kSize);
  std::mt19937 rng(1234);
  std::map<uint8_t*, std::pair<uint64_t, uint8_t>> live;
  for (int step = 0; step < 20000; ++step) {
    if (live.empty() || rng() % 3 != 0) {
      const uint64_t size = rng() % 5000;
      auto* p = static_cast<uint8_t*>(mgr.KrelMalloc(size));
      if (p == nullptr) continue;
      ASSERT_EQ(reinterpret_cast<uintptr_t>(p) % 128, 0u);
      ASSERT_GE(mgr.GetMemSize(p), size);
      const uint8_t tag = static_cast<uint8_t>(rng());
      std::fill(p, p + size, tag);
      live[p] = {size, tag};
    } else {
      auto it = live.begin();
      std::advance(it, rng() % live.size());
      for (uint64_t i = 0; i < it->second.first; ++i) ASSERT_EQ(it->first[i], it->second.second);
      mgr.KrelFree(it->first);
      live.erase(it);
    }
    if (step % 500 == 0) ExpectRingSound(mgr, buf.data, buf.data + kSize);
  }
  for (auto& kv : live) mgr.KrelFree(kv.first);
  EXPECT_EQ(mgr.GetUsefulBufSize(), kSize - 128);
  ExpectRingSound(mgr, buf.data, buf.data + kSize);
}

// Sample rows: the list and the rows in one block of the pool, every row aligned, zeroed, inside
// the block and apart from the others; one release gives everything back; a short pool or an
// overflowing size gives null and takes nothing.
TEST(KrelSimpMemMgr, SampleRowsAreOneBlockOfAlignedZeroedRows) {
  AlignedBuffer buf(1 << 20);
  std::fill(buf.data, buf.data + (1 << 20), 0xA5);  // a reused pool holds old bytes
  KrelSimpMemMgr mgr(buf.data, 1 << 20);
  const uint64_t freeBefore = mgr.GetUsefulBufSize();
  struct Case {
    uint32_t rows;
    uint64_t bytes;
  };
  for (const Case& c : {Case{1, 1}, Case{3, 64}, Case{9, 65}, Case{18, 1000}, Case{2, 0}}) {
    uint8_t** rows = mgr.KrelAllocSampleRows(c.rows, c.bytes);
    ASSERT_NE(rows, nullptr) << c.rows << " x " << c.bytes;
    const auto* block = reinterpret_cast<const uint8_t*>(rows);
    const uint64_t stride = (c.bytes + 63) / 64 * 64;
    EXPECT_GE(mgr.GetMemSize(rows), (c.rows * sizeof(uint8_t*) + 63) / 64 * 64 + c.rows * stride);
    for (uint32_t r = 0; r < c.rows; r++) {
      EXPECT_EQ(reinterpret_cast<uintptr_t>(rows[r]) % 64, 0u);
      EXPECT_GE(rows[r], block + c.rows * sizeof(uint8_t*)) << "a row overlaps the row list";
      EXPECT_LE(rows[r] + stride, block + mgr.GetMemSize(rows));
      if (r > 0) {
        EXPECT_EQ(rows[r] - rows[r - 1], static_cast<ptrdiff_t>(stride));
      }
      EXPECT_TRUE(std::all_of(rows[r], rows[r] + stride, [](uint8_t v) { return v == 0; })) << "row " << r;
    }
    mgr.KrelFree(rows);
    EXPECT_EQ(mgr.GetUsefulBufSize(), freeBefore);
  }
  EXPECT_EQ(mgr.KrelAllocSampleRows(4, 1 << 20), nullptr);
  EXPECT_EQ(mgr.KrelAllocSampleRows(0xFFFFFFFFu, uint64_t{1} << 39), nullptr);
  EXPECT_EQ(mgr.KrelAllocSampleRows(0, 64), nullptr);
  EXPECT_EQ(mgr.GetUsefulBufSize(), freeBefore);
}
