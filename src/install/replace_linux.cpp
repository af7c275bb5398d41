// SPDX-License-Identifier: MIT
// The atomic exchange of two paths on Linux: renameat2 with RENAME_EXCHANGE (Linux 3.15; most local file
// systems, not every network or FUSE one).
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "install/replace.h"

namespace install {

int exchange_paths(const std::filesystem::path& a, const std::filesystem::path& b) {
  // Called through syscall() so the build does not depend on the C library's wrapper.
  if (::syscall(SYS_renameat2, AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) return 0;
  return errno;
}

}  // namespace install
