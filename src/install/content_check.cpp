// SPDX-License-Identifier: MIT
#include "install/content_check.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <system_error>

#include "install/download.h"

namespace install {

namespace {

// How far ahead of the file the caller waits for the checks may run, counted in bytes of the files between:
// what is checked ahead is thrown away when a download comes first, so this bounds the waste.
constexpr std::uint64_t lookahead_bytes = 256ull << 20;
// Digesting is bound by memory and disk bandwidth beyond a few cores.
constexpr unsigned max_threads = 4;
// While the caller waits for another thread's answer, it looks at the bytes digested at least this often.
constexpr std::chrono::milliseconds waiting_report{250};

}  // namespace

bool content_file_current(const std::filesystem::path& path, const ContentFile& file,
                          const std::atomic<bool>* stop, const std::function<void(std::uint64_t)>& done) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  if (static_cast<std::uint64_t>(info.st_size) != file.size_bytes) return false;
  const auto digest = hash_file_at(AT_FDCWD, path, FinalLink::follow, done, stop);
  return digest && digests_match(*digest, file.sha256);
}

ContentCheck::ContentCheck(const std::vector<std::optional<std::filesystem::path>>& paths,
                           const std::vector<ContentFile>& files, const std::atomic<bool>* stop,
                           std::function<void(std::uint64_t)> progress, std::uint64_t progress_step)
    : m_paths(paths),
      m_files(files),
      m_stop(stop),
      m_progress(std::move(progress)),
      m_progress_step(std::max<std::uint64_t>(progress_step, 1)),
      m_caller(std::this_thread::get_id()),
      m_answers(files.size()) {
  // The caller's thread checks too, so one core needs no helper.
  const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, max_threads);
  const std::size_t helpers = std::min<std::size_t>(threads - 1, files.size() > 0 ? files.size() - 1 : 0);
  for (std::size_t i = 0; i < helpers; ++i) {
    try {
      m_workers.emplace_back([this] { work(); });
    } catch (const std::system_error&) {
      break;  // fewer helpers; the caller's thread does the rest
    }
  }
}

ContentCheck::~ContentCheck() {
  {
    std::lock_guard lock(m_mutex);
    m_stopping = true;
    m_changed.notify_all();
  }
  for (auto& worker : m_workers) worker.join();
}

bool ContentCheck::can_claim() const {
  if (m_paused || m_stopping || m_next >= m_files.size()) return false;
  // The next two files are always fair game, so two cores have work; beyond them, a byte budget.
  if (m_next <= m_asked + 1) return true;
  std::uint64_t ahead = 0;
  for (std::size_t i = m_asked + 1; i < m_next; ++i) ahead += m_files[i].size_bytes;
  return ahead < lookahead_bytes;
}

// Checks the file at m_next outside the lock and records the answer unless it was forgotten meanwhile.
void ContentCheck::check_claimed(std::unique_lock<std::mutex>& lock) {
  const std::size_t index = m_next++;
  const std::size_t round = m_round;
  lock.unlock();
  const auto digested = [this](std::uint64_t bytes) {
    const std::uint64_t so_far = m_digested += bytes;
    if (!m_progress || so_far / m_progress_step == (so_far - bytes) / m_progress_step) return;
    if (std::this_thread::get_id() == m_caller)
      report_progress();
    else
      m_changed.notify_all();  // the caller tells of it when it wakes
  };
  const bool current =
      m_paths[index] && content_file_current(*m_paths[index], m_files[index], m_stop, digested);
  lock.lock();
  if (round == m_round) m_answers[index] = current;
  m_changed.notify_all();
}

void ContentCheck::work() {
  std::unique_lock lock(m_mutex);
  for (;;) {
    m_changed.wait(lock, [&] { return m_stopping || can_claim(); });
    if (m_stopping) return;
    check_claimed(lock);
  }
}

bool ContentCheck::is_current(std::size_t index) {
  std::unique_lock lock(m_mutex);
  m_asked = index;
  m_paused = false;
  m_changed.notify_all();
  for (;;) {
    if (m_answers[index]) {
      // What other threads digested since the last report is told before the answer, however fast it came.
      lock.unlock();
      report_progress();
      lock.lock();
      return *m_answers[index];
    }
    if (can_claim()) {
      check_claimed(lock);
      continue;
    }
    // A missed wake-up only delays a report: the next answer wakes the caller, and so does the timeout.
    m_changed.wait_for(lock, waiting_report);
    lock.unlock();
    report_progress();
    lock.lock();
  }
}

// Tells `progress` of the bytes digested so far, when they passed another step since it was last told.
void ContentCheck::report_progress() {
  if (!m_progress) return;
  const std::uint64_t so_far = m_digested.load();
  if (so_far / m_progress_step <= m_reported_steps) return;
  m_reported_steps = so_far / m_progress_step;
  m_progress(so_far);
}

void ContentCheck::forget_ahead_of(std::size_t index) {
  std::lock_guard lock(m_mutex);
  m_paused = true;
  ++m_round;
  for (std::size_t i = index + 1; i < m_answers.size(); ++i) m_answers[i].reset();
  m_next = index + 1;
}

}  // namespace install
