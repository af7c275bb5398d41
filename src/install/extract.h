// SPDX-License-Identifier: MIT
#pragma once

#include <filesystem>
#include <string_view>

#include "core/result.h"

namespace install {

// The error text of an archive that cannot be unpacked, whatever the reason.
inline constexpr std::string_view unpack_error = "Could not unpack the download.";

// Unpacks the zip archive into `destination` (an existing directory). Every entry must stay inside it: an
// absolute name, a ".." component, a write through a symbolic link or a special file (device, fifo, socket)
// refuses the whole archive, and the entries are checked before anything is written. Modes keep their execute
// bits but never set-id bits.
[[nodiscard]] core::Result<void> extract_archive(const std::filesystem::path& archive,
                                                 const std::filesystem::path& destination);

}  // namespace install
