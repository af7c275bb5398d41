// SPDX-License-Identifier: MIT
// The page's self-update operations through the self-update module.
#include <mutex>
#include <optional>

#include "selfupdate/updater.h"
#include "shell/updates.h"

namespace shell {

struct Updates::State {
  std::mutex mutex;
  std::optional<selfupdate::Update> last;  // the update found by the last check
  // Where the installed update's launcher is: found before the swap, since the running program's own path
  // may not lead there afterwards.
  std::optional<selfupdate::Installation> installed;
};

Updates::Updates() : m_state(std::make_unique<State>()) {}
Updates::~Updates() = default;

core::Result<core::Json> Updates::check(const core::Context& ctx) {
  auto found = selfupdate::check(ctx);
  if (!found) return core::fail(found.error());
  std::lock_guard lock(m_state->mutex);
  m_state->last = *found;
  if (!*found) return core::Json(nullptr);
  return selfupdate::update_to_json(**found);
}

core::Result<void> Updates::download_and_install(core::Context& ctx) {
  std::optional<selfupdate::Update> update;
  {
    std::lock_guard lock(m_state->mutex);
    update = m_state->last;
  }
  if (!update) {
    auto found = selfupdate::check(ctx);
    if (!found) return core::fail(found.error());
    update = *found;
  }
  if (!update) return core::fail("there is no newer launcher to install");
  auto installed = selfupdate::download_and_install(
      ctx, *update, [&ctx](const core::Json& event) { ctx.events.emit("updater-download", event); });
  if (!installed) return core::fail(installed.error());
  std::lock_guard lock(m_state->mutex);
  m_state->installed = update->installation;
  return {};
}

std::string Updates::take_updated_from() {
  return selfupdate::take_updated_from();
}

core::Result<void> Updates::restart(const core::Context& ctx, const std::vector<std::string>&) {
  // The module starts the bundle's executable with this process's own arguments.
  std::optional<selfupdate::Installation> installed;
  {
    std::lock_guard lock(m_state->mutex);
    installed = m_state->installed;
  }
  // The new launcher learns which version it replaced, so the page can say it was updated.
  if (installed) return selfupdate::restart(*installed, ctx.settings.version);
  return selfupdate::restart(ctx);
}

}  // namespace shell
