// SPDX-License-Identifier: MIT
#include "core/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

namespace core {

namespace {

// fsync of one path opened read-only; the error number, or 0.
// A directory may be a link the player made to another disk: flushing follows it to the directory itself.
int flush_one(const std::filesystem::path& path, int extra_flags) {
  const int nofollow = (extra_flags & O_DIRECTORY) != 0 ? 0 : O_NOFOLLOW;
  const Fd fd(::open(path.c_str(), O_RDONLY | nofollow | O_NOCTTY | O_CLOEXEC | extra_flags));
  if (!fd.valid()) return errno;
  return ::fsync(fd.get()) == 0 ? 0 : errno;
}

}  // namespace

void Fd::reset(int fd) {
  if (m_fd >= 0) ::close(m_fd);
  m_fd = fd;
}

int Fd::close_checked() {
  const int fd = std::exchange(m_fd, -1);
  if (fd < 0) return 0;
  return ::close(fd) == 0 ? 0 : errno;
}

Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return fail(system_error_text(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

void remove_tree(const std::filesystem::path& path) {
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
}

Result<void> flush_paths(const WrittenPaths& paths, const std::atomic<bool>* stop) {
  // Files first: a directory entry on the disk must never name a file whose data is not.
  for (const auto& file : paths.files) {
    if (stop != nullptr && stop->load()) return fail(std::string(flush_stopped));
    if (const int error = flush_one(file, 0); error != 0) return fail(system_error_text(error));
  }
  for (const auto& dir : paths.directories) {
    if (const int error = flush_one(dir, O_DIRECTORY); error != 0) return fail(system_error_text(error));
  }
  return {};
}

Result<void> flush_directory(const std::filesystem::path& dir) {
  if (const int error = flush_one(dir, O_DIRECTORY); error != 0) return fail(system_error_text(error));
  return {};
}

std::filesystem::path through_link(const std::filesystem::path& path) {
  std::error_code error;
  if (!std::filesystem::is_symlink(path, error)) return path;
  auto target = std::filesystem::canonical(path, error);
  return error ? path : target;
}

Result<std::string> read_text_file(const std::filesystem::path& path, std::uint64_t max_bytes) {
  const Fd fd(::open(path.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) return fail(system_error_text(errno));
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n == 0) return text;
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(system_error_text(errno));
    }
    if (text.size() + static_cast<std::size_t>(n) > max_bytes)
      return fail("the file \"" + path.string() + "\" is too large");
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

Result<void> replace_file(const std::filesystem::path& path, std::string_view bytes) {
  std::string temp = (path.parent_path() / ("." + path.filename().string() + ".XXXXXX")).string();
  // mkstemp makes the file private, which is what every file the launcher keeps should be.
  Fd fd(::mkstemp(temp.data()));
  if (!fd.valid()) return fail(system_error_text(errno));
  const auto written = [&]() -> Result<void> {
    TRY(write_all(fd.get(), bytes));
    if (::fsync(fd.get()) != 0) return fail(system_error_text(errno));
    if (const int error = fd.close_checked(); error != 0) return fail(system_error_text(error));
    if (::rename(temp.c_str(), path.c_str()) != 0) return fail(system_error_text(errno));
    return {};
  }();
  if (!written) {
    ::unlink(temp.c_str());
    return written;
  }
  // The rename itself must reach the disk; a failure here still leaves a complete file either way.
  (void)flush_directory(path.parent_path().empty() ? "." : path.parent_path());
  return {};
}

}  // namespace core
