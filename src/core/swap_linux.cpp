// SPDX-License-Identifier: MIT
// The swap on Linux: renameat2 with RENAME_EXCHANGE (Linux 3.15; most local file systems, not every network
// or FUSE one), else two renames.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "core/swap.h"

namespace core {

int exchange_paths(const std::filesystem::path& a, const std::filesystem::path& b) {
  // Called through syscall() so the build does not depend on the C library's wrapper.
  if (::syscall(SYS_renameat2, AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) return 0;
  return errno;
}

int rename_path(const std::filesystem::path& from, const std::filesystem::path& to) {
  return std::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

bool exchange_unsupported(int error_number) {
  return error_number == EINVAL || error_number == ENOSYS || error_number == ENOTSUP ||
         error_number == EOPNOTSUPP;
}

std::expected<std::filesystem::path, SwapFailure> swap_trees(const SwapPlaces& places, SwapMethod method,
                                                             const SwapFunctions& functions) {
  using Step = SwapFailure::Step;
  const RenameFunction& rename = functions.rename ? functions.rename : RenameFunction(rename_path);
  if (method == SwapMethod::exchange) {
    const RenameFunction& exchange = functions.exchange ? functions.exchange : RenameFunction(exchange_paths);
    const int exchanged = exchange(places.incoming, places.target);
    if (exchanged == 0) return places.incoming;
    if (!exchange_unsupported(exchanged)) return std::unexpected(SwapFailure{Step::exchange, exchanged});
  }
  if (const int aside = rename(places.target, places.aside); aside != 0)
    return std::unexpected(SwapFailure{Step::move_aside, aside});
  if (const int in = rename(places.incoming, places.target); in != 0) {
    if (rename(places.aside, places.target) != 0) return std::unexpected(SwapFailure{Step::put_back, in});
    return std::unexpected(SwapFailure{Step::move_in, in});
  }
  return places.aside;
}

}  // namespace core
