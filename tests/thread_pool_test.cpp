// QRX_THREADED_TEST
// Thread pool: bounded concurrency, FIFO start order, results and exceptions through futures,
// and destruction that drops queued tasks after the running ones finish.
#include "kernelsdk/thread_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// A gate that tasks wait on until the test opens it, counting who is inside.
class Gate {
 public:
  void Enter(int id) {
    std::unique_lock<std::mutex> lock(mutex_);
    started_.push_back(id);
    ++inside_;
    maxInside_ = std::max(maxInside_, inside_);
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_; });
    --inside_;
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  // Waits until `n` tasks have entered; false on timeout.
  bool WaitStarted(size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return started_.size() >= n; });
  }
  std::vector<int> Started() {
    std::lock_guard<std::mutex> lock(mutex_);
    return started_;
  }
  int MaxInside() {
    std::lock_guard<std::mutex> lock(mutex_);
    return maxInside_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<int> started_;
  int inside_ = 0;
  int maxInside_ = 0;
  bool open_ = false;
};

struct TaskStat {  // a result record with several fields, as the down-sampling tasks return
  int id;
  uint64_t bytes;
};

TEST(ThreadPool, FourWorkersRunAtMostFourTasksAndStartThemInOrder) {
  Gate gate;
  ThreadPool pool(4);
  std::vector<std::future<TaskStat>> results;
  for (int i = 0; i < 10; ++i) {
    results.push_back(pool.Enqueue(
        [&gate](int id, uint64_t bytes) {
          gate.Enter(id);
          return TaskStat{id, bytes};
        },
        i, uint64_t{1000} + i));
  }
  EXPECT_TRUE(gate.WaitStarted(4));
  std::this_thread::sleep_for(50ms);  // a fifth worker, if there were one, would enter now
  const std::vector<int> first = gate.Started();
  EXPECT_EQ(first.size(), 4u);
  EXPECT_EQ(std::set<int>(first.begin(), first.end()), (std::set<int>{0, 1, 2, 3}));
  gate.Open();
  for (int i = 0; i < 10; ++i) {
    const TaskStat stat = results[i].get();
    EXPECT_EQ(stat.id, i);
    EXPECT_EQ(stat.bytes, 1000u + i);
  }
  EXPECT_EQ(gate.MaxInside(), 4);
}

TEST(ThreadPool, OneWorkerRunsTasksInSubmissionOrder) {
  std::mutex mutex;
  std::vector<int> order;
  std::vector<std::future<void>> done;
  {
    ThreadPool pool(1);
    for (int i = 0; i < 20; ++i) {
      done.push_back(pool.Enqueue([&, i] {
        std::lock_guard<std::mutex> lock(mutex);
        order.push_back(i);
      }));
    }
    for (auto& f : done) f.get();
  }
  std::vector<int> expected(20);
  for (int i = 0; i < 20; ++i) expected[i] = i;
  EXPECT_EQ(order, expected);
}

TEST(ThreadPool, ArgumentsAreCopiedAtEnqueue) {
  ThreadPool pool(2);
  std::string text = "before";
  std::future<size_t> len = pool.Enqueue([](const std::string& s) { return s.size(); }, text);
  text = "changed after enqueue";
  EXPECT_EQ(len.get(), 6u);
}

TEST(ThreadPool, ExceptionInTaskIsRethrownByItsFuture) {
  // The shared futures outlive the pool, so the stored exception is released by this thread
  // after the workers were joined. (The reference count of an exception lives in the
  // uninstrumented C++ runtime; releasing it on a worker reads to ThreadSanitizer as a race.)
  std::shared_future<int> bad;
  std::shared_future<int> good;
  {
    ThreadPool pool(1);
    bad = pool.Enqueue([]() -> int { throw std::runtime_error("task failed"); }).share();
    good = pool.Enqueue([] { return 7; }).share();
    bad.wait();
    good.wait();
  }
  try {
    bad.get();
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "task failed");
  }
  EXPECT_EQ(good.get(), 7);  // the single worker went on after the failing task
}

