// SPDX-License-Identifier: MIT
// Replacing the installed game shell so that the game directory always holds a whole shell, the old one or
// the new one: the new shell is unpacked beside the game directory and swapped into place.
#pragma once

#include <cstdint>
#include <filesystem>

#include "core/result.h"
#include "core/swap.h"

namespace install {

// The directories a replacement uses, all beside the game directory and so on its file system: moving
// between them is a rename.
struct ShellPlaces {
  std::filesystem::path game;      // the installed shell
  std::filesystem::path incoming;  // the new shell while it is unpacked; never counts as installed
  std::filesystem::path previous;  // the old shell between the two renames of a swap without exchange
  std::filesystem::path trash;     // an old shell on its way out
};

// The places that belong to a game directory; for one that is a symbolic link, those of its target.
[[nodiscard]] ShellPlaces shell_places(const std::filesystem::path& game_dir);

// Clears what an interrupted replacement left: a previous shell goes back into a game directory that is
// missing or empty, and everything else beside the game directory is deleted. Best effort.
void tidy_shell_places(const ShellPlaces& places);

// How a new shell is unpacked.
enum class UnpackPlan {
  beside,       // into `incoming`, with the old shell still in place
  clear_first,  // the old shell is removed first: the disk holds the new one only alone
};

// Chooses how `needed` bytes of new shell are unpacked onto a disk with `free` bytes free, where the
// installed shell takes `installed` bytes. Fails with "Not enough disk space: ..." when even clearing the old
// shell leaves too little room.
[[nodiscard]] core::Result<UnpackPlan> plan_unpack(std::uint64_t needed, std::uint64_t free,
                                                   std::uint64_t installed);

// Removes the installed shell, leaving an empty game directory: moved aside in one rename first, so the
// game directory never holds part of a shell.
[[nodiscard]] core::Result<void> clear_shell(const ShellPlaces& places);

// How the swap is made: one atomic exchange where the file system can, else two renames.
using SwapMethod = core::SwapMethod;

// Puts the complete new shell in `incoming` into the game directory's place and deletes the old one. On
// failure the old shell is in place and the system's error text is returned.
[[nodiscard]] core::Result<void> swap_into_place(const ShellPlaces& places,
                                                 SwapMethod method = SwapMethod::exchange);

}  // namespace install
