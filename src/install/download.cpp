// SPDX-License-Identifier: MIT
#include "install/download.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "install/progress.h"
#include "store/paths.h"

namespace install {

namespace {

// More than this many bytes since the last progress event make the next one due.
constexpr std::uint64_t progress_step = 2'000'000;
// Existing files are digested in blocks of this size, so memory stays flat for any file size.
constexpr std::size_t hash_block = 1 << 20;
// Written bytes go to the second thread in slots of this size; at most this many slots are on their way.
constexpr std::size_t follow_slot = 2 << 20;
constexpr std::size_t follow_slots = 8;
// Write-back is started for this many bytes at a time: large requests the disk can take in one go.
constexpr std::uint64_t writeback_batch = 8 << 20;

struct DigestDeleter {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using DigestPtr = std::unique_ptr<EVP_MD_CTX, DigestDeleter>;

// A file descriptor closed when it goes away (unless closed earlier with close_checked).
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd = -1) : m_fd(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (m_fd >= 0) ::close(m_fd);
  }
  void reset(int fd) {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = fd;
  }
  int get() const { return m_fd; }
  bool valid() const { return m_fd >= 0; }
  // Closes now and reports the error of close itself, which on some file systems is the write's error.
  int close_checked() {
    const int fd = m_fd;
    m_fd = -1;
    return ::close(fd) == 0 ? 0 : errno;
  }

 private:
  int m_fd;
};

// A running SHA-256.
class Sha256 {
 public:
  Sha256() : m_context(EVP_MD_CTX_new()) {
    m_ok = m_context && EVP_DigestInit_ex(m_context.get(), EVP_sha256(), nullptr) == 1;
  }
  void update(std::string_view bytes) {
    m_ok = m_ok && EVP_DigestUpdate(m_context.get(), bytes.data(), bytes.size()) == 1;
  }
  // The digest as lower-case hex, or nothing when the library failed along the way.
  std::optional<std::string> finish() {
    std::array<unsigned char, EVP_MAX_MD_SIZE> value{};
    unsigned int length = 0;
    if (!m_ok || EVP_DigestFinal_ex(m_context.get(), value.data(), &length) != 1) return std::nullopt;
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(std::size_t{length} * 2);
    for (unsigned int i = 0; i < length; ++i) {
      text.push_back(digits[value[i] >> 4]);
      text.push_back(digits[value[i] & 0x0f]);
    }
    return text;
  }

 private:
  DigestPtr m_context;
  bool m_ok = false;
};

// Follows the bytes already written to a file on other threads: one digests them (when a digest is wanted),
// one starts their write-back to the disk (for a flushed file). Receiving, writing, digesting and the disk's
// own writing overlap, and the flush before the rename finds little left to do. Starting write-back can block
// while the disk is busy; it has its own thread so that this never holds up the digest or the writer. The
// bytes to digest are copied into a few fixed slots, so memory stays flat whatever the size; when all slots
// are taken, the writer waits for the digest.
class WrittenBytesFollower {
 public:
  WrittenBytesFollower(int fd, bool digest, Durability durability)
      : m_fd(fd), m_digesting(digest), m_writing_back(durability == Durability::flushed) {
    if (m_digesting) {
      m_slots.resize(follow_slots);
      for (std::size_t i = 0; i < follow_slots; ++i) {
        m_slots[i].data.resize(follow_slot);
        m_free.push_back(i);
      }
    }
    // Without a thread to be had, the same work is done on the writer's thread instead.
    try {
      if (m_digesting) m_digest_thread = std::thread([this] { digest_handed_over(); });
      if (m_writing_back) m_writeback_thread = std::thread([this] { write_back_handed_over(); });
    } catch (const std::system_error&) {
    }
  }
  WrittenBytesFollower(const WrittenBytesFollower&) = delete;
  WrittenBytesFollower& operator=(const WrittenBytesFollower&) = delete;
  ~WrittenBytesFollower() { stop(); }

  // Takes bytes that were just written at the end of the file.
  void add(std::string_view bytes) {
    m_written += bytes.size();
    if (m_digesting) {
      while (!bytes.empty()) {
        if (!m_filling) m_filling = take_free_slot();
        Slot& slot = m_slots[*m_filling];
        const std::size_t taken = std::min(bytes.size(), follow_slot - slot.length);
        std::memcpy(slot.data.data() + slot.length, bytes.data(), taken);
        slot.length += taken;
        bytes.remove_prefix(taken);
        if (slot.length == follow_slot) hand_over_slot();
      }
    }
    if (m_writing_back && m_written - m_announced >= writeback_batch) announce_written();
  }

