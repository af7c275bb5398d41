// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/json.h"
#include "install/manifest.h"

namespace install {

// The name of the event that carries install progress to the page.
inline constexpr std::string_view progress_event = "install-progress";

// How far one install run is over every file it fetches. The run is planned before its first request: the
// game archive when the shell is replaced, and each content file whose size on disk is not the release's. A
// content file of the right size that turns out stale is added when its download begins. While the object
// lives, every progress event sent from its thread carries the run's fields beside the file's own.
class RunProgress {
 public:
  // `content_paths[i]` is where `files[i]` lives (nothing for a name the run refuses).
  RunProgress(bool fetch_shell, std::uint64_t shell_size,
              const std::vector<std::optional<std::filesystem::path>>& content_paths,
              const std::vector<ContentFile>& files);
  RunProgress(const RunProgress&) = delete;
  RunProgress& operator=(const RunProgress&) = delete;
  ~RunProgress();

  // The game archive's download begins.
  void begin_shell();
  // The download of content file `index` begins.
  void begin_content(std::size_t index);

  // {"file_index", "file_count", "run_done", "run_total"} for an event of `phase` that has `downloaded` bytes
  // of the current file. file_index counts from 1 and is 0 before the first download.
  [[nodiscard]] core::Json fields(std::string_view phase, std::uint64_t downloaded) const;

 private:
  void begin(std::uint64_t size, bool planned);

  std::uint64_t m_shell_size = 0;
  std::vector<std::uint64_t> m_content_sizes;
  std::vector<bool> m_content_planned;
  std::size_t m_file_index = 0;
  std::size_t m_file_count = 0;
  std::uint64_t m_finished = 0;      // bytes of the files before the current one
  std::uint64_t m_current_size = 0;  // the current file's size as the release gives it
  std::uint64_t m_total = 0;
  RunProgress* m_outer = nullptr;
};

// The payload of one progress event: {"phase", "downloaded", "total"} in that order, followed by the run's
// fields while a RunProgress is alive on this thread, then "retry_in" (whole seconds until a broken-off
// download is tried again) only while a download waits to retry.
[[nodiscard]] core::Json progress_payload(std::string_view phase, std::uint64_t downloaded,
                                          std::uint64_t total,
                                          std::optional<std::uint64_t> retry_in = std::nullopt);

// Sends one progress event to every listener; a failure to deliver never ends the run.
void emit_progress(core::Context& ctx, std::string_view phase, std::uint64_t downloaded, std::uint64_t total,
                   std::optional<std::uint64_t> retry_in = std::nullopt);

// The progress of a check that reads files on several cores ("verify" events while the game is checked, or
// while a moved copy is): the bytes read so far, sent by whichever thread completes a step, never going
// backwards, at least 2,000,000 bytes and at most about two hundred steps apart.
class CheckProgress {
 public:
  explicit CheckProgress(core::Context& ctx, std::string_view phase = "verify")
      : m_ctx(ctx), m_phase(phase) {}

  void start(std::uint64_t total);
  void add(std::uint64_t bytes);
  void finish();

 private:
  core::Context& m_ctx;
  std::string_view m_phase;
  std::mutex m_mutex;
  std::uint64_t m_total = 0;
  std::uint64_t m_done = 0;
  std::uint64_t m_reported = 0;
  std::uint64_t m_step = 0;
};

}  // namespace install
