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
int flush_one(const std::filesystem::path& path, int extra_flags) {
  const Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC | extra_flags));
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

Result<void> flush_paths(const WrittenPaths& paths) {
  // Files first: a directory entry on the disk must never name a file whose data is not.
  for (const auto& file : paths.files) {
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

}  // namespace core
