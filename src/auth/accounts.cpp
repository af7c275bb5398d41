// SPDX-License-Identifier: MIT
#include "auth/accounts.h"

#include <algorithm>
#include <set>

#include "auth/client.h"
#include "install/state.h"

namespace auth {

namespace {

std::optional<std::string> live_email(const core::Context& ctx) {
  auto live = ctx.sessions.get();
  if (!live) return std::nullopt;
  return std::move(live->email);
}

core::Json optional_text(const std::optional<std::string>& value) {
  return value ? core::Json(*value) : core::Json(nullptr);
}

}  // namespace

core::Json to_json(const AccountInfo& info) {
  core::Json json = core::Json::object();
  json["email"] = info.email;
  json["remember"] = info.remember;
  json["active"] = info.active;
  json["ready"] = info.ready;
  return json;
}

core::Json to_json(const AuthState& state) {
  core::Json accounts = core::Json::array();
  for (const auto& info : state.accounts) accounts.push_back(to_json(info));
  core::Json json = core::Json::object();
  json["email"] = optional_text(state.email);
  json["accounts"] = std::move(accounts);
  json["installed_version"] = optional_text(state.installed_version);
  json["game_installed"] = state.game_installed;
  return json;
}

core::Result<std::string> apply_session(core::Context& ctx, const core::Json& reply, bool remember,
                                        const std::string& fallback_email) {
  auto token = read_token_reply(reply, now());
  if (!token) return core::fail("no session returned");
  std::string email = token->email.value_or(fallback_email);
  ctx.sessions.set(core::LiveSession{email, token->access_token, token->refresh_token, token->expires_at});
  // The live session stays in place even when recording the account fails: the user did sign in.
  TRY(upsert_account(ctx, email, remember, token->refresh_token));
  return email;
}

core::Result<void> upsert_account(core::Context& ctx, const std::string& email, bool remember,
                                  const std::string& refresh_token) {
  return store::update_config(ctx, [&](store::Config& config) -> core::Result<void> {
    auto entry = std::ranges::find(config.accounts, email, &store::Account::email);
    if (entry != config.accounts.end()) {
      entry->remember = remember;  // an account saved again keeps its place in the roster
    } else {
      config.accounts.push_back(store::Account{email, remember});
    }
    // A token is kept only for a remembered account and only when the service issued one; otherwise any token
    // stored earlier must go, so a forgotten account cannot be entered without its password.
    auto kept = remember && !refresh_token.empty() ? ctx.credentials.store(email, refresh_token)
                                                   : ctx.credentials.remove(email);
    if (!kept) return core::fail(kept.error());
    config.active_email = email;
    return {};
  });
}

std::optional<store::Account> active_account(const store::Config& config) {
  if (!config.active_email) return std::nullopt;
  auto entry = std::ranges::find(config.accounts, *config.active_email, &store::Account::email);
  if (entry == config.accounts.end()) return std::nullopt;
  return *entry;
}

core::Result<std::string> valid_token(core::Context& ctx) {
  const store::Config config = store::read_config(ctx);
  if (!config.active_email) return core::fail("Not signed in.");
  const std::string& active = *config.active_email;

  std::optional<std::string> access_token;
  std::optional<std::string> refresh_token;
  if (auto live = ctx.sessions.get(); live && live->email == active) {
    // A token with a minute or less left is refreshed now rather than failing in the middle of its use.
    if (live->expires_at > now() + 60) {
      access_token = std::move(live->access_token);
    } else {
      refresh_token = std::move(live->refresh_token);
    }
  }
  if (access_token) return *access_token;

  const auto entry = active_account(config);
  if (!refresh_token && entry) refresh_token = ctx.credentials.lookup(entry->email);
  const bool remember = entry ? entry->remember : false;
  if (!refresh_token) return core::fail("Enter the password for " + active + " to sign in.");

  auto reply = refresh_grant(ctx.settings, *refresh_token);
  if (!reply) return core::fail(reply.error());
  if (reply->refused()) return core::fail("The session for " + active + " expired. Please sign in again.");
  TRY(apply_session(ctx, reply->document, remember, active));
  return reply->document["access_token"].get<std::string>();
}

core::Result<std::string> sign_in(core::Context& ctx, const std::string& email, const std::string& password,
                                  bool remember) {
  auto reply = password_grant(ctx.settings, email, password);
  if (!reply) return core::fail(reply.error());
  return apply_session(ctx, *reply, remember, trim_email(email));
}

core::Result<SignUpOutcome> sign_up(core::Context& ctx, const std::string& email, const std::string& password,
                                    bool remember) {
  auto reply = signup_request(ctx.settings, email, password);
  if (!reply) return core::fail(reply.error());
  // Without any "access_token" the service created the account but waits for the address to be confirmed.
  if (core::presence(*reply, "access_token") == core::Presence::absent) return SignUpOutcome::confirm;
  TRY(apply_session(ctx, *reply, remember, trim_email(email)));
  return SignUpOutcome::signed_in;
}

core::Result<std::string> switch_account(core::Context& ctx, const std::string& email,
                                         const std::optional<std::string>& password) {
  // Read as for a change: an account in a file that cannot be read just now is not "not on this device".
  auto read = store::read_config_to_change(ctx);
  if (!read) return core::fail(read.error());
  const store::Config config = std::move(*read);
  const auto entry = std::ranges::find(config.accounts, email, &store::Account::email);
  if (entry == config.accounts.end()) return core::fail("That account is not on this device.");
  const bool remember = entry->remember;
  const std::optional<std::string> stored_token = ctx.credentials.lookup(email);

  // The live session already belongs to this account: only the active mark moves.
  if (live_email(ctx) == email) {
    TRY(upsert_account(ctx, email, remember, stored_token.value_or("")));
    return email;
  }

  // A password, when given, wins over a stored token.
  if (password) {
    auto reply = password_grant(ctx.settings, email, *password);
    if (!reply) return core::fail(reply.error());
    return apply_session(ctx, *reply, remember, trim_email(email));
  }

  if (!remember || !stored_token) return core::fail("password_required");

  // The account becomes active before the refresh, so a refused token still leaves it active and ready.
  TRY(upsert_account(ctx, email, true, *stored_token));
  TRY(valid_token(ctx));
  return email;
}

core::Result<void> reset_password(const core::Context& ctx, const std::string& email) {
  return recover_request(ctx.settings, email);
}

AuthState auth_state(core::Context& ctx) {
  const store::Config config = store::read_config(ctx);
  const auto live = live_email(ctx);
  // One question to the keyring for the whole roster, and none for an empty one.
  std::set<std::string> stored;
  if (!config.accounts.empty()) {
    auto listed = ctx.credentials.stored_emails();
    if (listed) {
      stored = std::move(*listed);
    } else {
      ctx.log.write("keyring: the list of remembered accounts cannot be read: " + listed.error());
    }
  }

  AuthState state;
  for (const auto& account : config.accounts) {
    AccountInfo info;
    info.email = account.email;
    info.remember = account.remember;
    info.active = config.active_email == account.email;
    info.ready = stored.contains(account.email) || live == account.email;
    if (!state.email && info.active && info.ready) state.email = info.email;
    state.accounts.push_back(std::move(info));
  }
  state.installed_version = config.installed_version;
  state.game_installed = install::game_installed(ctx);
  return state;
}

core::Result<void> sign_out(core::Context& ctx) {
  return store::update_config(ctx, [&](store::Config& config) -> core::Result<void> {
    // The account stays in the roster and stays active; it only stops being ready.
    if (!config.active_email) return {};
    TRY(ctx.credentials.remove(*config.active_email));
    ctx.sessions.discard(*config.active_email);
    return {};
  });
}

core::Result<void> remove_account(core::Context& ctx, const std::string& email) {
  return store::update_config(ctx, [&](store::Config& config) -> core::Result<void> {
    std::erase_if(config.accounts, [&](const store::Account& account) { return account.email == email; });
    if (config.active_email == email) {
      config.active_email =
          config.accounts.empty() ? std::nullopt : std::optional(config.accounts.front().email);
    }
    ctx.sessions.discard(email);
    // The roster entry is gone either way; a token the keyring will not delete cannot be used without it.
    (void)ctx.credentials.remove(email);
    return {};
  });
}

std::vector<core::Command> commands() {
  using core::Arg;
  using core::ArgType;
  using core::Mode;
  const auto text = [](const core::Json& args, const char* key) { return args.at(key).get<std::string>(); };
  const auto null_or = [](core::Result<void> done) -> core::Result<core::Json> {
    if (!done) return core::fail(done.error());
    return core::Json(nullptr);
  };
  const auto string_or = [](core::Result<std::string> done) -> core::Result<core::Json> {
    if (!done) return core::fail(done.error());
    return core::Json(std::move(*done));
  };

  std::vector<core::Command> table;
  table.push_back(
      {"auth_state", Mode::sync, {}, [](core::Context& ctx, const core::Json&) -> core::Result<core::Json> {
         return to_json(auth_state(ctx));
       }});
  table.push_back(
      {"sign_in",
       Mode::async,
       {{"email", ArgType::string}, {"password", ArgType::string}, {"remember", ArgType::boolean}},
       [=](core::Context& ctx, const core::Json& args) {
         return string_or(
             sign_in(ctx, text(args, "email"), text(args, "password"), args.at("remember").get<bool>()));
       }});
  table.push_back(
      {"sign_up",
       Mode::async,
       {{"email", ArgType::string}, {"password", ArgType::string}, {"remember", ArgType::boolean}},
       [=](core::Context& ctx, const core::Json& args) -> core::Result<core::Json> {
         auto outcome =
             sign_up(ctx, text(args, "email"), text(args, "password"), args.at("remember").get<bool>());
         if (!outcome) return core::fail(outcome.error());
         return core::Json(*outcome == SignUpOutcome::signed_in ? "signed_in" : "confirm");
       }});
  table.push_back({"switch_account",
                   Mode::async,
                   {{"email", ArgType::string}, {"password", ArgType::optional_string}},
                   [=](core::Context& ctx, const core::Json& args) {
                     std::optional<std::string> password;
                     // An absent member and a null member both mean that no password was given.
                     if (core::presence(args, "password") == core::Presence::present)
                       password = text(args, "password");
                     return string_or(switch_account(ctx, text(args, "email"), password));
                   }});
  table.push_back({"reset_password",
                   Mode::async,
                   {{"email", ArgType::string}},
                   [=](core::Context& ctx, const core::Json& args) {
                     return null_or(reset_password(ctx, text(args, "email")));
                   }});
  table.push_back({"sign_out", Mode::sync, {}, [=](core::Context& ctx, const core::Json&) {
                     return null_or(sign_out(ctx));
                   }});
  table.push_back({"remove_account",
                   Mode::sync,
                   {{"email", ArgType::string}},
                   [=](core::Context& ctx, const core::Json& args) {
                     return null_or(remove_account(ctx, text(args, "email")));
                   }});
  return table;
}

}  // namespace auth
