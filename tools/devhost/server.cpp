// SPDX-License-Identifier: MIT
#include <chrono>
#include <cstdio>
#include <future>

#include "devhost.h"
#include "shell/dispatcher.h"

namespace devhost {

namespace {

// Compares in time independent of where the texts differ, so the token cannot be guessed byte by byte.
bool same_secret(std::string_view given, std::string_view expected) {
  if (given.size() != expected.size()) return false;
  unsigned char difference = 0;
  for (std::size_t i = 0; i < given.size(); ++i)
    difference |= static_cast<unsigned char>(given[i] ^ expected[i]);
  return difference == 0;
}

// The routes that act; everything else a GET reaches is a page file.
bool is_page_request(const httplib::Request& request) {
  if (request.method != "GET" && request.method != "HEAD") return false;
  const std::string_view path = request.path;
  return path != "/events" && !path.starts_with("/invoke/") && !path.starts_with("/updater/") &&
         !path.starts_with("/process/");
}

// One line per answered command on stderr, so a run's order of commands and their times can be read
// afterwards. Arguments are never written (they hold passwords); an error is the text the page is shown.
void log_command(const std::string& name, const core::Result<core::Json>& outcome,
                 std::chrono::steady_clock::duration took) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
  const std::string line = "command " + name + " " +
                           (outcome ? std::string("ok") : "error \"" + outcome.error() + "\"") + " " +
                           std::to_string(ms) + "ms\n";
  (void)std::fputs(line.c_str(), stderr);
}

void invoke(Host& host, const httplib::Request& request, httplib::Response& response) {
  const auto started = std::chrono::steady_clock::now();
  const std::string name = request.matches[1];
  const core::Command* command = shell::find_command(host.table, name);
  if (command == nullptr) {
    answer_json(response, 404, {{"error", "unknown command \"" + name + "\""}});
    return;
  }
  auto args = core::parse_strict(request.body);
  if (!args || !args->is_object()) {
    answer_json(response, 400,
                {{"error", "command " + name + ": the request body must be a JSON object of arguments" +
                               (args ? std::string() : " (" + args.error() + ")")}});
    return;
  }

  auto answer = std::make_shared<std::promise<core::Result<core::Json>>>();
  auto result = answer->get_future();
  shell::Reply reply = [answer](core::Result<core::Json> outcome) { answer->set_value(std::move(outcome)); };
  if (command->mode == core::Mode::sync) {
    std::lock_guard lock(host.sync_commands);
    (void)shell::dispatch(host.ctx, host.table, name, *args, std::move(reply));
  } else {
    (void)shell::dispatch(host.ctx, host.table, name, *args, std::move(reply));
  }
  auto outcome = result.get();
  log_command(name, outcome, std::chrono::steady_clock::now() - started);
  core::Json body = core::Json::object();
  if (outcome)
    body["ok"] = std::move(*outcome);
  else
    body["error"] = outcome.error();
  answer_json(response, 200, body);
}

void stream_events(Host& host, httplib::Response& response) {
  auto stream = host.events.subscribe();
  auto greeted = std::make_shared<bool>(false);
  response.set_chunked_content_provider(
      "text/event-stream",
      [&host, stream, greeted](size_t, httplib::DataSink& sink) {
        std::optional<std::string> text;
        if (!*greeted) {
          // Sent at once, so the client knows the stream is open and later events will reach it; the id tells
          // it how many events came before, so it never waits for those.
          *greeted = true;
          text = "id: " + std::to_string(stream->start) + "\n: connected\n\n";
        } else {
          text = host.events.next(stream, host.keep_alive);
        }
        if (!text) {
          sink.done();
          return true;
        }
        return sink.write(text->data(), text->size());
      },
      [&host, stream](bool) { host.events.unsubscribe(stream); });
}

void serve_page(Host& host, const httplib::Request& request, httplib::Response& response) {
  if (request.path == bridge_path) {
    // The script holds the token. Another site may not pull it in with a script tag of its own: browsers mark
    // such loads as cross-site, and the resource policy header below makes them refuse it as well.
    const std::string site = request.get_header_value("Sec-Fetch-Site");
    if (!site.empty() && site != "same-origin" && site != "none") {
      response.status = 403;
      response.set_content("The bridge script is only for this dev host's own page.\n",
                           "text/plain; charset=utf-8");
      return;
    }
    response.set_content(bridge_script(host.token, host.ctx.settings.website_base_url,
                                       host.ctx.settings.version, host.ctx.updated_from),
                         "text/javascript; charset=utf-8");
    return;
  }
  auto file = find_page_file(host.page, request.path);
  if (!file) {
    response.status = 404;
    if (!host.page.dir && !has_embedded_page())
      response.set_content("This dev host has no page built in: start it with --page-dir DIR.\n",
                           "text/plain; charset=utf-8");
    else
      response.set_content("Not found.\n", "text/plain; charset=utf-8");
    return;
  }
  if (request.path == "/" || request.path == "/index.html") file->bytes = inject_bridge(file->bytes);
  response.set_content(file->bytes, file->media_type);
}

}  // namespace

void answer_json(httplib::Response& response, int status, const core::Json& body) {
  response.status = status;
  response.set_content(body.dump(), "application/json");
}

void add_routes(httplib::Server& server, Host& host, int port) {
  const std::string suffix = ":" + std::to_string(port);
  const std::vector<std::string> own_names = {"127.0.0.1" + suffix, "localhost" + suffix, "[::1]" + suffix};

  server.set_default_headers({{"Cache-Control", "no-store"},
                              {"X-Content-Type-Options", "nosniff"},
                              {"Referrer-Policy", "no-referrer"},
                              {"Cross-Origin-Resource-Policy", "same-origin"},
                              {"X-Frame-Options", "DENY"}});
  server.set_payload_max_length(1 << 20);
  server.set_pre_routing_handler([&host, own_names](const httplib::Request& request,
                                                    httplib::Response& response) {
    // A page of another site that has its name point at 127.0.0.1 still sends its own name as Host: refusing
    // those keeps such pages from reading the token out of index.html.
    if (std::ranges::find(own_names, request.get_header_value("Host")) == own_names.end()) {
      answer_json(response, 403, {{"error", "the dev host answers only requests addressed to 127.0.0.1"}});
      return httplib::Server::HandlerResponse::Handled;
    }
    if (is_page_request(request)) return httplib::Server::HandlerResponse::Unhandled;
    if (!same_secret(request.get_header_value("X-Launcher-Token"), host.token)) {
      answer_json(response, 403, {{"error", "missing or wrong X-Launcher-Token"}});
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });

  // Runs after each route: the count of events emitted before the answer, for the page's ordering.
  server.set_post_routing_handler([&host](const httplib::Request&, httplib::Response& response) {
    response.set_header("X-Launcher-Events", std::to_string(host.events.sequence()));
  });
  server.Post(R"(/invoke/([^/]+))", [&host](const httplib::Request& request, httplib::Response& response) {
    invoke(host, request, response);
  });
  server.Get("/events", [&host](const httplib::Request&, httplib::Response& response) {
    stream_events(host, response);
  });
  add_update_routes(server, host);
  server.Get(R"(/.*)", [&host](const httplib::Request& request, httplib::Response& response) {
    serve_page(host, request, response);
  });
}

}  // namespace devhost
