// SPDX-License-Identifier: MIT
// The stack's authentication service: the Supabase Auth requests the launcher sends (password and
// refresh-token grants, sign-up, password recovery), the e-mail confirmation link, and the admin operations
// on accounts. Accounts live in <data>/auth/users.json with scrypt password hashes; refresh tokens in
// <data>/auth/refresh_tokens.json, stored only as SHA-256 digests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "store.h"

namespace devstack {

struct AuthConfig {
  std::filesystem::path data_dir;
  std::string publishable_key;
  std::string base_url;                       // "https://127.0.0.1:PORT": token issuer and confirmation links
  std::int64_t access_ttl = 3600;             // seconds an access token lives
  std::int64_t refresh_ttl = 30 * 24 * 3600;  // seconds a refresh token stays usable after it was issued
  std::int64_t email_interval = 60;           // least seconds between two e-mails to one account
  std::function<std::int64_t()> now;          // Unix seconds
  std::function<void(const std::string&)> mail;  // receives each e-mail the service "sends", as one line
};

// One HTTP reply: status, media type, body, and a short note for the request log (never a secret).
struct Reply {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  std::string note;
};

// The reply refusing a request whose "apikey" header is missing or wrong; nullopt when the key is right.
[[nodiscard]] std::optional<Reply> check_api_key(const AuthConfig& config, const std::string* apikey);

// POST /auth/v1/token?grant_type=password|refresh_token
[[nodiscard]] Reply token_request(const AuthConfig& config, std::string_view grant_type,
                                  std::string_view body);
// POST /auth/v1/signup
[[nodiscard]] Reply signup_request(const AuthConfig& config, std::string_view body);
// POST /auth/v1/recover?redirect_to=...
[[nodiscard]] Reply recover_request(const AuthConfig& config, std::string_view redirect_to,
                                    std::string_view body);
// GET /auth/v1/verify?type=signup&token=...: the link of the confirmation e-mail.
[[nodiscard]] Reply verify_request(const AuthConfig& config, std::string_view type, std::string_view token);

// GET /reset-password?token=...: the page the reset e-mail links to, a form for the new password.
[[nodiscard]] Reply reset_page(const AuthConfig& config, std::string_view token);
// POST /reset-password (form: token, password): sets the new password; the link then stops working.
[[nodiscard]] Reply reset_submit(const AuthConfig& config, std::string_view token, std::string_view password);

// Marks the account of `email` as confirmed (admin command).
[[nodiscard]] Result<void> confirm_account(const std::filesystem::path& data_dir, std::string_view email,
                                           std::int64_t now);
// Revokes every refresh token of the account of `email`; yields how many were still usable (admin command).
[[nodiscard]] Result<int> revoke_sessions(const std::filesystem::path& data_dir, std::string_view email,
                                          std::int64_t now);
// The accounts without their password hashes: e-mail, id, created and confirmed times (admin command).
[[nodiscard]] Result<Json> list_accounts(const std::filesystem::path& data_dir);

// The e-mail as the service keys it: white space around it removed, ASCII letters in lower case.
[[nodiscard]] std::string normalize_email(std::string_view email);

}  // namespace devstack
