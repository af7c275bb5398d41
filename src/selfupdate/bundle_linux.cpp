// SPDX-License-Identifier: MIT
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <openssl/rand.h>
#include <spawn.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>

#include "core/created_paths.h"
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

std::string archive_text(archive* handle) {
  const char* text = archive_error_string(handle);
  return text != nullptr ? text : "unknown archive error";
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

core::Result<void> unpack_archive(std::string_view archive_bytes, const fs::path& dir) {
  std::error_code error;
  const fs::path root = fs::canonical(dir, error);
  if (error)
    return core::fail("could not open the unpack directory: " + core::system_error_text(error.value()));
  // Declared before the writer, so the writer is closed before a refused archive's files are taken out.
  core::CreatedPaths created(root);
  ReadArchive reader(archive_read_new());
  WriteArchive writer(archive_write_disk_new());
  if (!reader || !writer) return core::fail("could not prepare the archive reader");
  archive_read_support_filter_gzip(reader.get());
  archive_read_support_format_tar(reader.get());
  // Paths are made absolute below, so the no-absolute-paths flag cannot be used; entries are checked for that
  // and for ".." here, and libarchive refuses to write through symbolic links.
  archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM |
                                                   ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                   ARCHIVE_EXTRACT_SECURE_NODOTDOT);
  if (archive_read_open_memory(reader.get(), archive_bytes.data(), archive_bytes.size()) != ARCHIVE_OK)
    return core::fail(archive_text(reader.get()));

  while (true) {
    archive_entry* entry = nullptr;
    const int status = archive_read_next_header(reader.get(), &entry);
    if (status == ARCHIVE_EOF) break;
    if (status < ARCHIVE_WARN) return core::fail(archive_text(reader.get()));
    const char* name = archive_entry_pathname(entry);
    auto stripped = strip_first_component(name != nullptr ? name : "");
    if (!stripped) return core::fail(stripped.error());
    if (stripped->empty()) continue;

    const char* link_target = archive_entry_hardlink(entry);
    const auto type = archive_entry_filetype(entry);
    if (link_target != nullptr) {
      auto stripped_target = strip_first_component(link_target);
      if (!stripped_target) return core::fail(stripped_target.error());
      if (stripped_target->empty())
        return core::fail("the entry \"" + std::string(name) + "\" links to the bundle itself");
      archive_entry_set_hardlink(entry, (root / *stripped_target).c_str());
    } else if (type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK) {
      return core::fail("the entry \"" + std::string(name) + "\" is not a file, directory or link");
    }
    // A launcher bundle has no use for set-user-ID or set-group-ID files, which an install run as root would
    // otherwise create.
    archive_entry_set_perm(entry, archive_entry_perm(entry) & 0777);
    const std::string target = (root / *stripped).string();
    archive_entry_set_pathname(entry, target.c_str());
    created.note(target);
    if (archive_write_header(writer.get(), entry) < ARCHIVE_WARN)
      return core::fail(archive_text(writer.get()));
    if (archive_entry_size(entry) > 0) {
      const void* block = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      while (true) {
        const int read = archive_read_data_block(reader.get(), &block, &size, &offset);
        if (read == ARCHIVE_EOF) break;
        if (read < ARCHIVE_WARN) return core::fail(archive_text(reader.get()));
        if (archive_write_data_block(writer.get(), block, size, offset) < ARCHIVE_WARN)
          return core::fail(archive_text(writer.get()));
      }
    }
    if (archive_write_finish_entry(writer.get()) < ARCHIVE_WARN)
      return core::fail(archive_text(writer.get()));
  }
  if (archive_write_close(writer.get()) < ARCHIVE_WARN) return core::fail(archive_text(writer.get()));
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

core::Result<void> install_bundle(const fs::path& bundle, std::string_view archive_bytes,
                                  const InstallOptions& options) {
  const RenameFunction rename =
      options.rename ? options.rename : [](const fs::path& from, const fs::path& to) {
        return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
      };
  struct stat old_bundle {};
  if (stat(bundle.c_str(), &old_bundle) != 0 || !S_ISDIR(old_bundle.st_mode))
    return core::fail("the launcher bundle \"" + bundle.string() + "\" is not a directory");
  const fs::path parent = bundle.parent_path();
  const std::string name = bundle.filename().string();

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

  if (auto unpacked = unpack_archive(archive_bytes, *extract_dir); !unpacked)
    return core::fail("could not unpack the launcher update: " + unpacked.error());
  struct stat marker {};
  if (stat((*extract_dir / bundle_marker).c_str(), &marker) != 0 || !S_ISREG(marker.st_mode))
    return core::fail("the launcher update does not hold a launcher bundle");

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
  // The work directory was made private; the bundle keeps the access the old one had (the privileged script
  // has already seen to that). Desktop caches notice the change by the directory's time. Neither failure
  // changes anything that matters.
  chmod(bundle.c_str(), old_bundle.st_mode & 07777);
  utimensat(AT_FDCWD, bundle.c_str(), nullptr, 0);
  return {};
}

}  // namespace selfupdate
