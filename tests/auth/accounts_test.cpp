// SPDX-License-Identifier: MIT
// The account commands against the fake auth service, through the command table as the page calls them.
#include "auth/accounts.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>

#include "auth/client.h"
#include "fake_auth_service.h"
#include "shell/dispatcher.h"
#include "store/config.h"

namespace {

using authtest::FakeAuthService;
namespace fs = std::filesystem;

const std::string pilot = "pilot@example.com";
const std::string pilot_pw = "Pilot pass 1 ";
const std::string wren = "wren@example.com";
const std::string wren_pw = "wren-pass-22";
const std::string kite = "kite@example.com";
const std::string kite_pw = "kite-pass-333";

core::Json row(const std::string& email, bool remember, bool active, bool ready) {
  core::Json json = core::Json::object();
  json["email"] = email;
  json["remember"] = remember;
  json["active"] = active;
  json["ready"] = ready;
  return json;
}

core::Json state_json(const std::optional<std::string>& email, const std::vector<core::Json>& rows,
                      const std::optional<std::string>& installed = std::nullopt,
                      bool game_installed = false) {
  core::Json json = core::Json::object();
  json["email"] = email ? core::Json(*email) : core::Json(nullptr);
  json["accounts"] = core::Json(rows);
  json["installed_version"] = installed ? core::Json(*installed) : core::Json(nullptr);
  json["game_installed"] = game_installed;
  return json;
}

// A keyring that can be told to refuse, for the failure paths of the roster.
class RefusingKeyring final : public core::CredentialStore {
 public:
  std::optional<std::string> lookup(const std::string& email) override {
    ++lookups;
    return inner.lookup(email);
  }
  core::Result<void> store(const std::string& email, const std::string& token) override {
    if (refuse_store) return core::fail("The keyring is locked.");
    return inner.store(email, token);
  }
  core::Result<void> remove(const std::string& email) override {
    if (refuse_remove) return core::fail("The keyring is locked.");
    return inner.remove(email);
  }
  core::Result<std::set<std::string>> stored_emails() override { return inner.stored_emails(); }

  store::MemoryCredentialStore inner;
  bool refuse_store = false;
  bool refuse_remove = false;
  std::atomic<int> lookups = 0;
};

class Accounts : public ::testing::Test {
 protected:
  explicit Accounts(core::CredentialStore* keyring = nullptr) : app(service.url(), keyring), ctx(*app.ctx) {
    // The auth base URL is the service's project URL; the request paths carry "/auth/v1".
    ctx.settings.auth_base_url = service.url();
    ctx.settings.website_base_url = "https://www.brisvane.example";
    service.add_user(pilot, pilot_pw);
    service.add_user(wren, wren_pw);
    service.add_user(kite, kite_pw);
  }

  core::Result<core::Json> call(const std::string& name, const core::Json& args = core::Json::object()) {
    std::promise<core::Result<core::Json>> answer;
    auto future = answer.get_future();
    const bool found = shell::dispatch(
        ctx, table, name, args, [&answer](core::Result<core::Json> result) { answer.set_value(result); });
    EXPECT_TRUE(found) << name;
    if (!found) return core::fail("not in the table");
    return future.get();
  }

  core::Result<core::Json> sign_in(const std::string& email, const std::string& password, bool remember) {
    return call("sign_in", {{"email", email}, {"password", password}, {"remember", remember}});
  }

  core::Json state() {
    auto answer = call("auth_state");
    EXPECT_TRUE(answer) << answer.error();
    return answer ? *answer : core::Json();
  }

  fs::path config_file() const { return *ctx.dirs.config / "config.json"; }

