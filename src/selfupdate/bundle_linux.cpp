// SPDX-License-Identifier: MIT
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <openssl/rand.h>
#include <spawn.h>
#include <sys/auxv.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <memory>
#include <utility>

#include "core/created_paths.h"
#include "core/disk.h"
#include "selfupdate/bundle.h"

extern char** environ;

namespace selfupdate {

namespace fs = std::filesystem;

namespace {

struct ReadArchiveDeleter {
  void operator()(archive* handle) const { archive_read_free(handle); }
};
struct WriteArchiveDeleter {
  void operator()(archive* handle) const { archive_write_free(handle); }
};
using ReadArchive = std::unique_ptr<archive, ReadArchiveDeleter>;
using WriteArchive = std::unique_ptr<archive, WriteArchiveDeleter>;

// The script run with administrator rights. It is fixed text: the paths only ever arrive as its positional
// arguments, so no character in them can change what it does. The new tree takes the old bundle's owner and
// mode, and a failed move into place puts the old bundle back.
constexpr const char* privileged_script =
    "set -u\n"
    "bundle=$1 new=$2 old=$3\n"
    "[ -d \"$bundle\" ] && [ -d \"$new\" ] && [ ! -e \"$old\" ] && [ ! -L \"$old\" ] || exit 1\n"
    "chown -R --reference=\"$bundle\" -- \"$new\" && chmod --reference=\"$bundle\" -- \"$new\" || exit 1\n"
    "mv -T -- \"$bundle\" \"$old\" || exit 1\n"
    "if mv -T -- \"$new\" \"$bundle\"; then rm -rf -- \"$old\"; exit 0; fi\n"
    "rm -rf -- \"$bundle\"\n"
    "mv -T -- \"$old\" \"$bundle\"\n"
    "exit 1\n";

// libarchive's text for the last failure, with the system's text for the error number behind it (a full
// disk says "Write failed: No space left on device (os error 28)").
std::string archive_text(archive* handle) {
  const char* message = archive_error_string(handle);
  std::string text = message != nullptr ? message : "unknown archive error";
  if (const int number = archive_errno(handle); number > 0) text += ": " + core::system_error_text(number);
  return text;
}

// The path of an entry with its first component dropped; empty for the top-level directory itself. Fails for
// absolute paths and ".." components, which could land outside the target directory.
core::Result<std::string> strip_first_component(std::string_view path) {
  if (path.empty()) return core::fail("an entry has an empty name");
  if (path.front() == '/') return core::fail("the entry \"" + std::string(path) + "\" has an absolute path");
  std::vector<std::string_view> parts;
  std::string_view rest = path;
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const auto part = rest.substr(0, slash);
    if (part == "..") return core::fail("the entry \"" + std::string(path) + "\" points outside the bundle");
    if (!part.empty() && part != ".") parts.push_back(part);
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  std::string stripped;
  for (size_t i = 1; i < parts.size(); ++i) {
    if (!stripped.empty()) stripped += '/';
    stripped += parts[i];
  }
  return stripped;
}

// An entry that passed the checks every entry must pass before anything is written.
struct CheckedEntry {
  std::string path;         // with the first component dropped; empty for the top-level directory
  std::string link_target;  // a hard link's target, likewise; empty for other entries
  bool is_directory = false;
};

core::Result<CheckedEntry> check_entry(archive_entry* entry) {
  const char* raw_name = archive_entry_pathname(entry);
  const std::string name = raw_name != nullptr ? raw_name : "";
  auto path = strip_first_component(name);
  if (!path) return core::fail(path.error());
  CheckedEntry checked{std::move(*path), "", archive_entry_filetype(entry) == AE_IFDIR};
  if (const char* link_target = archive_entry_hardlink(entry); link_target != nullptr) {
    auto target = strip_first_component(link_target);
    if (!target) return core::fail(target.error());
    if (target->empty()) return core::fail("the entry \"" + name + "\" links to the bundle itself");
    checked.link_target = std::move(*target);
    return checked;
  }
  const auto type = archive_entry_filetype(entry);
  if (type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK)
    return core::fail("the entry \"" + name + "\" is not a file, directory or link");
  if (archive_entry_size_is_set(entry) && archive_entry_size(entry) < 0)
    return core::fail("the entry \"" + name + "\" has a negative size");
  return checked;
}

// A reader of the gzip-compressed tar archive held in `bytes`.
core::Result<ReadArchive> open_reader(std::string_view bytes) {
  ReadArchive reader(archive_read_new());
  if (!reader) return core::fail("could not prepare the archive reader");
  archive_read_support_filter_gzip(reader.get());
  archive_read_support_format_tar(reader.get());
  if (archive_read_open_memory(reader.get(), bytes.data(), bytes.size()) != ARCHIVE_OK)
    return core::fail(archive_text(reader.get()));
  return reader;
}

// The next entry, nullptr at the end. A warning is a failure too: it means something of the archive was lost.
core::Result<archive_entry*> next_entry(archive* reader) {
  archive_entry* entry = nullptr;
  const int status = archive_read_next_header(reader, &entry);
  if (status == ARCHIVE_EOF) return nullptr;
  if (status != ARCHIVE_OK) return core::fail(archive_text(reader));
  return entry;
}

std::uint64_t round_up(std::uint64_t bytes, std::uint64_t block) {
  return bytes % block == 0 ? bytes : bytes + (block - bytes % block);
}

bool is_permission_error(int error_number) {
  return error_number == EACCES || error_number == EPERM;
}

// A fresh directory `base/prefixXXXXXX`; fails with the error number.
std::expected<fs::path, int> make_temp_dir(const fs::path& base, const std::string& prefix) {
  std::string pattern = (base / (prefix + "XXXXXX")).string();
  if (mkdtemp(pattern.data()) == nullptr) return std::unexpected(errno);
  return fs::path(pattern);
}

// Removes a directory tree when it goes out of scope, unless released; failures only leave litter behind.
class RemoveOnExit {
 public:
  explicit RemoveOnExit(fs::path path) : m_path(std::move(path)) {}
  ~RemoveOnExit() {
    if (m_path.empty()) return;
    std::error_code ignored;
    fs::remove_all(m_path, ignored);
  }
  RemoveOnExit(const RemoveOnExit&) = delete;
  RemoveOnExit& operator=(const RemoveOnExit&) = delete;
  void release() { m_path.clear(); }

