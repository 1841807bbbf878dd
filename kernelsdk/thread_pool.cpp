#include "kernelsdk/thread_pool.h"

ThreadPool::ThreadPool(size_t workerCount) {
  workers.reserve(workerCount);
  try {
    for (size_t i = 0; i < workerCount; ++i) {
      workers.emplace_back([this] { WorkerLoop(); });
    }
  } catch (...) {
    // A thread that could not be started: stop and join the ones already running before the
    // failure travels on, so that no joinable thread is left behind.
    {
      std::lock_guard<std::mutex> lock(queueMutex);
      stop = true;
    }
    condition.notify_all();
    for (std::thread& worker : workers) {
      worker.join();
    }
    throw;
  }
}

ThreadPool::~ThreadPool() {
  std::queue<std::function<void()>> dropped;
  {
    std::lock_guard<std::mutex> lock(queueMutex);
    stop = true;
    dropped.swap(tasks);
  }
  // Destroying the dropped tasks breaks their promises; done outside the lock because it may
  // run destructors of the tasks' arguments.
  dropped = {};
  condition.notify_all();
  for (std::thread& worker : workers) {
    worker.join();
  }
}

void ThreadPool::WorkerLoop() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock<std::mutex> lock(queueMutex);
      condition.wait(lock, [this] { return stop || !tasks.empty(); });
      if (stop && tasks.empty()) {
        return;
      }
      task = std::move(tasks.front());
      tasks.pop();
    }
    task();
  }
}
