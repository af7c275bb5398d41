// SPDX-License-Identifier: MIT
// The game shell's archive: a zip, unpacked as it is, whose files keep whether they are executable.
#pragma once

#include <atomic>
#include <filesystem>
#include <string_view>

#include "core/result.h"
#include "core/unpack.h"

namespace install {

// The error text of an archive that cannot be unpacked, whatever the reason.
inline constexpr std::string_view unpack_error = "Could not unpack the download.";

// How the game shell's archive is unpacked.
inline constexpr core::UnpackRules shell_archive_rules{
    .format = core::ArchiveFormat::zip, .strip_components = 0, .modes = core::KeptModes::execute_bits};

// What the archive declares (file bytes and entries, rounded for `block_size`), read without writing
// anything; refuses what extract_archive would. `destination` need not exist yet.
[[nodiscard]] core::Result<core::ArchiveSurvey> inspect_archive(const std::filesystem::path& archive,
                                                                const std::filesystem::path& destination,
                                                                std::uint64_t block_size = 1);

// Unpacks the zip archive into `destination` (an existing directory) by the rules of core::unpack_archive
// and answers what it wrote. A raised `stop` (when given) ends it between entries or data blocks with
// paused_error; every other failure reads unpack_error.
[[nodiscard]] core::Result<core::WrittenPaths> extract_archive(const std::filesystem::path& archive,
                                                               const std::filesystem::path& destination,
                                                               const std::atomic<bool>* stop = nullptr);

}  // namespace install
