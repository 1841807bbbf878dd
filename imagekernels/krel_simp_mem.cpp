/*
 * Serves allocations from one caller-owned buffer, keeping all bookkeeping inside that buffer in
 * headers that form a circular list in address order. KrelMalloc searches the ring, splits the
 * chosen block and returns its payload; KrelFree finds the header again by stepping back 128
 * bytes, checks it and merges the block with free neighbours. usefulBufSize, the sum of free
 * payload bytes, must follow every split and merge, since KrelMalloc refuses requests by it and
 * the peak use is derived from it.
 */
#include "imagekernels/krel_simp_mem.h"

#include <cstdlib>
#include <cstring>

#include "utils/qrx_const.h"

namespace {
constexpr uint64_t kRowAlign = 64;

uint64_t RoundUp128(uint64_t size) { return QrxRoundUp(size, kKrelMemNodeSize); }

KrelSimpMemNode* HeaderOf(void* payload) {
  return reinterpret_cast<KrelSimpMemNode*>(static_cast<uint8_t*>(payload) - kKrelMemNodeSize);
}

void Unlink(KrelSimpMemNode* node) {
  node->prev->next = node->next;
  node->next->prev = node->prev;
  node->payload = nullptr;  // a stale header never again looks like a block
}
}  // namespace

// Construction: one free block over the aligned part of the buffer.
KrelSimpMemMgr::KrelSimpMemMgr(void* buffer, uint32_t length) {
  if (buffer == nullptr || length < kKrelMemNodeSize) {
    return;
  }
  rootBuffer = static_cast<uint8_t*>(buffer);
  totalSize = length;
  const uintptr_t address = reinterpret_cast<uintptr_t>(buffer);
  // Rounds the address up to a multiple of 128, so every header and payload is 128-aligned. A
  // buffer starting 16 bytes past a boundary loses a gap of 112; with length 1024 the first block
  // then holds 1024 - 128 - 112 = 784 bytes.
  const uintptr_t aligned = (address + kKrelMemNodeSize - 1) & ~static_cast<uintptr_t>(kKrelMemNodeSize - 1);
  const uint64_t gap = aligned - address;
  // Without room for a header and at least one payload byte, headNode stays null and every
  // KrelMalloc returns null.
  if (length <= gap + kKrelMemNodeSize) {
    return;
  }
  auto* node = reinterpret_cast<KrelSimpMemNode*>(aligned);
  node->prev = node;
  node->next = node;
  node->isFree = 1;
  node->blockSize = length - kKrelMemNodeSize - gap;
  node->payload = reinterpret_cast<uint8_t*>(aligned) + kKrelMemNodeSize;
  headNode = node;
  usefulBufSize = node->blockSize;
  dataStart = node->payload;
  dataEnd = rootBuffer + length;
}

// Allocation: best fit among free blocks strictly larger than the rounded request.
void* KrelSimpMemMgr::KrelMalloc(uint64_t size) {
  // A request of 0 bytes would hand out a block whose payload is the next header; serve 128.
  const uint64_t rounded = RoundUp128(size == 0 ? 1 : size);
  // A rounded size below the request means the rounding wrapped around. The headNode test must
  // precede the search, which dereferences it at once.
  if (rounded < size || usefulBufSize < rounded || headNode == nullptr) {
    return nullptr;
  }
  KrelSimpMemNode* chosen = MallocFromNodeList(rounded);
  if (chosen == nullptr) {
    return nullptr;
  }
  MallocFromNode(chosen, rounded);
  UpdateMaxUseSize();
  return chosen->payload;
}

KrelSimpMemNode* KrelSimpMemMgr::MallocFromNodeList(uint64_t size) {
  KrelSimpMemNode* best = nullptr;
  uint64_t freeSum = 0;
  KrelSimpMemNode* node = headNode;
  do {
    if (node->isFree) {
      freeSum += node->blockSize;
      // The strict comparison between candidates keeps the lowest address among blocks of equal
      // size.
      if (node->blockSize > size && (best == nullptr || node->blockSize < best->blockSize)) {
        best = node;
      }
    }
    node = node->next;
  } while (node != headNode);
  usefulBufSize = freeSum;
  return best;
}

void KrelSimpMemMgr::MallocFromNode(KrelSimpMemNode* node, uint64_t size) {
  node->isFree = 0;
  // Splits only if the remainder has a header and at least one byte: 256 out of 784 leaves a free
  // block of 784 - 256 - 128 = 400. A block of exactly 384 is handed out whole for 256.
  if (size + kKrelMemNodeSize < node->blockSize) {
    auto* rest = reinterpret_cast<KrelSimpMemNode*>(node->payload + size);
    rest->isFree = 1;
    rest->blockSize = node->blockSize - size - kKrelMemNodeSize;
    rest->payload = reinterpret_cast<uint8_t*>(rest) + kKrelMemNodeSize;
    rest->prev = node;
    rest->next = node->next;
    node->next->prev = rest;
    node->next = rest;
    node->blockSize = size;
    usefulBufSize -= kKrelMemNodeSize;
  }
  usefulBufSize -= node->blockSize;
}

