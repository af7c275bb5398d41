// SPDX-License-Identifier: MIT
// An in-process stand-in for the hosted auth service: a real HTTPS server on 127.0.0.1 that speaks the token,
// sign-up and recover endpoints with replies shaped like the service's, and records what it received.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "test_support.h"

namespace authtest {

inline constexpr const char* publishable_key = "sb_publishable_test_key_0123456789abcdefghijkl";

// One request as it arrived.
struct Received {
  std::string method;
  std::string target;  // raw path and query, exactly as sent
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;  // as sent, minus the server's own bookkeeping
  std::string body;
  std::string header(const std::string& name) const;  // case-insensitive, "" when absent
};

// The two shapes the service uses for refusals.
enum class ErrorStyle {
  oauth,   // {"error": "...", "error_description": "..."}
  gotrue,  // {"code": N, "error_code": "...", "msg": "..."}
};

class FakeAuthService {
 public:
  FakeAuthService();
  ~FakeAuthService();

  std::string url() const { return m_server.url(); }
  void stop() { m_server.stop(); }

  // A confirmed account that can sign in.
  void add_user(const std::string& email, const std::string& password);
  // Sign-ups answer with the new user only (no session) until the address is confirmed.
  void set_confirm_signups(bool confirm);
  void set_error_style(ErrorStyle style);
  // The lifetime written as "expires_in" (and into "expires_at") of sessions issued from now on.
  void set_expires_in(std::uint64_t seconds);
  // The refresh token most recently issued to this account, if it is still accepted.
  std::optional<std::string> live_refresh_token(const std::string& email) const;
  // Every refresh token ever issued, accepted or not.
  std::vector<std::string> issued_refresh_tokens() const;
  std::vector<std::string> issued_access_tokens() const;
  // Makes every refresh token of the account unusable (as a sign-out elsewhere or a password change does).
  void revoke_refresh_tokens(const std::string& email);
  // The next request to `path` gets this reply instead of the normal one (still recorded).
  void answer_next(const std::string& path, int status, std::string body,
                   std::string content_type = "application/json");

  std::vector<Received> received() const;
  std::vector<Received> received(const std::string& path) const;
  void clear_received();

 private:
  std::string handle(const httplib::Request& request, httplib::Response& response, std::string& content_type);
  std::string issue_session(const std::string& email);
  std::string refusal(int status, const std::string& error, const std::string& error_code,
                      const std::string& message) const;

  mutable std::mutex m_mutex;
  std::map<std::string, std::string> m_passwords;       // e-mail -> password
  std::map<std::string, std::string> m_refresh_tokens;  // accepted token -> e-mail
  std::vector<std::string> m_issued_refresh;
  std::vector<std::string> m_issued_access;
  std::map<std::string, std::pair<int, std::pair<std::string, std::string>>> m_canned;
  std::vector<Received> m_received;
  bool m_confirm_signups = false;
  ErrorStyle m_style = ErrorStyle::gotrue;
  std::uint64_t m_expires_in = 3600;
  int m_counter = 0;
  testsupport::HttpsServer m_server;
};

}  // namespace authtest
