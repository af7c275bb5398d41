// SPDX-License-Identifier: MIT
#include "server.h"

#include <dirent.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <set>

#include "file_reply.h"
#include "launcher_updates.h"
#include "pki.h"

namespace devstack {

namespace fs = std::filesystem;

namespace {

// What the handler of the current request wants added to its log line; the logger runs on the same thread
// right after the reply is sent.
thread_local std::string t_note;
thread_local std::chrono::steady_clock::time_point t_started;

std::int64_t system_now() {
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  return seconds < 0 ? 0 : seconds;
}

void send(httplib::Response& res, const Reply& reply) {
  res.status = reply.status;
  if (!reply.body.empty() || reply.status != 204) res.set_content(reply.body, reply.content_type.c_str());
  t_note = reply.note;
}

void send_json(httplib::Response& res, int status, const Json& body, std::string note) {
  send(res, Reply{status, "application/json", body.dump(), std::move(note)});
}

// The parameters of the request's query string only: httplib also merges the fields of a form-encoded body
// into its parameters, and a body may hold a password.
httplib::Params query_params(const httplib::Request& req) {
  httplib::Params params;
  const auto mark = req.target.find('?');
  if (mark != std::string::npos) httplib::detail::parse_query_text(req.target.substr(mark + 1), params);
  return params;
}

std::string query_value(const httplib::Request& req, const std::string& key) {
  const httplib::Params params = query_params(req);
  const auto it = params.find(key);
  return it == params.end() ? std::string() : it->second;
}

// The query as logged: only parameters that carry no secret show their values.
std::string loggable_target(const httplib::Request& req) {
  static const std::set<std::string> shown = {"grant_type", "platform", "type", "redirect_to"};
  std::string out = req.path;
  char sep = '?';
  for (const auto& [key, value] : query_params(req)) {
    out += sep;
    out += key + "=" + (shown.contains(key) ? value : std::string("[hidden]"));
    sep = '&';
  }
  return out;
}

std::string utc_now_text() {
  return rfc3339(system_now());
}

std::string read_or_generate_key(const fs::path& path, const std::optional<std::string>& override_key,
                                 std::string& error) {
  if (override_key) {
    if (auto ok = write_file_atomic(path, *override_key); !ok) error = ok.error();
    return *override_key;
  }
  std::error_code ec;
  if (fs::exists(path, ec)) {
    auto text = read_text_file(path);
    if (!text) error = text.error();
    return text ? *text : std::string();
  }
  // Keys of the hosted service's publishable form: the prefix and 31 more characters, 46 in all.
  std::string key = "sb_publishable_" + random_alnum(31);
  if (auto ok = write_file_atomic(path, key); !ok) error = ok.error();
  return key;
}

// Shuts down every connection this process accepted on `port`. A server thread blocked writing to a client
// that no longer reads, or waiting for an idle kept-alive client's next request, then returns at once;
// httplib itself only closes its listening socket. The descriptors stay open for their threads to close.
void cut_connections(int port) {
  DIR* fds = ::opendir("/proc/self/fd");
  if (fds == nullptr) return;
  while (const dirent* item = ::readdir(fds)) {
    char* end = nullptr;
    const long fd = std::strtol(item->d_name, &end, 10);
    if (end == item->d_name || *end != '\0' || fd == ::dirfd(fds)) continue;
    struct stat info {};
    if (::fstat(static_cast<int>(fd), &info) != 0 || !S_ISSOCK(info.st_mode)) continue;
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (::getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&local), &length) != 0 ||
        local.sin_family != AF_INET || ntohs(local.sin_port) != port)
      continue;
    sockaddr_in peer{};
    length = sizeof peer;
    // The listening socket has no peer; only accepted connections are cut.
    if (::getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &length) == 0)
      ::shutdown(static_cast<int>(fd), SHUT_RDWR);
  }
  ::closedir(fds);
}

}  // namespace

Result<StackInfo> init_stack(const fs::path& data_dir, const std::optional<std::string>& publishable_key) {
  if (publishable_key) {
    const bool printable =
        !publishable_key->empty() && std::all_of(publishable_key->begin(), publishable_key->end(),
                                                 [](char c) { return c > ' ' && c < 127; });
    if (!printable) return std::unexpected("the publishable key must be printable ASCII without spaces");
  }
  if (auto ok = ensure_data_dir(data_dir); !ok) return std::unexpected(ok.error());
  auto pki = ensure_ca(data_dir);
  if (!pki) return std::unexpected(pki.error());
  auto key = ensure_signing_key(data_dir);
  if (!key) return std::unexpected(key.error());
  std::string error;
  const std::string api_key = read_or_generate_key(data_dir / "publishable-key", publishable_key, error);
  if (!error.empty()) return std::unexpected(error);
  return StackInfo{fs::absolute(data_dir), fs::absolute(pki->ca_file), key->public_key_base64, api_key};
}

