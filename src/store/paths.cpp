// SPDX-License-Identifier: MIT
#include "store/paths.h"

#include <system_error>

namespace store {

namespace {

core::Result<std::filesystem::path> ensure(const std::optional<std::filesystem::path>& base,
                                           const char* child) {
  if (!base) return core::fail("unknown path");
  const auto dir = child == nullptr ? *base : *base / child;
  TRY(make_directories(dir));
  return dir;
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

core::Result<std::filesystem::path> content_dir(const core::Context& ctx) {
  return ensure(ctx.dirs.data, "content");
}
core::Result<std::filesystem::path> game_dir(const core::Context& ctx) {
  return ensure(ctx.dirs.data, "game");
}
core::Result<std::filesystem::path> cache_dir(const core::Context& ctx) {
  return ensure(ctx.dirs.cache, nullptr);
}

}  // namespace store
