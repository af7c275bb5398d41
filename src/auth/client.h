// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/json.h"
#include "core/result.h"

namespace auth {

// A decoded reply of the auth service together with its HTTP status.
struct Reply {
  std::uint16_t status = 0;
  core::Json document;
  // The service refused the request (status 300 or above).
  [[nodiscard]] bool refused() const { return status >= 300; }
};

// What a token reply holds, read by the service's rules.
struct TokenReply {
  std::string access_token;
  std::string refresh_token;         // empty when the reply holds none
  std::uint64_t expires_at = 0;      // Unix seconds
  std::optional<std::string> email;  // "user"."email" when the reply names one
};

// The text with Unicode white space removed from both ends; invalid UTF-8 counts as non-space.
[[nodiscard]] std::string trim_email(std::string_view email);

// The current time in whole Unix seconds; 0 when the clock reads before 1970.
[[nodiscard]] std::uint64_t now();

// Reads a token reply: nothing when "access_token" is not a string; the expiry is "expires_at" when it is an
// unsigned integer literal, else `current_time` plus "expires_in" (an unsigned integer literal), else plus
// 3600.
[[nodiscard]] std::optional<TokenReply> read_token_reply(const core::Json& reply, std::uint64_t current_time);

// The user's message for an error reply: the first of "error_description", "msg", "error" that is present,
// when it holds a string; otherwise "Authentication failed (STATUS).".
[[nodiscard]] std::string auth_error(const core::Json& document, std::uint16_t status);

// Asks the service for a session by e-mail and password; a refusal fails with the text of `auth_error`.
[[nodiscard]] core::Result<core::Json> password_grant(const core::Settings& settings, std::string_view email,
                                                      std::string_view password);

// Exchanges a refresh token for a new session; a refusal is handed back (not an error) so the caller can word
// it.
[[nodiscard]] core::Result<Reply> refresh_grant(const core::Settings& settings,
                                                std::string_view refresh_token);

// Creates an account; the reply holds a session only when the service does not wait for e-mail confirmation.
[[nodiscard]] core::Result<core::Json> signup_request(const core::Settings& settings, std::string_view email,
                                                      std::string_view password);

// Asks the service to send the password-reset e-mail; the reply body is never read.
[[nodiscard]] core::Result<void> recover_request(const core::Settings& settings, std::string_view email);

}  // namespace auth
