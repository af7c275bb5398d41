// SPDX-License-Identifier: MIT
#include "core/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace {

TEST(WorkerPool, RunsFourTasksAtOnceOffTheCallingThread) {
  core::WorkerPool pool(4);
  std::mutex mutex;
  std::condition_variable changed;
  int arrived = 0;
  std::set<std::thread::id> threads;
  std::vector<std::future<void>> done;
  for (int i = 0; i < 4; ++i) {
    auto finished = std::make_shared<std::promise<void>>();
    done.push_back(finished->get_future());
    // Each task waits until all four have started: this only ends if four run at the same time.
    pool.submit([&, finished] {
      std::unique_lock lock(mutex);
      ++arrived;
      threads.insert(std::this_thread::get_id());
      changed.notify_all();
      changed.wait(lock, [&] { return arrived == 4; });
      finished->set_value();
    });
  }
  for (auto& f : done) f.get();
  EXPECT_EQ(threads.size(), 4u);
  EXPECT_FALSE(threads.contains(std::this_thread::get_id()));
}

TEST(WorkerPool, OneThreadRunsTasksInArrivalOrder) {
  std::vector<int> order;
  {
    core::WorkerPool pool(1);
    for (int i = 0; i < 50; ++i) pool.submit([&order, i] { order.push_back(i); });
  }
  ASSERT_EQ(order.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(order[i], i);
}

TEST(WorkerPool, DestructionFinishesQueuedTasks) {
  std::atomic<int> ran{0};
  {
    core::WorkerPool pool(2);
    for (int i = 0; i < 200; ++i) pool.submit([&ran] { ran.fetch_add(1); });
  }
  EXPECT_EQ(ran.load(), 200);
}

}  // namespace