  // Hands over the rest, waits until everything is digested, and yields the digest (nothing when none was
  // wanted or the library failed).
  std::optional<std::string> finish() {
    if (m_filling && m_slots[*m_filling].length > 0) hand_over_slot();
    stop();
    if (!m_digesting) return std::nullopt;
    return m_digest.finish();
  }

 private:
  struct Slot {
    std::vector<char> data;
    std::size_t length = 0;
  };

  std::size_t take_free_slot() {
    std::unique_lock lock(m_mutex);
    m_changed.wait(lock, [&] { return !m_free.empty(); });
    const std::size_t index = m_free.front();
    m_free.pop_front();
    m_slots[index].length = 0;
    return index;
  }

  void hand_over_slot() {
    const std::size_t index = *m_filling;
    m_filling.reset();
    if (!m_digest_thread.joinable()) {
      digest(m_slots[index]);
      m_slots[index].length = 0;
      m_free.push_back(index);
      return;
    }
    std::lock_guard lock(m_mutex);
    m_full.push_back(index);
    m_changed.notify_all();
  }

  void announce_written() {
    m_announced = m_written;
    if (!m_writeback_thread.joinable()) {
      write_back(m_writeback_from, m_written);
      m_writeback_from = m_written;
      return;
    }
    std::lock_guard lock(m_mutex);
    m_writable_to = m_written;
    m_changed.notify_all();
  }

  void digest(const Slot& slot) { m_digest.update(std::string_view(slot.data.data(), slot.length)); }

  void write_back(std::uint64_t from, std::uint64_t to) const {
    // Only a hint to start writing: errors show up in the flush before the rename, which waits for all.
    (void)::sync_file_range(m_fd, static_cast<off_t>(from), static_cast<off_t>(to - from),
                            SYNC_FILE_RANGE_WRITE);
  }

  void digest_handed_over() {
    std::unique_lock lock(m_mutex);
    for (;;) {
      m_changed.wait(lock, [&] { return !m_full.empty() || m_stopping; });
      if (m_full.empty()) return;
      const std::size_t index = m_full.front();
      m_full.pop_front();
      lock.unlock();
      digest(m_slots[index]);
      lock.lock();
      m_free.push_back(index);
      m_changed.notify_all();
    }
  }

  // Starts write-back of everything announced since the last start; what is announced while the disk keeps
  // it waiting goes out in one larger request afterwards.
  void write_back_handed_over() {
    std::unique_lock lock(m_mutex);
    for (;;) {
      m_changed.wait(lock, [&] { return m_writable_to > m_writeback_from || m_stopping; });
      if (m_stopping) return;
      const std::uint64_t from = m_writeback_from;
      const std::uint64_t to = m_writable_to;
      m_writeback_from = to;
      lock.unlock();
      write_back(from, to);
      lock.lock();
    }
  }

  // Lets the digest finish what was handed over, then joins both threads; the flush does the rest of the
  // write-back.
  void stop() {
    {
      std::lock_guard lock(m_mutex);
      m_stopping = true;
      m_changed.notify_all();
    }
    if (m_digest_thread.joinable()) m_digest_thread.join();
    if (m_writeback_thread.joinable()) m_writeback_thread.join();
  }