  std::string config_text() const {
    std::ifstream file(config_file(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  }

  void write_config_text(const std::string& text) {
    fs::create_directories(*ctx.dirs.config);
    std::ofstream(config_file(), std::ios::binary) << text;
  }

  // Makes every write of config.json fail: the path is taken by a directory.
  void break_config_writes() {
    fs::remove(config_file());
    fs::create_directories(config_file());
  }

  // A file with two saved accounts, wren active, as an earlier session left it; its text.
  std::string state_file_with_two_accounts() {
    write_config_text(R"({"accounts":[{"email":"wren@example.com","remember":true},)"
                      R"({"email":"pilot@example.com","remember":false}],"active_email":"wren@example.com",)"
                      R"("installed_version":"1.2.0","installed_shell_version":"1.2.0"})");
    return config_text();
  }

  std::optional<std::string> stored(const std::string& email) { return ctx.credentials.lookup(email); }
  std::optional<std::string> live_email() const {
    auto live = ctx.sessions.get();
    return live ? std::optional(live->email) : std::nullopt;
  }

  FakeAuthService service;
  testsupport::TestApp app;
  core::Context& ctx;
  std::vector<core::Command> table = auth::commands();
};

class AccountsWithRefusingKeyring : public Accounts {
 protected:
  AccountsWithRefusingKeyring() : Accounts(&keyring) {}
  // Constructed before the base class uses it: only its address is taken there.
  RefusingKeyring keyring;
};

TEST_F(Accounts, CommandTableHasTheSevenAccountCommands) {
  struct Case {
    const char* name;
    core::Mode mode;
  };
  const Case cases[] = {{"auth_state", core::Mode::sync},      {"sign_in", core::Mode::async},
                        {"sign_up", core::Mode::async},        {"switch_account", core::Mode::async},
                        {"reset_password", core::Mode::async}, {"sign_out", core::Mode::sync},
                        {"remove_account", core::Mode::sync}};
  ASSERT_EQ(table.size(), std::size(cases));
  for (const auto& c : cases) {
    const auto* command = shell::find_command(table, c.name);
    ASSERT_NE(command, nullptr) << c.name;
    EXPECT_EQ(command->mode, c.mode) << c.name;
  }
}

TEST_F(Accounts, BadArgumentsFailBeforeAnyRequest) {
  struct Case {
    const char* name;
    core::Json args;
    const char* key;
  };
  const Case cases[] = {
      {"sign_in", {{"email", pilot}, {"password", pilot_pw}}, "remember"},
      {"sign_in", {{"email", pilot}, {"password", pilot_pw}, {"remember", "yes"}}, "remember"},
      {"sign_up", {{"email", pilot}, {"remember", true}}, "password"},
      {"switch_account", {{"email", pilot}, {"password", 5}}, "password"},
      {"switch_account", {{"password", pilot_pw}}, "email"},
      {"reset_password", core::Json::object(), "email"},
      {"remove_account", {{"email", nullptr}}, "email"},
  };
  for (const auto& c : cases) {
    auto answer = call(c.name, c.args);
    ASSERT_FALSE(answer) << c.name;
    EXPECT_NE(answer.error().find(c.key), std::string::npos) << answer.error();
    EXPECT_EQ(answer.error().find(pilot_pw), std::string::npos);
  }
  EXPECT_TRUE(service.received().empty());
  EXPECT_FALSE(fs::exists(config_file()));
}

TEST_F(Accounts, SignInRemembersTheAccountWithItsTokenOnlyInTheKeyring) {
  ASSERT_TRUE(store::update_config(ctx, [](store::Config& config) -> core::Result<void> {
    config.installed_version = "2.4.0";
    config.installed_shell_version = "2.4";
    return {};
  }));

  auto answer = sign_in(pilot, pilot_pw, true);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, pilot);

  // The exact answer of auth_state, member order included.
  EXPECT_EQ(state().dump(),
            R"({"email":"pilot@example.com","accounts":[{"email":"pilot@example.com","remember":true,)"
            R"("active":true,"ready":true}],"installed_version":"2.4.0","game_installed":false})");

  const auto refresh = service.live_refresh_token(pilot);
  ASSERT_TRUE(refresh);
  EXPECT_EQ(stored(pilot), refresh);
  const auto live = ctx.sessions.get();
  ASSERT_TRUE(live);
  EXPECT_EQ(live->email, pilot);
  EXPECT_EQ(live->access_token, service.issued_access_tokens().back());
  EXPECT_EQ(live->refresh_token, *refresh);
  EXPECT_GE(live->expires_at, auth::now() + 3590);

  // The file holds the roster and nothing secret; the other members survive the write.
  const std::string text = config_text();
  EXPECT_EQ(
      text,
      "{\n  \"accounts\": [\n    {\n      \"email\": \"pilot@example.com\",\n      \"remember\": true,\n"
      "      \"refresh_token\": null\n    }\n  ],\n  \"active_email\": \"pilot@example.com\",\n"
      "  \"installed_version\": \"2.4.0\",\n  \"installed_shell_version\": \"2.4\"\n}");
  for (const auto& secret : service.issued_refresh_tokens()) EXPECT_EQ(text.find(secret), std::string::npos);
  for (const auto& secret : service.issued_access_tokens()) EXPECT_EQ(text.find(secret), std::string::npos);
  EXPECT_EQ(text.find(pilot_pw), std::string::npos);
}

TEST_F(Accounts, RememberChoiceDecidesWhatTheKeyringHolds) {
  struct Case {
    bool first;
    bool second;
  };
  const Case cases[] = {{true, true}, {true, false}, {false, true}, {false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "remember " << c.first << " then " << c.second);
    ASSERT_TRUE(call("remove_account", {{"email", pilot}}));
    ASSERT_TRUE(sign_in(wren, wren_pw, false));  // an account before pilot in the roster
    ASSERT_TRUE(sign_in(pilot, pilot_pw, c.first));
    ASSERT_TRUE(sign_in(kite, kite_pw, false));  // one after it
    EXPECT_EQ(stored(pilot).has_value(), c.first);
    ASSERT_TRUE(sign_in(pilot, pilot_pw, c.second));
    // Every new session of a remembered account replaces its stored token; remember off deletes it.
    EXPECT_EQ(stored(pilot), c.second ? service.live_refresh_token(pilot) : std::nullopt);
    EXPECT_EQ(state().dump(),
              state_json(pilot, {row(wren, false, false, false), row(pilot, c.second, true, true),
                                 row(kite, false, false, false)})
                  .dump());
    ASSERT_TRUE(call("remove_account", {{"email", wren}}));
    ASSERT_TRUE(call("remove_account", {{"email", kite}}));
  }
}

TEST_F(Accounts, RosterKeepsFirstSaveOrder) {
  for (const auto& [email, password] : {std::pair{wren, wren_pw}, {pilot, pilot_pw}, {kite, kite_pw}})
    ASSERT_TRUE(sign_in(email, password, true));
  ASSERT_TRUE(sign_in(pilot, pilot_pw, false));
  ASSERT_TRUE(sign_in(wren, wren_pw, true));
  // Only the live session (wren) and stored tokens (wren, kite) make rows ready.
  EXPECT_EQ(state().dump(), state_json(wren, {row(wren, true, true, true), row(pilot, false, false, false),
                                              row(kite, true, false, true)})
                                .dump());
}

TEST_F(Accounts, AccountIsTheEmailTheServiceReturns) {
  // The service keeps addresses in lower case; what was typed is sent trimmed but otherwise as typed.
  auto answer = sign_in("\u00A0 Pilot@Example.COM\u3000", pilot_pw, true);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, pilot);
  EXPECT_EQ(core::parse_strict(service.received().back().body)->at("email"), "Pilot@Example.COM");
  EXPECT_EQ(state()["accounts"].dump(), core::Json::array({row(pilot, true, true, true)}).dump());