 private:
  fs::path m_path;
};

std::string random_suffix() {
  unsigned char bytes[6];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return std::to_string(getpid());
  static constexpr char hex[] = "0123456789abcdef";
  std::string text;
  for (const unsigned char b : bytes) {
    text += hex[b >> 4];
    text += hex[b & 0x0F];
  }
  return text;
}

// Runs a command (looked up on PATH) and waits for it; the exit status, or a text when it could not run.
core::Result<int> run_and_wait(const std::vector<std::string>& command) {
  std::vector<char*> argv;
  argv.reserve(command.size() + 1);
  for (const auto& argument : command) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (const int error = posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ); error != 0)
    return core::fail("could not run " + command.front() + ": " + core::system_error_text(error));
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR)
      return core::fail("could not wait for " + command.front() + ": " + core::system_error_text(errno));
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

core::Result<void> replace_with_privileges(const fs::path& bundle, const fs::path& new_tree) {
  const fs::path backup =
      bundle.parent_path() / ("." + bundle.filename().string() + ".update-old-" + random_suffix());
  auto status = run_and_wait(privileged_replace_command(bundle, new_tree, backup));
  if (!status) return core::fail(status.error());
  // pkexec answers 126 when the user dismissed the dialog and 127 when authorisation failed.
  if (*status == 126 || *status == 127)
    return core::fail("the administrator authorisation to replace the launcher was cancelled or refused");
  if (*status != 0)
    return core::fail("replacing the launcher with administrator rights failed (exit status " +
                      std::to_string(*status) + ")");
  std::error_code error;
  if (fs::exists(new_tree, error))
    return core::fail("replacing the launcher with administrator rights left the launcher unchanged");
  return {};
}

// An exclusive hold on updating the bundles of one directory, released when the value goes: two launchers
// never update the same bundle at once, nor clear away each other's work.
class UpdateLock {
 public:
  explicit UpdateLock(int fd) : m_fd(fd) {}
  ~UpdateLock() {
    if (m_fd >= 0) close(m_fd);
  }
  UpdateLock(UpdateLock&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
  UpdateLock(const UpdateLock&) = delete;
  UpdateLock& operator=(const UpdateLock&) = delete;
  UpdateLock& operator=(UpdateLock&&) = delete;

 private:
  int m_fd;
};

core::Result<UpdateLock> lock_updates(const fs::path& parent) {
  const int fd = open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return core::fail("could not open the launcher's folder: " + core::system_error_text(errno));
  UpdateLock lock(fd);
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return core::fail("another launcher update is in progress");
    return core::fail("could not lock the launcher's folder: " + core::system_error_text(errno));
  }
  return lock;
}

// Clears the work directories an interrupted update (a kill, a power cut) left beside the bundle. Only run
// under the update lock; what cannot be removed stays as litter.
void remove_leftovers(const fs::path& parent, const std::string& name) {
  const std::string prefix = "." + name + ".update-";
  std::error_code error;
  for (fs::directory_iterator it(parent, error), end; !error && it != end; it.increment(error)) {
    if (!it->path().filename().string().starts_with(prefix)) continue;
    std::error_code ignored;
    fs::remove_all(it->path(), ignored);
  }
}

int exchange_paths(const fs::path& from, const fs::path& to) {
  return renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_EXCHANGE) == 0 ? 0 : errno;
}

