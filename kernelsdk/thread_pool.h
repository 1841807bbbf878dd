// A fixed set of worker threads taking tasks from one FIFO queue. Enqueue returns a future
// for the task's result; a task's exception is stored in its future. Destroying the pool drops
// the tasks still queued (their futures report a broken promise), lets each worker finish the
// task it is running, and joins all workers.
#ifndef QRX_KERNELSDK_THREAD_POOL_H
#define QRX_KERNELSDK_THREAD_POOL_H

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <queue>
#include <stdexcept>
#include <thread>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

class ThreadPool {
 public:
  // Starts `workerCount` workers; with 0 no task ever runs.
  explicit ThreadPool(size_t workerCount);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Queues f applied to copies of args and wakes one worker. Throws std::runtime_error
  // "Enqueue on stopped ThreadPool" once destruction has begun (nothing is queued then).
  template <class F, class... Args>
  auto Enqueue(F&& f, Args&&... args) -> std::future<std::invoke_result_t<std::decay_t<F>&, std::decay_t<Args>&...>>;

 private:
  void WorkerLoop();

  std::vector<std::thread> workers;
  std::queue<std::function<void()>> tasks;
  std::mutex queueMutex;  // guards tasks and stop
  std::condition_variable condition;
  bool stop = false;
};

template <class F, class... Args>
auto ThreadPool::Enqueue(F&& f, Args&&... args)
    -> std::future<std::invoke_result_t<std::decay_t<F>&, std::decay_t<Args>&...>> {
  using Result = std::invoke_result_t<std::decay_t<F>&, std::decay_t<Args>&...>;
  // The packaged task owns the function, the copies of the arguments and the promise; the
  // queued callable shares it.
  auto task = std::make_shared<std::packaged_task<Result()>>(
      [fn = std::forward<F>(f), bound = std::make_tuple(std::forward<Args>(args)...)]() mutable -> Result {
        return std::apply(fn, bound);
      });
  std::future<Result> result = task->get_future();
  {
    std::lock_guard<std::mutex> lock(queueMutex);
    if (stop) {
      throw std::runtime_error("Enqueue on stopped ThreadPool");
    }
    tasks.emplace([task]() { (*task)(); });
  }
  condition.notify_one();
  return result;
}

#endif  // QRX_KERNELSDK_THREAD_POOL_H
