// SPDX-License-Identifier: MIT
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/json.h"
#include "core/result.h"
#include "selfupdate/semver.h"

namespace selfupdate {

// Where and how this build looks for launcher updates.
struct UpdaterConfig {
  std::vector<std::string> endpoints;  // URL templates, tried in order; each https
  std::string pubkey;                  // base64 of a minisign public-key file
};

// The platform this build runs on, as the update endpoint and the release record name it.
struct Platform {
  std::string target;     // operating system: "linux"
  std::string arch;       // processor family: "x86_64"
  std::string installer;  // installer kind: "app"
};

// The platform of the running build.
[[nodiscard]] Platform current_platform();

// The updater configuration of the settings: one endpoint template under the API base URL and the update key.
// Fails when a template does not use https.
[[nodiscard]] core::Result<UpdaterConfig> load_updater_config(const core::Settings& settings);

// Checks that every endpoint template is an https URL.
[[nodiscard]] core::Result<void> validate_updater_config(const UpdaterConfig& config);

// Fills an endpoint template's placeholders ({{current_version}}, {{target}}, {{arch}}, {{bundle_type}}), in
// their percent-encoded form first and then literally. The version is written with control characters and "+"
// percent-encoded.
[[nodiscard]] std::string expand_endpoint(std::string_view url_template, const Version& current_version,
                                          const Platform& platform);

// Where one platform's archive lies and the signature it must carry.
struct PlatformEntry {
  std::string url;
  std::string signature;  // base64 of a minisign signature file
};

// A release record as the update endpoint serves it.
struct Release {
  Version version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;  // RFC 3339
  // Static records map platform keys to entries; dynamic ones carry a single top-level entry.
  std::optional<std::vector<std::pair<std::string, PlatformEntry>>> platforms;
  std::optional<PlatformEntry> dynamic_entry;
};

// Reads the update endpoint's answer as strict JSON. A repeat of a member the record is read from (its own
// fields, a platform key, a platform entry's "url" or "signature") makes it unreadable; repeats among or
// inside the members it ignores do not.
[[nodiscard]] core::Result<core::Json> parse_release_json(std::string_view body);

// Reads a release record; unknown members are ignored.
[[nodiscard]] core::Result<Release> parse_release(const core::Json& record);

// The entry of this platform: "<target>-<arch>-<installer>" and then "<target>-<arch>" in a static record, or
// the top-level entry of a dynamic one. Fails when no key matches.
[[nodiscard]] core::Result<PlatformEntry> select_platform(const Release& release, const Platform& platform);

// Whether a text is an RFC 3339 date-time ("2026-01-02T03:04:05Z", "...05.5+01:00").
[[nodiscard]] bool is_rfc3339(std::string_view text);

}  // namespace selfupdate
