// SPDX-License-Identifier: MIT
// A remembered account through the desktop's real keyring, across a restart of the launcher.
#include <gtest/gtest.h>
#include <unistd.h>

#include <future>

#include "auth/accounts.h"
#include "fake_auth_service.h"
#include "shell/dispatcher.h"

namespace {

core::Result<core::Json> call(core::Context& ctx, const std::string& name, const core::Json& args) {
  static const std::vector<core::Command> table = auth::commands();
  std::promise<core::Result<core::Json>> answer;
  auto future = answer.get_future();
  if (!shell::dispatch(ctx, table, name, args,
                       [&answer](core::Result<core::Json> r) { answer.set_value(r); }))
    return core::fail("not in the table");
  return future.get();
}

TEST(RealKeyring, RememberedAccountResumesAfterARestart) {
  auto keyring = store::make_secret_service_store();
  const std::string email = "keyring-" + std::to_string(getpid()) + "@brisvane.test";
  // Only a missing Secret Service skips this test; a reachable one that misbehaves fails it below.
  if (auto probe = keyring->store(email, "probe"); !probe)
    GTEST_SKIP() << "no Secret Service: " << probe.error();
  ASSERT_TRUE(keyring->remove(email));

  authtest::FakeAuthService service;
  service.add_user(email, "keyring-pass-1");
  testsupport::TestApp first(service.url(), keyring.get());
  first.ctx->settings.auth_base_url = service.url();

  auto signed_in =
      call(*first.ctx, "sign_in", {{"email", email}, {"password", "keyring-pass-1"}, {"remember", true}});
  ASSERT_TRUE(signed_in) << signed_in.error();
  EXPECT_EQ(keyring->lookup(email), service.live_refresh_token(email));
  ASSERT_TRUE(keyring->stored_emails()->contains(email));

  // A restart: a new application handle on the same directories, with empty Sessions.
  testsupport::TestApp second(service.url(), keyring.get());
  second.ctx->settings.auth_base_url = service.url();
  second.ctx->dirs = first.ctx->dirs;
  ASSERT_FALSE(second.ctx->sessions.get());
  auto state = call(*second.ctx, "auth_state", core::Json::object());
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)["email"], email);
  EXPECT_EQ((*state)["accounts"][0]["ready"], true);

  const std::string old_token = *keyring->lookup(email);
  service.clear_received();
  auto switched = call(*second.ctx, "switch_account", {{"email", email}});
  ASSERT_TRUE(switched) << switched.error();
  EXPECT_EQ(*switched, email);
  ASSERT_EQ(service.received().size(), 1u);
  EXPECT_EQ(service.received()[0].target, "/auth/v1/token?grant_type=refresh_token");
  const auto live = second.ctx->sessions.get();
  ASSERT_TRUE(live);
  EXPECT_EQ(live->email, email);
  EXPECT_EQ(live->access_token, service.issued_access_tokens().back());
  // The rotated token replaced the old one in the keyring.
  EXPECT_EQ(keyring->lookup(email), service.live_refresh_token(email));
  EXPECT_NE(keyring->lookup(email), old_token);

  // Removing the account deletes the keyring item.
  ASSERT_TRUE(call(*second.ctx, "remove_account", {{"email", email}}));
  EXPECT_FALSE(keyring->lookup(email));
}

}  // namespace
