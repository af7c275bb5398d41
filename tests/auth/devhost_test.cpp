// SPDX-License-Identifier: MIT
// The account commands through launcher-devhost over loopback HTTP, as the page reaches them: exact answer
// bytes, and a remembered account that survives a restart of the dev host with the real keyring.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <regex>

#include "fake_auth_service.h"
#include "store/credentials.h"

// POSIX leaves it to the program to declare this variable. The constructor below copies the
// environment from it for the child.
extern char** environ;

namespace {

// One running launcher-devhost on a given home directory; stopped with SIGTERM when the value goes away.
class Devhost {
 public:
  // Starts the child and waits until it prints its first line or closes its output. Nothing is
  // thrown on failure: m_port stays 0, so a test must check ready() before it calls invoke().
  Devhost(const std::filesystem::path& home, const std::string& auth_url, const std::string& credentials) {
    std::vector<std::string> args = {LAUNCHER_DEVHOST,
                                     "--auth-url",
                                     auth_url,
                                     "--website-url",
                                     "https://www.brisvane.example",
                                     "--publishable-key",
                                     authtest::publishable_key,
                                     "--ca-file",
                                     testsupport::test_ca().ca_file.string(),
                                     "--credentials",
                                     credentials};
    // The child's environment: this one, with the data directories moved under `home`.
    std::vector<std::string> env;
    // The old entries are dropped rather than followed by new ones, because with two HOME entries
    // the child could pick the first. The XDG variables go too, since they take precedence over
    // the defaults derived from HOME and would lead the child to the real user's directories.
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string text = *entry;
      if (!text.starts_with("HOME=") && !text.starts_with("XDG_CONFIG_HOME=") &&
          !text.starts_with("XDG_DATA_HOME=") && !text.starts_with("XDG_CACHE_HOME="))
        env.push_back(text);
    }
    env.push_back("HOME=" + home.string());
    // posix_spawn takes null-terminated arrays of pointers. These point into the strings of `args`
    // and `env`, so both vectors must stay alive and unchanged until the spawn is done.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    int out[2];
    if (pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's standard output becomes the write end of the pipe, which is how the port and
    // token reach this process.
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    // The value of m_pid is unspecified after a failed spawn, so it is reset to -1 to keep the
    // destructor from signalling some other process.
    if (posix_spawn(&m_pid, LAUNCHER_DEVHOST, &actions, nullptr, argv.data(), envp.data()) != 0) m_pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    // The parent must give up its own write end before reading. While it stayed open, a child that
    // died without printing would never cause an end of file, and the read below would hang.
    close(out[1]);
    // The ready line: "devhost listening on http://127.0.0.1:PORT/ token TOKEN".
    std::string line;
    char c = 0;
    while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
    close(out[0]);
    std::smatch match;
    static const std::regex ready(R"(devhost listening on http://127\.0\.0\.1:(\d+)/ token ([0-9a-f]+))");
    if (std::regex_match(line, match, ready)) {
      m_port = std::stoi(match[1]);
      m_token = match[2];
    }
  }

  ~Devhost() {
    if (m_pid > 0) {
      kill(m_pid, SIGTERM);
      int status = 0;
      // Waiting reaps the child and also means that it has exited by the time the destructor
      // returns, so a second dev host on the same home does not overlap with the first.
      waitpid(m_pid, &status, 0);
    }
  }

  bool ready() const { return m_port > 0; }

  // The raw answer body of POST /invoke/NAME.
  std::string invoke(const std::string& name, const core::Json& args = core::Json::object()) {
    httplib::Client client("127.0.0.1", m_port);
    client.set_read_timeout(120, 0);
    // The token from the ready line goes along with each call, as a header next to the JSON
    // arguments.
    auto reply = client.Post(("/invoke/" + name).c_str(), {{"X-Launcher-Token", m_token}}, args.dump(),
                             "application/json");
    // This text is not JSON, so a failed connection shows up as a clear mismatch in the caller's
    // comparison.
    if (!reply) return "no reply";
    return reply->body;
  }