  // A reply without the user's e-mail files the account under the typed one, trimmed, case kept.
  service.answer_next("/auth/v1/token", 200,
                      R"({"access_token":"a1","refresh_token":"r1","expires_in":600})");
  answer = sign_in("  Pilot@Example.COM ", pilot_pw, true);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, "Pilot@Example.COM");
  EXPECT_EQ(stored("Pilot@Example.COM"), "r1");
  EXPECT_EQ(state().dump(), state_json("Pilot@Example.COM", {row(pilot, true, false, true),
                                                             row("Pilot@Example.COM", true, true, true)})
                                .dump());

  // E-mails are compared byte for byte: another letter case is another account.
  service.clear_received();
  auto unknown = call("switch_account", {{"email", "PILOT@example.com"}});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "That account is not on this device.");
  unknown = call("switch_account", {{"email", " pilot@example.com"}, {"password", pilot_pw}});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "That account is not on this device.");
  EXPECT_TRUE(service.received().empty());
}

TEST_F(Accounts, SignInFailuresChangeNothing) {
  ASSERT_TRUE(sign_in(wren, wren_pw, true));
  const std::string file = config_text();
  const auto session = ctx.sessions.get();
  struct Case {
    authtest::ErrorStyle style;
    std::optional<std::pair<int, std::string>> canned;
    std::string text;
  };
  const Case cases[] = {
      {authtest::ErrorStyle::gotrue, std::nullopt, "Invalid login credentials"},
      {authtest::ErrorStyle::oauth, std::nullopt, "Invalid login credentials"},
      {authtest::ErrorStyle::gotrue, std::pair{502, "<html>Bad Gateway</html>"},
       "error decoding response body"},
      {authtest::ErrorStyle::gotrue, std::pair{500, "{}"}, "Authentication failed (500)."},
      {authtest::ErrorStyle::gotrue, std::pair{200, R"({"access_token":null,"user":{"email":"x@y.z"}})"},
       "no session returned"},
      {authtest::ErrorStyle::gotrue, std::pair{200, R"({"token_type":"bearer"})"}, "no session returned"},
  };
  for (const auto& c : cases) {
    service.set_error_style(c.style);
    if (c.canned) service.answer_next("/auth/v1/token", c.canned->first, c.canned->second);
    auto answer = sign_in(pilot, "wrong password", true);
    ASSERT_FALSE(answer) << c.text;
    EXPECT_EQ(answer.error(), c.text);
    EXPECT_EQ(config_text(), file);
    EXPECT_EQ(ctx.sessions.get()->access_token, session->access_token);
    EXPECT_FALSE(stored(pilot));
  }
}

