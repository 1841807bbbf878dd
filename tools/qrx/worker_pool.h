// A fixed set of threads that runs one indexed loop at a time, the calling thread taking part.
#ifndef QRX_TOOLS_QRX_WORKER_POOL_H
#define QRX_TOOLS_QRX_WORKER_POOL_H

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace qrx_tool {

class WorkerPool {
 public:
  // `workers` threads in all, the caller included (at least 1).
  explicit WorkerPool(uint32_t workers);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  uint32_t Size() const { return static_cast<uint32_t>(threads_.size()) + 1; }
  // Runs fn(index, worker) for every index in [0, count), each exactly once, spread over the
  // workers (worker 0 is the caller); returns when all have finished.
  void ParallelFor(size_t count, const std::function<void(size_t, uint32_t)>& fn);

 private:
  void ThreadMain(uint32_t worker);
  void RunItems(uint32_t worker);

  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  uint64_t generation_ = 0;
  bool stop_ = false;
  uint32_t busy_ = 0;
  size_t count_ = 0;
  std::atomic<size_t> next_{0};
  const std::function<void(size_t, uint32_t)>* fn_ = nullptr;
};

}  // namespace qrx_tool

#endif  // QRX_TOOLS_QRX_WORKER_POOL_H
