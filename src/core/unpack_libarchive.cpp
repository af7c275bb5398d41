// SPDX-License-Identifier: MIT
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <limits.h>
#include <locale.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdint>
#include <fstream>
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
#include "core/unpack.h"

namespace core {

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

// Makes this thread read and write names as UTF-8 for as long as it lives, whatever locale the process has
// (a player's "C" locale makes libarchive drop every non-ASCII name). Where the system has no UTF-8 locale,
// names are left to the process locale.
class Utf8Names {
 public:
  Utf8Names() : m_locale(::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr))) {
    if (m_locale != static_cast<locale_t>(nullptr)) m_previous = ::uselocale(m_locale);
  }
  ~Utf8Names() {
    if (m_locale == static_cast<locale_t>(nullptr)) return;
    ::uselocale(m_previous);
    ::freelocale(m_locale);
  }
  Utf8Names(const Utf8Names&) = delete;
  Utf8Names& operator=(const Utf8Names&) = delete;

 private:
  locale_t m_locale;
  locale_t m_previous = LC_GLOBAL_LOCALE;
};

// libarchive's text for the last failure, with the system's text for the error number behind it (a full
// disk says "Write failed: No space left on device (os error 28)").
std::string archive_text(archive* handle) {
  const char* message = archive_error_string(handle);
  std::string text = message != nullptr ? message : "unknown archive error";
  if (const int number = archive_errno(handle); number > 0) text += ": " + system_error_text(number);
  return text;
}

Result<Reader> open_reader(const ArchiveSource& source, ArchiveFormat format) {
  Reader reader(archive_read_new());
  if (!reader) return fail("could not prepare the archive reader: " + system_error_text(ENOMEM));
  if (format == ArchiveFormat::zip) {
    archive_read_support_format_zip(reader.get());
  } else if (format == ArchiveFormat::zip_streamed) {
    archive_read_support_format_zip_streamable(reader.get());
  } else {
    archive_read_support_filter_gzip(reader.get());
    archive_read_support_format_tar(reader.get());
  }
  const int opened = source.in_memory
                         ? archive_read_open_memory(reader.get(), source.bytes.data(), source.bytes.size())
                         : archive_read_open_filename(reader.get(), source.path.c_str(), read_block);
  if (opened != ARCHIVE_OK) return fail(archive_text(reader.get()));
  return reader;
}

// The next entry, nullptr at the end. A header warning is fine (the name is checked all the same); anything
// worse means the archive is damaged.
Result<archive_entry*> next_entry(archive* reader) {
  archive_entry* entry = nullptr;
  const int status = archive_read_next_header(reader, &entry);
  if (status == ARCHIVE_EOF) return nullptr;
  if (status < ARCHIVE_WARN) return fail(archive_text(reader));
  return entry;
}

std::string in_quotes(std::string_view name) {
  return "\"" + std::string(name) + "\"";
}

// A name with its first `strip` components dropped and "." and empty components gone: empty when nothing is
// left. Refuses absolute names and ".." components, which could land outside the destination.
Result<std::string> relative_name(const char* raw, unsigned strip) {
  if (raw == nullptr) return fail("an entry's name cannot be read");
  const std::string_view name = raw;
  if (name.empty()) return fail("an entry has an empty name");
  if (name.front() == '/') return fail("the entry " + in_quotes(name) + " has an absolute path");
  std::string kept;
  unsigned seen = 0;
  std::string_view rest = name;
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    rest.remove_prefix(slash == std::string_view::npos ? rest.size() : slash + 1);
    if (part == "..") return fail("the entry " + in_quotes(name) + " points outside the destination");
    if (part.empty() || part == ".") continue;
    if (seen++ < strip) continue;
    if (!kept.empty()) kept += '/';
    kept += part;
  }
  return kept;
}