TEST_F(Accounts, SignUpWithAndWithoutConfirmation) {
  // The service waits for the address to be confirmed: nothing is stored, nothing is written.
  service.set_confirm_signups(true);
  auto answer =
      call("sign_up", {{"email", " new@example.com "}, {"password", "brand-new-pw"}, {"remember", true}});
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, "confirm");
  EXPECT_FALSE(fs::exists(config_file()));
  EXPECT_FALSE(ctx.sessions.get());
  EXPECT_FALSE(stored("new@example.com"));

  // The service opens a session at once.
  service.set_confirm_signups(false);
  answer =
      call("sign_up", {{"email", "Fresh@Example.com "}, {"password", "brand-new-pw"}, {"remember", true}});
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, "signed_in");
  EXPECT_EQ(state().dump(),
            state_json("fresh@example.com", {row("fresh@example.com", true, true, true)}).dump());
  EXPECT_EQ(stored("fresh@example.com"), service.live_refresh_token("fresh@example.com"));

  struct Case {
    std::optional<std::string> reply;  // canned success body, or the service's own refusal
    std::string email;
    std::string text;
  };
  const Case cases[] = {
      {std::nullopt, "fresh@example.com", "User already registered"},
      {std::nullopt, "short@example.com", "Password should be at least 6 characters."},
      {R"({"access_token":null,"user":{"email":"odd@example.com"}})", "odd@example.com",
       "no session returned"},
      {R"({"access_token":17})", "odd@example.com", "no session returned"},
  };
  const std::string file = config_text();
  for (const auto& c : cases) {
    if (c.reply) service.answer_next("/auth/v1/signup", 200, *c.reply);
    answer = call("sign_up", {{"email", c.email},
                              {"password", c.email == "short@example.com" ? "abc" : "another-pw"},
                              {"remember", false}});
    ASSERT_FALSE(answer) << c.text;
    EXPECT_EQ(answer.error(), c.text);
    EXPECT_EQ(config_text(), file);
    EXPECT_EQ(live_email(), "fresh@example.com");
  }
}

TEST_F(Accounts, ResetPasswordAsksTheServiceAndTouchesNothing) {
  ASSERT_TRUE(sign_in(pilot, pilot_pw, true));
  const std::string file = config_text();
  service.clear_received();
  auto answer = call("reset_password", {{"email", "\u2003pilot@example.com "}});
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_TRUE(answer->is_null());
  const auto sent = service.received();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].target, "/auth/v1/recover?redirect_to=https://www.brisvane.example/reset-password");
  EXPECT_EQ(sent[0].body, R"({"email":"pilot@example.com"})");

  service.answer_next("/auth/v1/recover", 429, R"({"code":429,"msg":"email rate limit exceeded"})");
  answer = call("reset_password", {{"email", pilot}});
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "Could not send the reset email. Check the address.");
  EXPECT_EQ(config_text(), file);
  EXPECT_EQ(live_email(), pilot);
}

TEST_F(Accounts, ValidTokenRefreshesOnlyWithAMinuteOrLessLeft) {
  ASSERT_TRUE(sign_in(pilot, pilot_pw, true));
  const std::string refresh = *service.live_refresh_token(pilot);

  // 61 seconds left: the live token, no request. The clock must not tick in between, so retry if it did.
  bool checked = false;
  for (int attempt = 0; attempt < 5 && !checked; ++attempt) {
    service.clear_received();
    const auto start = auth::now();
    ctx.sessions.set({pilot, "live-access", refresh, start + 61});
    auto token = auth::valid_token(ctx);
    if (auth::now() != start) continue;
    checked = true;
    ASSERT_TRUE(token) << token.error();
    EXPECT_EQ(*token, "live-access");
    EXPECT_TRUE(service.received().empty());
  }
  EXPECT_TRUE(checked);

  // Exactly 60 seconds left (or fewer, or already expired): refreshed, and the new session replaces the old.
  for (const std::int64_t left : {60, 1, 0, -3600}) {
    service.clear_received();
    const std::string current = *service.live_refresh_token(pilot);
    ctx.sessions.set({pilot, "live-access", current,
                      static_cast<std::uint64_t>(static_cast<std::int64_t>(auth::now()) + left)});
    auto token = auth::valid_token(ctx);
    ASSERT_TRUE(token) << token.error();
    EXPECT_EQ(*token, service.issued_access_tokens().back());
    const auto sent = service.received();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].target, "/auth/v1/token?grant_type=refresh_token");
    EXPECT_EQ(sent[0].body, core::Json({{"refresh_token", current}}).dump());
    EXPECT_EQ(ctx.sessions.get()->access_token, *token);
    EXPECT_EQ(stored(pilot), service.live_refresh_token(pilot));  // the rotated token is kept
    EXPECT_NE(stored(pilot), current);
  }
}

