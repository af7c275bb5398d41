// SPDX-License-Identifier: MIT
#include <fcntl.h>
#include <openssl/rand.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <memory>
#include <utility>

#include "core/disk.h"
#include "core/files.h"
#include "core/swap.h"
#include "core/unpack.h"
#include "selfupdate/bundle.h"
#include "selfupdate/installation.h"

extern char** environ;

namespace selfupdate {

namespace fs = std::filesystem;

namespace {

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
    core::remove_tree(m_path);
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
    if (it->path().filename().string().starts_with(prefix)) core::remove_tree(it->path());
  }
}

// Unpacks the archive into `dir` once there is room for it on that disk, then flushes it there, so that a
// disk that fills up or fails shows here and not in the swapped-in launcher.
core::Result<void> unpack_within_free_space(std::string_view archive_bytes, const fs::path& dir,
                                            const InstallOptions& options) {
  const auto archive = core::ArchiveSource::memory(archive_bytes);
  auto space = core::disk_space(dir);
  if (!space) return core::fail("could not find the free disk space: " + space.error());
  auto size = core::survey_archive(archive, dir, update_archive_rules, space->block_size);
  if (!size) return core::fail("could not unpack the launcher update: " + size.error());
  if (size->disk_bytes > space->free_bytes)
    return core::fail(core::not_enough_space_text("the update", size->disk_bytes, space->free_bytes));
  if (options.after_space_check) options.after_space_check(dir);
  auto written = core::unpack_archive(archive, dir, update_archive_rules);
  if (!written) return core::fail("could not unpack the launcher update: " + written.error());
  if (auto flushed = core::flush_paths(*written); !flushed)
    return core::fail("could not write the launcher update to disk: " + flushed.error());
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

  TRY(unpack_within_free_space(archive_bytes, *extract_dir, options));
  TRY(check_new_tree(*extract_dir, expected));

  // One step where the file system can: the bundle path never stands empty. The old bundle ends up in a
  // work directory and goes with it.
  using Step = core::SwapFailure::Step;
  const fs::path old_in_backup = *backup_dir / name;
  auto swapped = core::swap_trees({*extract_dir, bundle, old_in_backup}, core::SwapMethod::exchange,
                                  {options.rename, options.exchange});
  if (swapped) {
    (void)core::flush_directory(parent);
    return finish_swap(bundle, old_bundle);
  }
  const auto [step, error] = swapped.error();
  if ((step == Step::exchange || step == Step::move_aside) && needs_privileges(error, beside)) {
    TRY(replace_with_privileges(bundle, *extract_dir));
    return finish_swap(bundle, old_bundle);
  }
  switch (step) {
    case Step::exchange:
      return core::fail("could not swap in the new launcher: " + core::system_error_text(error));
    case Step::move_aside:
      return core::fail("could not move the old launcher aside: " + core::system_error_text(error));
    case Step::move_in:
      return core::fail("could not move the new launcher into place: " + core::system_error_text(error));
    case Step::put_back:
      // The user must keep a working launcher: it stays where it is for them to find.
      remove_backup.release();
      return core::fail("could not move the new launcher into place (" + core::system_error_text(error) +
                        "), and the old launcher could not be put back; it is kept at \"" +
                        old_in_backup.string() + "\"");
  }
  return core::fail("could not swap in the new launcher");
}

}  // namespace selfupdate
