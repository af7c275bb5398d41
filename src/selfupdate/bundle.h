// SPDX-License-Identifier: MIT
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "core/swap.h"
#include "core/unpack.h"
#include "selfupdate/semver.h"

namespace selfupdate {

// How a launcher update's archive is unpacked: a gzip-compressed tar archive of one top-level directory,
// whose name is dropped, with the files' permissions as the archive gives them.
inline constexpr core::UnpackRules update_archive_rules{
    .format = core::ArchiveFormat::tar_gz, .strip_components = 1, .modes = core::KeptModes::permissions};

// The argument list, starting with "pkexec", that swaps the bundle with administrator rights: a fixed script
// gets the bundle, the new tree and a backup path as separate arguments, moves the old bundle to the backup
// path, moves the new tree into place (putting the old one back if that fails) and then deletes the backup.
[[nodiscard]] std::vector<std::string> privileged_replace_command(const std::filesystem::path& bundle,
                                                                  const std::filesystem::path& new_tree,
                                                                  const std::filesystem::path& backup);

// Whether a failed move of the bundle needs administrator rights: the move was refused for lack of
// permission, or it crossed file systems because the work directories could not be made beside the bundle.
[[nodiscard]] bool needs_privileges(int error_number, bool work_dirs_beside_bundle);

using RenameFunction = core::RenameFunction;

struct InstallOptions {
  RenameFunction rename;    // empty: the system's rename
  RenameFunction exchange;  // swaps two paths in one step; empty: renameat2 with RENAME_EXCHANGE
  // Called once the free space has been found sufficient, before anything is unpacked.
  std::function<void(const std::filesystem::path& new_tree)> after_space_check;
};

// Clears what an interrupted update (a kill, a power cut) left beside the bundle, unless an update of it is
// running now. Failures only leave litter behind.
void clear_interrupted_updates(const std::filesystem::path& bundle);

// What the tree of an update must be before it may take the running launcher's place.
struct Expectations {
  Version version;              // the release's version: the tree's marker must name exactly this one
  Version running;              // the running launcher's version: the tree's must be newer
  std::string executable_name;  // the running executable's file name: the tree must hold it, executable
};

// Replaces the launcher bundle directory with the tree of a verified update archive. The tree is unpacked
// beside the bundle when possible (after checking there is room for it) and checked against `expected`; it
// then swaps places with the bundle in one step where the file system can, else the old bundle is moved
// aside, the new tree moved into place (with pkexec when the user may not), and the old bundle put back when
// the new one cannot take its place. On any failure the old bundle stays at its path.
[[nodiscard]] core::Result<void> install_bundle(const std::filesystem::path& bundle, std::string_view archive,
                                                const Expectations& expected,
                                                const InstallOptions& options = {});

}  // namespace selfupdate
