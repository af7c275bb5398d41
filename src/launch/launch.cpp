// SPDX-License-Identifier: MIT
#include "launch/launch.h"

#include <system_error>

#include "install/names.h"
#include "install/state.h"
#include "store/config.h"
#include "store/paths.h"

namespace launch {

std::vector<std::string> game_arguments(const std::filesystem::path& content_dir,
                                        const std::optional<std::string>& installed_version) {
  return {"-SWContent=" + install::lossy_utf8(content_dir.native()),
          "-SWVersion=" + installed_version.value_or("")};
}

namespace {

// Starts the bundle unless the game this launcher started last is still running: a second Play then finds
// the game already there, as opening a running application does.
core::Result<void> start_once(core::Context& ctx, const std::filesystem::path& bundle,
                              const std::vector<std::string>& arguments) {
  std::lock_guard lock(ctx.game.mutex);
  if (ctx.game.process && ctx.game.process->running()) return {};
  auto started = start_bundle(bundle, arguments);
  if (!started) return core::fail(started.error());
  ctx.game.process = std::move(*started);
  return {};
}

}  // namespace

core::Result<void> launch_game(core::Context& ctx) {
  auto game = store::game_dir(ctx);
  if (!game) return core::fail(game.error());
  auto content = store::content_dir(ctx);
  if (!content) return core::fail(content.error());
  const store::Config config = store::read_config(ctx);
  const auto arguments = game_arguments(*content, config.installed_version);

  std::error_code error;
  std::filesystem::directory_iterator it(*game, error);
  if (error) return core::fail(core::system_error_text(error.value()));
  // The first entry in listing order with the extension wins; whether it is a complete bundle is for the
  // start to find out.
  for (const std::filesystem::directory_iterator end; it != end; it.increment(error)) {
    if (error) break;
    if (install::has_app_extension(it->path().filename().native()))
      return start_once(ctx, it->path(), arguments);
  }
  return core::fail(std::string(not_installed));
}

std::vector<core::Command> commands() {
  std::vector<core::Command> table;
  table.push_back({"launch_game",
                   core::Mode::sync,
                   {},
                   [](core::Context& ctx, const core::Json&) -> core::Result<core::Json> {
                     if (auto started = launch_game(ctx); !started) return core::fail(started.error());
                     return core::Json(nullptr);
                   }});
  return table;
}

}  // namespace launch
