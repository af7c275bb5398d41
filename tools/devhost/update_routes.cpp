// SPDX-License-Identifier: MIT
// The routes of the page's self-update and restart operations, kept apart from the command routes.
#include "devhost.h"
#include "selfupdate/updater.h"

namespace devhost {

void add_update_routes(httplib::Server& server, Host& host) {
  // The update the last check found, for the download-and-install that follows it.
  struct LastUpdate {
    std::mutex mutex;
    std::optional<selfupdate::Update> update;
    // Where the installed update's launcher is, found by the check before the bundle was swapped.
    std::optional<selfupdate::Installation> installed;
  };
  auto last = std::make_shared<LastUpdate>();
  server.Post("/updater/check", [&host, last](const httplib::Request&, httplib::Response& response) {
    auto found = selfupdate::check(host.ctx);
    if (!found) return answer_json(response, 200, {{"error", found.error()}});
    {
      std::lock_guard lock(last->mutex);
      last->update = *found;
    }
    answer_json(response, 200, {{"ok", *found ? selfupdate::update_to_json(**found) : core::Json(nullptr)}});
  });
  server.Post("/updater/download-and-install", [&host, last](const httplib::Request&,
                                                             httplib::Response& response) {
    std::optional<selfupdate::Update> update;
    {
      std::lock_guard lock(last->mutex);
      update = last->update;
    }
    if (!update) return answer_json(response, 200, {{"error", "no update was found by the last check"}});
    auto installed = selfupdate::download_and_install(host.ctx, *update, [&host](const core::Json& event) {
      host.ctx.events.emit("updater-download", event);
    });
    if (!installed) return answer_json(response, 200, {{"error", installed.error()}});
    {
      std::lock_guard lock(last->mutex);
      last->installed = update->installation;
    }
    answer_json(response, 200, {{"ok", nullptr}});
  });
  server.Post("/process/restart", [&host, last](const httplib::Request&, httplib::Response& response) {
    std::optional<selfupdate::Installation> installed;
    {
      std::lock_guard lock(last->mutex);
      installed = last->installed;
    }
    if (auto restarted = installed ? selfupdate::restart(*installed, host.ctx.settings.version)
                                   : selfupdate::restart(host.ctx);
        !restarted)
      return answer_json(response, 200, {{"error", restarted.error()}});
    answer_json(response, 200, {{"ok", nullptr}});
    host.request_exit(0);
  });
}

}  // namespace devhost
