// SPDX-License-Identifier: MIT
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "core/context.h"
#include "core/json.h"
#include "core/result.h"

namespace selfupdate {

// A newer launcher that the update endpoint offers.
struct Update {
  std::string version;          // normalised semantic version, no leading "v"
  std::string current_version;  // the running launcher's version
  std::optional<std::string> date;
  std::optional<std::string> body;  // release notes
  core::Json raw_json;              // the release record as received
  std::string download_url;
  std::string signature;  // base64 of the minisign signature file
};

// The description of an update the page receives: {"version","currentVersion","date","body","rawJson"}.
[[nodiscard]] core::Json update_to_json(const Update& update);

// Asks the update endpoints whether a newer launcher exists; nullopt when not. Fails when the running
// launcher is not an installed bundle, no endpoint gives a usable release record, or the record has no entry
// for this platform.
[[nodiscard]] core::Result<std::optional<Update>> check(const core::Context& ctx);

// Downloads the update into memory (reporting "Started", "Progress" and "Finished" events), verifies its
// signature against the launcher's update key and replaces the launcher bundle with it. The running process
// goes on; on failure the old bundle stays in place.
[[nodiscard]] core::Result<void> download_and_install(
    const core::Context& ctx, const Update& update,
    const std::function<void(const core::Json& event)>& on_event);

// Starts the bundle's executable (after an update: the new one, at the same path) with the running launcher's
// arguments, detached; the caller then exits with status 0. Fails outside a launcher bundle.
[[nodiscard]] core::Result<void> restart(const core::Context& ctx);

}  // namespace selfupdate
