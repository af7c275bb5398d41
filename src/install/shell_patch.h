// SPDX-License-Identifier: MIT
// Repairing single files of the installed shell from the publisher's archive with ranged requests: the zip's
// central directory and just the damaged entries are fetched, instead of the whole archive.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/http.h"
#include "core/result.h"
#include "install/download.h"
#include "install/receipt.h"

namespace install {

// One file of a zip archive as its central directory describes it.
struct ZipMember {
  std::string name;                 // as written in the archive
  std::uint64_t header_offset = 0;  // of its local header
  std::uint64_t compressed_size = 0;
};

// Where a zip's central directory lies, read from the end of the archive.
struct ZipDirectory {
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
};

// Finds the central directory from the archive's last bytes (`tail`, which ends at `archive_size`), also in
// the 64-bit form. Nothing when the tail holds no end record.
[[nodiscard]] std::optional<ZipDirectory> find_zip_directory(std::string_view tail,
                                                             std::uint64_t archive_size);

// Reads the members of a central directory; nothing when it is not one.
[[nodiscard]] std::optional<std::vector<ZipMember>> read_zip_directory(std::string_view directory);

// Puts back the shell files `damaged` names (shell entries of `receipt`) from the receipt's archive, each one
// fetched by range, checked against the receipt and renamed into place whole. Links come back from the
// receipt alone. Answers false when the server does not serve ranges or the archive does not hold those files
// as the receipt has them (nothing in the game directory changed then, but for files already put back whole):
// the caller then replaces the whole shell. A failure says why (a pause, or anything else), beside its text.
// Files take the receipt's mode by the unpack's rule (core::kept_mode); a link whose target leads out of the
// game is never made.
[[nodiscard]] std::expected<bool, DownloadError> patch_shell(core::Context& ctx, core::http::Client& client,
                                                             const Receipt& receipt,
                                                             const std::filesystem::path& game_dir,
                                                             const std::vector<const ShellEntry*>& damaged);

}  // namespace install
