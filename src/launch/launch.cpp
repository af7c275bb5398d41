// SPDX-License-Identifier: MIT
#include "launch/launch.h"

#include <string_view>
#include <system_error>
#include <utility>

#include "install/names.h"
#include "install/state.h"
#include "store/config.h"
#include "store/paths.h"

namespace launch {

namespace {

// Works in a single pass from left to right and does not rescan its output, so "&amp;lt;" becomes
// the text "&lt;" and not "<".
std::string decode_entities(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '&') {
      out.push_back(text[i]);
      continue;
    }
    static constexpr std::pair<std::string_view, char> entities[] = {
        {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
    bool matched = false;
    for (const auto& [entity, c] : entities) {
      if (text.substr(i, entity.size()) == entity) {
        out.push_back(c);
        // The loop's own ++i takes the last step: for "&lt;" this adds 3, and the next round
        // starts right after the semicolon.
        i += entity.size() - 1;
        matched = true;
        break;
      }
    }
    // An ampersand that starts none of the five entities stays as it is, so "&#65;" passes through
    // unchanged.
    if (!matched) out.push_back('&');
  }
  return out;
}

}  // namespace

std::optional<std::string> plist_bundle_executable(std::string_view text) {
  constexpr std::string_view key = "<key>CFBundleExecutable</key>";
  const auto at = text.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  std::size_t pos = at + key.size();
  while (pos < text.size() &&
         (text[pos] == ' ' || text[pos] == '\t' || text[pos] == '\n' || text[pos] == '\r'))
    ++pos;
  constexpr std::string_view open = "<string>";
  constexpr std::string_view close = "</string>";
  // The skip above stops at text.size() at the latest, where substr yields an empty view instead
  // of throwing, so text that ends after the key gives nothing.
  if (text.substr(pos, open.size()) != open) return std::nullopt;
  const auto end = text.find(close, pos + open.size());
  if (end == std::string_view::npos) return std::nullopt;
  // An empty <string></string> gives an empty string, not nullopt, so callers have to tell the two
  // apart.
  return decode_entities(text.substr(pos + open.size(), end - pos - open.size()));
}

std::vector<std::string> game_arguments(const std::filesystem::path& content_dir,
                                        const std::optional<std::string>& installed_version) {
  // Each element is one whole argument, prefix included. Without an installed version the second
  // is just "-SWVersion=", so the list has two entries either way.
  return {"-SWContent=" + install::lossy_utf8(content_dir.native()),
          "-SWVersion=" + installed_version.value_or("")};
}

namespace {

// Starts the bundle unless the game this launcher started last is still running: a second Play then finds
// the game already there, as opening a running application does.
core::Result<void> start_once(core::Context& ctx, const std::filesystem::path& bundle,
                              const std::vector<std::string>& arguments) {
  // Held across both the check and the start, so two simultaneous calls cannot both find no
  // running game and start two copies.
  std::lock_guard lock(ctx.game.mutex);
  if (ctx.game.process && ctx.game.process->running()) return {};
  auto started = start_bundle(bundle, arguments);
  if (!started) return core::fail(started.error());
  // The watch may be empty even though the start succeeded; the check above then finds no process,
  // and a later call starts the game again.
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

  // The game directory's first bundle, as the installed check finds it; whether it is a complete bundle is
  // for the start to find out.
  if (const auto bundle = install::find_game_bundle(*game)) return start_once(ctx, *bundle, arguments);
  return core::fail(std::string(not_installed));
}

bool game_running(core::Context& ctx) {
  return ctx.game.running();
}

std::vector<core::Command> commands() {
  std::vector<core::Command> table;
  table.push_back({"launch_game",
                   core::Mode::sync,
                   {},
                   [](core::Context& ctx, const core::Json&) -> core::Result<core::Json> {
                     // A failed launch leaves the handler here with its error; success has no
                     // value to report, so the page gets null.
                     TRY(launch_game(ctx));
                     return core::Json(nullptr);
                   }});
  table.push_back({"game_running",
                   core::Mode::sync,
                   {},
                   [](core::Context& ctx, const core::Json&) -> core::Result<core::Json> {
                     return core::Json(game_running(ctx));
                   }});
  return table;
}

}  // namespace launch
