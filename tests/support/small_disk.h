// SPDX-License-Identifier: MIT
// A small disk for tests of full-disk behaviour: a tmpfs of a fixed size (and, when asked, a fixed number of
// inodes) that the test mounts on a fresh directory and unmounts again when it is done. Mounting needs root;
// elsewhere the test is skipped with the reason.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "test_support.h"

namespace testsupport {

class SmallDisk {
 public:
  // Mounts a tmpfs of `bytes` bytes (rounded up to whole pages by the kernel) with at most `inodes` inodes
  // (0: the kernel's default); the reason when it cannot be mounted.
  [[nodiscard]] static std::expected<std::unique_ptr<SmallDisk>, std::string> mount(std::uint64_t bytes,
                                                                                    std::uint64_t inodes = 0);
  ~SmallDisk();
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  // The mounted directory.
  const std::filesystem::path& path() const { return m_path; }
  // Bytes and inodes an unprivileged writer may still use.
  std::uint64_t free_bytes() const;
  std::uint64_t free_inodes() const;

 private:
  explicit SmallDisk(std::unique_ptr<TempDir> holder, std::filesystem::path path)
      : m_holder(std::move(holder)), m_path(std::move(path)) {}
  std::unique_ptr<TempDir> m_holder;
  std::filesystem::path m_path;
};

}  // namespace testsupport