Json info_json(const StackInfo& info) {
  return Json{{"data_dir", info.data_dir.string()},
              {"ca_file", info.ca_file.string()},
              {"update_pubkey", info.update_pubkey},
              {"publishable_key", info.publishable_key}};
}

Result<std::unique_ptr<Stack>> Stack::start(StackOptions options) {
  std::unique_ptr<Stack> stack(new Stack());
  if (!options.now) options.now = system_now;
  if (!options.log) options.log = [](const std::string&) {};
  auto info = init_stack(options.data_dir, options.publishable_key);
  if (!info) return std::unexpected(info.error());
  stack->m_info = *info;
  auto pki = issue_server_certificate(options.data_dir);
  if (!pki) return std::unexpected(pki.error());

  {
    auto lock = DataLock::acquire(options.data_dir);
    if (!lock) return std::unexpected(lock.error());
    auto state = read_state(options.data_dir);
    if (!state) return std::unexpected(state.error());
    if (options.release) state->release = *options.release;
    if (options.confirm_email) state->confirm_email = *options.confirm_email;
    if (options.drop_once) {
      if (*options.drop_once && !state->drop_once) ++state->drop_round;
      state->drop_once = *options.drop_once;
    }
    if (auto ok = write_state(options.data_dir, *state); !ok) return std::unexpected(ok.error());
  }

  auto catalog = build_catalog({options.data_dir, options.game_executable, options.payload_size});
  if (!catalog) return std::unexpected(catalog.error());
  stack->m_catalog = std::move(*catalog);
  if (options.release && !find_release(stack->m_catalog, *options.release))
    return std::unexpected("there is no release " + std::to_string(*options.release) + " (there are 1 to " +
                           std::to_string(stack->m_catalog.releases.size()) + ")");

  stack->m_server = std::make_unique<httplib::SSLServer>(pki->cert_file.c_str(), pki->key_file.c_str());
  if (!stack->m_server->is_valid()) return std::unexpected("the HTTPS server could not load its certificate");
  if (options.port == 0) {
    stack->m_port = stack->m_server->bind_to_any_port("127.0.0.1");
    if (stack->m_port <= 0) return std::unexpected("could not listen on 127.0.0.1");
  } else {
    if (!stack->m_server->bind_to_port("127.0.0.1", options.port))
      return std::unexpected("could not listen on 127.0.0.1:" + std::to_string(options.port) +
                             " (is another dev stack running?)");
    stack->m_port = options.port;
  }
  stack->m_url = "https://127.0.0.1:" + std::to_string(stack->m_port);
  stack->m_auth = AuthConfig{options.data_dir,    info->publishable_key,  stack->m_url, options.access_ttl,
                             options.refresh_ttl, options.email_interval, options.now,  options.mail};
  stack->m_options = std::move(options);
  stack->add_routes();
  Stack* self = stack.get();
  stack->m_thread = std::thread([self] {
    self->m_server->listen_after_bind();
    self->m_listening_ended = true;
  });
  // httplib's stop() does nothing before its accept loop runs, so a stop right after the start would leave
  // the loop running for ever: the start returns only once the loop is under way.
  while (!stack->m_server->is_running() && !stack->m_listening_ended)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return stack;
}

Stack::~Stack() {
  stop();
}

void Stack::stop() {
  {
    std::lock_guard lock(m_mutex);
    m_stopping = true;
  }
  m_stopped.notify_all();
  if (m_server) m_server->stop();
  cut_connections(m_port);
  if (m_thread.joinable()) m_thread.join();
}

bool Stack::wait_until(std::chrono::steady_clock::time_point until) {
  std::unique_lock lock(m_mutex);
  return !m_stopped.wait_until(lock, until, [this] { return m_stopping.load(); });
}

bool Stack::drop_due(const std::string& path) {
  auto state = read_state(m_options.data_dir);
  if (!state || !state->drop_once) return false;
  std::lock_guard lock(m_mutex);
  if (state->drop_round != m_drop_round) {
    m_dropped.clear();
    m_drop_round = state->drop_round;
  }
  return m_dropped.insert(path).second;
}

