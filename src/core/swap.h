// SPDX-License-Identifier: MIT
// Putting a complete new directory tree in the place of an old one, so that the place holds the whole old or
// the whole new tree at every moment a reader can see it. Shared by the game install and the self-update.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>

namespace core {

// Renames `from` to `to`, or exchanges the two; 0 or the error number. Tests put another one in to make a
// step fail.
using RenameFunction = std::function<int(const std::filesystem::path& from, const std::filesystem::path& to)>;

// Exchanges two existing paths of one file system atomically. 0 on success, else the error number; ENOSYS,
// EINVAL or EOPNOTSUPP when the system or the file system cannot do it.
[[nodiscard]] int exchange_paths(const std::filesystem::path& a, const std::filesystem::path& b);

// rename(2): 0 or the error number.
[[nodiscard]] int rename_path(const std::filesystem::path& from, const std::filesystem::path& to);

// Whether an exchange failed only because the system or the file system cannot exchange.
[[nodiscard]] bool exchange_unsupported(int error_number);

// The paths of one swap, all on one file system.
struct SwapPlaces {
  std::filesystem::path incoming;  // the complete new tree
  std::filesystem::path target;    // the old tree, which the new one replaces
  std::filesystem::path aside;     // free: where the old tree waits in a swap by renames
};

enum class SwapMethod {
  exchange,  // one atomic exchange where the file system can, else `renames`
  renames,   // move the old tree aside, move the new one in, put the old one back if that fails
};

// The step a swap failed at, with its error number.
struct SwapFailure {
  enum class Step {
    exchange,    // the exchange failed for a reason other than lack of support; nothing moved
    move_aside,  // the old tree could not be moved aside; nothing moved
    move_in,     // the new tree could not take the place; the old one is back in place
    put_back,    // neither could the old tree be put back: it is still at `aside`
  };
  Step step;
  int error;  // for put_back, the error of the move in
};

struct SwapFunctions {
  RenameFunction rename;    // empty: rename_path
  RenameFunction exchange;  // empty: exchange_paths
};

// Swaps the new tree into the target's place. On success the old tree lies at the returned path (`incoming`
// after an exchange, `aside` after renames) for the caller to delete. Only between the two renames of a swap
// by renames is there nothing at the target's path; a caller that can be killed must be ready to put `aside`
// back there.
[[nodiscard]] std::expected<std::filesystem::path, SwapFailure> swap_trees(
    const SwapPlaces& places, SwapMethod method = SwapMethod::exchange, const SwapFunctions& functions = {});

}  // namespace core