// True when a proper prefix of `name` is one of the archive's own symbolic links.
bool passes_through_link(const std::string& name, const std::set<std::string>& links) {
  for (std::size_t slash = name.find('/'); slash != std::string::npos; slash = name.find('/', slash + 1)) {
    if (links.contains(name.substr(0, slash))) return true;
  }
  return false;
}

// An entry that passed every check, with the paths it takes.
struct CheckedEntry {
  std::string target;       // the full path it is written to
  std::string link_target;  // a hard link's full target path; empty for other entries
  mode_t type = 0;
  std::uint64_t size = 0;  // declared, for files
};

// Checks entries against the destination and against the links that earlier entries create.
class EntryChecker {
 public:
  EntryChecker(std::string root, const UnpackRules& rules) : m_root(std::move(root)), m_rules(rules) {}

  // The checked entry, nullopt for one left out by stripping, or why the archive is refused.
  Result<std::optional<CheckedEntry>> check(archive_entry* entry) {
    const char* raw = archive_entry_pathname(entry);
    const std::string shown = raw != nullptr ? raw : "";
    auto name = relative_name(raw, m_rules.strip_components);
    if (!name) return fail(name.error());
    if (name->empty()) return std::optional<CheckedEntry>{};
    CheckedEntry checked;
    checked.type = archive_entry_filetype(entry);
    auto target = place(*name, shown);
    if (!target) return fail(target.error());
    checked.target = std::move(*target);

    if (const char* link = archive_entry_hardlink(entry); link != nullptr) {
      auto link_name = relative_name(link, m_rules.strip_components);
      if (!link_name) return fail(link_name.error());
      if (link_name->empty())
        return fail("the entry " + in_quotes(shown) + " links to the destination itself");
      auto link_target = place(*link_name, shown);
      if (!link_target) return fail(link_target.error());
      checked.link_target = std::move(*link_target);
    }
    // Only what a game or a launcher is made of: device nodes, fifos and sockets have no business in it. A
    // hard link is another name of a file the archive made before it.
    if (checked.link_target.empty() && checked.type != AE_IFREG && checked.type != AE_IFDIR &&
        checked.type != AE_IFLNK)
      return fail("the entry " + in_quotes(shown) + " is not a file, directory or link");
    if (checked.type == AE_IFLNK) {
      const char* link_target = archive_entry_symlink(entry);
      if (link_target == nullptr || !link_stays_inside(*name, link_target))
        return fail("the symlink " + in_quotes(shown) + " points outside the destination");
      m_links.insert(*name);
    }
    if (checked.type == AE_IFREG) {
      // A file whose size is not declared up front could grow without bound.
      if (!archive_entry_size_is_set(entry) || archive_entry_size(entry) < 0)
        return fail("the entry " + in_quotes(shown) + " does not declare its size");
      checked.size = static_cast<std::uint64_t>(archive_entry_size(entry));
    }
    return std::optional<CheckedEntry>{std::move(checked)};
  }

 private:
  // The full path of a relative name, unless it passes through one of the archive's own links.
  Result<std::string> place(const std::string& name, const std::string& shown) {
    if (passes_through_link(name, m_links))
      return fail("the entry " + in_quotes(shown) + " would be written through a symlink");
    std::string target = m_root + "/" + name;
    // Paths this long make the disk writer change the process's working directory, which other threads
    // rely on.
    if (target.size() >= PATH_MAX - 1) return fail("the entry " + in_quotes(shown) + " has too long a name");
    return target;
  }

  std::string m_root;
  const UnpackRules& m_rules;
  std::set<std::string> m_links;
};

std::uint64_t round_up(std::uint64_t bytes, std::uint64_t block) {
  return bytes % block == 0 ? bytes : bytes + (block - bytes % block);
}