uint8_t** KrelSimpMemMgr::KrelAllocSampleRows(uint32_t numRows, uint64_t rowBytes) {
  constexpr uint64_t kMaxBytes = uint64_t{1} << 40;  // far above any pool; keeps the sums below exact
  if (numRows == 0 || rowBytes > kMaxBytes) {
    return nullptr;
  }
  // With 8-byte pointers, 3 rows of 100 bytes need a 64-byte list and a stride of 128, 448 bytes
  // in total, with rows at offsets 64, 192 and 320.
  const uint64_t listBytes = QrxRoundUp(uint64_t{numRows} * sizeof(uint8_t*), kRowAlign);
  const uint64_t stride = QrxRoundUp(rowBytes, kRowAlign);
  // Dividing instead of multiplying avoids overflow; a stride of 0 skips the division, and all row
  // pointers are then equal.
  if (stride != 0 && numRows > (kMaxBytes - listBytes) / stride) {
    return nullptr;
  }
  const uint64_t rowsBytes = uint64_t{numRows} * stride;
  auto* block = static_cast<uint8_t*>(KrelMalloc(listBytes + rowsBytes));
  if (block == nullptr) {
    return nullptr;
  }
  // Pool memory may still hold the bytes of earlier blocks, so the zeroes must be written here.
  memset(block + listBytes, 0, rowsBytes);
  auto** rows = reinterpret_cast<uint8_t**>(block);
  for (uint32_t r = 0; r < numRows; r++) {
    rows[r] = block + listBytes + r * stride;
  }
  return rows;
}

// Release: only the payload of a block in use is accepted; then merge with free neighbours.
void KrelSimpMemMgr::KrelFree(void* pointer) {
  KrelSimpMemNode* node = NodeInUse(pointer);
  if (node == nullptr) {
    return;
  }
  node->isFree = 1;
  usefulBufSize += node->blockSize;
  MergeNode(node);
}

void KrelSimpMemMgr::MergeNode(KrelSimpMemNode* node) {
  KrelSimpMemNode* next = node->next;
  // The headNode tests here and below stop a merge across the wrap from the last block to the
  // first, which are not adjacent in memory, and keep headNode linked for good.
  if (next != node && next->isFree && next != headNode) {
    node->blockSize += next->blockSize + kKrelMemNodeSize;
    Unlink(next);
    usefulBufSize += kKrelMemNodeSize;
  }
  KrelSimpMemNode* prev = node->prev;
  if (prev != node && prev->isFree && node != headNode) {
    // Uses the size already grown by the forward merge, so free blocks on both sides end up as
    // one.
    prev->blockSize += node->blockSize + kKrelMemNodeSize;
    Unlink(node);
    usefulBufSize += kKrelMemNodeSize;
  }
}

bool KrelSimpMemMgr::InDataArea(const void* pointer) const {
  const auto* p = static_cast<const uint8_t*>(pointer);
  return pointer != nullptr && headNode != nullptr && p >= dataStart && p < dataEnd;
}

// The header in front of `pointer` when it describes a linked block in use; null otherwise
// (a foreign pointer, a second release, or a block already merged into a neighbour).
KrelSimpMemNode* KrelSimpMemMgr::NodeInUse(void* pointer) const {
  // Payloads lie at multiples of 128 from dataStart, so other pointers are rejected before any
  // header is read.
  if (!InDataArea(pointer) ||
      (reinterpret_cast<uintptr_t>(pointer) - reinterpret_cast<uintptr_t>(dataStart)) % kKrelMemNodeSize != 0) {
    return nullptr;
  }
  KrelSimpMemNode* node = HeaderOf(pointer);
  if (node->payload != pointer || node->isFree != 0) {
    return nullptr;
  }
  const auto linked = [this](const KrelSimpMemNode* n) {
    const auto* p = reinterpret_cast<const uint8_t*>(n);
    return p >= dataStart - kKrelMemNodeSize && p < dataEnd;
  };
  // Both links must lie within the pool before they are followed; the lower bound is the address
  // of the first header.
  if (!linked(node->prev) || !linked(node->next) || node->prev->next != node || node->next->prev != node) {
    return nullptr;
  }
  return node;
}

// The pointer must be the start of a payload, as only its range is checked. The result can exceed
// the requested size through rounding or an unsplit block.
uint64_t KrelSimpMemMgr::GetMemSize(const void* pointer) const {
  if (!InDataArea(pointer)) {
    return 0;
  }
  return HeaderOf(const_cast<void*>(pointer))->blockSize;
}

void KrelSimpMemMgr::UpdateMaxUseSize() {
  // Counts headers and the alignment gap as used, not just payloads.
  const uint64_t used = totalSize - usefulBufSize;
  if (used > maxUseSize) {
    maxUseSize = used;
  }
}

// Asking for at least 1 byte makes null mean failure only, as malloc(0) may return null.
void* KrelSimpMemMgr::KrelMallocCpp(uint64_t size) { return malloc(size == 0 ? 1 : size); }

void KrelSimpMemMgr::FreeCpp(void* pointer) { free(pointer); }
