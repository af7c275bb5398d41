// SPDX-License-Identifier: MIT
#pragma once

#include <filesystem>

#include "core/context.h"
#include "core/result.h"

namespace store {

// The path of "config.json"; creates the configuration directory first.
[[nodiscard]] core::Result<std::filesystem::path> config_path(const core::Context& ctx);
// The folder that holds the game directory, the content directory and the game's receipt: the one the player
// chose ("game_folder" in config.json, when it names an absolute path), else the application data directory.
// Not created here.
[[nodiscard]] core::Result<std::filesystem::path> game_folder(const core::Context& ctx);
// A folder's path in one spelling: normalised, without a trailing "/".
[[nodiscard]] std::filesystem::path normal_folder(const std::filesystem::path& folder);
// The game's content directory in the game folder; created when missing.
[[nodiscard]] core::Result<std::filesystem::path> content_dir(const core::Context& ctx);
// The directory that holds the installed game bundle, in the game folder; created when missing.
[[nodiscard]] core::Result<std::filesystem::path> game_dir(const core::Context& ctx);
// The game folder with its game and content directories, both created when missing.
struct GamePlaces {
  std::filesystem::path folder;
  std::filesystem::path game;
  std::filesystem::path content;
};
[[nodiscard]] core::Result<GamePlaces> game_places(const core::Context& ctx);

// The game and content directories inside a game folder, and the receipt of the installed game beside them.
[[nodiscard]] std::filesystem::path game_dir_in(const std::filesystem::path& folder);
[[nodiscard]] std::filesystem::path content_dir_in(const std::filesystem::path& folder);
[[nodiscard]] std::filesystem::path receipt_path_in(const std::filesystem::path& folder);
// The launcher's per-user cache directory; created when missing.
[[nodiscard]] core::Result<std::filesystem::path> cache_dir(const core::Context& ctx);

// Creates a directory with its missing parents; the system's error text on failure.
[[nodiscard]] core::Result<void> make_directories(const std::filesystem::path& dir);

}  // namespace store
