// SPDX-License-Identifier: MIT
#include "install/replace.h"

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "core/disk.h"

namespace install {

namespace {

void remove_tree(const std::filesystem::path& path) {
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
}

bool missing_or_empty(const std::filesystem::path& dir) {
  std::error_code error;
  const bool empty = std::filesystem::is_empty(dir, error);
  if (!error) return empty;
  return error == std::errc::no_such_file_or_directory;
}

core::Result<void> rename_path(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (std::rename(from.c_str(), to.c_str()) != 0) return core::fail(core::system_error_text(errno));
  return {};
}

core::Result<void> swap_by_renames(const ShellPlaces& places) {
  // Only between these two renames is there no shell at the game directory's path; a run killed there
  // finds the old shell in `previous` and puts it back (tidy_shell_places).
  if (auto aside = rename_path(places.game, places.previous); !aside) return aside;
  if (auto in = rename_path(places.incoming, places.game); !in) {
    // Put the old shell back; should even that fail, the next run restores it from `previous`.
    (void)std::rename(places.previous.c_str(), places.game.c_str());
    return in;
  }
  // Through the trash, so a half-deleted old shell is never taken for one to restore.
  if (std::rename(places.previous.c_str(), places.trash.c_str()) == 0) {
    remove_tree(places.trash);
  } else {
    remove_tree(places.previous);
  }
  return {};
}

}  // namespace

ShellPlaces shell_places(const std::filesystem::path& game_dir) {
  const auto parent = game_dir.parent_path();
  const auto name = game_dir.filename().string();
  return {.game = game_dir,
          .incoming = parent / ("." + name + "-incoming"),
          .previous = parent / ("." + name + "-previous"),
          .trash = parent / ("." + name + "-trash")};
}

void tidy_shell_places(const ShellPlaces& places) {
  std::error_code error;
  if (std::filesystem::exists(places.previous, error)) {
    if (missing_or_empty(places.game)) {
      // rename() replaces an empty directory; a missing one is simply created.
      if (std::rename(places.previous.c_str(), places.game.c_str()) != 0) remove_tree(places.previous);
    } else {
      remove_tree(places.previous);
    }
  }
  remove_tree(places.incoming);
  remove_tree(places.trash);
}

core::Result<UnpackPlan> plan_unpack(std::uint64_t needed, std::uint64_t free, std::uint64_t installed) {
  if (needed <= free) return UnpackPlan::beside;
  if (needed - free <= installed) return UnpackPlan::clear_first;
  return core::fail(core::not_enough_space_text("the game", needed, free));
}

core::Result<void> clear_shell(const ShellPlaces& places) {
  remove_tree(places.trash);
  if (auto aside = rename_path(places.game, places.trash); !aside) return aside;
  std::error_code error;
  std::filesystem::create_directory(places.game, error);
  if (error) return core::fail(core::system_error_text(error.value()));
  remove_tree(places.trash);
  return {};
}

core::Result<void> swap_into_place(const ShellPlaces& places, SwapMethod method) {
  if (method == SwapMethod::exchange) {
    const int error = exchange_paths(places.incoming, places.game);
    if (error == 0) {
      // `incoming` now holds the old shell, which nothing ever takes for an installed one.
      remove_tree(places.incoming);
      return {};
    }
    if (error != EINVAL && error != ENOSYS && error != ENOTSUP && error != EOPNOTSUPP)
      return core::fail(core::system_error_text(error));
  }
  return swap_by_renames(places);
}

}  // namespace install
