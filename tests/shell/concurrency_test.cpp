// SPDX-License-Identifier: MIT
// Account commands and an install run at the same time, through the launcher's full command table, against
// the fake auth service and the fake publisher. Run under ThreadSanitizer in CI, where any data race between
// them fails the run; here every run checks that no roster entry and no version key is lost.
#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <vector>

#include "fake_auth_service.h"
#include "publisher.h"
#include "shell/command_list.h"
#include "shell/dispatcher.h"
#include "store/config.h"

namespace {

const std::string pilot = "pilot@example.com";
const std::string wren = "wren@example.com";
const std::string kite = "kite@example.com";
const std::string password = "pass-word-1";

class Overlapping : public ::testing::Test {
 protected:
  Overlapping() {
    ctx.settings.auth_base_url = service.url();
    for (const auto& email : {pilot, wren, kite}) service.add_user(email, password);
    const std::string zip = installtest::game_zip_bytes(app.home.path());
    const core::Json manifest = {{"version", "2.0.0"},      {"downloadUrl", publisher.url("/game.zip")},
                                 {"sizeBytes", zip.size()}, {"sha256", installtest::sha256_hex(zip)},
                                 {"shellVersion", "2.0"},   {"content", core::Json::array()}};
    publisher.set("/launcher/manifest", {.body = manifest.dump()});
    // The archive waits until the test lets it go, so the account commands run while the install does.
    publisher.set("/game.zip", {.body = zip, .hold = true});
  }

  // Starts a command the way the page does; the answer arrives in the returned future.
  std::future<core::Result<core::Json>> start(const std::string& name, const core::Json& args = {}) {
    auto answer = std::make_shared<std::promise<core::Result<core::Json>>>();
    auto future = answer->get_future();
    const bool found =
        shell::dispatch(ctx, table, name, args.is_null() ? core::Json::object() : args,
                        [answer](core::Result<core::Json> result) { answer->set_value(result); });
    EXPECT_TRUE(found) << name;
    return future;
  }

  authtest::FakeAuthService service;
  installtest::Publisher publisher;
  testsupport::TestApp app{publisher.url()};
  core::Context& ctx = *app.ctx;
  std::vector<core::Command> table = shell::all_commands();
};

TEST_F(Overlapping, AccountCommandsDuringAnInstallLoseNothing) {
  for (const auto& email : {kite, wren}) {
    auto signed_in = start("sign_in", {{"email", email}, {"password", password}, {"remember", true}}).get();
    ASSERT_TRUE(signed_in) << signed_in.error();
  }

  auto install = start("install_update");
  publisher.wait_until_held();

  // While the archive is on its way: a new account, a switch back to a remembered one, a removal, and the
  // page's state requests from the main thread, all at once.
  std::vector<std::future<core::Result<core::Json>>> running;
  running.push_back(start("sign_in", {{"email", pilot}, {"password", password}, {"remember", true}}));
  running.push_back(start("switch_account", {{"email", kite}}));
  std::thread states([&] {
    for (int i = 0; i < 20; ++i) EXPECT_TRUE(start("auth_state").get());
  });
  running.push_back(start("remove_account", {{"email", wren}}));
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(start("auth_state").get());
  states.join();
  for (auto& answer : running) {
    const auto result = answer.get();
    EXPECT_TRUE(result) << result.error();
  }
  publisher.release();
  const auto installed = install.get();
  ASSERT_TRUE(installed) << installed.error();

  const store::Config config = store::read_config(ctx);
  std::vector<std::string> roster;
  for (const auto& account : config.accounts) roster.push_back(account.email);
  EXPECT_EQ(roster, (std::vector<std::string>{kite, pilot}));
  ASSERT_TRUE(config.active_email);
  EXPECT_TRUE(*config.active_email == kite || *config.active_email == pilot) << *config.active_email;
  EXPECT_EQ(config.installed_version, "2.0.0");
  EXPECT_EQ(config.installed_shell_version, "2.0");
  EXPECT_TRUE(ctx.credentials.lookup(kite));
  EXPECT_TRUE(ctx.credentials.lookup(pilot));
  EXPECT_FALSE(ctx.credentials.lookup(wren));

  const auto state = start("auth_state").get();
  ASSERT_TRUE(state) << state.error();
  EXPECT_EQ((*state)["installed_version"], "2.0.0");
  EXPECT_EQ((*state)["game_installed"], true);
  EXPECT_EQ((*state)["accounts"].size(), 2u);
}

}  // namespace
