// SPDX-License-Identifier: MIT
// Launcher updates: the stack's minisign key, publishing a launcher bundle as a signed tar.gz archive, and
// the answer of the update endpoint.
#pragma once

#include <filesystem>
#include <string>

#include "auth_service.h"
#include "store.h"

namespace devstack {

struct SigningKey {
  std::filesystem::path public_key;  // minisign public-key file
  std::filesystem::path secret_key;  // minisign secret key (no password), owner-only
  std::string public_key_base64;     // base64 of the public-key file text: the launcher's update key setting
};

// Makes <data>/minisign/launcher-update.{pub,key} with the minisign tool when missing.
[[nodiscard]] Result<SigningKey> ensure_signing_key(const std::filesystem::path& data_dir);

struct PublishOptions {
  std::filesystem::path bundle_dir;  // an installed launcher bundle: holds the marker file
  std::string version;
  std::string notes;
  std::int64_t now = 0;
  bool tamper = false;  // alter the archive after signing, so the launcher must refuse it
};

// Packs the bundle as <data>/updates/brisvane-launcher-<version>-linux-x86_64.tar.gz (one top-level
// directory), signs it and makes it the published update.
[[nodiscard]] Result<PublishedUpdate> publish_update(const std::filesystem::path& data_dir,
                                                     const PublishOptions& options);
// Withdraws the published update; the endpoint answers 204 again.
[[nodiscard]] Result<void> unpublish_update(const std::filesystem::path& data_dir);

// The release record for a published update, its URL under `base_url`.
[[nodiscard]] Json release_record(const PublishedUpdate& update, const std::string& base_url);

// GET /launcher/update/{target}/{arch}/{current_version}: 204 unless a published update is newer than the
// caller's version (or the caller's version cannot be read), else 200 with the release record.
[[nodiscard]] Reply update_check(const std::filesystem::path& data_dir, const std::string& base_url,
                                 const std::string& target, const std::string& arch,
                                 const std::string& current_version);

// -1, 0 or 1 as `a` has lower, equal or higher semantic-version precedence than `b`; nullopt when either is
// not a semantic version. Leading "v" characters are ignored.
[[nodiscard]] std::optional<int> compare_versions(std::string_view a, std::string_view b);

// The marker file every launcher bundle holds.
inline constexpr const char* bundle_marker = ".brisvane-launcher-bundle";

}  // namespace devstack
