// SPDX-License-Identifier: MIT
// The routes of the page's self-update and restart operations, kept apart from the command routes. They run
// the window's own update operations, so the page meets the same behaviour in a browser as in the window.
#include "devhost.h"
#include "shell/updates.h"

namespace devhost {

namespace {

void answer_outcome(httplib::Response& response, const core::Result<core::Json>& outcome) {
  if (!outcome) return answer_json(response, 200, {{"error", outcome.error()}});
  answer_json(response, 200, {{"ok", *outcome}});
}

}  // namespace

void add_update_routes(httplib::Server& server, Host& host) {
  auto updates = std::make_shared<shell::Updates>();
  server.Post("/updater/check", [&host, updates](const httplib::Request&, httplib::Response& response) {
    answer_outcome(response, updates->check(host.ctx));
  });
  server.Post("/updater/download-and-install",
              [&host, updates](const httplib::Request&, httplib::Response& response) {
                auto installed = updates->download_and_install(host.ctx);
                answer_outcome(response, installed ? core::Result<core::Json>(nullptr)
                                                   : core::Result<core::Json>(core::fail(installed.error())));
              });
  server.Post("/process/restart", [&host, updates](const httplib::Request&, httplib::Response& response) {
    if (auto restarted = updates->restart(host.ctx, {}); !restarted)
      return answer_json(response, 200, {{"error", restarted.error()}});
    answer_json(response, 200, {{"ok", nullptr}});
    host.request_exit(0);
  });
}

}  // namespace devhost
