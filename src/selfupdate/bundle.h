// SPDX-License-Identifier: MIT
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/result.h"

namespace selfupdate {

// The file whose presence marks a directory as an installed launcher bundle.
inline constexpr std::string_view bundle_marker = ".brisvane-launcher-bundle";

// The running executable: ctx.self_path when set, else the program's own executable.
[[nodiscard]] core::Result<std::filesystem::path> running_executable(const core::Context& ctx);

// The launcher bundle that holds `executable`: its directory, when that directory carries the bundle marker.
[[nodiscard]] core::Result<std::filesystem::path> bundle_dir_of(const std::filesystem::path& executable);

// Unpacks a gzip-compressed tar archive held in memory into the existing directory `dir`, dropping the first
// path component of every entry. Absolute entries, ".." components, writes through symbolic links and special
// files are refused.
[[nodiscard]] core::Result<void> unpack_archive(std::string_view archive, const std::filesystem::path& dir);

// The argument list, starting with "pkexec", that swaps the bundle with administrator rights: a fixed script
// gets the bundle, the new tree and a backup path as separate arguments, moves the old bundle to the backup
// path, moves the new tree into place (putting the old one back if that fails) and then deletes the backup.
[[nodiscard]] std::vector<std::string> privileged_replace_command(const std::filesystem::path& bundle,
                                                                  const std::filesystem::path& new_tree,
                                                                  const std::filesystem::path& backup);

// Whether a failed move of the bundle needs administrator rights: the move was refused for lack of
// permission, or it crossed file systems because the work directories could not be made beside the bundle.
[[nodiscard]] bool needs_privileges(int error_number, bool work_dirs_beside_bundle);

// Renames `from` to `to`; returns 0 or the error number. Tests put another one in to make a step fail.
using RenameFunction = std::function<int(const std::filesystem::path& from, const std::filesystem::path& to)>;

struct InstallOptions {
  RenameFunction rename;  // empty: the system's rename
};

// Replaces the launcher bundle directory with the tree of a verified update archive. Work directories are
// made beside the bundle when possible; the old bundle is moved to a backup, the new tree moved into place
// (with pkexec when the user may not), and the old bundle is put back when the new one cannot take its place.
// On any failure the old bundle stays at its path.
[[nodiscard]] core::Result<void> install_bundle(const std::filesystem::path& bundle, std::string_view archive,
                                                const InstallOptions& options = {});

}  // namespace selfupdate
