// SPDX-License-Identifier: MIT
#include "install/state.h"

#include <string>
#include <system_error>

#include "store/paths.h"

namespace install {

bool has_app_extension(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  return name.substr(dot + 1) == "app";
}

std::optional<std::filesystem::path> find_game_bundle(const std::filesystem::path& game_dir) {
  std::error_code error;
  std::filesystem::directory_iterator entries(game_dir, error);
  if (error) return std::nullopt;
  // Iterating with an error code never throws; an entry that cannot be read ends the listing early.
  for (auto it = entries; it != std::filesystem::directory_iterator(); it.increment(error)) {
    if (error) break;
    if (has_app_extension(it->path().filename().string())) return it->path();
  }
  return std::nullopt;
}

bool game_installed(const core::Context& ctx) {
  auto dir = store::game_dir(ctx);
  if (!dir) return false;
  const auto bundle = find_game_bundle(*dir);
  if (!bundle) return false;
  std::error_code error;
  std::filesystem::directory_iterator entries(*bundle / "Contents" / "MacOS", error);
  if (error) return false;
  for (auto it = entries; it != std::filesystem::directory_iterator(); it.increment(error)) {
    if (error) break;
    // is_regular_file follows symbolic links; an entry whose status cannot be read is skipped.
    std::error_code status_error;
    if (std::filesystem::is_regular_file(it->path(), status_error)) return true;
  }
  return false;
}

}  // namespace install