// Reads every entry header without writing anything and adds up what the entries declare.
Result<ArchiveSurvey> check_entries(const ArchiveSource& source, const std::string& root,
                                    const UnpackRules& rules, std::uint64_t block_size) {
  const std::uint64_t block = std::max<std::uint64_t>(block_size, 1);
  auto reader = open_reader(source, rules.format);
  if (!reader) return fail(reader.error());
  EntryChecker checker(root, rules);
  ArchiveSurvey survey;
  for (;;) {
    auto entry = next_entry(reader->get());
    if (!entry) return fail(entry.error());
    if (*entry == nullptr) return survey;
    auto checked = checker.check(*entry);
    if (!checked) return fail(checked.error());
    if (*checked) {
      constexpr std::uint64_t limit = std::uint64_t{1} << 62;
      if ((*checked)->size > limit || survey.file_bytes > limit || survey.disk_bytes > limit)
        return fail("the archive declares sizes no disk can hold");
      survey.file_bytes += (*checked)->size;
      survey.disk_bytes += (*checked)->type == AE_IFDIR ? block : round_up((*checked)->size, block);
      ++survey.entries;
    }
    // Skipping the data finds a body cut short here too.
    if (archive_read_data_skip(reader->get()) < ARCHIVE_WARN) return fail(archive_text(reader->get()));
  }
}

constexpr std::string_view more_than_declared = "the archive holds more data than it declares";

bool stopped(const std::atomic<bool>* stop) {
  return stop != nullptr && stop->load();
}

// Hands each data block of the current entry to `block` with its offset, until the entry's end. Anything but
// a clean read fails (the reader warns of a wrong checksum), as does a block that lies beyond the `declared`
// size. A raised stop ends it before the next block.
Result<void> read_data_blocks(archive* reader, std::uint64_t declared, const std::atomic<bool>* stop,
                              const std::function<Result<void>(std::string_view, std::uint64_t)>& block) {
  for (;;) {
    if (stopped(stop)) return fail(std::string(unpack_stopped));
    const void* buffer = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    const int status = archive_read_data_block(reader, &buffer, &size, &offset);
    if (status == ARCHIVE_EOF) return {};
    if (status != ARCHIVE_OK) return fail(archive_text(reader));
    if (offset < 0 || static_cast<std::uint64_t>(offset) > declared ||
        size > declared - static_cast<std::uint64_t>(offset))
      return fail(std::string(more_than_declared));
    TRY(block(std::string_view(static_cast<const char*>(buffer), size), static_cast<std::uint64_t>(offset)));
  }
}

// Copies one file's data. Anything but a complete write fails: the disk writer reports a failed or short
// write (a full disk) only as a warning and would then pad the file to its size. A file may not bring more
// bytes than it declared, nor the archive more than its allowance.
Result<void> copy_data(archive* reader, archive* writer, std::uint64_t declared, std::uint64_t& allowance,
                       const std::atomic<bool>* stop) {
  std::uint64_t written = 0;
  return read_data_blocks(
      reader, declared, stop, [&](std::string_view bytes, std::uint64_t offset) -> Result<void> {
        if (bytes.size() > declared - written || bytes.size() > allowance)
          return fail(std::string(more_than_declared));
        written += bytes.size();
        allowance -= bytes.size();
        if (archive_write_data_block(writer, bytes.data(), bytes.size(), static_cast<la_int64_t>(offset)) !=
            ARCHIVE_OK)
          return fail(archive_text(writer));
        return {};
      });
}

