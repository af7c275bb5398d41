// SPDX-License-Identifier: MIT
#include "core/worker_pool.h"

namespace core {

WorkerPool::WorkerPool(std::size_t max_threads, std::chrono::milliseconds keep_idle)
    : m_max_threads(max_threads), m_keep_idle(keep_idle) {}

WorkerPool::~WorkerPool() {
  std::vector<std::thread> all;
  {
    std::lock_guard lock(m_mutex);
    m_stopping = true;
    // From here on no thread moves itself to m_ended, so these are all there are.
    all = std::move(m_ended);
    for (auto& thread : m_threads) all.push_back(std::move(thread));
  }
  m_wake.notify_all();
  for (auto& thread : all) thread.join();
}

void WorkerPool::submit(std::function<void()> task) {
  std::vector<std::thread> ended;
  {
    std::lock_guard lock(m_mutex);
    m_tasks.push_back(std::move(task));
    ended.swap(m_ended);
    // Every waiting task needs a thread of its own: an idle one, or a new one while the limit allows.
    if (m_tasks.size() > m_idle && m_threads.size() < m_max_threads) {
      const Thread self = m_threads.emplace(m_threads.end());
      *self = std::thread([this, self] { work(self); });
    }
  }
  m_wake.notify_one();
  for (auto& thread : ended) thread.join();
}

std::size_t WorkerPool::threads() const {
  std::lock_guard lock(m_mutex);
  return m_threads.size();
}

void WorkerPool::work(Thread self) {
  std::unique_lock lock(m_mutex);
  for (;;) {
    ++m_idle;
    const bool woken = m_wake.wait_for(lock, m_keep_idle, [this] { return m_stopping || !m_tasks.empty(); });
    --m_idle;
    if (m_tasks.empty()) {
      if (m_stopping) return;
      if (woken) continue;
      // Idle too long: hand this thread's handle over to be joined, and end.
      m_ended.push_back(std::move(*self));
      m_threads.erase(self);
      return;
    }
    std::function<void()> task = std::move(m_tasks.front());
    m_tasks.pop_front();
    lock.unlock();
    task();
    task = nullptr;  // whatever the task holds is let go outside the lock
    lock.lock();
  }
}

}  // namespace core
