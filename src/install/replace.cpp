// SPDX-License-Identifier: MIT
#include "install/replace.h"

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "core/disk.h"
#include "core/files.h"

namespace install {

namespace {

bool missing_or_empty(const std::filesystem::path& dir) {
  std::error_code error;
  const bool empty = std::filesystem::is_empty(dir, error);
  if (!error) return empty;
  return error == std::errc::no_such_file_or_directory;
}

}  // namespace

ShellPlaces shell_places(const std::filesystem::path& link_or_dir) {
  // A game directory that links to another disk (the usual way to move a game by hand) stays a link: the
  // shell is replaced inside its target, and unpacked beside the target, on the same disk.
  const std::filesystem::path game_dir = core::through_link(link_or_dir);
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
      if (std::rename(places.previous.c_str(), places.game.c_str()) != 0) core::remove_tree(places.previous);
    } else {
      core::remove_tree(places.previous);
    }
  }
  core::remove_tree(places.incoming);
  core::remove_tree(places.trash);
}

core::Result<UnpackPlan> plan_unpack(std::uint64_t needed, std::uint64_t free, std::uint64_t installed) {
  if (needed <= free) return UnpackPlan::beside;
  if (needed - free <= installed) return UnpackPlan::clear_first;
  return core::fail(core::not_enough_space_text("the game", needed, free));
}

core::Result<void> clear_shell(const ShellPlaces& places) {
  core::remove_tree(places.trash);
  if (const int aside = core::rename_path(places.game, places.trash); aside != 0)
    return core::fail(core::system_error_text(aside));
  std::error_code error;
  std::filesystem::create_directory(places.game, error);
  if (error) return core::fail(core::system_error_text(error.value()));
  core::remove_tree(places.trash);
  return {};
}

core::Result<void> swap_into_place(const ShellPlaces& places, SwapMethod method) {
  // Only between the two renames of a swap without exchange is there no shell at the game directory's path;
  // a run killed there finds the old shell in `previous` and puts it back (tidy_shell_places).
  auto old_shell = core::swap_trees({places.incoming, places.game, places.previous}, method);
  if (!old_shell) return core::fail(core::system_error_text(old_shell.error().error));
  // The old shell goes through the trash, so a half-deleted one is never taken for one to restore.
  if (*old_shell == places.incoming || core::rename_path(*old_shell, places.trash) != 0) {
    core::remove_tree(*old_shell);
  } else {
    core::remove_tree(places.trash);
  }
  return {};
}

}  // namespace install
