// SPDX-License-Identifier: MIT
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "install/manifest.h"

namespace install {

// True when the file at `path` is already the content file: a file whose size matches and (only then) whose
// digest does. A raised `stop` (null: never) ends the digest early, and the file does not count as current;
// `done` is told of the bytes of each block digested.
[[nodiscard]] bool content_file_current(const std::filesystem::path& path, const ContentFile& file,
                                        const std::atomic<bool>* stop = nullptr,
                                        const std::function<void(std::uint64_t)>& done = {});

// Answers, in manifest order, which content files are current, using the other cores to check the next files
// while the caller waits for one. A download can change what a later file holds (the same name twice, or one
// file's part file), so everything found ahead of a file about to be downloaded is checked again afterwards:
// each answer is the one a check made after every earlier file was handled would give.
class ContentCheck {
 public:
  // `paths[i]` is where files[i] lives, or nothing for a name the caller refuses (never looked at). Both
  // must outlive the check, as must `stop`: once it is raised, digests under way end within a block and
  // every file not yet answered counts as not current (the caller, seeing the flag, stops asking).
  // `progress` (may be empty) is told the bytes digested so far by every thread each time they pass another
  // `progress_step` bytes, and only ever on the thread that asks is_current: while it digests a file itself,
  // or as soon as it wakes while it waits for another thread's answer.
  ContentCheck(const std::vector<std::optional<std::filesystem::path>>& paths,
               const std::vector<ContentFile>& files, const std::atomic<bool>* stop = nullptr,
               std::function<void(std::uint64_t digested)> progress = {}, std::uint64_t progress_step = 1);
  ContentCheck(const ContentCheck&) = delete;
  ContentCheck& operator=(const ContentCheck&) = delete;
  ~ContentCheck();

  // Whether files[index] is current. Asked for each index once, in increasing order.
  [[nodiscard]] bool is_current(std::size_t index);
  // Called before files[index] is downloaded: nothing is checked until the next question, and what was
  // found for later files is forgotten.
  void forget_ahead_of(std::size_t index);

 private:
  bool can_claim() const;
  void report_progress();
  void check_claimed(std::unique_lock<std::mutex>& lock);
  void work();

  const std::vector<std::optional<std::filesystem::path>>& m_paths;
  const std::vector<ContentFile>& m_files;
  const std::atomic<bool>* m_stop;
  std::function<void(std::uint64_t)> m_progress;
  std::uint64_t m_progress_step;
  std::atomic<std::uint64_t> m_digested{0};
  std::uint64_t m_reported_steps = 0;  // progress steps told so far; only the caller's thread touches it
  std::thread::id m_caller;            // the thread that asks is_current
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<std::optional<bool>> m_answers;
  std::size_t m_asked = 0;  // the index the caller waits for or will ask next
  std::size_t m_next = 0;   // the next index nobody has started to check
  std::size_t m_round = 0;  // bumped when answers are forgotten; checks of an older round are dropped
  bool m_paused = false;    // a download is under way
  bool m_stopping = false;
  std::vector<std::thread> m_workers;
};

}  // namespace install
