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

// Each of `count` tasks waits until all have started, so they finish only when all run at the same time.
// True when they all ran together; tasks still waiting after a generous while are let go.
bool all_run_at_once(core::WorkerPool& pool, int count) {
  auto mutex = std::make_shared<std::mutex>();
  auto changed = std::make_shared<std::condition_variable>();
  auto arrived = std::make_shared<int>(0);
  auto give_up = std::make_shared<bool>(false);
  std::vector<std::future<bool>> done;
  for (int i = 0; i < count; ++i) {
    auto finished = std::make_shared<std::promise<bool>>();
    done.push_back(finished->get_future());
    pool.submit([=] {
      std::unique_lock lock(*mutex);
      ++*arrived;
      changed->notify_all();
      changed->wait(lock, [&] { return *arrived == count || *give_up; });
      finished->set_value(*arrived == count);
    });
  }
  bool together = true;
  for (auto& f : done) {
    if (f.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      std::lock_guard lock(*mutex);
      *give_up = true;
      changed->notify_all();
    }
    together = f.get() && together;
  }
  return together;
}

TEST(WorkerPool, GrowsWithDemandSoNoTaskWaitsForAnother) {
  core::WorkerPool pool;
  EXPECT_TRUE(all_run_at_once(pool, 40));
  // Again, with the threads of the first round idle or gone.
  EXPECT_TRUE(all_run_at_once(pool, 12));
}

TEST(WorkerPool, IdleThreadsEndAndNewWorkStartsNewOnes) {
  core::WorkerPool pool(core::WorkerPool::unlimited, std::chrono::milliseconds(20));
  EXPECT_EQ(pool.threads(), 0u) << "no thread before the first task";
  ASSERT_TRUE(all_run_at_once(pool, 6));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (pool.threads() > 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(pool.threads(), 0u) << "idle threads stay forever";
  EXPECT_TRUE(all_run_at_once(pool, 3));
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