void Stack::add_routes() {
  httplib::SSLServer& s = *m_server;
  s.set_payload_max_length(1 << 20);
  s.set_pre_routing_handler([](const httplib::Request&, httplib::Response&) {
    t_note.clear();
    t_started = std::chrono::steady_clock::now();
    return httplib::Server::HandlerResponse::Unhandled;
  });
  s.set_logger([this](const httplib::Request& req, const httplib::Response& res) {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t_started)
            .count();
    std::string line = utc_now_text() + " " + req.method + " " + loggable_target(req) + " " +
                       std::to_string(res.status) + " " + std::to_string(ms) + "ms";
    if (!t_note.empty()) line += " " + t_note;
    m_options.log(line);
  });

  const auto api_key = [this](const httplib::Request& req) -> std::optional<Reply> {
    const std::string* key = nullptr;
    std::string value;
    if (req.has_header("apikey")) {
      value = req.get_header_value("apikey");
      key = &value;
    }
    return check_api_key(m_auth, key);
  };

  s.Post("/auth/v1/token", [this, api_key](const httplib::Request& req, httplib::Response& res) {
    if (auto refused = api_key(req)) return send(res, *refused);
    send(res, token_request(m_auth, query_value(req, "grant_type"), req.body));
  });
  s.Post("/auth/v1/signup", [this, api_key](const httplib::Request& req, httplib::Response& res) {
    if (auto refused = api_key(req)) return send(res, *refused);
    send(res, signup_request(m_auth, req.body));
  });
  s.Post("/auth/v1/recover", [this, api_key](const httplib::Request& req, httplib::Response& res) {
    if (auto refused = api_key(req)) return send(res, *refused);
    send(res, recover_request(m_auth, query_value(req, "redirect_to"), req.body));
  });
  s.Get("/auth/v1/verify", [this](const httplib::Request& req, httplib::Response& res) {
    send(res, verify_request(m_auth, query_value(req, "type"), query_value(req, "token")));
  });

  // The publisher website's password-reset page, which the reset e-mail links to.
  s.Get("/reset-password", [this](const httplib::Request& req, httplib::Response& res) {
    send(res, reset_page(m_auth, query_value(req, "token")));
  });
  s.Post("/reset-password", [this](const httplib::Request& req, httplib::Response& res) {
    // Only the form's own fields count, never the query's.
    httplib::Params form;
    if (req.get_header_value("Content-Type").starts_with("application/x-www-form-urlencoded"))
      httplib::detail::parse_query_text(req.body, form);
    const auto field = [&form](const char* key) {
      const auto it = form.find(key);
      return it == form.end() ? std::string() : it->second;
    };
    send(res, reset_submit(m_auth, field("token"), field("password")));
  });

  s.Get("/launcher/manifest", [this](const httplib::Request& req, httplib::Response& res) {
    const std::string platform = query_value(req, "platform");
    if (platform != "linux")
      return send_json(res, 404, Json{{"error", "no release for platform \"" + platform + "\""}},
                       "unknown platform");
    auto state = read_state(m_options.data_dir);
    if (!state)
      return send_json(res, 500, Json{{"error", "internal error"}}, "internal error: " + state.error());
    const Release* release = find_release(m_catalog, state->release);
    if (release == nullptr)
      return send_json(
          res, 500, Json{{"error", "no such release"}},
          "state.json names release " + std::to_string(state->release) + ", which does not exist");
    send_json(res, 200, manifest_json(*release, m_url),
              "release " + std::to_string(release->number) + " (" + release->version + ")");
  });

  // Serves a file, or the range of it the request asks for, with its length and validators, at the
  // configured rate; with drop-once on, the first request for each game file breaks off half way through.
  // Launcher updates are never broken off: the launcher fetches them whole into memory, without resuming.
  const auto serve_file = [this](const httplib::Request& req, httplib::Response& res, const fs::path& path,
                                 const char* type, bool game_file) {
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    auto validators = validators_of(path);
    if (ec || !validators) return send_json(res, 404, Json{{"error", "not found"}}, "missing file");
    const auto header = [&req](const char* name) -> std::optional<std::string> {
      if (!req.has_header(name)) return std::nullopt;
      return req.get_header_value(name);
    };
    const FileSlice slice = choose_slice(size, header("Range"), header("If-Range"), *validators);
    // cpp-httplib 0.11 applies a Range header itself after the handler, whatever status the handler chose,
    // and knows no If-Range; the request's parsed ranges are cleared so the reply is exactly the slice
    // chosen here. The request object is httplib's own mutable one, handed to handlers as const.
    const_cast<httplib::Request&>(req).ranges.clear();
    res.set_header("ETag", validators->etag);
    res.set_header("Last-Modified", validators->last_modified);
    res.set_header("Accept-Ranges", "bytes");
    if (slice.status == 416) {
      res.set_header("Content-Range", slice.content_range);
      return send_json(res, 416, Json{{"error", "range not satisfiable"}}, "range past the end");
    }
    res.status = slice.status;
    if (!slice.content_range.empty()) res.set_header("Content-Range", slice.content_range);
    std::optional<std::uint64_t> cut_at;
    if (game_file && req.method == "GET" && slice.length > 0 && drop_due(req.path)) cut_at = slice.length / 2;
    auto file = std::make_shared<std::ifstream>(path, std::ios::binary);
    const std::uint64_t rate = m_options.download_rate;
    // Small pieces at low rates, so bytes keep flowing while the rate holds.
    const std::size_t piece =
        rate == 0 ? std::size_t{64} << 10 : std::clamp<std::size_t>(rate / 16, 1, std::size_t{64} << 10);
    const auto started = std::chrono::steady_clock::now();
    res.set_content_provider(
        static_cast<std::size_t>(slice.length), type,
        [this, file, rate, piece, started, first = slice.first, cut_at](
            std::size_t offset, std::size_t length, httplib::DataSink& sink) {
          if (m_stopping) return false;
          // Returning false makes httplib close the connection: the client sees the body break off.
          if (cut_at && offset >= *cut_at) return false;
          std::size_t want = std::min(length, piece);
          if (cut_at) want = std::min<std::size_t>(want, *cut_at - offset);
          std::string chunk(want, '\0');
          file->seekg(static_cast<std::streamoff>(first + offset));
          file->read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
          if (file->gcount() <= 0) return false;
          chunk.resize(static_cast<std::size_t>(file->gcount()));
          // Pace the transfer so the launcher's progress can be watched: the goal time for the bytes sent so
          // far decides how long to wait. A stop ends the wait.
          if (rate > 0 &&
              !wait_until(started + std::chrono::microseconds((offset + chunk.size()) * 1000000ull / rate)))
            return false;
          return sink.write(chunk.data(), chunk.size());
        });
    t_note = std::to_string(slice.length) + " of " + std::to_string(size) + " bytes";
    if (!slice.content_range.empty()) t_note += " (" + slice.content_range + ")";
    if (cut_at) t_note += ", broken off after " + std::to_string(*cut_at) + " (drop-once)";
  };

  s.Get(R"(/downloads/([0-9a-f]{64})/([^/]+))",
        [this, serve_file](const httplib::Request& req, httplib::Response& res) {
          const auto it = m_catalog.files.find(req.path);
          if (it == m_catalog.files.end())
            return send_json(res, 404, Json{{"error", "not found"}}, "unknown file");
          serve_file(req, res, it->second, "application/octet-stream", true);
        });

  s.Get(R"(/launcher/update/([^/]+)/([^/]+)/([^/]+))",
        [this](const httplib::Request& req, httplib::Response& res) {
          send(res, update_check(m_options.data_dir, m_url, req.matches[1], req.matches[2], req.matches[3]));
        });
  s.Get(R"(/launcher/download/([^/]+))", [this, serve_file](const httplib::Request& req,
                                                            httplib::Response& res) {
    auto state = read_state(m_options.data_dir);
    if (!state || !state->update || state->update->file != req.matches[1].str())
      return send_json(res, 404, Json{{"error", "not found"}}, "no such published update");
    serve_file(req, res, m_options.data_dir / "updates" / state->update->file, "application/gzip", false);
  });

  // The stack also stands in for the publisher's website (the launcher links to it, e.g. the password-reset
  // page), so a page request that matches no API route gets a short HTML page instead of an error.
  s.set_error_handler([](const httplib::Request& req, httplib::Response& res) {
    if (!res.body.empty() || res.status != 404) return;
    const bool api = req.path.starts_with("/auth/") || req.path.starts_with("/launcher/") ||
                     req.path.starts_with("/downloads/");
    if (api || req.method != "GET") {
      res.set_content(R"({"error":"not found"})", "application/json");
      t_note = "no route";
      return;
    }
    res.status = 200;
    res.set_content(
        "<!doctype html><html><head><meta charset=\"utf-8\"><title>Brisvane (demo "
        "website)</title></head><body>"
        "<h1>Brisvane Simulator</h1><p>This is the local demo stack standing in for the publisher's website; "
        "the page you asked for would be here.</p></body></html>\n",
        "text/html; charset=utf-8");
    t_note = "website stand-in";
  });
}

}  // namespace devstack
