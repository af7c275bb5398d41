// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "core/result.h"

namespace install {

// The error text of an archive that cannot be unpacked, whatever the reason.
inline constexpr std::string_view unpack_error = "Could not unpack the download.";

// What an archive declares about itself, read from its entry headers.
struct ArchiveSummary {
  std::uint64_t file_bytes = 0;  // the declared sizes of its files, added up
  std::uint64_t entries = 0;     // files, directories and links
};

// Reads every entry header of the zip archive without writing anything, refusing a hostile archive by the
// same rules as extract_archive, and yields what it declares. `destination` is where it would be unpacked; it
// need not exist yet.
[[nodiscard]] core::Result<ArchiveSummary> inspect_archive(const std::filesystem::path& archive,
                                                           const std::filesystem::path& destination);

// Unpacks the zip archive into `destination` (an existing directory). Every entry must stay inside it: an
// absolute name, a ".." component, a write through a symbolic link or a special file (device, fifo, socket)
// refuses the whole archive, and the entries are checked before anything is written. Modes keep their execute
// bits but never set-id bits. Every failed or short write fails the unpack (a full disk is never success),
// and no file may bring more bytes than it declares.
[[nodiscard]] core::Result<void> extract_archive(const std::filesystem::path& archive,
                                                 const std::filesystem::path& destination);

}  // namespace install