TEST_F(Accounts, ValidTokenFailures) {
  auto token = auth::valid_token(ctx);
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error(), "Not signed in.");

  // Not remembered, and its live session is gone: only the password will do.
  ASSERT_TRUE(sign_in(pilot, pilot_pw, false));
  ctx.sessions.clear();
  token = auth::valid_token(ctx);
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error(), "Enter the password for pilot@example.com to sign in.");

  // An active e-mail that no roster entry carries.
  write_config_text(R"({"accounts":[],"active_email":"ghost@example.com"})");
  token = auth::valid_token(ctx);
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error(), "Enter the password for ghost@example.com to sign in.");

  // An expiring live session with an empty refresh token sends that empty token, which the service refuses.
  ASSERT_TRUE(sign_in(pilot, pilot_pw, true));
  ctx.sessions.set({pilot, "live-access", "", auth::now()});
  service.clear_received();
  token = auth::valid_token(ctx);
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error(), "The session for pilot@example.com expired. Please sign in again.");
  ASSERT_EQ(service.received().size(), 1u);
  EXPECT_EQ(service.received()[0].body, R"({"refresh_token":""})");
  EXPECT_EQ(stored(pilot), service.live_refresh_token(pilot));  // the refusal leaves the stored token

  // A refresh of an account that is not remembered keeps no token.
  ASSERT_TRUE(sign_in(wren, wren_pw, false));
  auto live = *ctx.sessions.get();
  live.expires_at = 0;
  ctx.sessions.set(live);
  token = auth::valid_token(ctx);
  ASSERT_TRUE(token) << token.error();
  EXPECT_FALSE(stored(wren));
  EXPECT_EQ(state()["accounts"][1].dump(), row(wren, false, true, true).dump());
}

TEST_F(Accounts, SwitchToTheLiveSessionAccountMakesNoRequest) {
  ASSERT_TRUE(sign_in(pilot, pilot_pw, false));
  // Make another account active while pilot keeps the live session.
  ASSERT_TRUE(store::update_config(ctx, [](store::Config& config) -> core::Result<void> {
    config.accounts.push_back({wren, true});
    config.active_email = wren;
    return {};
  }));
  service.clear_received();
  for (const core::Json& password : {core::Json("wrong password"), core::Json(nullptr)}) {
    auto answer = call("switch_account", {{"email", pilot}, {"password", password}});
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, pilot);
  }
  EXPECT_TRUE(service.received().empty());
  EXPECT_EQ(state().dump(),
            state_json(pilot, {row(pilot, false, true, true), row(wren, true, false, false)}).dump());
}

TEST_F(Accounts, SwitchWithAPasswordUsesThePasswordOverAStoredToken) {
  ASSERT_TRUE(sign_in(pilot, pilot_pw, true));
  ASSERT_TRUE(sign_in(wren, wren_pw, true));
  const auto pilot_token = stored(pilot);
  service.clear_received();

  // A wrong password fails with the service's text and changes nothing, even though a token is stored.
  const std::string file = config_text();
  auto answer = call("switch_account", {{"email", pilot}, {"password", "not it"}});
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "Invalid login credentials");
  // The empty text is a password too.
  answer = call("switch_account", {{"email", pilot}, {"password", ""}});
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "Invalid login credentials");
  EXPECT_EQ(config_text(), file);
  EXPECT_EQ(live_email(), wren);

  answer = call("switch_account", {{"email", pilot}, {"password", pilot_pw}});
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, pilot);
  for (const auto& request : service.received())
    EXPECT_EQ(request.target, "/auth/v1/token?grant_type=password");
  EXPECT_EQ(service.received().size(), 3u);
  EXPECT_EQ(live_email(), pilot);
  EXPECT_NE(stored(pilot), pilot_token);  // the new session's token, remembered as before
  EXPECT_EQ(stored(pilot), service.live_refresh_token(pilot));
  EXPECT_EQ(state().dump(),
            state_json(pilot, {row(pilot, true, true, true), row(wren, true, false, true)}).dump());
}

