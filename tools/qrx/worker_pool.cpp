/*
 * Pool threads sleep until ParallelFor stores a loop's function and count under the mutex and
 * raises the generation number. Caller and threads then draw indexes from one atomic counter until
 * it passes the count. The caller finally waits for busy_ to reach zero.
 */
#include "tools/qrx/worker_pool.h"

namespace qrx_tool {

WorkerPool::WorkerPool(uint32_t workers) {
  for (uint32_t w = 1; w < workers; ++w) {
    threads_.emplace_back([this, w] { ThreadMain(w); });
  }
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  for (std::thread& t : threads_) t.join();
}

void WorkerPool::RunItems(uint32_t worker) {
  for (;;) {
    const size_t index = next_.fetch_add(1);
    if (index >= count_) return;
    (*fn_)(index, worker);
  }
}

void WorkerPool::ThreadMain(uint32_t worker) {
  uint64_t seen = 0;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      // Comparing generations makes a thread run a given loop once and sleep again after a
      // spurious wake-up.
      wake_.wait(lock, [&] { return stop_ || generation_ != seen; });
      if (stop_) return;
      seen = generation_;
    }
    RunItems(worker);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (--busy_ == 0) done_.notify_all();
    }
  }
}

void WorkerPool::ParallelFor(size_t count, const std::function<void(size_t, uint32_t)>& fn) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    fn_ = &fn;
    count_ = count;
    next_.store(0);
    // Counts the threads that find no index left too, so none still reads fn_ or count_ when
    // ParallelFor returns.
    busy_ = static_cast<uint32_t>(threads_.size());
    ++generation_;
  }
  wake_.notify_all();
  RunItems(0);
  std::unique_lock<std::mutex> lock(mutex_);
  done_.wait(lock, [&] { return busy_ == 0; });
  fn_ = nullptr;
}

}  // namespace qrx_tool
