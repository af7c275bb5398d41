// SPDX-License-Identifier: MIT
#include "core/context.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "build_settings.h"

namespace core {

// Supplies the fixed values and per-user directories. The build constants overwrite only seven
// fields here, so product name, identifier and download timings keep the defaults of the struct.
// Directory lookup reads the environment first and the password database second, and yields an
// empty optional instead of an error.
Settings compiled_settings() {
  Settings settings;
  settings.version = build_settings::version;
  settings.api_base_url = build_settings::api_base_url;
  settings.website_base_url = build_settings::website_base_url;
  settings.auth_base_url = build_settings::auth_base_url;
  settings.publishable_key = build_settings::publishable_key;
  settings.update_pubkey = build_settings::update_pubkey;
  settings.extra_ca_file = build_settings::extra_ca_file;
  return settings;
}

namespace {

std::optional<std::filesystem::path> home_dir() {
  // A relative $HOME would make every path depend on the working directory: fall back to the password
  // database.
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') return home;
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  // A zero return alone is not enough: a user without an entry also gives 0, with `found` left
  // null. `pw_dir` points into `buffer`, so the returned path must copy it before the buffer goes.
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] != '\0') {
    return found->pw_dir;
  }
  return std::nullopt;
}

// $VARIABLE when it holds an absolute path (relative values are ignored, as XDG says), else HOME/fallback.
std::optional<std::filesystem::path> xdg_dir(const char* variable, const char* fallback,
                                             const std::optional<std::filesystem::path>& home) {
  // An empty variable fails the '/' test too and counts as unset.
  if (const char* value = std::getenv(variable); value != nullptr && value[0] == '/') return value;
  if (!home) return std::nullopt;
  return *home / fallback;
}

}  // namespace

// Each directory is resolved separately, so an absolute XDG variable still works when no home is
// known. `identifier` must be relative, since joining an absolute path would discard the base.
Dirs resolve_dirs(std::string_view identifier) {
  const auto home = home_dir();
  Dirs dirs;
  if (auto base = xdg_dir("XDG_CONFIG_HOME", ".config", home)) dirs.config = *base / identifier;
  if (auto base = xdg_dir("XDG_DATA_HOME", ".local/share", home)) dirs.data = *base / identifier;
  if (auto base = xdg_dir("XDG_CACHE_HOME", ".cache", home)) dirs.cache = *base / identifier;
  if (auto base = xdg_dir("XDG_STATE_HOME", ".local/state", home)) dirs.state = *base / identifier;
  return dirs;
}

}  // namespace core
