// SPDX-License-Identifier: MIT
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <limits>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

namespace core {

// The asynchronous runtime: runs each submitted task on a worker thread. Without a limit it starts a thread
// whenever no idle one is free, so a task never waits for another to finish (a command may hold its thread
// for a whole download); threads idle for `keep_idle` end. With a limit, tasks beyond it wait in arrival
// order. Destroying the pool finishes the waiting tasks and joins the threads.
class WorkerPool {
 public:
  static constexpr std::size_t unlimited = std::numeric_limits<std::size_t>::max();

  explicit WorkerPool(std::size_t max_threads = unlimited,
                      std::chrono::milliseconds keep_idle = std::chrono::seconds(30));
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs the task on an idle thread, a new one, or (at the limit) the first thread to come free.
  void submit(std::function<void()> task);

  // How many threads the pool has now, busy or idle.
  [[nodiscard]] std::size_t threads() const;

 private:
  using Thread = std::list<std::thread>::iterator;
  void work(Thread self);

  const std::size_t m_max_threads;
  const std::chrono::milliseconds m_keep_idle;
  mutable std::mutex m_mutex;
  std::condition_variable m_wake;
  std::deque<std::function<void()>> m_tasks;
  std::size_t m_idle = 0;  // threads waiting for a task
  bool m_stopping = false;
  std::list<std::thread> m_threads;
  std::vector<std::thread> m_ended;  // threads that ended while idle, joined by the next submit
};

}  // namespace core