// Unpacks the archive into `dir` once there is room for it on that disk, then flushes it there, so that a
// disk that fills up or fails shows here and not in the swapped-in launcher.
core::Result<void> unpack_within_free_space(std::string_view archive_bytes, const fs::path& dir,
                                            const InstallOptions& options) {
  auto space = core::disk_space(dir);
  if (!space) return core::fail("could not find the free disk space: " + space.error());
  auto size = survey_archive(archive_bytes, space->block_size);
  if (!size) return core::fail("could not unpack the launcher update: " + size.error());
  if (size->disk_bytes > space->free_bytes)
    return core::fail(core::not_enough_space_text("the update", size->disk_bytes, space->free_bytes));
  if (options.after_space_check) options.after_space_check(dir);
  if (auto unpacked = unpack_archive(archive_bytes, dir, size->file_bytes); !unpacked)
    return core::fail("could not unpack the launcher update: " + unpacked.error());

  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0)
    return core::fail("could not write the launcher update to disk: " + core::system_error_text(errno));
  const int synced = syncfs(fd) == 0 ? 0 : errno;
  close(fd);
  if (synced != 0)
    return core::fail("could not write the launcher update to disk: " + core::system_error_text(synced));
  return {};
}

// Whether the unpacked tree is the launcher the release names, newer than the running one, with the
// executable the restart will start.
core::Result<void> check_new_tree(const fs::path& tree, const Expectations& expected) {
  struct stat info {};
  const fs::path marker = tree / bundle_marker;
  if (lstat(marker.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
    return core::fail("the launcher update does not hold a launcher bundle");
  auto version = read_marker_version(marker);
  if (!version) return core::fail("the launcher update does not say its version");
  if (compare_versions(*version, expected.version) != std::strong_ordering::equal)
    return core::fail("the launcher update is version " + to_string(*version) + ", not " +
                      to_string(expected.version) + " as its release says");
  if (compare_versions(*version, expected.running) != std::strong_ordering::greater)
    return core::fail("the launcher update " + to_string(*version) +
                      " is not newer than the running launcher " + to_string(expected.running));
  const fs::path executable = tree / expected.executable_name;
  if (expected.executable_name.empty() || expected.executable_name.find('/') != std::string::npos ||
      lstat(executable.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || (info.st_mode & S_IXUSR) == 0 ||
      info.st_size == 0)
    return core::fail("the launcher update does not hold the launcher \"" + expected.executable_name +
                      "\" as an executable file");
  return {};
}

// After the swap: the work directory was made private, so the bundle takes the old one's access (the
// privileged script has already seen to that), and desktop caches notice the change by the directory's time.
// Neither failure changes anything that matters.
core::Result<void> finish_swap(const fs::path& bundle, const struct stat& old_bundle) {
  chmod(bundle.c_str(), old_bundle.st_mode & 07777);
  utimensat(AT_FDCWD, bundle.c_str(), nullptr, 0);
  return {};
}

}  // namespace

core::Result<fs::path> running_executable(const core::Context& ctx) {
  if (!ctx.self_path.empty()) return ctx.self_path;
  std::error_code error;
  fs::path path = fs::read_symlink("/proc/self/exe", error);
  if (error)
    return core::fail("could not find the running launcher: " + core::system_error_text(error.value()));
  // Once the bundle has been swapped the link names the removed old file; the name the program was started
  // under still leads to the bundle.
  constexpr std::string_view deleted = " (deleted)";
  if (path.string().ends_with(deleted)) {
    // NOLINTNEXTLINE(performance-no-int-to-ptr): getauxval hands this pointer back as an integer.
    const auto* started_as = reinterpret_cast<const char*>(getauxval(AT_EXECFN));
    if (started_as == nullptr || started_as[0] == '\0')
      return core::fail("could not find the running launcher: its file was replaced");
    // That name may be a symbolic link outside the bundle (say ~/bin/brisvane-launcher) or relative to the
    // working directory; the bundle is where it leads now.
    fs::path resolved = fs::canonical(started_as, error);
    if (error) return core::fail("could not find the running launcher: its file was replaced");
    return resolved;
  }
  return path;
}

core::Result<fs::path> bundle_dir_of(const fs::path& executable) {
  const fs::path dir = executable.parent_path();
  if (dir.empty())
    return core::fail("the launcher at \"" + executable.string() + "\" is not inside a directory");
  struct stat marker {};
  if (stat((dir / bundle_marker).c_str(), &marker) != 0 || !S_ISREG(marker.st_mode))
    return core::fail("the launcher at \"" + executable.string() +
                      "\" is not installed as a launcher bundle");
  return dir;
}

core::Result<std::optional<Installation>> find_installation(const core::Context& ctx) {
  auto executable = running_executable(ctx);
  if (!executable) return core::fail(executable.error());
  auto bundle = bundle_dir_of(*executable);
  if (!bundle) return std::optional<Installation>{};
  std::error_code error;
  fs::path working_dir = fs::current_path(error);
  if (error) working_dir.clear();
  return Installation{*bundle, *bundle / executable->filename(), std::move(working_dir)};
}

core::Result<Version> read_marker_version(const fs::path& marker) {
  constexpr std::size_t longest = std::size_t{64} << 10;
  std::ifstream file(marker, std::ios::binary);
  if (!file) return core::fail("the bundle marker cannot be read");
  std::string text(longest + 1, '\0');
  file.read(text.data(), static_cast<std::streamsize>(text.size()));
  if (file.bad()) return core::fail("the bundle marker cannot be read");
  text.resize(static_cast<std::size_t>(file.gcount()));
  if (text.size() > longest) return core::fail("the bundle marker is too long");

  std::optional<Version> version;
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    const auto equals = line.find('=');
    if (equals == std::string_view::npos)
      return core::fail("the bundle marker has a line that is not key=value");
    if (line.substr(0, equals) != "version") continue;
    if (version) return core::fail("the bundle marker names more than one version");
    auto parsed = parse_version(line.substr(equals + 1));
    if (!parsed) return core::fail("the bundle marker's version is not valid: " + parsed.error());
    version = std::move(*parsed);
  }
  if (!version) return core::fail("the bundle marker names no version");
  return std::move(*version);
}

core::Result<UnpackedSize> survey_archive(std::string_view archive_bytes, std::uint64_t block_size) {
  const std::uint64_t block = block_size == 0 ? 1 : block_size;
  auto reader = open_reader(archive_bytes);
  if (!reader) return core::fail(reader.error());
  UnpackedSize size;
  while (true) {
    auto entry = next_entry(reader->get());
    if (!entry) return core::fail(entry.error());
    if (*entry == nullptr) break;
    auto checked = check_entry(*entry);
    if (!checked) return core::fail(checked.error());
    if (checked->path.empty()) continue;
    if (checked->is_directory) {
      size.disk_bytes += block;
      continue;
    }
    // Reading the next header skips this entry's data, so a body cut short is found here too.
    const auto bytes = static_cast<std::uint64_t>(archive_entry_size(*entry));
    constexpr std::uint64_t limit = std::uint64_t{1} << 62;
    if (bytes > limit || size.file_bytes > limit || size.disk_bytes > limit)
      return core::fail("the archive declares sizes no disk can hold");
    size.file_bytes += bytes;
    size.disk_bytes += round_up(bytes, block);
  }
  return size;
}

core::Result<void> unpack_archive(std::string_view archive_bytes, const fs::path& dir,
                                  std::uint64_t max_bytes) {
  auto opened = open_reader(archive_bytes);
  if (!opened) return core::fail(opened.error());
  ReadArchive reader = std::move(*opened);
  std::error_code error;
  const fs::path root = fs::canonical(dir, error);
  if (error)
    return core::fail("could not open the unpack directory: " + core::system_error_text(error.value()));
  // Declared before the writer, so the writer is closed before a refused archive's files are taken out.
  core::CreatedPaths created(root);
  WriteArchive writer(archive_write_disk_new());
  if (!writer) return core::fail("could not prepare the archive writer");
  // Paths are made absolute below, so the no-absolute-paths flag cannot be used; entries are checked for that
  // and for ".." here, and libarchive refuses to write through symbolic links.
  archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM |
                                                   ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                   ARCHIVE_EXTRACT_SECURE_NODOTDOT);

  // Anything short of complete success, a warning included, fails the unpack: libarchive reports a write
  // that failed or fell short (a full disk) as a warning and pads the file to its declared size.
  std::uint64_t written = 0;
  while (true) {
    auto next = next_entry(reader.get());
    if (!next) return core::fail(next.error());
    archive_entry* entry = *next;
    if (entry == nullptr) break;
    auto checked = check_entry(entry);
    if (!checked) return core::fail(checked.error());
    if (checked->path.empty()) continue;
    if (!checked->link_target.empty())
      archive_entry_set_hardlink(entry, (root / checked->link_target).c_str());
    // A launcher bundle has no use for set-user-ID or set-group-ID files, which an install run as root would
    // otherwise create.
    archive_entry_set_perm(entry, archive_entry_perm(entry) & 0777);
    const std::string target = (root / checked->path).string();
    archive_entry_set_pathname(entry, target.c_str());
    created.note(target);
    if (archive_write_header(writer.get(), entry) != ARCHIVE_OK)
      return core::fail(archive_text(writer.get()));
    if (archive_entry_size(entry) > 0) {
      const auto declared = static_cast<std::uint64_t>(archive_entry_size(entry));
      const void* block = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      while (true) {
        const int read = archive_read_data_block(reader.get(), &block, &size, &offset);
        if (read == ARCHIVE_EOF) break;
        if (read != ARCHIVE_OK) return core::fail(archive_text(reader.get()));
        written += size;
        if (offset < 0 || static_cast<std::uint64_t>(offset) + size > declared || written > max_bytes)
          return core::fail("the archive holds more data than it declares");
        if (archive_write_data_block(writer.get(), block, size, offset) != ARCHIVE_OK)
          return core::fail(archive_text(writer.get()));
      }
    }
    if (archive_write_finish_entry(writer.get()) != ARCHIVE_OK) return core::fail(archive_text(writer.get()));
  }
  if (archive_write_close(writer.get()) != ARCHIVE_OK) return core::fail(archive_text(writer.get()));
  created.keep();
  return {};
}

