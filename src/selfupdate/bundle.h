// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/result.h"
#include "selfupdate/semver.h"

namespace selfupdate {

// The file whose presence marks a directory as an installed launcher bundle.
inline constexpr std::string_view bundle_marker = ".brisvane-launcher-bundle";

// The running executable: ctx.self_path when set, else the program's own executable.
[[nodiscard]] core::Result<std::filesystem::path> running_executable(const core::Context& ctx);

// The launcher bundle that holds `executable`: its directory, when that directory carries the bundle marker.
[[nodiscard]] core::Result<std::filesystem::path> bundle_dir_of(const std::filesystem::path& executable);

// Where the running launcher is installed, found before an update replaces anything: once the bundle has
// been swapped, the running program's own path (say "./brisvane-launcher" from inside the old bundle) may
// no longer lead to it.
struct Installation {
  std::filesystem::path bundle;       // the bundle directory
  std::filesystem::path executable;   // the running executable's path inside the bundle
  std::filesystem::path working_dir;  // the working directory at that time; empty when it had none
};

// The running launcher's installation; nullopt when it is not a launcher bundle (a package manager's
// install or a build tree), which never updates itself. Fails when the running executable cannot be found.
[[nodiscard]] core::Result<std::optional<Installation>> find_installation(const core::Context& ctx);

// The version a bundle marker file names in its "version=X.Y.Z" line.
[[nodiscard]] core::Result<Version> read_marker_version(const std::filesystem::path& marker);

// The bytes a set of entries takes on disk.
struct UnpackedSize {
  std::uint64_t file_bytes = 0;  // the declared sizes of all file entries
  std::uint64_t disk_bytes = 0;  // the same rounded up to whole blocks, plus a block per directory
};

// Reads every entry of a gzip-compressed tar archive without writing anything: refuses the entries
// unpack_archive would refuse, and adds up their sizes for a disk of `block_size`-byte blocks.
[[nodiscard]] core::Result<UnpackedSize> survey_archive(std::string_view archive, std::uint64_t block_size);

// Unpacks a gzip-compressed tar archive held in memory into the existing directory `dir`, dropping the first
// path component of every entry. Absolute entries, ".." components, writes through symbolic links and special
// files are refused. Every write error, short write or warning is a failure, as is writing more than
// `max_bytes` of file data in all.
[[nodiscard]] core::Result<void> unpack_archive(std::string_view archive, const std::filesystem::path& dir,
                                                std::uint64_t max_bytes = UINT64_MAX);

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