TEST(ThreadPool, DestructionFinishesRunningTaskAndDropsQueuedOnes) {
  Gate gate;
  std::atomic<int> queuedRan{0};
  auto pool = std::make_unique<ThreadPool>(1);
  std::future<int> running = pool->Enqueue([&gate] {
    gate.Enter(0);
    return 42;
  });
  std::vector<std::future<int>> queued;
  for (int i = 1; i <= 5; ++i) {
    queued.push_back(pool->Enqueue([&queuedRan, i] {
      ++queuedRan;
      return i;
    }));
  }
  EXPECT_TRUE(gate.WaitStarted(1));
  std::thread destroyer([&pool] { pool.reset(); });
  // The queued tasks are dropped while the running one still waits at the gate.
  EXPECT_EQ(queued[0].wait_for(10s), std::future_status::ready);
  gate.Open();
  destroyer.join();
  EXPECT_EQ(running.get(), 42);
  EXPECT_EQ(queuedRan.load(), 0);
  for (auto& f : queued) {
    try {
      f.get();
      ADD_FAILURE() << "dropped task delivered a value";
    } catch (const std::future_error& e) {
      EXPECT_EQ(e.code(), std::make_error_code(std::future_errc::broken_promise));
    }
  }
}

TEST(ThreadPool, EnqueueAfterStopBeganThrowsAndQueuesNothing) {
  // A running task submits to its own pool while the pool is being destroyed.
  Gate gate;
  auto pool = std::make_unique<ThreadPool>(2);
  ThreadPool* raw = pool.get();
  std::promise<std::shared_future<int>> handoff;
  std::promise<std::string> caught;
  std::promise<void> submitterStarted;
  std::future<int> blocker = pool->Enqueue([&gate] {
    gate.Enter(0);
    return 0;
  });
  std::future<void> submitter = pool->Enqueue([raw, &handoff, &caught, &submitterStarted] {
    submitterStarted.set_value();
    std::shared_future<int> dropped = handoff.get_future().get();
    dropped.wait();  // ready once the destructor has set stop and dropped the queue
    try {
      (void)raw->Enqueue([] { return 0; });
      caught.set_value("no exception");
    } catch (const std::runtime_error& e) {
      caught.set_value(e.what());
    }
  });
  // Both workers are busy, so this one stays queued until the destructor drops it.
  std::shared_future<int> dropped = pool->Enqueue([] { return 1; }).share();
  handoff.set_value(dropped);
  EXPECT_TRUE(gate.WaitStarted(1));
  submitterStarted.get_future().wait();  // both tasks run before destruction begins
  std::thread destroyer([&pool] { pool.reset(); });
  std::future<std::string> what = caught.get_future();
  EXPECT_EQ(what.wait_for(10s), std::future_status::ready);
  gate.Open();
  destroyer.join();
  EXPECT_EQ(what.get(), "Enqueue on stopped ThreadPool");
  EXPECT_EQ(blocker.get(), 0);
  submitter.get();
  EXPECT_THROW(dropped.get(), std::future_error);
}

TEST(ThreadPool, NoWorkersRunNothingAndDestructionBreaksThePromises) {
  std::atomic<int> ran{0};
  std::future<int> f;
  {
    ThreadPool pool(0);
    f = pool.Enqueue([&ran] { return ++ran; });
    EXPECT_EQ(f.wait_for(20ms), std::future_status::timeout);
  }
  EXPECT_EQ(ran.load(), 0);
  EXPECT_THROW(f.get(), std::future_error);
}

TEST(ThreadPool, ManyTasksFromTheCallerAllDeliver) {
  std::atomic<uint64_t> sum{0};
  std::vector<std::future<uint64_t>> results;
  {
    ThreadPool pool(4);
    for (uint64_t i = 1; i <= 2000; ++i) {
      results.push_back(pool.Enqueue(
          [&sum](uint64_t v) {
            sum += v;
            return v * v;
          },
          i));
    }
    uint64_t squares = 0;
    for (auto& r : results) squares += r.get();
    EXPECT_EQ(squares, 2000ull * 2001 * 4001 / 6);
  }
  EXPECT_EQ(sum.load(), 2000ull * 2001 / 2);
}

}  // namespace
