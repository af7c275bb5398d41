// SPDX-License-Identifier: MIT
// Room on the disk: how much a file system has free, how much a tree takes, and the text that tells a player
// an install or update does not fit. Shared by the game install and the launcher's self-update.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.h"

namespace core {

// The free room of one file system, as an ordinary writer may use it.
struct DiskSpace {
  std::uint64_t free_bytes = 0;
  std::uint64_t block_size = 0;  // the unit in which files take room
};

// The room on the file system that holds `path`; a path that does not exist yet is measured at its nearest
// existing ancestor. The system's error text on failure.
[[nodiscard]] Result<DiskSpace> disk_space(const std::filesystem::path& path);

// The bytes a file or a directory tree takes on disk (links not followed; what deleting it would free). Parts
// that cannot be read count as nothing; a missing path takes 0.
[[nodiscard]] std::uint64_t disk_usage(const std::filesystem::path& path);

enum class Rounding { down, up };

// A byte count the way a player reads it: "999 bytes", then one decimal of KB, MB, GB or TB (decimal units),
// rounded in the given direction.
[[nodiscard]] std::string format_size(std::uint64_t bytes, Rounding rounding);

// "Not enough disk space: the game needs 4.2 GB, 1.1 GB is free." for `what` = "the game"; the need is
// rounded up and the free room down.
[[nodiscard]] std::string not_enough_space_text(std::string_view what, std::uint64_t needed,
                                                std::uint64_t free);

// Fails with not_enough_space_text when `needed` bytes do not fit into the free room where `path` lies, or
// with the system's error text when that cannot be measured.
[[nodiscard]] Result<void> require_free_space(const std::filesystem::path& path, std::uint64_t needed,
                                              std::string_view what);

}  // namespace core
