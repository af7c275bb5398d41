// SPDX-License-Identifier: MIT
#include "core/disk.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <array>
#include <cerrno>
#include <system_error>

namespace core {

// Measures free and used room and words the result for the player. The space check takes its
// figure from the measurement here and builds its refusal from two formatted sizes. Nothing is
// reserved, so an answer holds only for the moment of the call.
Result<DiskSpace> disk_space(const std::filesystem::path& path) {
  std::filesystem::path probe = path;
  struct statvfs info {};
  while (::statvfs(probe.c_str(), &info) != 0) {
    // Walk up to the directory the path would be created in.
    if (errno != ENOENT || !probe.has_relative_path() || probe == probe.parent_path())
      return fail(system_error_text(errno));
    probe = probe.parent_path();
  }
  // Widened before multiplying, so the product cannot overflow a narrower block-count type.
  return DiskSpace{.free_bytes = static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize,
                   .block_size = info.f_frsize};
}

std::uint64_t disk_usage(const std::filesystem::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return 0;
  // st_blocks counts 512-byte units whatever the file system's block size.
  std::uint64_t total = static_cast<std::uint64_t>(info.st_blocks) * 512;
  if (!S_ISDIR(info.st_mode)) return total;
  std::error_code error;
  std::filesystem::directory_iterator it(path, error);
  // A read error ends the loop but keeps what was summed so far, the directory's own blocks
  // included.
  for (const std::filesystem::directory_iterator end; !error && it != end; it.increment(error))
    total += disk_usage(it->path());
  return total;
}

std::string format_size(std::uint64_t bytes, Rounding rounding) {
  if (bytes < 1000) return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
  static constexpr std::array<const char*, 4> units = {"KB", "MB", "GB", "TB"};
  std::uint64_t unit = 1000;
  for (std::size_t i = 0;; ++i, unit *= 1000) {
    // Tenths of the unit, rounded as asked; computed without overflow for any 64-bit count.
    const std::uint64_t step = unit / 10;
    // For 1,234,567 bytes the KB pass gives 12345 tenths, too many, so the MB pass gives 12: "1.2
    // MB" down, "1.3 MB" up.
    std::uint64_t tenths = bytes / step;
    if (rounding == Rounding::up && bytes % step != 0) ++tenths;
    // Tested after rounding, so 999,950 rounded up becomes "1.0 MB", not "1000.0 KB". TB accepts
    // any count, which ends the loop.
    if (tenths < 10000 || i + 1 == units.size())
      return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " " + units[i];
  }
}

std::string not_enough_space_text(std::string_view what, std::uint64_t needed, std::uint64_t free) {
  // Opposite directions keep a small shortage visible: 1,000,001 needed against 1,000,000 free
  // reads 1.1 MB against 1.0 MB.
  return "Not enough disk space: " + std::string(what) + " needs " + format_size(needed, Rounding::up) +
         ", " + format_size(free, Rounding::down) + " is free.";
}

Result<void> require_free_space(const std::filesystem::path& path, std::uint64_t needed,
                                std::string_view what) {
  auto space = disk_space(path);
  if (!space) return fail(space.error());
  // An exact fit passes.
  if (needed > space->free_bytes) return fail(not_enough_space_text(what, needed, space->free_bytes));
  return {};
}

}  // namespace core