TEST_F(Accounts, SwitchWithoutPasswordNeedsARememberedToken) {
  ASSERT_TRUE(sign_in(pilot, pilot_pw, false));
  ASSERT_TRUE(sign_in(wren, wren_pw, true));
  ASSERT_TRUE(call("sign_out"));  // wren stays remembered but has no token now
  ASSERT_TRUE(sign_in(kite, kite_pw, true));
  const std::string file = config_text();
  service.clear_received();
  for (const std::string& email : {pilot, wren}) {
    for (const core::Json& args :
         {core::Json{{"email", email}}, core::Json{{"email", email}, {"password", nullptr}}}) {
      auto answer = call("switch_account", args);
      ASSERT_FALSE(answer) << email;
      EXPECT_EQ(answer.error(), "password_required");
    }
  }
  EXPECT_TRUE(service.received().empty());
  EXPECT_EQ(config_text(), file);
  EXPECT_EQ(live_email(), kite);
}

TEST_F(Accounts, SwitchResumesARememberedAccountFromItsStoredToken) {
  ASSERT_TRUE(sign_in(pilot, pilot_pw, true));
  ASSERT_TRUE(sign_in(wren, wren_pw, false));
  const std::string old_token = *stored(pilot);
  service.clear_received();

  auto answer = call("switch_account", {{"email", pilot}});
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, pilot);
  const auto sent = service.received();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].target, "/auth/v1/token?grant_type=refresh_token");
  EXPECT_EQ(sent[0].body, core::Json({{"refresh_token", old_token}}).dump());
  EXPECT_EQ(live_email(), pilot);
  EXPECT_EQ(stored(pilot), service.live_refresh_token(pilot));
  EXPECT_NE(stored(pilot), old_token);
  // wren was not remembered: with its live session replaced it is no longer ready.
  EXPECT_EQ(state().dump(),
            state_json(pilot, {row(pilot, true, true, true), row(wren, false, false, false)}).dump());
}

TEST_F(Accounts, SwitchWhoseRefreshFailsLeavesTheAccountActive) {
  ASSERT_TRUE(sign_in(pilot, pilot_pw, true));
  ASSERT_TRUE(sign_in(wren, wren_pw, false));
  const std::string old_token = *stored(pilot);
  service.revoke_refresh_tokens(pilot);

  auto answer = call("switch_account", {{"email", pilot}});
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "The session for pilot@example.com expired. Please sign in again.");
  // The account was made active before the refresh: it stays active, ready and signed in, on its old token.
  EXPECT_EQ(stored(pilot), old_token);
  EXPECT_EQ(live_email(), wren);
  EXPECT_EQ(state().dump(),
            state_json(pilot, {row(pilot, true, true, true), row(wren, false, false, true)}).dump());

  // No reply at all: the HTTP layer's text, the same state afterwards.
  ASSERT_TRUE(call("switch_account", {{"email", wren}}));  // wren holds the live session: no request
  const std::string url = service.url();
  service.stop();
  answer = call("switch_account", {{"email", pilot}});
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(),
            "error sending request for url (" + url + "/auth/v1/token?grant_type=refresh_token)");
  EXPECT_EQ(state()["email"], pilot);
}

TEST_F(Accounts, SignOutKeepsTheAccountActiveButNotReady) {
  ASSERT_TRUE(sign_in(wren, wren_pw, true));
  ASSERT_TRUE(sign_in(pilot, pilot_pw, true));
  auto answer = call("sign_out");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_TRUE(answer->is_null());
  EXPECT_FALSE(stored(pilot));
  EXPECT_FALSE(ctx.sessions.get());
  EXPECT_EQ(state().dump(),
            state_json(std::nullopt, {row(wren, true, false, true), row(pilot, true, true, false)}).dump());
  auto config = store::read_config(ctx);
  EXPECT_EQ(config.active_email, pilot);

  // The live session of another account is left alone.
  ASSERT_TRUE(sign_in(kite, kite_pw, false));
  ASSERT_TRUE(store::update_config(ctx, [](store::Config& c) -> core::Result<void> {
    c.active_email = wren;
    return {};
  }));
  ASSERT_TRUE(call("sign_out"));
  EXPECT_EQ(live_email(), kite);
  EXPECT_FALSE(stored(wren));
  EXPECT_EQ(state()["email"], nullptr);
}

TEST_F(Accounts, SignOutWithNobodyActiveStillWritesTheFile) {
  ASSERT_FALSE(fs::exists(config_file()));
  auto answer = call("sign_out");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_TRUE(answer->is_null());
  EXPECT_EQ(config_text(),
            "{\n  \"accounts\": [],\n  \"active_email\": null,\n  \"installed_version\": null,\n"
            "  \"installed_shell_version\": null\n}");
}