// Starts the disk's write-back of the files unpacked so far, on a thread of its own, so that the flush which
// later makes the unpacked tree durable finds most of it written already instead of starting it all then.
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
    const Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
    if (fd.valid()) (void)::sync_file_range(fd.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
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
Result<std::string> resolved_root(const std::filesystem::path& destination, bool must_exist) {
  std::error_code error;
  const std::filesystem::path root = must_exist ? std::filesystem::canonical(destination, error)
                                                : std::filesystem::weakly_canonical(destination, error);
  if (error) return fail("could not open the folder to unpack into: " + system_error_text(error.value()));
  return root.string();
}

// The directories whose entries an unpack changed: the parent of everything it wrote, up to the root, and
// every directory it made.
class ChangedDirectories {
 public:
  explicit ChangedDirectories(std::string root) : m_root(std::move(root)) { m_dirs.insert(m_root); }

  void wrote(const std::string& target, bool is_directory) {
    if (is_directory) m_dirs.insert(target);
    for (auto slash = target.rfind('/'); slash != std::string::npos && slash > m_root.size();
         slash = target.rfind('/', slash - 1)) {
      if (!m_dirs.insert(target.substr(0, slash)).second) break;
    }
  }

  std::vector<std::filesystem::path> paths() const { return {m_dirs.begin(), m_dirs.end()}; }

 private:
  std::string m_root;
  std::set<std::string> m_dirs;
};

// The process's umask, read without changing it (umask() can only be read by setting it, which would race
// with other threads creating files); 022 when the kernel does not tell.
std::uint32_t process_umask() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (!line.starts_with("Umask:")) continue;
    std::string_view value = std::string_view(line).substr(6);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    std::uint32_t mask = 0;
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), mask, 8);
    if (error == std::errc{} && mask <= 0777) return mask;
    break;
  }
  return 022;
}

int writer_options(KeptModes modes) {
  // No _OWNER: owners are ours. Absolute names are refused by the checks before the destination is
  // prefixed to each name, so the writer's own no-absolute-paths rule cannot be used.
  int options = ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT;
  // Without _PERM modes are masked by the umask and lose set-id bits.
  if (modes == KeptModes::permissions) options |= ARCHIVE_EXTRACT_PERM;
  return options;
}

}  // namespace

std::uint32_t kept_mode(std::uint32_t mode, KeptModes modes) {
  const std::uint32_t permissions = mode & 0777;
  return modes == KeptModes::permissions ? permissions : permissions & ~process_umask();
}

bool link_stays_inside(std::string_view name, std::string_view target) {
  if (target.empty() || target.front() == '/' || target.find('\0') != std::string_view::npos) return false;
  // How deep below the top the link's folder lies, then where each step of the target leads from there.
  std::size_t depth = 0;
  const auto walk = [&depth](std::string_view path, bool whole) {
    while (!path.empty()) {
      const auto slash = path.find('/');
      if (slash == std::string_view::npos && !whole) return true;  // the link's own name
      const std::string_view part = path.substr(0, slash);
      path.remove_prefix(slash == std::string_view::npos ? path.size() : slash + 1);
      if (part.empty() || part == ".") continue;
      if (part != "..") {
        ++depth;
      } else if (depth-- == 0) {
        return false;
      }
    }
    return true;
  };
  return walk(name, false) && walk(target, true);
}

Result<ArchiveSurvey> survey_archive(const ArchiveSource& archive, const std::filesystem::path& destination,
                                     const UnpackRules& rules, std::uint64_t block_size) {
  const Utf8Names utf8_names;
  auto root = resolved_root(destination, false);
  if (!root) return fail(root.error());
  return check_entries(archive, *root, rules, block_size);
}

