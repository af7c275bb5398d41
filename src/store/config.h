// SPDX-License-Identifier: MIT
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/result.h"

namespace store {

// One saved account of the roster. Its refresh token, if any, lives in the credential store.
struct Account {
  std::string email;
  bool remember = false;
};

// The whole of "config.json".
struct Config {
  std::vector<Account> accounts;
  std::optional<std::string> active_email;
  std::optional<std::string> installed_version;
  std::optional<std::string> installed_shell_version;
  // The folder the player chose for the game and its content; absent means the default place.
  std::optional<std::string> game_folder;
};

// What a file holds before tokens found in it are moved to the credential store.
struct ParsedConfig {
  Config config;
  // Refresh tokens that stand in the file, by account e-mail, in roster order (after migration).
  std::vector<std::pair<std::string, std::string>> file_tokens;
};

// Reads a file's text by the format's strict rules, migrating the older single-account layout.
[[nodiscard]] core::Result<ParsedConfig> parse_config(std::string_view text);

// The file's bytes for a record: pretty-printed, fixed member order, no newline at the end.
[[nodiscard]] std::string encode_config(const Config& config);

// Reads "config.json"; a missing or damaged file reads as the empty record. Tokens found in the file move
// into the credential store when it holds none for that e-mail. Never fails.
[[nodiscard]] Config read_config(core::Context& ctx);

// Reads "config.json" for a command that will write it back: as read_config, except that a file which is
// there but cannot be read just now (no permission, no free descriptor, an I/O error) fails with the system's
// error text, so the command does not replace the accounts it could not see.
[[nodiscard]] core::Result<Config> read_config_to_change(core::Context& ctx);

// Replaces "config.json" with the record: written to a temporary file beside it, flushed to disk, then
// renamed over it, so a crash leaves either the old or the new file.
[[nodiscard]] core::Result<void> write_config(core::Context& ctx, const Config& config);

// One read-change-write cycle under the process-wide configuration lock, so concurrent commands never lose
// each other's changes. The file is read with read_config_to_change; when that or `change` fails nothing is
// written and its text is returned.
[[nodiscard]] core::Result<void> update_config(core::Context& ctx,
                                               const std::function<core::Result<void>(Config&)>& change);

}  // namespace store
