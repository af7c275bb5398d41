// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/json.h"
#include "core/result.h"
#include "selfupdate/bundle.h"
#include "selfupdate/installation.h"

namespace selfupdate {

// A newer launcher that the update endpoint offers.
struct Update {
  std::string version;          // normalised semantic version, no leading "v"
  std::string current_version;  // the running launcher's version
  std::optional<std::string> date;
  std::optional<std::string> body;  // release notes
  core::Json raw_json;              // the release record as received
  std::string download_url;
  std::string signature;      // base64 of the minisign signature file
  Installation installation;  // where the check found the running launcher; empty: not looked up yet
};

// The largest update archive the launcher downloads: it is held in memory until verified.
inline constexpr std::uint64_t max_update_bytes = std::uint64_t{256} << 20;

// The description of an update the page receives: {"version","currentVersion","date","body","rawJson"}.
[[nodiscard]] core::Json update_to_json(const Update& update);

// Asks the update endpoints whether a newer launcher exists; nullopt when not, and at once, without asking
// anyone, when the running launcher is not a bundle install (a package manager owns its files). Clears what
// an interrupted earlier update left beside the bundle. Fails when no endpoint gives a usable release
// record, or the record has no entry for this platform.
[[nodiscard]] core::Result<std::optional<Update>> check(const core::Context& ctx);

// Downloads the update into memory (reporting "Started", "Progress" and "Finished" events; at most
// max_update_bytes), verifies its signature against the launcher's update key and replaces the launcher
// bundle with it once its tree names the release's version. The running process goes on; on failure the old
// bundle stays in place.
[[nodiscard]] core::Result<void> download_and_install(
    const core::Context& ctx, const Update& update,
    const std::function<void(const core::Json& event)>& on_event);

// The environment variable through which the first run after an update learns the version it replaced.
inline constexpr std::string_view updated_from_variable = "BRISVANE_UPDATED_FROM";

// Starts the installation's executable (after an update: the new one, at the same path) with the running
// launcher's arguments, detached, in the working directory the launcher had; the caller then exits with
// status 0. The new process finds `replaced_version`, when one is given, in updated_from_variable; otherwise
// that variable is left out of its environment.
[[nodiscard]] core::Result<void> restart(const Installation& installation,
                                         std::string_view replaced_version = {});

// The version an update replaced, as the restart handed it to this process, which forgets it at once so that
// nothing started later sees it again; empty when this start did not follow an update. Call it before any
// thread starts: it changes the environment.
[[nodiscard]] std::string take_updated_from();

// Restarts the running launcher where it is installed now. Fails outside a launcher bundle.
[[nodiscard]] core::Result<void> restart(const core::Context& ctx);

}  // namespace selfupdate
