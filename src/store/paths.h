// SPDX-License-Identifier: MIT
#pragma once

#include <filesystem>

#include "core/context.h"
#include "core/result.h"

namespace store {

// The path of "config.json"; creates the configuration directory first.
[[nodiscard]] core::Result<std::filesystem::path> config_path(const core::Context& ctx);
// The game's content directory; created when missing.
[[nodiscard]] core::Result<std::filesystem::path> content_dir(const core::Context& ctx);
// The directory that holds the installed game bundle; created when missing.
[[nodiscard]] core::Result<std::filesystem::path> game_dir(const core::Context& ctx);
// The launcher's per-user cache directory; created when missing.
[[nodiscard]] core::Result<std::filesystem::path> cache_dir(const core::Context& ctx);

// Creates a directory with its missing parents; the system's error text on failure.
[[nodiscard]] core::Result<void> make_directories(const std::filesystem::path& dir);

}  // namespace store
