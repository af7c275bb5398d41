// SPDX-License-Identifier: MIT
// A desktop without a Secret Service: CTest runs this program on a private session bus that offers no
// services, with a bus address that leads nowhere, and with no bus address and no display at all.
#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <fstream>
#include <future>

#include "auth/accounts.h"
#include "fake_auth_service.h"
#include "shell/dispatcher.h"
#include "store/config.h"
#include "store/credentials.h"
#include "store/paths.h"

namespace {

const std::string no_keyring =
    "No keyring is available to remember this account. Sign in without “Remember me”, or start your "
    "desktop's keyring.";

// Asked of libsecret directly, so a broken store cannot make the environment look right.
bool secret_service_reachable() {
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
  g_clear_error(&error);
  if (service == nullptr) return false;
  g_object_unref(service);
  return true;
}

core::Result<core::Json> call(core::Context& ctx, const std::string& name, const core::Json& args) {
  static const std::vector<core::Command> table = auth::commands();
  std::promise<core::Result<core::Json>> answer;
  auto future = answer.get_future();
  if (!shell::dispatch(ctx, table, name, args,
                       [&answer](core::Result<core::Json> r) { answer.set_value(std::move(r)); }))
    return core::fail("not in the table");
  return future.get();
}

core::Json row(const std::string& email, bool remember, bool active, bool ready) {
  return {{"email", email}, {"remember", remember}, {"active", active}, {"ready", ready}};
}

class NoKeyring : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(secret_service_reachable())
        << "this program tests a desktop without a Secret Service; CTest starts it without one";
    ctx.settings.auth_base_url = service.url();
    service.add_user(pilot, "pilot-pass-1");
    service.add_user(wren, "wren-pass-22");
  }

  core::Json state() {
    auto answer = call(ctx, "auth_state", core::Json::object());
    EXPECT_TRUE(answer);
    return answer ? *answer : core::Json();
  }

  const std::string pilot = "pilot@example.com";
  const std::string wren = "wren@example.com";
  std::unique_ptr<core::CredentialStore> keyring = store::make_secret_service_store();
  authtest::FakeAuthService service;
  testsupport::TestApp app{service.url(), keyring.get()};
  core::Context& ctx = *app.ctx;
};

TEST_F(NoKeyring, NothingToRemoveAndStoringExplainsWhatToDo) {
  EXPECT_TRUE(keyring->remove(pilot)) << "there is no token to remove where there is no keyring";
  auto stored = keyring->store(pilot, "refresh-token");
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error(), no_keyring);
  EXPECT_EQ(keyring->lookup(pilot), std::nullopt);
  auto listed = keyring->stored_emails();
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_TRUE(listed->empty());
}

TEST_F(NoKeyring, SignInWithoutRememberWorksAndRememberIsRefusedClearly) {
  auto signed_in =
      call(ctx, "sign_in", {{"email", pilot}, {"password", "pilot-pass-1"}, {"remember", false}});
  ASSERT_TRUE(signed_in) << signed_in.error();
  EXPECT_EQ(*signed_in, pilot);
  EXPECT_EQ(state()["email"], pilot);
  EXPECT_EQ(state()["accounts"], core::Json::array({row(pilot, false, true, true)}));

  auto remembered = call(ctx, "sign_in", {{"email", wren}, {"password", "wren-pass-22"}, {"remember", true}});
  ASSERT_FALSE(remembered);
  EXPECT_EQ(remembered.error(), no_keyring);
  // The roster was not written: the remembered account is not in it and the active mark did not move.
  const auto config = store::read_config(ctx);
  ASSERT_EQ(config.accounts.size(), 1u);
  EXPECT_EQ(config.accounts[0].email, pilot);
  EXPECT_EQ(config.active_email, pilot);

  ASSERT_TRUE(call(ctx, "switch_account", {{"email", pilot}, {"password", "pilot-pass-1"}}));
  ASSERT_TRUE(call(ctx, "sign_out", core::Json::object()));
  EXPECT_EQ(state()["email"], nullptr);
  EXPECT_EQ(state()["accounts"], core::Json::array({row(pilot, false, true, false)}));
  ASSERT_TRUE(call(ctx, "remove_account", {{"email", pilot}}));
  EXPECT_EQ(state()["accounts"], core::Json::array());
}

// A file of an older launcher carries a token that cannot move anywhere: the account still reads.
TEST_F(NoKeyring, StateStillAnswersForAFileWithATokenInIt) {
  auto path = store::config_path(ctx);
  ASSERT_TRUE(path);
  std::ofstream(*path) << R"({"email":")" << pilot << R"(","refresh_token":"older-refresh"})";
  const core::Json expected = {{"email", nullptr},
                               {"accounts", core::Json::array({row(pilot, true, true, false)})},
                               {"installed_version", nullptr},
                               {"game_installed", false}};
  EXPECT_EQ(state(), expected);
}

}  // namespace
