// SPDX-License-Identifier: MIT
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/command.h"
#include "core/context.h"
#include "core/result.h"

namespace launch {

inline constexpr std::string_view not_installed = "Game is not installed.";

// The game's two arguments: "-SWContent=<content dir as text>" and "-SWVersion=<installed version or
// nothing>".
[[nodiscard]] std::vector<std::string> game_arguments(const std::filesystem::path& content_dir,
                                                      const std::optional<std::string>& installed_version);

// The CFBundleExecutable value of an XML property list: the <string> that follows its <key>, with the five
// predefined XML entities decoded. Nothing when the key or its string is missing.
[[nodiscard]] std::optional<std::string> plist_bundle_executable(std::string_view plist_text);

// Starts the installed game with its two arguments and returns without waiting for it. While the game it
// started last still runs, it starts no second copy and answers as a start would.
[[nodiscard]] core::Result<void> launch_game(core::Context& ctx);

// True while the game this launcher started last still runs.
[[nodiscard]] bool game_running(core::Context& ctx);

// Starts the application bundle with the arguments, detached from the launcher: the game outlives it and
// leaves no zombie behind. Yields a watch on the started game (empty when the system offers none). Fails
// with "could not launch the game: " and the system's error text.
[[nodiscard]] core::Result<std::unique_ptr<core::WatchedProcess>> start_bundle(
    const std::filesystem::path& bundle, const std::vector<std::string>& arguments);

// The page's commands of the game launch: launch_game, and game_running (true or false) so the page can say
// that the game it started is still running.
[[nodiscard]] std::vector<core::Command> commands();

}  // namespace launch
