// SPDX-License-Identifier: MIT
// Where the game lives: how much it takes there, and moving it to a folder of the player's choosing.
#pragma once

#include <cstdint>
#include <filesystem>

#include "core/context.h"
#include "core/result.h"

namespace install {

struct GameStorage {
  std::filesystem::path folder;  // holds the game and content directories
  std::uint64_t game_bytes = 0;  // what the shell and the release's content files take on disk
  std::uint64_t free_bytes = 0;  // free room where the game lives
  // What interrupted downloads of an install left to go on from: the next install continues these bytes.
  std::uint64_t resumable_bytes = 0;
};

// Measures the installed game and the room beside it. Fails only when the folder cannot be resolved or its
// disk cannot be measured.
[[nodiscard]] core::Result<GameStorage> game_storage(core::Context& ctx);

// Moves the game directory, the content directory (with the player's own files in it) and the receipt into
// `folder`, which must be absolute and hold no game or content directory of its own yet, and records it as
// the game folder in config.json. Within one file system each moves in one rename; across file systems each
// is copied, the copy checked against the receipt, the folder switched and only then the old copy deleted. A
// kill, a full disk or any failure at any point leaves one complete game that the launcher finds: what a move
// cut short did is settled by settle_game_move. Refused while an install or another care run is under way.
[[nodiscard]] core::Result<void> move_game(core::Context& ctx, const std::filesystem::path& folder);

// Finishes or undoes a move that was cut short (the record of a move in progress is kept beside config.json):
// once the new folder was recorded, the old copy is deleted; before that, whatever reached the new folder is
// taken back. Best effort; called before anything looks at the game.
void settle_game_move(core::Context& ctx);

}  // namespace install