  int m_fd;
  bool m_digesting;
  bool m_writing_back;
  Sha256 m_digest;
  std::vector<Slot> m_slots;
  std::optional<std::size_t> m_filling;  // the slot the writer is filling; only the writer touches it
  std::uint64_t m_written = 0;           // bytes written so far; only the writer touches it
  std::uint64_t m_announced = 0;         // m_written when write-back was last asked for; writer only
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::deque<std::size_t> m_free;
  std::deque<std::size_t> m_full;
  std::uint64_t m_writable_to = 0;     // write-back may start up to here
  std::uint64_t m_writeback_from = 0;  // write-back has been started up to here
  bool m_stopping = false;
  std::thread m_digest_thread;
  std::thread m_writeback_thread;
};

core::Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return core::fail(core::system_error_text(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool is_success(long status) {
  return status >= 200 && status < 300;
}

}  // namespace

std::filesystem::path part_path(const std::filesystem::path& destination) {
  std::filesystem::path part = destination;
  part.replace_extension("part");
  return part;
}

bool digests_match(std::string_view actual, std::string_view expected) {
  if (actual.size() != expected.size()) return false;
  for (std::size_t i = 0; i < actual.size(); ++i) {
    if (ascii_lower(actual[i]) != ascii_lower(expected[i])) return false;
  }
  return true;
}

std::optional<std::uint64_t> ProgressThrottle::add(std::uint64_t chunk_length) {
  downloaded += chunk_length;
  if (downloaded - reported <= progress_step) return std::nullopt;
  reported = downloaded;
  return downloaded;
}

std::optional<std::string> hash_file(const std::filesystem::path& path) {
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) return std::nullopt;
  // Read once from start to end: a larger read-ahead keeps a cold disk busy while the digest runs.
  (void)::posix_fadvise(file.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  Sha256 digest;
  std::vector<char> block(hash_block);
  for (;;) {
    const ssize_t got = ::read(file.get(), block.data(), block.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (got == 0) break;
    digest.update(std::string_view(block.data(), static_cast<std::size_t>(got)));
  }
  return digest.finish();
}

core::Result<void> download_verified(core::http::Client& client, core::Context& ctx, const std::string& url,
                                     const std::optional<std::string>& expected_digest,
                                     const std::filesystem::path& destination, std::string_view phase,
                                     std::uint64_t size,
                                     const std::optional<std::filesystem::path>& part_override,
                                     Durability durability) {
  if (destination.has_parent_path()) {
    if (auto made = store::make_directories(destination.parent_path()); !made) return made;
  }
  const std::filesystem::path part = part_override.value_or(part_path(destination));

  FileDescriptor file;
  // Declared after the file, so that it is stopped before the file is closed.
  std::optional<WrittenBytesFollower> follower;
  ProgressThrottle throttle;
  std::uint64_t total = size;

  // The part file is opened only once a successful head has arrived, so neither a missing response nor an
  // error status touches the disk.
  const core::http::HeadHandler on_head = [&](const core::http::Head& head) -> core::Result<void> {
    if (!is_success(head.status))
      return core::fail("download failed: HTTP status " + std::to_string(head.status) + " for url (" + url +
                        ")");
    total = head.content_length.value_or(size);
    file.reset(::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!file.valid()) return core::fail(core::system_error_text(errno));
    // Without an expected digest nobody reads the digest, so none is computed.
    follower.emplace(file.get(), expected_digest.has_value(), durability);
    return {};
  };
  // Each chunk is on the disk's way before the next is read; the follower digests it from its own copy.
  const core::http::ChunkHandler on_chunk = [&](std::string_view chunk) -> core::Result<void> {
    if (auto written = write_all(file.get(), chunk); !written) return written;
    follower->add(chunk);
    if (auto due = throttle.add(chunk.size())) emit_progress(ctx, phase, *due, total);
    return {};
  };

  core::http::Request request;
  request.url = url;
  auto head = client.stream(request, on_head, on_chunk);
  if (!head) {
    switch (head.error().stage) {
      case core::http::Stage::request:
        return core::fail("download failed: " + head.error().text);
      case core::http::Stage::body:
        return core::fail("download interrupted: " + head.error().text);
      case core::http::Stage::handler:
        return core::fail(head.error().text);
    }
  }

  // The layer hands every response's head to on_head, even one without a header block; should that ever not
  // happen, the same status check and part file come from here rather than writing to no file.
  if (!file.valid()) {
    if (auto opened = on_head(*head); !opened) return opened;
  }
  const std::optional<std::string> actual = follower->finish();
  // Flushing to the disk before the rename means a placed file is a complete file, even after a crash. Most
  // of it is written already: the follower started the write-back as the bytes came.
  if (durability == Durability::flushed && ::fsync(file.get()) != 0)
    return core::fail(core::system_error_text(errno));
  if (const int error = file.close_checked(); error != 0) return core::fail(core::system_error_text(error));

  emit_progress(ctx, phase, total, total);

  if (expected_digest) {
    if (!actual || !digests_match(*actual, *expected_digest)) {
      ::unlink(part.c_str());
      return core::fail(std::string(integrity_error));
    }
  }
  if (::rename(part.c_str(), destination.c_str()) != 0) return core::fail(core::system_error_text(errno));
  return {};
}

}  // namespace install
