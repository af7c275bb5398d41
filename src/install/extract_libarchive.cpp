// SPDX-License-Identifier: MIT
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "core/created_paths.h"
#include "install/extract.h"
#include "install/names.h"

namespace install {

namespace {

struct ReaderDeleter {
  void operator()(archive* handle) const { archive_read_free(handle); }
};
struct WriterDeleter {
  void operator()(archive* handle) const { archive_write_free(handle); }
};
using Reader = std::unique_ptr<archive, ReaderDeleter>;
using Writer = std::unique_ptr<archive, WriterDeleter>;

constexpr std::size_t read_block = 1 << 16;

core::Result<Reader> open_zip(const std::filesystem::path& path) {
  Reader reader(archive_read_new());
  if (!reader) return core::fail("extract failed: " + core::system_error_text(ENOMEM));
  archive_read_support_format_zip(reader.get());
  if (archive_read_open_filename(reader.get(), path.c_str(), read_block) != ARCHIVE_OK)
    return core::fail(std::string(unpack_error));
  return reader;
}

// An entry name that stays inside the destination: relative, no ".." component, not empty.
bool is_contained(std::string_view name) {
  if (name.empty() || name.front() == '/') return false;
  std::size_t start = 0;
  while (start <= name.size()) {
    const std::size_t end = std::min(name.find('/', start), name.size());
    if (name.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

// Where an entry goes: the destination joined with its name, when the name is acceptable.
std::optional<std::string> target_of(const std::string& root, const char* name) {
  if (name == nullptr || !is_contained(name)) return std::nullopt;
  std::string target = root + "/" + name;
  // Paths this long make the disk writer change the process's working directory, which other threads rely on.
  if (target.size() >= PATH_MAX - 1) return std::nullopt;
  return target;
}

// True when a proper prefix of `name` is one of the archive's own symbolic links.
bool passes_through_link(const std::string& name, const std::set<std::string>& links) {
  for (std::size_t slash = name.find('/'); slash != std::string::npos; slash = name.find('/', slash + 1)) {
    if (links.contains(name.substr(0, slash))) return true;
  }
  return false;
}

// Reads every entry header without writing anything, so a hostile archive is refused as a whole: names that
// leave the destination, entries that would be written through a link the archive itself creates, and
// entries that are not files, directories or links. Adds up what the entries declare on the way.
core::Result<ArchiveSummary> check_entries(const std::filesystem::path& archive_path,
                                           const std::string& root) {
  auto reader = open_zip(archive_path);
  if (!reader) return core::fail(reader.error());
  ArchiveSummary summary;
  std::set<std::string> links;
  archive_entry* entry = nullptr;
  for (;;) {
    const int status = archive_read_next_header(reader->get(), &entry);
    if (status == ARCHIVE_EOF) return summary;
    if (status < ARCHIVE_WARN) return core::fail(std::string(unpack_error));
    const char* name = archive_entry_pathname(entry);
    if (!target_of(root, name)) return core::fail(std::string(unpack_error));
    // Only what a game bundle is made of: device nodes, fifos and sockets have no business in it.
    const auto type = archive_entry_filetype(entry);
    if (type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK)
      return core::fail(std::string(unpack_error));
    const std::string clean = normalized_relative_name(name);
    if (passes_through_link(clean, links)) return core::fail(std::string(unpack_error));
    if (type == AE_IFLNK) links.insert(clean);
    if (const char* link = archive_entry_hardlink(entry); link != nullptr && !target_of(root, link))
      return core::fail(std::string(unpack_error));
    if (type == AE_IFREG) {
      // A file whose size is not declared up front could grow without bound.
      if (!archive_entry_size_is_set(entry) || archive_entry_size(entry) < 0)
        return core::fail(std::string(unpack_error));
      summary.file_bytes += static_cast<std::uint64_t>(archive_entry_size(entry));
    }
    ++summary.entries;
    if (archive_read_data_skip(reader->get()) < ARCHIVE_WARN) return core::fail(std::string(unpack_error));
  }
}

// Copies one file's data. Anything but a clean read and a complete write fails: the disk writer reports a
// failed or short write (a full disk) only as a warning and would then pad the file to its size, and the
// reader warns of a wrong checksum. A file may not bring more bytes than it declared, nor the archive more
// than all its files declared.
core::Result<void> copy_data(archive* reader, archive* writer, std::uint64_t declared,
                             std::uint64_t& archive_allowance) {
  std::uint64_t written = 0;
  for (;;) {
    const void* buffer = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    const int status = archive_read_data_block(reader, &buffer, &size, &offset);
    if (status == ARCHIVE_EOF) return {};
    if (status != ARCHIVE_OK) return core::fail(std::string(unpack_error));
    if (size > declared - written || size > archive_allowance) return core::fail(std::string(unpack_error));
    written += size;
    archive_allowance -= size;
    if (archive_write_data_block(writer, buffer, size, offset) != ARCHIVE_OK)
      return core::fail(std::string(unpack_error));
  }
}

// Starts the disk's write-back of the files unpacked so far, on a thread of its own, so that the flush which
// later makes the unpacked game durable finds most of it written already instead of starting it all then.
// Starting write-back can block while the disk is busy, hence the thread: the unpack never waits for it.
// Only a hint: write errors show in that flush. Files are handed over in batches of some megabytes; the
// thread starts with the first batch, so a small archive never starts one, and an unpack whose thread the
// system refuses goes on without it.
class WriteBackStarter {
 public:
  WriteBackStarter() = default;
  WriteBackStarter(const WriteBackStarter&) = delete;
  WriteBackStarter& operator=(const WriteBackStarter&) = delete;

  // What is still queued is left to the flush.
  ~WriteBackStarter() {
    if (!m_thread.joinable()) return;
    {
      std::lock_guard lock(m_mutex);
      m_stopping = true;
    }
    m_changed.notify_one();
    m_thread.join();
  }

  // Notes a file the disk writer has finished and closed.
  void written(std::string path, std::uint64_t bytes) {
    if (m_refused) return;
    m_batch.push_back(std::move(path));
    m_batch_bytes += bytes;
    if (m_batch_bytes < batch_bytes) return;
    {
      std::lock_guard lock(m_mutex);
      for (auto& file : m_batch) m_queue.push_back(std::move(file));
    }
    m_batch.clear();
    m_batch_bytes = 0;
    if (!m_thread.joinable() && !start_thread()) return;
    m_changed.notify_one();
  }

 private:
  static constexpr std::uint64_t batch_bytes = std::uint64_t{8} << 20;

  // Starts the thread; when the system refuses it, nothing is started early and the flush does all the
  // writing.
  bool start_thread() {
    try {
      m_thread = std::thread([this] { start_handed_over(); });
      return true;
    } catch (const std::system_error&) {
      m_refused = true;
      std::lock_guard lock(m_mutex);
      m_queue.clear();
      return false;
    }
  }

  void start_handed_over() {
    std::unique_lock lock(m_mutex);
    for (;;) {
      m_changed.wait(lock, [&] { return !m_queue.empty() || m_stopping; });
      if (m_stopping) return;
      std::vector<std::string> files = std::exchange(m_queue, {});
      lock.unlock();
      for (const auto& file : files) start_write_back(file);
      lock.lock();
    }
  }

  static void start_write_back(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return;
    (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    ::close(fd);
  }

  std::vector<std::string> m_batch;  // only the unpacking thread touches the batch
  std::uint64_t m_batch_bytes = 0;
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<std::string> m_queue;
  bool m_stopping = false;
  bool m_refused = false;  // the system would not start the thread
  std::thread m_thread;
};

// The destination as the disk writer needs it: a full path without symbolic links of its own, so the
// writer's refusal to pass through links applies only to what the archive itself brings.
core::Result<std::string> resolved_root(const std::filesystem::path& destination, bool must_exist) {
  std::error_code error;
  const std::filesystem::path root = must_exist ? std::filesystem::canonical(destination, error)
                                                : std::filesystem::weakly_canonical(destination, error);
  if (error) return core::fail(std::string(unpack_error));
  return root.string();
}

}  // namespace

core::Result<ArchiveSummary> inspect_archive(const std::filesystem::path& archive_path,
                                             const std::filesystem::path& destination) {
  auto root = resolved_root(destination, false);
  if (!root) return core::fail(root.error());
  return check_entries(archive_path, *root);
}

core::Result<void> extract_archive(const std::filesystem::path& archive_path,
                                   const std::filesystem::path& destination) {
  auto root = resolved_root(destination, true);
  if (!root) return core::fail(root.error());
  auto summary = check_entries(archive_path, *root);
  if (!summary) return core::fail(summary.error());
  std::uint64_t allowance = summary->file_bytes;

  auto reader = open_zip(archive_path);
  if (!reader) return core::fail(reader.error());
  // Declared before the writer, so the writer is closed before a refused archive's files are taken out.
  core::CreatedPaths created{std::filesystem::path(*root)};
  WriteBackStarter write_back;
  Writer writer(archive_write_disk_new());
  if (!writer) return core::fail("extract failed: " + core::system_error_text(ENOMEM));
  // No ARCHIVE_EXTRACT_PERM or _OWNER: modes are masked by the umask and lose set-id bits, owners are ours.
  // Absolute names are refused above, before the destination is prefixed to each name.
  archive_write_disk_set_options(
      writer.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT);

  archive_entry* entry = nullptr;
  for (;;) {
    const int status = archive_read_next_header(reader->get(), &entry);
    if (status == ARCHIVE_EOF) break;
    if (status < ARCHIVE_WARN) return core::fail(std::string(unpack_error));
    const auto target = target_of(*root, archive_entry_pathname(entry));
    if (!target) return core::fail(std::string(unpack_error));
    archive_entry_set_pathname(entry, target->c_str());
    created.note(*target);
    if (const char* link = archive_entry_hardlink(entry); link != nullptr) {
      const auto link_target = target_of(*root, link);
      if (!link_target) return core::fail(std::string(unpack_error));
      archive_entry_set_hardlink(entry, link_target->c_str());
    }
    const bool is_file = archive_entry_filetype(entry) == AE_IFREG;
    const la_int64_t size = archive_entry_size(entry);
    if (archive_write_header(writer.get(), entry) != ARCHIVE_OK) return core::fail(std::string(unpack_error));
    // Only files carry data; a link's target came with its header.
    if (is_file) {
      const std::uint64_t declared = size > 0 ? static_cast<std::uint64_t>(size) : 0;
      if (auto copied = copy_data(reader->get(), writer.get(), declared, allowance); !copied) return copied;
    }
    if (archive_write_finish_entry(writer.get()) != ARCHIVE_OK) return core::fail(std::string(unpack_error));
    if (is_file && size > 0) write_back.written(*target, static_cast<std::uint64_t>(size));
  }
  if (archive_write_close(writer.get()) != ARCHIVE_OK) return core::fail(std::string(unpack_error));
  created.keep();
  return {};
}

}  // namespace install