std::vector<std::string> privileged_replace_command(const fs::path& bundle, const fs::path& new_tree,
                                                    const fs::path& backup) {
  return {"pkexec",        "/bin/sh",         "-c",           privileged_script, "brisvane-launcher-update",
          bundle.string(), new_tree.string(), backup.string()};
}

bool needs_privileges(int error_number, bool work_dirs_beside_bundle) {
  return is_permission_error(error_number) || (error_number == EXDEV && !work_dirs_beside_bundle);
}

void clear_interrupted_updates(const fs::path& bundle) {
  // With no bundle at its path, a backup beside it may hold the only launcher left.
  struct stat info {};
  if (stat(bundle.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return;
  const fs::path parent = bundle.parent_path();
  if (auto lock = lock_updates(parent); lock) remove_leftovers(parent, bundle.filename().string());
}

core::Result<void> install_bundle(const fs::path& bundle, std::string_view archive_bytes,
                                  const Expectations& expected, const InstallOptions& options) {
  const RenameFunction rename =
      options.rename ? options.rename : [](const fs::path& from, const fs::path& to) {
        return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
      };
  const RenameFunction exchange = options.exchange ? options.exchange : exchange_paths;
  struct stat old_bundle {};
  if (stat(bundle.c_str(), &old_bundle) != 0 || !S_ISDIR(old_bundle.st_mode))
    return core::fail("the launcher bundle \"" + bundle.string() + "\" is not a directory");
  const fs::path parent = bundle.parent_path();
  const std::string name = bundle.filename().string();
  auto lock = lock_updates(parent);
  if (!lock) return core::fail(lock.error());
  remove_leftovers(parent, name);

  // Work directories beside the bundle keep every move a rename within one file system. Where the user may
  // not write there, they go to the temp directory and the swap needs administrator rights anyway.
  bool beside = true;
  auto backup_dir = make_temp_dir(parent, "." + name + ".update-backup-");
  if (!backup_dir && (is_permission_error(backup_dir.error()) || backup_dir.error() == EROFS)) {
    beside = false;
    std::error_code error;
    const fs::path temp = fs::temp_directory_path(error);
    if (error)
      return core::fail("could not find the temp directory: " + core::system_error_text(error.value()));
    backup_dir = make_temp_dir(temp, "brisvane-update-backup-");
  }
  if (!backup_dir)
    return core::fail("could not create a work directory: " + core::system_error_text(backup_dir.error()));
  RemoveOnExit remove_backup(*backup_dir);
  auto extract_dir =
      make_temp_dir(backup_dir->parent_path(), beside ? "." + name + ".update-new-" : "brisvane-update-new-");
  if (!extract_dir)
    return core::fail("could not create a work directory: " + core::system_error_text(extract_dir.error()));
  RemoveOnExit remove_extract(*extract_dir);

  if (auto unpacked = unpack_within_free_space(archive_bytes, *extract_dir, options); !unpacked)
    return core::fail(unpacked.error());
  if (auto checked = check_new_tree(*extract_dir, expected); !checked) return core::fail(checked.error());

  // One step where the file system can: the bundle path never stands empty. The old bundle ends up at the
  // work directory's path and goes with it.
  const int exchanged = exchange(*extract_dir, bundle);
  if (exchanged == 0) return finish_swap(bundle, old_bundle);
  if (needs_privileges(exchanged, beside)) {
    if (auto replaced = replace_with_privileges(bundle, *extract_dir); !replaced)
      return core::fail(replaced.error());
    return finish_swap(bundle, old_bundle);
  }
  if (exchanged != EINVAL && exchanged != ENOSYS && exchanged != EOPNOTSUPP)
    return core::fail("could not swap in the new launcher: " + core::system_error_text(exchanged));

  const fs::path old_in_backup = *backup_dir / name;
  if (const int moved = rename(bundle, old_in_backup); moved != 0) {
    if (!needs_privileges(moved, beside))
      return core::fail("could not move the old launcher aside: " + core::system_error_text(moved));
    if (auto replaced = replace_with_privileges(bundle, *extract_dir); !replaced)
      return core::fail(replaced.error());
  } else {
    std::error_code ignored;
    fs::remove_all(bundle, ignored);
    if (const int placed = rename(*extract_dir, bundle); placed != 0) {
      // The user must keep a working launcher: the old bundle goes back where it was.
      if (const int restored = rename(old_in_backup, bundle); restored != 0) {
        remove_backup.release();
        return core::fail("could not move the new launcher into place (" + core::system_error_text(placed) +
                          "), and the old launcher could not be put back; it is kept at \"" +
                          old_in_backup.string() + "\"");
      }
      return core::fail("could not move the new launcher into place: " + core::system_error_text(placed));
    }
  }
  return finish_swap(bundle, old_bundle);
}

}  // namespace selfupdate
