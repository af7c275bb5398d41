// SPDX-License-Identifier: MIT
#include "fake_auth_service.h"

#include <algorithm>
#include <cctype>

#include "core/json.h"
#include "core/result.h"

namespace authtest {

namespace {

std::string lower(std::string text) {
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which
  // bytes above 127 can be as plain char.
  std::ranges::transform(text, text.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// httplib adds these to every request it parses; they were not sent by the client.
bool is_server_bookkeeping(const std::string& name) {
  // Left in, these names would show up in the recorded headers and break tests that compare the
  // exact set a client sent.
  return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT";
}

}  // namespace

std::string Received::header(const std::string& name) const {
  // The name is matched without regard to case and the first match wins. A missing header gives an
  // empty string, the same as one sent with an empty value.
  for (const auto& [key, value] : headers)
    if (lower(key) == lower(name)) return value;
  return {};
}

FakeAuthService::FakeAuthService() {
  // The three routes share this handler, and handle() tells them apart by path. It sets the status
  // itself and may replace the content type, which is JSON unless a canned answer says otherwise.
  auto route = [this](const httplib::Request& request, httplib::Response& response) {
    std::string content_type = "application/json";
    const std::string body = handle(request, response, content_type);
    response.set_content(body, content_type.c_str());
  };
  m_server.server().Post("/auth/v1/token", route);
  m_server.server().Post("/auth/v1/signup", route);
  m_server.server().Post("/auth/v1/recover", route);
  // Started only after the routes are in place, so the first request already finds them.
  m_server.start();
}

FakeAuthService::~FakeAuthService() {
  // The handlers reach the members through `this`, so the server is stopped before those are
  // destroyed.
  m_server.stop();
}

void FakeAuthService::add_user(const std::string& email, const std::string& password) {
  std::lock_guard lock(m_mutex);
  // Emails are stored in lower case because sign-in and sign-up look them up that way. Adding a
  // known email again replaces its password.
  m_passwords[lower(email)] = password;
}

void FakeAuthService::set_confirm_signups(bool confirm) {
  std::lock_guard lock(m_mutex);
  m_confirm_signups = confirm;
}

void FakeAuthService::set_error_style(ErrorStyle style) {
  std::lock_guard lock(m_mutex);
  m_style = style;
}

void FakeAuthService::set_expires_in(std::uint64_t seconds) {
  std::lock_guard lock(m_mutex);
  // Applies to sessions issued from now on; replies already sent keep their expiry.
  m_expires_in = seconds;
}

std::optional<std::string> FakeAuthService::live_refresh_token(const std::string& email) const {
  std::lock_guard lock(m_mutex);
  // Searches from the newest token back and returns the first that is still accepted: with
  // refresh-1 spent and refresh-2 live, it finds refresh-2. The email is compared exactly, so it
  // must be given in lower case, as sessions store it.
  for (auto it = m_issued_refresh.rbegin(); it != m_issued_refresh.rend(); ++it) {
    const auto found = m_refresh_tokens.find(*it);
    if (found != m_refresh_tokens.end() && found->second == email) return *it;
  }
  return std::nullopt;
}

std::vector<std::string> FakeAuthService::issued_refresh_tokens() const {
  std::lock_guard lock(m_mutex);
  // This history also holds tokens that have been spent or revoked, in the order they were issued.
  return m_issued_refresh;
}

std::vector<std::string> FakeAuthService::issued_access_tokens() const {
  std::lock_guard lock(m_mutex);
  return m_issued_access;
}

void FakeAuthService::revoke_refresh_tokens(const std::string& email) {
  std::lock_guard lock(m_mutex);
  // Only the table of accepted tokens shrinks. The next refresh with one of them gets the "not
  // found" refusal, while the issued history stays complete.
  std::erase_if(m_refresh_tokens, [&](const auto& entry) { return entry.second == email; });
}

void FakeAuthService::answer_next(const std::string& path, int status, std::string body,
                                  std::string content_type) {
  std::lock_guard lock(m_mutex);
  // One answer can wait per path. Queuing another before it is used replaces it.
  m_canned[path] = {status, {std::move(body), std::move(content_type)}};
}

std::vector<Received> FakeAuthService::received() const {
  std::lock_guard lock(m_mutex);
  return m_received;
}

std::vector<Received> FakeAuthService::received(const std::string& path) const {
  std::vector<Received> matching;
  // received() takes the lock and returns a copy, so this method must not lock the mutex itself.
  // The comparison uses the path without its query.
  for (auto& request : received())
    if (request.path == path) matching.push_back(request);
  return matching;
}

void FakeAuthService::clear_received() {
  std::lock_guard lock(m_mutex);
  m_received.clear();
}

// Called with the mutex held.
std::string FakeAuthService::issue_session(const std::string& email) {
  // The counter goes up with each session, so no two tokens are the same, even for one user within
  // the same second.
  const int n = ++m_counter;
  const std::string access = "access-" + std::to_string(n) + "-eyJhbGciOiJIUzI1NiJ9";
  const std::string refresh = "refresh-" + std::to_string(n) + "-r7q2";
  m_issued_access.push_back(access);
  m_issued_refresh.push_back(refresh);
  // From here on the refresh grant accepts this token and knows whose it is.
  m_refresh_tokens[refresh] = email;
  core::Json reply = core::Json::object();
  reply["access_token"] = access;
  reply["token_type"] = "bearer";
  reply["expires_in"] = m_expires_in;
  reply["expires_at"] = core::now() + m_expires_in;
  reply["refresh_token"] = refresh;
  // Starting from 100000000000 keeps the last group of the id at twelve digits: session 1 ends in
  // 100000000001. Sign-ups awaiting confirmation count from 200000000000, so the two kinds do not
  // collide.
  reply["user"] = {{"id", "7c0b5f0e-0000-4000-8000-" + std::to_string(100000000000 + n)},
                   {"aud", "authenticated"},
                   {"role", "authenticated"},
                   {"email", email},
                   {"email_confirmed_at", "2026-01-01T00:00:00Z"},
                   {"app_metadata", {{"provider", "email"}, {"providers", {"email"}}}},
                   {"user_metadata", core::Json::object()}};
  return reply.dump();
}

// Called with the mutex held.
std::string FakeAuthService::refusal(int status, const std::string& error, const std::string& error_code,
                                     const std::string& message) const {
  core::Json reply = core::Json::object();
  // The two styles carry the same message under different members: error_description in one, msg
  // in the other. This builds the body only, so callers set response.status themselves.
  if (m_style == ErrorStyle::oauth) {
    reply["error"] = error;
    reply["error_description"] = message;
  } else {
    reply["code"] = status;
    reply["error_code"] = error_code;
    reply["msg"] = message;
  }
  return reply.dump();
}

std::string FakeAuthService::handle(const httplib::Request& request, httplib::Response& response,
                                    std::string& content_type) {
  // Held for the whole request, so that requests are handled one at a time and issue_session and
  // refusal can use the state without locking.
  std::lock_guard lock(m_mutex);
  // The target keeps the query and the path does not. Tests check the target, while routing and
  // canned answers go by the path.
  Received seen{request.method, request.target, request.path, {}, request.body};
  for (const auto& [name, value] : request.headers)
    if (!is_server_bookkeeping(name)) seen.headers.emplace_back(name, value);
  // Recorded before anything is checked, so refused requests appear in the log as well.
  m_received.push_back(seen);

  // A canned answer comes before the key and body checks, so it is given even to a request that
  // would have been refused.
  if (auto canned = m_canned.find(request.path); canned != m_canned.end()) {
    // Copied out first, because erasing the entry would destroy the strings it holds. Erasing it
    // makes the answer good for one request only.
    const auto [status, reply] = canned->second;
    m_canned.erase(canned);
    response.status = status;
    content_type = reply.second;
    return reply.first;
  }

  if (request.get_header_value("apikey") != publishable_key) {
    response.status = 401;
    return R"({"message":"Invalid API key","hint":"Double check your Supabase `anon` or `service_role` API key."})";
  }
  auto body = core::parse_strict(request.body);
  if (!body || !body->is_object()) {
    response.status = 400;
    return refusal(400, "invalid_request", "bad_json", "Could not parse request body as JSON");
  }
  // A value that cannot be read becomes an empty string, so incomplete requests end in the
  // ordinary refusals below.
  auto text = [&](const char* key) { return core::get_string(*body, key).value_or(""); };

  if (request.path == "/auth/v1/token") {
    const std::string grant = request.get_param_value("grant_type");
    if (grant == "password") {
      const std::string email = lower(text("email"));
      const auto user = m_passwords.find(email);
      // An unknown email and a wrong password get the same refusal.
      if (user == m_passwords.end() || user->second != text("password")) {
        response.status = 400;
        return refusal(400, "invalid_grant", "invalid_credentials", "Invalid login credentials");
      }
      response.status = 200;
      return issue_session(email);
    }
    if (grant == "refresh_token") {
      const auto found = m_refresh_tokens.find(text("refresh_token"));
      if (found == m_refresh_tokens.end()) {
        response.status = 400;
        return refusal(400, "invalid_grant", "refresh_token_not_found",
                       "Invalid Refresh Token: Refresh Token Not Found");
      }
      // Refresh tokens rotate: the one just used is spent.
      const std::string email = found->second;
      m_refresh_tokens.erase(found);
      response.status = 200;
      return issue_session(email);
    }
    response.status = 400;
    return refusal(400, "unsupported_grant_type", "validation_failed", "unsupported_grant_type");
  }

  if (request.path == "/auth/v1/signup") {
    const std::string email = lower(text("email"));
    // Checked before the password length, so a known email with a short password is reported as
    // already registered.
    if (m_passwords.contains(email)) {
      response.status = 422;
      return refusal(422, "user_already_exists", "user_already_exists", "User already registered");
    }
    if (text("password").size() < 6) {
      response.status = 422;
      return refusal(422, "weak_password", "weak_password", "Password should be at least 6 characters.");
    }
    // The account exists from here on, even with confirmation switched on, so a password sign-in
    // for it works at once.
    m_passwords[email] = text("password");
    response.status = 200;
    if (!m_confirm_signups) return issue_session(email);
    // This reply has a user at the top level and no access_token, so a client reading it finds no
    // session.
    core::Json user = {{"id", "7c0b5f0e-0000-4000-8000-" + std::to_string(200000000000 + ++m_counter)},
                       {"aud", "authenticated"},
                       {"role", ""},
                       {"email", email},
                       {"phone", ""},
                       {"confirmation_sent_at", "2026-01-01T00:00:00Z"},
                       {"app_metadata", {{"provider", "email"}, {"providers", {"email"}}}},
                       {"user_metadata", core::Json::object()},
                       {"identities", core::Json::array()}};
    return user.dump();
  }

  // Recover: the service answers alike for known and unknown addresses.
  response.status = 200;
  // Only recover gets this far, since the constructor registers three paths and the other two have
  // returned above.
  return "{}";
}

}  // namespace authtest
