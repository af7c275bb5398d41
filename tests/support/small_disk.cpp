// SPDX-License-Identifier: MIT
#include "small_disk.h"

#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace testsupport {

std::expected<std::unique_ptr<SmallDisk>, std::string> SmallDisk::mount(std::uint64_t bytes,
                                                                        std::uint64_t inodes) {
  if (::geteuid() != 0) return std::unexpected("mounting a tmpfs needs root");
  auto holder = std::make_unique<TempDir>();
  // The mount point is a subdirectory, so the temp directory around it stays on the ordinary file
  // system and can be removed after unmounting.
  auto path = holder->path() / "disk";
  std::filesystem::create_directory(path);
  std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
  if (inodes != 0) options += ",nr_inodes=" + std::to_string(inodes);
  if (::mount("brisvane-test", path.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0)
    return std::unexpected(std::string("could not mount a tmpfs: ") + std::strerror(errno));
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<SmallDisk>(new SmallDisk(std::move(holder), std::move(path)));
}

// The unmount happens in the destructor body, before m_holder is destroyed and deletes the
// directory tree.
SmallDisk::~SmallDisk() {
  // A lazy unmount still succeeds when something left a file open on the disk.
  if (::umount(m_path.c_str()) != 0) ::umount2(m_path.c_str(), MNT_DETACH);
}

std::uint64_t SmallDisk::free_bytes() const {
  struct statvfs info {};
  if (::statvfs(m_path.c_str(), &info) != 0) return 0;
  // f_bavail counts blocks of f_frsize bytes: 256 blocks of 4096 bytes are 1048576 bytes. A failed
  // statvfs reads as 0, just like a full disk.
  return static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
}

std::uint64_t SmallDisk::free_inodes() const {
  struct statvfs info {};
  if (::statvfs(m_path.c_str(), &info) != 0) return 0;
  return info.f_favail;
}

}  // namespace testsupport
