// Pool memory manager of the image kernels: one caller buffer kept as a ring of blocks in
// address order, each behind a 128-byte header; best-fit allocation with splitting, and
// merging of free neighbours on release. No heap use, no error codes, no text.
#ifndef QRX_IMAGEKERNELS_KREL_SIMP_MEM_H
#define QRX_IMAGEKERNELS_KREL_SIMP_MEM_H

#include <cstdint>

// Block header; occupies the 128 bytes directly in front of its payload.
struct KrelSimpMemNode {
  KrelSimpMemNode* prev;
  KrelSimpMemNode* next;
  uint8_t isFree;
  uint64_t blockSize;  // payload bytes, header not included
  uint8_t* payload;    // this header's address plus 128
};

constexpr uint64_t kKrelMemNodeSize = 128;
static_assert(sizeof(KrelSimpMemNode) <= kKrelMemNodeSize, "block header must fit in 128 bytes");

class KrelSimpMemMgr {
 public:
  KrelSimpMemMgr(void* buffer, uint32_t length);
  ~KrelSimpMemMgr() = default;
  KrelSimpMemMgr(const KrelSimpMemMgr&) = delete;
  KrelSimpMemMgr& operator=(const KrelSimpMemMgr&) = delete;

  // Best-fit block of at least `size` bytes (rounded up to 128), or null.
  void* KrelMalloc(uint64_t size);
  // Releases a payload; pointers that are not the payload of a block in use are ignored.
  void KrelFree(void* pointer);
  // Sample rows as IJG's alloc_sarray makes them: a list of `numRows` row pointers and the rows
  // themselves in one block, so that one KrelFree of the returned list releases both. Each row
  // starts on a 64-byte boundary and holds `rowBytes` rounded up to 64, all zero (the vector
  // kernels read past the used width of a row, never bytes that were not written). Null when the
  // pool is short or the size overflows.
  uint8_t** KrelAllocSampleRows(uint32_t numRows, uint64_t rowBytes);
  // KrelFree of *pointer, then *pointer = null.
  template <typename T>
  void KrelFreeAndNull(T** pointer) {
    if (pointer != nullptr) {
      KrelFree(*pointer);
      *pointer = nullptr;
    }
  }
  uint64_t GetUsefulBufSize() const { return usefulBufSize; }
  void* GetRootBuffer() const { return rootBuffer; }
  // Payload size of a block; 0 for null or a pointer outside the pool's data area.
  uint64_t GetMemSize(const void* pointer) const;
  void UpdateMaxUseSize();
  uint64_t GetMaxUseSize() const { return maxUseSize; }

  // Heap-backed pair outside the pool.
  static void* KrelMallocCpp(uint64_t size);
  template <typename T>
  static void KrelFreeCpp(T** pointer) {
    if (pointer != nullptr && *pointer != nullptr) {
      FreeCpp(*pointer);
      *pointer = nullptr;
    }
  }

 private:
  static void FreeCpp(void* pointer);
  KrelSimpMemNode* MallocFromNodeList(uint64_t size);
  void MallocFromNode(KrelSimpMemNode* node, uint64_t size);
  void MergeNode(KrelSimpMemNode* node);
  bool InDataArea(const void* pointer) const;
  KrelSimpMemNode* NodeInUse(void* pointer) const;

  KrelSimpMemNode* headNode = nullptr;
  uint64_t totalSize = 0;
  uint64_t usefulBufSize = 0;
  uint64_t maxUseSize = 0;
  uint8_t* rootBuffer = nullptr;
  uint8_t* dataStart = nullptr;
  uint8_t* dataEnd = nullptr;
};

#endif  // QRX_IMAGEKERNELS_KREL_SIMP_MEM_H