TEST_F(Accounts, RemoveAccountMovesTheActiveMark) {
  for (const auto& [email, password] : {std::pair{wren, wren_pw}, {pilot, pilot_pw}, {kite, kite_pw}})
    ASSERT_TRUE(sign_in(email, password, true));
  ASSERT_TRUE(call("switch_account", {{"email", pilot}}));
  ASSERT_EQ(live_email(), pilot);

  // The active one of three: the mark goes to the first remaining entry, the live session and token go.
  auto answer = call("remove_account", {{"email", pilot}});
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_TRUE(answer->is_null());
  EXPECT_FALSE(ctx.sessions.get());
  EXPECT_FALSE(stored(pilot));
  EXPECT_EQ(state().dump(),
            state_json(wren, {row(wren, true, true, true), row(kite, true, false, true)}).dump());

  // An e-mail not in the roster: no error, the file is written back unchanged.
  const std::string file = config_text();
  ASSERT_TRUE(call("remove_account", {{"email", "WREN@example.com"}}));
  EXPECT_EQ(config_text(), file);

  // An inactive one: the mark stays.
  ASSERT_TRUE(call("remove_account", {{"email", kite}}));
  EXPECT_EQ(state().dump(), state_json(wren, {row(wren, true, true, true)}).dump());
  ASSERT_TRUE(call("remove_account", {{"email", wren}}));
  EXPECT_EQ(state().dump(), state_json(std::nullopt, {}).dump());
  EXPECT_EQ(store::read_config(ctx).active_email, std::nullopt);
  EXPECT_NE(config_text().find("\"active_email\": null"), std::string::npos);
}

TEST_F(Accounts, DuplicateRosterEntriesShareOneTokenAndGoTogether) {
  write_config_text(R"({"accounts":[{"email":"pilot@example.com","remember":false},)"
                    R"({"email":"wren@example.com","remember":true},)"
                    R"({"email":"pilot@example.com","remember":false}],"active_email":"wren@example.com"})");
  ASSERT_TRUE(sign_in(pilot, pilot_pw, true));
  // The first entry is updated, the second copy keeps its own "remember"; both share the one token.
  EXPECT_EQ(state().dump(), state_json(pilot, {row(pilot, true, true, true), row(wren, true, false, false),
                                               row(pilot, false, true, true)})
                                .dump());
  ASSERT_TRUE(call("remove_account", {{"email", pilot}}));
  EXPECT_EQ(state().dump(), state_json(std::nullopt, {row(wren, true, true, false)}).dump());
}

TEST_F(Accounts, AuthStateAsksTheKeyringOnceAndNeverTheNetwork) {
  for (const auto& [email, password] : {std::pair{wren, wren_pw}, {pilot, pilot_pw}, {kite, kite_pw}})
    ASSERT_TRUE(sign_in(email, password, true));
  ASSERT_TRUE(store::update_config(ctx, [](store::Config& config) -> core::Result<void> {
    config.installed_version = "3.1.0";
    return {};
  }));
  const auto bundle = *ctx.dirs.data / "game" / "Brisvane.app" / "Contents" / "MacOS";
  fs::create_directories(bundle);
  std::ofstream(bundle / "Brisvane") << "#!/bin/sh\n";
  service.clear_received();
  const int before = app.memory_credentials.listings();

  EXPECT_EQ(state().dump(), state_json(kite,
                                       {row(wren, true, false, true), row(pilot, true, false, true),
                                        row(kite, true, true, true)},
                                       "3.1.0", true)
                                .dump());
  EXPECT_EQ(app.memory_credentials.listings(), before + 1);
  EXPECT_TRUE(service.received().empty());

  // A live session whose account is not in the roster shows in no row.
  ctx.sessions.set({"stray@example.com", "a", "r", auth::now() + 3600});
  const auto rows = state()["accounts"];
  EXPECT_EQ(rows.size(), 3u);
  for (const auto& r : rows) EXPECT_NE(r["email"], "stray@example.com");
}

TEST_F(Accounts, OverlappingSignInsBothLandInTheRoster) {
  std::promise<core::Result<core::Json>> first;
  std::promise<core::Result<core::Json>> second;
  ASSERT_TRUE(shell::dispatch(ctx, table, "sign_in",
                              {{"email", pilot}, {"password", pilot_pw}, {"remember", true}},
                              [&](core::Result<core::Json> r) { first.set_value(r); }));
  ASSERT_TRUE(shell::dispatch(ctx, table, "sign_in",
                              {{"email", wren}, {"password", wren_pw}, {"remember", true}},
                              [&](core::Result<core::Json> r) { second.set_value(r); }));
  ASSERT_TRUE(first.get_future().get());
  ASSERT_TRUE(second.get_future().get());
  const auto config = store::read_config(ctx);
  ASSERT_EQ(config.accounts.size(), 2u);
  EXPECT_TRUE(stored(pilot));
  EXPECT_TRUE(stored(wren));
  // Which of the two ends up active (and which session is live) depends on how the two interleave.
  ASSERT_TRUE(config.active_email);
  EXPECT_TRUE(*config.active_email == pilot || *config.active_email == wren) << *config.active_email;
}