Result<WrittenPaths> unpack_archive(const ArchiveSource& archive, const std::filesystem::path& destination,
                                    const UnpackRules& rules, const std::atomic<bool>* stop) {
  const Utf8Names utf8_names;
  auto root = resolved_root(destination, true);
  if (!root) return fail(root.error());
  auto survey = check_entries(archive, *root, rules, 1);
  if (!survey) return fail(survey.error());
  std::uint64_t allowance = std::min(survey->file_bytes, rules.max_file_bytes);

  auto reader = open_reader(archive, rules.format);
  if (!reader) return fail(reader.error());
  // Declared before the writer, so the writer is closed before a refused archive's files are taken out.
  CreatedPaths created{std::filesystem::path(*root)};
  WriteBackStarter write_back;
  Writer writer(archive_write_disk_new());
  if (!writer) return fail("could not prepare the archive writer: " + system_error_text(ENOMEM));
  archive_write_disk_set_options(writer.get(), writer_options(rules.modes));

  EntryChecker checker(*root, rules);
  ChangedDirectories directories(*root);
  WrittenPaths written;
  for (;;) {
    if (stopped(stop)) return fail(std::string(unpack_stopped));
    auto next = next_entry(reader->get());
    if (!next) return fail(next.error());
    archive_entry* entry = *next;
    if (entry == nullptr) break;
    auto checked = checker.check(entry);
    if (!checked) return fail(checked.error());
    if (!*checked) continue;
    const CheckedEntry& item = **checked;
    archive_entry_set_pathname(entry, item.target.c_str());
    if (!item.link_target.empty()) archive_entry_set_hardlink(entry, item.link_target.c_str());
    archive_entry_set_perm(entry, kept_mode(archive_entry_perm(entry), rules.modes));
    created.note(item.target);
    if (archive_write_header(writer.get(), entry) != ARCHIVE_OK) return fail(archive_text(writer.get()));
    // Only files carry data; a link's target came with its header.
    if (item.type == AE_IFREG && item.size > 0) {
      TRY(copy_data(reader->get(), writer.get(), item.size, allowance, stop));
    }
    if (archive_write_finish_entry(writer.get()) != ARCHIVE_OK) return fail(archive_text(writer.get()));
    directories.wrote(item.target, item.type == AE_IFDIR);
    if (item.type == AE_IFREG && item.link_target.empty()) {
      written.files.emplace_back(item.target);
      if (item.size > 0) write_back.written(item.target, item.size);
    }
  }
  if (archive_write_close(writer.get()) != ARCHIVE_OK) return fail(archive_text(writer.get()));
  created.keep();
  written.directories = directories.paths();
  return written;
}

Result<void> read_archive_files(const ArchiveSource& archive, const UnpackRules& rules,
                                const std::function<void(const ArchiveFile&)>& begin,
                                const std::function<void(std::string_view)>& data) {
  const Utf8Names utf8_names;
  // A root that cannot clash with a real path's length limit; only the names below it are used.
  const std::string root = "/";
  auto reader = open_reader(archive, rules.format);
  if (!reader) return fail(reader.error());
  EntryChecker checker(root, rules);
  for (;;) {
    auto next = next_entry(reader->get());
    if (!next) return fail(next.error());
    archive_entry* entry = *next;
    if (entry == nullptr) return {};
    auto checked = checker.check(entry);
    if (!checked) return fail(checked.error());
    if (!*checked) continue;
    const CheckedEntry& item = **checked;
    if (!item.link_target.empty() || (item.type != AE_IFREG && item.type != AE_IFLNK)) continue;
    ArchiveFile file;
    file.name = item.target.substr(root.size() + 1);
    if (item.type == AE_IFLNK) {
      const char* target = archive_entry_symlink(entry);
      file.is_link = true;
      file.link_target = target != nullptr ? target : "";
      begin(file);
      continue;
    }
    file.size = item.size;
    file.mode = kept_mode(archive_entry_perm(entry), rules.modes);
    begin(file);
    std::uint64_t received = 0;
    const auto take = [&](std::string_view bytes, std::uint64_t offset) -> Result<void> {
      if (offset < received) return fail(std::string(more_than_declared));
      // Sparse holes come as offsets past what was received: they read as zeros.
      static constexpr char zeros[4096] = {};
      while (received < offset) {
        const auto gap = std::min<std::uint64_t>(sizeof zeros, offset - received);
        data(std::string_view(zeros, gap));
        received += gap;
      }
      data(bytes);
      received += bytes.size();
      return {};
    };
    TRY(read_data_blocks(reader->get(), item.size, nullptr, take));
    if (received != item.size) return fail("the entry \"" + file.name + "\" is shorter than it declares");
  }
}

}  // namespace core
