// SPDX-License-Identifier: MIT
// The routes of the page's self-update and restart operations, kept apart from the command routes.
#include "devhost.h"

namespace devhost {

void add_update_routes(httplib::Server& server, Host& host) {
  (void)host;
  for (const char* path : {"/updater/check", "/updater/download-and-install", "/process/restart"}) {
    server.Post(path, [](const httplib::Request&, httplib::Response& response) {
      answer_json(response, 200, {{"error", "self-update is not built yet"}});
    });
  }
}

}  // namespace devhost