TEST_F(Accounts, ConfigWriteFailuresKeepWhatWasDoneInMemory) {
  ASSERT_TRUE(sign_in(wren, wren_pw, true));
  break_config_writes();

  // sign_in: the session is live, but the roster could not be written.
  auto answer = sign_in(pilot, pilot_pw, false);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "Is a directory (os error 21)");
  EXPECT_EQ(live_email(), pilot);

  answer = call("sign_out");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "Is a directory (os error 21)");
  answer = call("remove_account", {{"email", pilot}});
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "Is a directory (os error 21)");
  EXPECT_FALSE(ctx.sessions.get());  // discarded in memory before the write failed
  EXPECT_TRUE(fs::is_directory(config_file()));
}

// A file that is there but cannot be read just now holds accounts nobody has seen: every command that would
// write fails with the system's text and leaves the file as it was; auth_state shows the empty state.
TEST_F(Accounts, AFileThatCannotBeReadNowIsNeverWrittenOver) {
  // Set before any command runs, so the worker threads the commands start are held to permissions too.
  const testsupport::PermissionsApplyToRoot permissions;
  const std::string file = state_file_with_two_accounts();
  ASSERT_EQ(::chmod(config_file().c_str(), 0), 0);
  struct Case {
    const char* name;
    core::Json args;
  };
  const Case cases[] = {
      {"sign_in", {{"email", kite}, {"password", kite_pw}, {"remember", false}}},
      {"sign_up", {{"email", "new@example.com"}, {"password", "new-pass-1"}, {"remember", false}}},
      {"switch_account", {{"email", pilot}, {"password", pilot_pw}}},
      {"sign_out", core::Json::object()},
      {"remove_account", {{"email", wren}}},
  };
  for (const auto& c : cases) {
    auto answer = call(c.name, c.args);
    ASSERT_FALSE(answer) << c.name << " answered " << answer->dump();
    EXPECT_EQ(answer.error(), core::system_error_text(EACCES)) << c.name;
  }
  EXPECT_EQ(state().dump(), state_json(std::nullopt, {}).dump());

  ASSERT_EQ(::chmod(config_file().c_str(), 0600), 0);
  EXPECT_EQ(config_text(), file) << "the file was written over";
}

TEST_F(AccountsWithRefusingKeyring, KeyringFailuresLeaveTheFileUnwritten) {
  ASSERT_TRUE(sign_in(wren, wren_pw, true));
  const std::string file = config_text();

  keyring.refuse_store = true;
  auto answer = sign_in(pilot, pilot_pw, true);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "The keyring is locked.");
  EXPECT_EQ(config_text(), file);
  // The session applied before the keyring refused stays live, but pilot is in no row.
  EXPECT_EQ(live_email(), pilot);
  EXPECT_EQ(state().dump(), state_json(wren, {row(wren, true, true, true)}).dump());

  keyring.refuse_store = false;
  keyring.refuse_remove = true;
  answer = sign_in(pilot, pilot_pw, false);  // remember off deletes: refused too
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "The keyring is locked.");
  EXPECT_EQ(config_text(), file);

  answer = call("sign_out");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "The keyring is locked.");
  EXPECT_EQ(config_text(), file);
  EXPECT_EQ(live_email(), pilot);
  // The refusal comes before the live session is touched: the active account keeps its own session too.
  ctx.sessions.set({wren, "wren-access", "wren-refresh", auth::now() + 3600});
  answer = call("sign_out");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "The keyring is locked.");
  EXPECT_EQ(live_email(), wren);
  EXPECT_EQ(state()["email"], wren);

  // remove_account ignores the keyring's refusal.
  ASSERT_TRUE(call("remove_account", {{"email", wren}}));
  EXPECT_EQ(state().dump(), state_json(std::nullopt, {}).dump());
  EXPECT_TRUE(keyring.inner.lookup(wren));
}

TEST_F(AccountsWithRefusingKeyring, AuthStateListsTheKeyringInsteadOfLookingUpEachAccount) {
  for (const auto& [email, password] : {std::pair{wren, wren_pw}, {pilot, pilot_pw}, {kite, kite_pw}})
    ASSERT_TRUE(sign_in(email, password, true));
  const int before = keyring.lookups;
  EXPECT_EQ(state()["accounts"].size(), 3u);
  EXPECT_EQ(keyring.lookups, before);
}

}  // namespace
