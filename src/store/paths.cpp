// SPDX-License-Identifier: MIT
#include "store/paths.h"

#include <system_error>

#include "core/files.h"
#include "store/config.h"

namespace store {

namespace {

// Far above any real settings file; a bigger one is not read for the folder.
constexpr std::uint64_t max_config_bytes = 16ull << 20;

core::Result<std::filesystem::path> ensure(const std::optional<std::filesystem::path>& base,
                                           const char* child) {
  if (!base) return core::fail("unknown path");
  const auto dir = child == nullptr ? *base : *base / child;
  TRY(make_directories(dir));
  return dir;
}

// The folder config.json names for the game, when it names an absolute one. Read without the lock and without
// moving tokens: only this one key is looked at, and a file that cannot be read means the default place.
std::optional<std::filesystem::path> chosen_game_folder(const core::Context& ctx) {
  if (!ctx.dirs.config) return std::nullopt;
  auto text = core::read_text_file(*ctx.dirs.config / "config.json", max_config_bytes);
  if (!text) return std::nullopt;
  auto parsed = parse_config(*text);
  if (!parsed || !parsed->config.game_folder) return std::nullopt;
  std::filesystem::path folder(*parsed->config.game_folder);
  if (!folder.is_absolute()) return std::nullopt;
  return normal_folder(folder);
}

}  // namespace

core::Result<void> make_directories(const std::filesystem::path& dir) {
  std::error_code error;
  std::filesystem::create_directories(dir, error);
  if (error) return core::fail(core::system_error_text(error.value()));
  return {};
}

core::Result<std::filesystem::path> config_path(const core::Context& ctx) {
  auto dir = ensure(ctx.dirs.config, nullptr);
  if (!dir) return dir;
  return *dir / "config.json";
}

std::filesystem::path normal_folder(const std::filesystem::path& folder) {
  auto normal = folder.lexically_normal();
  // "/games/" and "/games" are one folder.
  if (!normal.has_filename() && normal.has_relative_path()) normal = normal.parent_path();
  return normal;
}

core::Result<std::filesystem::path> game_folder(const core::Context& ctx) {
  if (auto chosen = chosen_game_folder(ctx)) return *chosen;
  if (!ctx.dirs.data) return core::fail("unknown path");
  return *ctx.dirs.data;
}

std::filesystem::path game_dir_in(const std::filesystem::path& folder) {
  return folder / "game";
}
std::filesystem::path content_dir_in(const std::filesystem::path& folder) {
  return folder / "content";
}
std::filesystem::path receipt_path_in(const std::filesystem::path& folder) {
  return folder / "game.receipt.json";
}

core::Result<std::filesystem::path> content_dir(const core::Context& ctx) {
  auto folder = game_folder(ctx);
  if (!folder) return folder;
  TRY(make_directories(content_dir_in(*folder)));
  return content_dir_in(*folder);
}
core::Result<std::filesystem::path> game_dir(const core::Context& ctx) {
  auto folder = game_folder(ctx);
  if (!folder) return folder;
  TRY(make_directories(game_dir_in(*folder)));
  return game_dir_in(*folder);
}
core::Result<GamePlaces> game_places(const core::Context& ctx) {
  auto folder = game_folder(ctx);
  if (!folder) return core::fail(folder.error());
  GamePlaces places{*folder, game_dir_in(*folder), content_dir_in(*folder)};
  TRY(make_directories(places.game));
  TRY(make_directories(places.content));
  return places;
}

core::Result<std::filesystem::path> cache_dir(const core::Context& ctx) {
  return ensure(ctx.dirs.cache, nullptr);
}

}  // namespace store
