// SPDX-License-Identifier: MIT
#include "install/progress.h"

#include <algorithm>
#include <exception>
#include <system_error>

namespace install {

namespace {

// The run whose events this thread sends: downloads report progress from deep inside the transfer, which
// knows nothing of the run around it.
thread_local RunProgress* current_run = nullptr;

// True when the file at `path` has the size the release gives; only its digest could still make it stale.
bool has_release_size(const std::filesystem::path& path, const ContentFile& file) {
  std::error_code error;
  const auto size = std::filesystem::file_size(path, error);
  return !error && size == file.size_bytes;
}

}  // namespace

RunProgress::RunProgress(bool fetch_shell, std::uint64_t shell_size,
                         const std::vector<std::optional<std::filesystem::path>>& content_paths,
                         const std::vector<ContentFile>& files)
    : m_shell_size(shell_size), m_content_planned(files.size(), false), m_outer(current_run) {
  if (fetch_shell) {
    m_file_count += 1;
    m_total += shell_size;
  }
  m_content_sizes.reserve(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    m_content_sizes.push_back(files[i].size_bytes);
    const bool refused = i >= content_paths.size() || !content_paths[i];
    if (refused || has_release_size(*content_paths[i], files[i])) continue;
    m_content_planned[i] = true;
    m_file_count += 1;
    m_total += files[i].size_bytes;
  }
  current_run = this;
}

RunProgress::~RunProgress() {
  current_run = m_outer;
}

void RunProgress::begin_shell() {
  begin(m_shell_size, true);
}

void RunProgress::begin_content(std::size_t index) {
  if (index >= m_content_sizes.size()) return;
  begin(m_content_sizes[index], m_content_planned[index]);
  // Asked again (the same name twice), the file is no longer planned: a second fetch adds to the run.
  m_content_planned[index] = false;
}

void RunProgress::begin(std::uint64_t size, bool planned) {
  if (m_file_index > 0) m_finished += m_current_size;
  m_file_index += 1;
  m_current_size = size;
  if (!planned) {
    m_file_count += 1;
    m_total += size;
  }
  // A run that fetches more than it planned still counts every file it fetched.
  m_file_count = std::max(m_file_count, m_file_index);
}

core::Json RunProgress::fields(std::string_view phase, std::uint64_t downloaded) const {
  // A file's download may deliver more or less than the release says; the run counts what the release says,
  // so that the overall figures only grow.
  std::uint64_t done = m_finished;
  if (m_file_index > 0) {
    const bool downloading = phase == "download" || phase == "content";
    done += downloading ? std::min(downloaded, m_current_size) : m_current_size;
  }
  core::Json out = core::Json::object();
  out["file_index"] = m_file_index;
  out["file_count"] = m_file_count;
  out["run_done"] = std::min(done, m_total);
  out["run_total"] = m_total;
  return out;
}

core::Json progress_payload(std::string_view phase, std::uint64_t downloaded, std::uint64_t total,
                            std::optional<std::uint64_t> retry_in) {
  core::Json payload = core::Json::object();
  payload["phase"] = phase;
  payload["downloaded"] = downloaded;
  payload["total"] = total;
  if (current_run != nullptr) {
    const core::Json run = current_run->fields(phase, downloaded);
    for (auto it = run.begin(); it != run.end(); ++it) payload[it.key()] = it.value();
  }
  if (retry_in) payload["retry_in"] = *retry_in;
  return payload;
}

void emit_progress(core::Context& ctx, std::string_view phase, std::uint64_t downloaded, std::uint64_t total,
                   std::optional<std::uint64_t> retry_in) {
  // Progress is advisory: a listener that throws must not abort a download that is going well.
  try {
    ctx.events.emit(progress_event, progress_payload(phase, downloaded, total, retry_in));
  } catch (const std::exception&) {
  }
}

namespace {

// A check reports at least this many bytes apart, and at most about two hundred times in all.
constexpr std::uint64_t min_check_step = 2'000'000;
constexpr std::uint64_t check_steps = 200;

}  // namespace

void CheckProgress::start(std::uint64_t total) {
  const std::lock_guard lock(m_mutex);
  m_total = total;
  m_done = m_reported = 0;
  m_step = std::max(min_check_step, total / check_steps);
  emit_progress(m_ctx, m_phase, 0, m_total);
}

void CheckProgress::add(std::uint64_t bytes) {
  const std::lock_guard lock(m_mutex);
  m_done += bytes;
  if (m_done - m_reported < m_step) return;
  m_reported = m_done;
  emit_progress(m_ctx, m_phase, std::min(m_done, m_total), m_total);
}

void CheckProgress::finish() {
  const std::lock_guard lock(m_mutex);
  emit_progress(m_ctx, m_phase, m_total, m_total);
}

}  // namespace install
