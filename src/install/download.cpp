// SPDX-License-Identifier: MIT
#include "install/download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <random>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "core/files.h"
#include "core/json.h"
#include "core/sha256.h"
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

// Follows the bytes already written to a file on other threads: one digests them (when a digest is wanted),
// one starts their write-back to the disk (for a flushed file). Receiving, writing, digesting and the disk's
// own writing overlap, and the flush before the rename finds little left to do. Starting write-back can block
// while the disk is busy; it has its own thread so that this never holds up the digest or the writer. The
// bytes to digest are copied into a few fixed slots, so memory stays flat whatever the size; when all slots
// are taken, the writer waits for the digest.
class WrittenBytesFollower {
 public:
  // What a follower digested of a file, handed to the next follower of the same file so that it goes on from
  // there instead of reading the file back: `digest` has taken exactly the first `length` bytes.
  struct Slot {
    std::vector<char> data;
    std::size_t length = 0;
  };
  struct Carried {
    core::Sha256 digest;
    std::uint64_t length = 0;
    std::vector<Slot> slots;  // the buffers, so that the next follower need not allocate and touch them again
  };

  // Follows writes to `fd` from its start, or, given `carried`, from the end of what that follower took.
  WrittenBytesFollower(int fd, bool digest, Durability durability, std::optional<Carried> carried = {})
      : m_fd(fd), m_digesting(digest || carried), m_writing_back(durability == Durability::flushed) {
    if (carried) {
      m_digest = std::move(carried->digest);
      m_written = m_announced = m_writable_to = m_writeback_from = carried->length;
      m_slots = std::move(carried->slots);
    }
    if (m_digesting) {
      m_slots.resize(follow_slots);
      for (std::size_t i = 0; i < follow_slots; ++i) {
        m_slots[i].data.resize(follow_slot);
        m_slots[i].length = 0;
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

  // Hands over the rest, waits until everything is digested, and gives the running digest up for a later
  // follower of the same file; nothing when no digest was kept. The follower takes no more bytes after.
  std::optional<Carried> carry() {
    if (!m_digesting) return std::nullopt;
    if (m_filling && m_slots[*m_filling].length > 0) hand_over_slot();
    stop();
    // The next follower starts write-back from where this one ends: what this one did not start yet would
    // otherwise wait for the flush before the rename.
    if (m_writing_back && m_written > m_writeback_from) write_back(m_writeback_from, m_written);
    m_digesting = false;
    return Carried{std::move(m_digest), m_written, std::move(m_slots)};
  }

 private:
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
  core::Sha256 m_digest;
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

char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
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

std::optional<std::string> hash_file_at(int dir_fd, const std::filesystem::path& path, FinalLink link,
                                        const std::function<void(std::uint64_t)>& done,
                                        const std::atomic<bool>* stop) {
  const int nofollow = link == FinalLink::refuse ? O_NOFOLLOW : 0;
  core::Fd file(::openat(dir_fd, path.c_str(), O_RDONLY | nofollow | O_NOCTTY | O_CLOEXEC));
  if (!file.valid()) return std::nullopt;
  // Read once from start to end: a larger read-ahead keeps a cold disk busy while the digest runs.
  (void)::posix_fadvise(file.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  core::Sha256 digest;
  std::vector<char> block(hash_block);
  for (;;) {
    if (stop != nullptr && stop->load()) return std::nullopt;
    const ssize_t got = ::read(file.get(), block.data(), block.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (got == 0) break;
    digest.update(std::string_view(block.data(), static_cast<std::size_t>(got)));
    if (done) done(static_cast<std::uint64_t>(got));
  }
  return digest.finish();
}

std::optional<std::string> hash_file(const std::filesystem::path& path, const std::atomic<bool>* stop) {
  return hash_file_at(AT_FDCWD, path, FinalLink::follow, {}, stop);
}

namespace {

// At most this many retries in a row follow a request, unless a retry brings the file forward.
constexpr int max_retries = 5;
// A request that brought at least this much more of the file starts the count of retries again: a line that
// breaks every few minutes still finishes a long download, one that brings nothing gives up.
constexpr std::uint64_t fresh_start_bytes = 1 << 20;
// A server's Retry-After is honoured up to this many seconds.
constexpr std::uint64_t retry_after_cap = 60;
// Waits for a retry look at the pause flag this often.
constexpr std::chrono::milliseconds pause_poll{50};

// Everything one download keeps across its requests.
struct Download {
  core::http::Client& client;
  core::Context& ctx;
  const std::string& url;
  const std::optional<std::string>& expected_digest;
  std::string_view phase;
  std::uint64_t size;
  std::filesystem::path part;
  Durability durability;
  std::optional<std::uint64_t> limit;  // the most bytes the file may hold, when the caller knows it
  // The digest of the part file as the last request left it, so a retry in the same download goes on from
  // it rather than reading the file back; trusted only while the file is that long.
  std::optional<WrittenBytesFollower::Carried> carried = std::nullopt;
};

// What one request of a download came to.
struct Attempt {
  enum class Next { placed, retry, fail } next = Next::fail;
  std::string text;                   // the failure text, when the download does not go on
  std::optional<std::uint64_t> wait;  // retry: the server's Retry-After in seconds, or none for backoff
  bool from_zero = false;             // retry: the part file was dropped, so no wait is needed
  std::optional<std::string> digest;  // placed: the digest of the whole part file
  bool resumed = false;               // placed: the file was continued from bytes on the disk
  std::uint64_t have = 0;             // bytes the part file holds now
  std::uint64_t total = 0;            // the progress total
  bool gone = false;                  // fail: the server said the file is not there
};

Attempt failed(std::string text) {
  Attempt attempt;
  attempt.text = std::move(text);
  return attempt;
}

std::optional<std::string> header(const core::http::Head& head, std::string_view name) {
  for (const auto& [key, value] : head.headers)
    if (key == name) return value;
  return std::nullopt;
}

std::optional<std::uint64_t> parse_u64(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The server's validator of a body, as If-Range takes it: a strong ETag, else Last-Modified.
std::optional<std::string> validator_of(const core::http::Head& head) {
  if (auto etag = header(head, "etag"); etag && !etag->starts_with("W/") && !etag->empty()) return etag;
  return header(head, "last-modified");
}

// Creates a file of ours to be written from empty. Whatever stands at `path` is replaced first, never opened:
// a symbolic or hard link planted there, or a file left by a killed run, may lead to a file that is not ours.
// -1 with errno set when that fails (a directory in the way: EISDIR).
int create_anew(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return -1;
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
}

void remove_record(const std::filesystem::path& part) {
  ::unlink(record_path(part).c_str());
}

// Reads a part file's record; nothing when there is none or it cannot be read as one.
std::optional<PartRecord> read_record(const std::filesystem::path& part) {
  core::Fd file(::open(record_path(part).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!file.valid()) return std::nullopt;
  std::string text;
  std::array<char, 4096> block{};
  for (;;) {
    const ssize_t got = ::read(file.get(), block.data(), block.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 || text.size() > (std::size_t{64} << 10)) return std::nullopt;
    if (got == 0) break;
    text.append(block.data(), static_cast<std::size_t>(got));
  }
  return parse_part_record(text);
}

// Writes a part file's record through a temporary file and a rename, so a record is whole or absent.
core::Result<void> write_record(const std::filesystem::path& part, const PartRecord& record) {
  const std::string text = format_part_record(record);
  const auto files = part_files(part);
  const std::filesystem::path& path = files[1];
  const std::filesystem::path& temporary = files[2];
  core::Fd file(create_anew(temporary));
  if (!file.valid()) return core::fail(core::system_error_text(errno));
  if (auto written = core::write_all(file.get(), text); !written) {
    ::unlink(temporary.c_str());
    return written;
  }
  if (const int error = file.close_checked(); error != 0) {
    ::unlink(temporary.c_str());
    return core::fail(core::system_error_text(error));
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    return core::fail(core::system_error_text(error));
  }
  return {};
}

// The record of a part file and the bytes of it a download may continue from (see resumable_bytes).
std::optional<std::pair<PartRecord, std::uint64_t>> resumable_part(const std::filesystem::path& part,
                                                                   const std::string& url,
                                                                   const std::string& expected_digest,
                                                                   std::optional<std::uint64_t> limit) {
  auto record = read_record(part);
  if (!record || record->url != url || !digests_match(record->sha256, expected_digest)) return std::nullopt;
  if (limit && record->size > *limit) return std::nullopt;
  // A link in the part file's place is never continued: the download writes only to a file of its own.
  struct stat info {};
  if (::lstat(part.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_nlink != 1) return std::nullopt;
  const auto have = static_cast<std::uint64_t>(info.st_size);
  if (have == 0 || have > record->size) return std::nullopt;
  return std::pair{*record, have};
}

// The part file this download may continue from. Without an expected digest nothing could catch a stitched
// file, so such a download is never continued.
std::optional<std::pair<PartRecord, std::uint64_t>> resumable(const Download& d) {
  if (!d.expected_digest) return std::nullopt;
  return resumable_part(d.part, d.url, *d.expected_digest, d.limit);
}

// Reads the first `length` bytes of a file into the follower, as if they had just been written. A pause stops
// it between blocks: a part file of gigabytes takes seconds to read back.
core::Result<void> replay(int fd, std::uint64_t length, WrittenBytesFollower& follower,
                          const std::atomic<bool>& paused) {
  std::vector<char> block(hash_block);
  for (std::uint64_t offset = 0; offset < length;) {
    if (paused.load()) return core::fail(std::string(paused_error));
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), length - offset));
    const ssize_t got = ::pread(fd, block.data(), want, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return core::fail(core::system_error_text(errno));
    if (got == 0) return core::fail("the part file is shorter than its record says");
    follower.add(std::string_view(block.data(), static_cast<std::size_t>(got)));
    offset += static_cast<std::uint64_t>(got);
  }
  return {};
}

// Whether a Content-Range is the rest of a file of `size` bytes from `from`.
bool is_rest_of_file(std::string_view value, std::uint64_t from, std::uint64_t size) {
  const auto range = parse_content_range(value);
  return range && range->first == from && range->complete == size && range->last + 1 == size;
}

bool is_transient(long status) {
  return status == 408 || status == 429 || (status >= 500 && status < 600);
}

std::string too_long_error(std::uint64_t limit, const std::string& url) {
  return "download failed: the server sent more than the expected " + std::to_string(limit) +
         " bytes for url (" + url + ")";
}

std::string status_error(long status, const std::string& url) {
  return "download failed: HTTP status " + std::to_string(status) + " for url (" + url + ")";
}

// One request of a download: continues the part file when its record allows, else starts it from zero.
Attempt fetch_once(Download& d) {
  const auto earlier = resumable(d);
  Attempt attempt;
  attempt.total = d.size;
  core::Fd file;
  // Declared after the file, so that it is stopped before the file is closed.
  std::optional<WrittenBytesFollower> follower;
  ProgressThrottle throttle;
  std::optional<core::Result<void>> verdict;  // a refused head: how the download goes on
  bool overrun = false;                       // the server sends more than the file may hold

  const auto start_fresh = [&](const core::http::Head& head) -> core::Result<void> {
    attempt.total = head.content_length.value_or(d.size);
    attempt.resumed = false;
    d.carried.reset();
    remove_record(d.part);
    file.reset(create_anew(d.part));
    if (!file.valid()) return core::fail(core::system_error_text(errno));
    // Without an expected digest nothing could catch a stitched file, so such a download is never continued.
    const auto validator = validator_of(head);
    if (d.expected_digest && head.content_length && validator) {
      if (auto recorded = write_record(d.part, {*d.expected_digest, *head.content_length, d.url, *validator});
          !recorded)
        return recorded;
    }
    follower.emplace(file.get(), d.expected_digest.has_value(), d.durability);
    return {};
  };
  const auto continue_part = [&](const PartRecord& record, std::uint64_t have) -> core::Result<void> {
    attempt.total = record.size;
    attempt.resumed = true;
    file.reset(::open(d.part.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
    if (!file.valid()) return core::fail(core::system_error_text(errno));
    struct stat info {};
    if (::fstat(file.get(), &info) != 0 || info.st_nlink != 1)
      return core::fail("the part file \"" + d.part.string() + "\" is linked elsewhere");
    if (::lseek(file.get(), static_cast<off_t>(have), SEEK_SET) < 0)
      return core::fail(core::system_error_text(errno));
    throttle.downloaded = throttle.reported = have;
    // The bar starts where the file stood, not at zero until the next step's worth has arrived.
    if (have < record.size) emit_progress(d.ctx, d.phase, have, record.size);
    // The digest runs over the whole file: it goes on from the last request's when that took the same bytes,
    // else the bytes already there go in first.
    if (d.carried && d.carried->length == have) {
      follower.emplace(file.get(), true, d.durability, std::exchange(d.carried, std::nullopt));
      return {};
    }
    d.carried.reset();
    follower.emplace(file.get(), true, d.durability);
    return replay(file.get(), have, *follower, d.ctx.install_paused);
  };

  const core::http::HeadHandler on_head = [&](const core::http::Head& head) -> core::Result<void> {
    const long status = head.status;
    if (earlier && status == 206) {
      if (const auto range = header(head, "content-range");
          range && is_rest_of_file(*range, earlier->second, earlier->first.size))
        return continue_part(earlier->first, earlier->second);
      verdict =
          core::fail("download failed: the server sent another part of the file for url (" + d.url + ")");
      return *verdict;
    }
    // Some servers answer a range with a 200 that carries only the range; it is no whole file to start from.
    if (earlier && status == 200 && header(head, "content-range")) {
      verdict = core::fail("download failed: the server sent part of the file as the whole for url (" +
                           d.url + ")");
      return *verdict;
    }
    if (earlier && status == 416) {
      verdict = core::fail(status_error(status, d.url));
      return *verdict;
    }
    if (status >= 200 && status < 300 && status != 206) {
      if (d.limit && head.content_length && *head.content_length > *d.limit) {
        overrun = true;
        return core::fail(too_long_error(*d.limit, d.url));
      }
      return start_fresh(head);
    }
    if (is_transient(status)) {
      attempt.next = Attempt::Next::retry;
      if (status == 429 || status == 503)
        if (auto after = header(head, "retry-after")) attempt.wait = parse_u64(*after);
    }
    return core::fail(status_error(status, d.url));
  };
  // Each chunk is on the disk's way before the next is read; the follower digests it from its own copy.
  const core::http::ChunkHandler on_chunk = [&](std::string_view chunk) -> core::Result<void> {
    // A body without a length (or with a false one) is cut off where the file must end, before the bytes
    // past it reach the disk.
    if (d.limit && chunk.size() > *d.limit - std::min(*d.limit, throttle.downloaded)) {
      overrun = true;
      return core::fail(too_long_error(*d.limit, d.url));
    }
    if (auto written = core::write_all(file.get(), chunk); !written) return written;
    follower->add(chunk);
    if (auto due = throttle.add(chunk.size())) emit_progress(d.ctx, d.phase, *due, attempt.total);
    return {};
  };

  core::http::Request request;
  request.url = d.url;
  request.cancel = &d.ctx.install_paused;
  if (earlier) {
    request.headers.emplace_back("Range", "bytes=" + std::to_string(earlier->second) + "-");
    request.headers.emplace_back("If-Range", earlier->first.validator);
  }
  // A part file that is already whole needs no request: only its digest is left to check.
  const bool whole = earlier && earlier->second == earlier->first.size;
  std::expected<core::http::Head, core::http::Failure> head = core::http::Head{};
  long answered = 0;  // the status of the last head the server sent
  if (whole) {
    if (auto continued = continue_part(earlier->first, earlier->second); !continued)
      return failed(continued.error());
  } else {
    head = d.client.stream(
        request,
        [&](const core::http::Head& got) {
          answered = got.status;
          return on_head(got);
        },
        on_chunk);
  }
  attempt.have = throttle.downloaded;
  if (!head) {
    // The server's own answer that the file is not there: a 404 or 410 that on_head turned into the status
    // failure (rather than a part file to start again or an overlong reply).
    attempt.gone = head.error().stage == core::http::Stage::handler && !overrun && !verdict &&
                   (answered == 404 || answered == 410);
    using core::http::Stage;
    switch (head.error().stage) {
      case Stage::request:
        attempt.next = core::http::worth_retrying(head.error()) ? Attempt::Next::retry : Attempt::Next::fail;
        attempt.text = "download failed: " + head.error().text;
        break;
      case Stage::body:
        attempt.next = Attempt::Next::retry;
        attempt.text = "download interrupted: " + head.error().text;
        break;
      case Stage::reply:
        attempt.next = Attempt::Next::fail;
        attempt.text = "download failed: " + head.error().text;
        break;
      case Stage::proxy:
        attempt.next = Attempt::Next::fail;
        attempt.text = head.error().text;
        break;
      case Stage::cancelled:
        attempt.next = Attempt::Next::fail;
        attempt.text = std::string(paused_error);
        break;
      case Stage::handler:
        attempt.text = head.error().text;
        if (overrun) {
          // What the part file holds came from a reply that is not the file: nothing to go on from.
          ::unlink(d.part.c_str());
          remove_record(d.part);
          d.carried.reset();
        } else if (verdict) {
          // The part file cannot be continued as it stands: the next request starts it from zero.
          ::unlink(d.part.c_str());
          remove_record(d.part);
          attempt.next = Attempt::Next::retry;
          attempt.from_zero = true;
        }
        break;
    }
    if (d.ctx.install_paused.load()) {
      attempt.next = Attempt::Next::fail;
      attempt.text = std::string(paused_error);
    }
    // What was digested stays for the retry, which goes on from it while the part file keeps that length.
    if (follower && attempt.next == Attempt::Next::retry && !attempt.from_zero && d.expected_digest) {
      d.carried = follower->carry();
    }
    return attempt;
  }

  // The layer hands every response's head to on_head, even one without a header block; should that ever not
  // happen, the same status check and part file come from here rather than writing to no file.
  if (!file.valid()) {
    if (auto opened = on_head(*head); !opened) return failed(opened.error());
  }
  attempt.digest = follower->finish();
  // Flushing to the disk before the rename means a placed file is a complete file, even after a crash. Most
  // of it is written already: the follower started the write-back as the bytes came.
  if (d.durability == Durability::flushed && ::fsync(file.get()) != 0)
    return failed(core::system_error_text(errno));
  if (const int error = file.close_checked(); error != 0) return failed(core::system_error_text(error));
  emit_progress(d.ctx, d.phase, attempt.total, attempt.total);
  attempt.next = Attempt::Next::placed;
  return attempt;
}

// The wait before retry number `retry` (0 for the first), as the player is told it: about 1, 2, 4, 8, 16 s,
// give or take a quarter, or the server's Retry-After up to a cap.
std::chrono::milliseconds retry_wait(int retry, std::optional<std::uint64_t> retry_after) {
  if (retry_after) return std::chrono::seconds(std::min(*retry_after, retry_after_cap));
  thread_local std::minstd_rand jitter(std::random_device{}());
  const double factor = 0.75 + 0.5 * std::uniform_real_distribution<double>(0.0, 1.0)(jitter);
  return std::chrono::milliseconds(static_cast<std::int64_t>(1000.0 * (1 << retry) * factor));
}

// Sleeps for `wait` unless a pause comes first; false when it did.
bool wait_unless_paused(const core::Context& ctx, std::chrono::milliseconds wait) {
  const auto until = std::chrono::steady_clock::now() + wait;
  while (!ctx.install_paused.load()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) return true;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause_poll, until - now));
  }
  return false;
}

// Requests until the part file is whole, retrying what a bad line or a busy server breaks off; each retry
// continues where the part file stands.
Attempt fetch_with_retries(Download& d) {
  std::uint64_t moved_on_at = 0;  // what the part file held after the last request that brought it forward
  for (int retry = 0;; ++retry) {
    if (d.ctx.install_paused.load()) return failed(std::string(paused_error));
    Attempt attempt = fetch_once(d);
    if (attempt.next == Attempt::Next::retry && attempt.have >= moved_on_at + fresh_start_bytes) {
      moved_on_at = attempt.have;
      retry = 0;
    }
    if (attempt.next != Attempt::Next::retry || retry == max_retries) {
      if (attempt.next == Attempt::Next::retry) attempt.next = Attempt::Next::fail;
      return attempt;
    }
    if (attempt.from_zero) continue;
    const std::chrono::milliseconds wait = retry_wait(retry, attempt.wait);
    emit_progress(d.ctx, d.phase, attempt.have, attempt.total,
                  static_cast<std::uint64_t>(std::max<std::int64_t>(1, (wait.count() + 999) / 1000)));
    // The setting scales every wait alike; it is one second in the product.
    const auto scaled = wait * d.ctx.settings.download_retry_wait.count() / 1000;
    if (!wait_unless_paused(d.ctx, scaled)) return failed(std::string(paused_error));
  }
}

}  // namespace

std::filesystem::path record_path(const std::filesystem::path& part) {
  std::filesystem::path record = part;
  record += ".json";
  return record;
}

std::string format_part_record(const PartRecord& record) {
  core::Json json = core::Json::object();
  json["sha256"] = record.sha256;
  json["size"] = record.size;
  json["url"] = record.url;
  json["validator"] = record.validator;
  return json.dump();
}

std::optional<PartRecord> parse_part_record(std::string_view text) {
  auto json = core::parse_strict(text);
  if (!json || !json->is_object()) return std::nullopt;
  auto sha256 = core::get_string(*json, "sha256");
  auto size = core::get_u64(*json, "size");
  auto url = core::get_string(*json, "url");
  auto validator = core::get_string(*json, "validator");
  if (!sha256 || !size || !url || !validator) return std::nullopt;
  return PartRecord{*sha256, *size, *url, *validator};
}

std::optional<ContentRange> parse_content_range(std::string_view value) {
  constexpr std::string_view unit = "bytes ";
  if (!value.starts_with(unit)) return std::nullopt;
  value.remove_prefix(unit.size());
  const auto dash = value.find('-');
  const auto slash = value.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) return std::nullopt;
  const auto first = parse_u64(value.substr(0, dash));
  const auto last = parse_u64(value.substr(dash + 1, slash - dash - 1));
  const auto complete = parse_u64(value.substr(slash + 1));
  if (!first || !last || !complete || *first > *last || *last >= *complete) return std::nullopt;
  return ContentRange{*first, *last, *complete};
}

std::optional<std::uint64_t> resumable_bytes(const std::filesystem::path& part, const std::string& url,
                                             const std::string& expected_digest,
                                             std::optional<std::uint64_t> limit) {
  const auto found = resumable_part(part, url, expected_digest, limit);
  if (!found) return std::nullopt;
  return found->second;
}

std::array<std::filesystem::path, 3> part_files(const std::filesystem::path& part) {
  std::filesystem::path temporary = record_path(part);
  temporary += ".tmp";
  return {part, record_path(part), temporary};
}

core::Result<void> download_verified(core::http::Client& client, core::Context& ctx, const std::string& url,
                                     const std::optional<std::string>& expected_digest,
                                     const std::filesystem::path& destination, std::string_view phase,
                                     std::uint64_t size,
                                     const std::optional<std::filesystem::path>& part_override,
                                     Durability durability, std::optional<std::uint64_t> limit) {
  auto downloaded = download_verified_typed(client, ctx, url, expected_digest, destination, phase, size,
                                            part_override, durability, limit);
  if (!downloaded) return core::fail(std::move(downloaded.error().text));
  return {};
}

std::expected<void, DownloadError> download_verified_typed(
    core::http::Client& client, core::Context& ctx, const std::string& url,
    const std::optional<std::string>& expected_digest, const std::filesystem::path& destination,
    std::string_view phase, std::uint64_t size, const std::optional<std::filesystem::path>& part_override,
    Durability durability, std::optional<std::uint64_t> limit) {
  const auto fail = [](std::string text) {
    return std::unexpected(DownloadError{DownloadError::Kind::other, std::move(text)});
  };
  // A request that gave up did so for a pause (wherever that caught it, the flag stays raised), for the
  // server saying the file is not there, or for anything else.
  const auto gave_up = [&ctx](Attempt& attempt) {
    const auto kind = ctx.install_paused.load() ? DownloadError::Kind::paused
                      : attempt.gone            ? DownloadError::Kind::gone
                                                : DownloadError::Kind::other;
    return std::unexpected(DownloadError{kind, std::move(attempt.text)});
  };
  if (destination.has_parent_path()) {
    if (auto made = store::make_directories(destination.parent_path()); !made) return fail(made.error());
  }
  Download d{
      client,     ctx,  url, expected_digest, phase, size, part_override.value_or(part_path(destination)),
      durability, limit};

  Attempt attempt = fetch_with_retries(d);
  if (attempt.next != Attempt::Next::placed) return gave_up(attempt);
  if (expected_digest && (!attempt.digest || !digests_match(*attempt.digest, *expected_digest))) {
    ::unlink(d.part.c_str());
    remove_record(d.part);
    // A continued file may have been stitched from two versions by a server that ignored If-Range: one more
    // download from zero settles whether the file itself is wrong.
    if (!attempt.resumed) return fail(std::string(integrity_error));
    attempt = fetch_with_retries(d);
    if (attempt.next != Attempt::Next::placed) return gave_up(attempt);
    if (!attempt.digest || !digests_match(*attempt.digest, *expected_digest)) {
      ::unlink(d.part.c_str());
      remove_record(d.part);
      return fail(std::string(integrity_error));
    }
  }
  if (::rename(d.part.c_str(), destination.c_str()) != 0) return fail(core::system_error_text(errno));
  remove_record(d.part);
  return {};
}

}  // namespace install
