// SPDX-License-Identifier: MIT
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/command.h"
#include "core/context.h"
#include "core/json.h"
#include "core/result.h"
#include "store/config.h"

namespace auth {

// What `sign_up` answered: a session was opened, or the service waits for the address to be confirmed.
enum class SignUpOutcome { signed_in, confirm };

// One roster row as the page sees it.
struct AccountInfo {
  std::string email;
  bool remember = false;
  bool active = false;
  bool ready = false;  // a stored refresh token, or the live session, belongs to this e-mail
};

// The signed-in account, the roster and the installation, as the page sees them.
struct AuthState {
  std::optional<std::string> email;  // the first row that is both active and ready
  std::vector<AccountInfo> accounts;
  std::optional<std::string> installed_version;
  bool game_installed = false;
};

// {"email","remember","active","ready"} in this order.
[[nodiscard]] core::Json to_json(const AccountInfo& info);
// {"email","accounts","installed_version","game_installed"} in this order.
[[nodiscard]] core::Json to_json(const AuthState& state);

// Makes a token reply the live session and records its account as the active one; yields the account's e-mail
// (the service's, else `fallback_email`). The live session stays when recording the account fails.
[[nodiscard]] core::Result<std::string> apply_session(core::Context& ctx, const core::Json& reply,
                                                      bool remember, const std::string& fallback_email);

// Adds the account to the roster (or updates the first entry with this e-mail in place), stores or deletes
// its refresh token by `remember`, makes it active and writes the configuration.
[[nodiscard]] core::Result<void> upsert_account(core::Context& ctx, const std::string& email, bool remember,
                                                const std::string& refresh_token);

// The roster entry of "active_email" (the first with that e-mail), or nothing.
[[nodiscard]] std::optional<store::Account> active_account(const store::Config& config);

// A usable access token for the active account: the live one while it has more than 60 seconds left, else a
// refreshed one from the live or the stored refresh token.
[[nodiscard]] core::Result<std::string> valid_token(core::Context& ctx);

// Signs in with e-mail and password; yields the account's e-mail.
[[nodiscard]] core::Result<std::string> sign_in(core::Context& ctx, const std::string& email,
                                                const std::string& password, bool remember);

// Creates an account and signs in when the service opens a session right away.
[[nodiscard]] core::Result<SignUpOutcome> sign_up(core::Context& ctx, const std::string& email,
                                                  const std::string& password, bool remember);

// Enters an account of the roster: its live session, a password, or its stored refresh token, in that order.
[[nodiscard]] core::Result<std::string> switch_account(core::Context& ctx, const std::string& email,
                                                       const std::optional<std::string>& password);

// Asks the service to send a password-reset e-mail; touches neither roster nor session.
[[nodiscard]] core::Result<void> reset_password(const core::Context& ctx, const std::string& email);

// The roster, the signed-in account and the installation state; no network, no write, never fails.
[[nodiscard]] AuthState auth_state(core::Context& ctx);

// Signs the active account out: its stored token and live session go, it stays in the roster and active.
[[nodiscard]] core::Result<void> sign_out(core::Context& ctx);

// Removes every roster entry with this e-mail, its live session and its stored token.
[[nodiscard]] core::Result<void> remove_account(core::Context& ctx, const std::string& email);

// The seven account commands for the command table.
[[nodiscard]] std::vector<core::Command> commands();

}  // namespace auth
