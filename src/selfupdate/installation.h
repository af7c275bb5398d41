// SPDX-License-Identifier: MIT
// Finding the running launcher's installation: the bundle directory it runs from, marked as a launcher bundle
// by a file that names its version.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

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

// The installation of the launcher at `executable`, which must be inside a launcher bundle.
[[nodiscard]] core::Result<Installation> installation_of(const std::filesystem::path& executable);

// The running launcher's installation; nullopt when it is not a launcher bundle (a package manager's
// install or a build tree), which never updates itself. Fails when the running executable cannot be found.
[[nodiscard]] core::Result<std::optional<Installation>> find_installation(const core::Context& ctx);

// The version a bundle marker file names in its "version=X.Y.Z" line.
[[nodiscard]] core::Result<Version> read_marker_version(const std::filesystem::path& marker);

}  // namespace selfupdate
