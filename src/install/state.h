// SPDX-License-Identifier: MIT
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "core/context.h"

namespace install {

// True when a file name has the extension "app": the text after its last dot, case-sensitive; a name whose
// only dot is its first character has no extension.
[[nodiscard]] bool has_app_extension(std::string_view name);

// The first entry of the game directory, in listing order, whose name has the extension "app"
// (case-sensitive; a name whose only dot is its first character has none), or nothing. Later entries are
// never looked at.
[[nodiscard]] std::optional<std::filesystem::path> find_game_bundle(const std::filesystem::path& game_dir);

// Whether the game counts as installed: the first bundle of the game directory has a regular file (symbolic
// links followed) in its "Contents/MacOS". Creates the game directory as a side effect; every failure is
// false.
[[nodiscard]] bool game_installed(const core::Context& ctx);

}  // namespace install