 private:
  // -1 means there is no child to stop.
  pid_t m_pid = -1;
  int m_port = 0;
  std::string m_token;
};

TEST(Devhost, AccountCommandsAnswerWithTheExactShapes) {
  authtest::FakeAuthService service;
  service.add_user("pilot@example.com", "pilot-pass-1");
  service.add_user("wren@example.com", "wren-pass-22");
  testsupport::TempDir home;
  Devhost host(home.path(), service.url(), "memory");
  ASSERT_TRUE(host.ready());

  struct Step {
    const char* command;
    core::Json args;
    std::string answer;
  };
  // The steps build on one another, so their order matters. The first sign-in comes back trimmed
  // and in lower case. The account of wren, signed in with remember off, needs a password again
  // once another account is active, whereas pilot can be switched to with a null password. After
  // sign_out the email is null, yet the new account is still listed as active, only no longer
  // ready.
  const Step steps[] = {
      {"auth_state", core::Json::object(),
       R"({"ok":{"email":null,"accounts":[],"installed_version":null,"game_installed":false}})"},
      {"sign_in",
       {{"email", " Pilot@Example.com "}, {"password", "pilot-pass-1"}, {"remember", true}},
       R"({"ok":"pilot@example.com"})"},
      {"sign_in",
       {{"email", "wren@example.com"}, {"password", "pilot-pass-1"}, {"remember", false}},
       R"({"error":"Invalid login credentials"})"},
      {"sign_in",
       {{"email", "wren@example.com"}, {"password", "wren-pass-22"}, {"remember", false}},
       R"({"ok":"wren@example.com"})"},
      {"auth_state", core::Json::object(),
       R"({"ok":{"email":"wren@example.com","accounts":[{"email":"pilot@example.com","remember":true,"active":false,)"
       R"("ready":true},{"email":"wren@example.com","remember":false,"active":true,"ready":true}],)"
       R"("installed_version":null,"game_installed":false}})"},
      {"switch_account",
       {{"email", "pilot@example.com"}, {"password", nullptr}},
       R"({"ok":"pilot@example.com"})"},
      {"switch_account", {{"email", "wren@example.com"}}, R"({"error":"password_required"})"},
      {"switch_account",
       {{"email", "nobody@example.com"}},
       R"({"error":"That account is not on this device."})"},
      {"sign_up",
       {{"email", "new@example.com"}, {"password", "new-pass-333"}, {"remember", false}},
       R"({"ok":"signed_in"})"},
      {"reset_password", {{"email", "new@example.com"}}, R"({"ok":null})"},
      {"sign_out", core::Json::object(), R"({"ok":null})"},
      {"remove_account", {{"email", "wren@example.com"}}, R"({"ok":null})"},
      {"auth_state", core::Json::object(),
       R"({"ok":{"email":null,"accounts":[{"email":"pilot@example.com","remember":true,"active":false,"ready":true},)"
       R"({"email":"new@example.com","remember":false,"active":true,"ready":false}],"installed_version":null,)"
       R"("game_installed":false}})"},
  };
  // Answers are compared as text, so the order of the members and the explicit nulls are part of
  // what is checked.
  for (const auto& step : steps)
    EXPECT_EQ(host.invoke(step.command, step.args), step.answer) << step.command << " " << step.args.dump();
}

TEST(Devhost, RememberedAccountSurvivesARestartWithTheRealKeyring) {
  auto keyring = store::make_secret_service_store();
  // The process id keeps test runs going on at the same time from touching each other's entries in
  // the shared keyring.
  const std::string email = "devhost-" + std::to_string(getpid()) + "@brisvane.test";
  // Storing a probe finds out whether a keyring can be used at all. Machines without one skip the
  // test instead of failing it.
  if (auto probe = keyring->store(email, "probe"); !probe)
    GTEST_SKIP() << "no Secret Service: " << probe.error();
  // The probe must go, so that whatever is found under this email later was put there by the dev
  // host.
  ASSERT_TRUE(keyring->remove(email));

  authtest::FakeAuthService service;
  service.add_user(email, "devhost-pass-1");
  testsupport::TempDir home;
  {
    // The inner block ends the first process before the second one starts, while the home
    // directory and the fake service live on.
    Devhost first(home.path(), service.url(), "secret-service");
    ASSERT_TRUE(first.ready());
    EXPECT_EQ(first.invoke("sign_in", {{"email", email}, {"password", "devhost-pass-1"}, {"remember", true}}),
              core::Json({{"ok", email}}).dump());
  }
  Devhost second(home.path(), service.url(), "secret-service");
  ASSERT_TRUE(second.ready());
  const std::string row =
      core::Json({{"email", email}, {"remember", true}, {"active", true}, {"ready", true}}).dump();
  // The fresh process lists the account as active and ready before any command has signed it in,
  // so this state can only come from what the first one left behind.
  EXPECT_EQ(second.invoke("auth_state"), R"({"ok":{"email":")" + email + R"(","accounts":[)" + row +
                                             R"(],"installed_version":null,"game_installed":false}})");
  // Drops the requests made so far, so that the count below covers the switch alone.
  service.clear_received();
  EXPECT_EQ(second.invoke("switch_account", {{"email", email}}), core::Json({{"ok", email}}).dump());
  // One refresh request is enough for the switch: the remembered token is used and no password is
  // sent.
  ASSERT_EQ(service.received().size(), 1u);
  EXPECT_EQ(service.received()[0].target, "/auth/v1/token?grant_type=refresh_token");
  // The service spends a refresh token on use and issues a new one. The keyring must hold the new
  // one by now, or the next refresh would be refused.
  EXPECT_EQ(keyring->lookup(email), service.live_refresh_token(email));

  // Removing the account also has to delete its keyring entry, which keeps the test from leaving
  // anything in the user's real keyring.
  EXPECT_EQ(second.invoke("remove_account", {{"email", email}}), R"({"ok":null})");
  EXPECT_FALSE(keyring->lookup(email));
}

}  // namespace
