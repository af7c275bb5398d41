// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "core/support_log.h"
#include "core/utf8.h"
#include "shell/dispatcher.h"
#include "test_support.h"

namespace {

using core::ArgType;
using core::Json;
using core::Mode;

// A command table shaped like the launcher's: sync and async commands, one that waits until released, failing
// ones, and the argument lists of sign_in and switch_account.
struct TestTable {
  TestTable() {
    table = {
        {"auth_state",
         Mode::sync,
         {},
         [this](core::Context&, const Json&) -> core::Result<Json> {
           ++runs["auth_state"];
           return Json{{"thread", thread_name()}};
         }},
        {"sign_in",
         Mode::async,
         {{"email", ArgType::string}, {"password", ArgType::string}, {"remember", ArgType::boolean}},
         [this](core::Context&, const Json& args) -> core::Result<Json> {
           ++runs["sign_in"];
           return args["email"];
         }},
        {"switch_account",
         Mode::async,
         {{"email", ArgType::string}, {"password", ArgType::optional_string}},
         [this](core::Context&, const Json& args) -> core::Result<Json> {
           ++runs["switch_account"];
           auto password = core::get_optional_string(args, "password");
           if (!password) return core::fail(password.error());
           return *password ? Json(**password) : Json(nullptr);
         }},
        {"slow",
         Mode::async,
         {},
         [this](core::Context&, const Json&) -> core::Result<Json> {
           ++runs["slow"];
           slow_started.set_value();
           release_slow.wait();
           return Json("slow done");
         }},
        {"quick_async",
         Mode::async,
         {},
         [this](core::Context&, const Json&) -> core::Result<Json> {
           ++runs["quick_async"];
           return Json{{"thread", thread_name()}};
         }},
        {"failing_sync",
         Mode::sync,
         {},
         [](core::Context&, const Json&) -> core::Result<Json> { return core::fail("the disk is full"); }},
        {"failing_async",
         Mode::async,
         {},
         [](core::Context&, const Json&) -> core::Result<Json> {
           return core::fail("error sending request for url (https://x.example/)");
         }},
    };
  }

  int total_runs() {
    int sum = 0;
    for (auto& [name, count] : runs) sum += count;
    return sum;
  }

  static std::string thread_name() {
    std::ostringstream out;
    out << std::this_thread::get_id();
    return out.str();
  }

  std::vector<core::Command> table;
  std::map<std::string, std::atomic<int>> runs;
  std::promise<void> slow_started;
  std::shared_future<void> release_slow;
};

// One call's answer, and how many times it was given.
struct Answer {
  std::promise<core::Result<Json>> promise;
  std::future<core::Result<Json>> future = promise.get_future();
  std::atomic<int> replies{0};

  shell::Reply reply() {
    return [this](core::Result<Json> result) {
      if (replies.fetch_add(1) == 0) promise.set_value(std::move(result));
    };
  }
  core::Result<Json> get() {
    EXPECT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "no answer";
    return future.get();
  }
};

std::string this_thread_name() {
  return TestTable::thread_name();
}

TEST(Dispatch, NamesMatchExactlyAndUnknownNamesRunNothing) {
  testsupport::TestApp app;
  TestTable t;
  for (const char* name :
       {"AUTH_STATE", "Auth_State", "auth_state ", " auth_state", "authstate", "", "sign-in", "unknown"}) {
    Answer answer;
    EXPECT_FALSE(shell::dispatch(*app.ctx, t.table, name, Json::object(), answer.reply())) << name;
    EXPECT_EQ(answer.replies, 0) << name;
    EXPECT_EQ(shell::find_command(t.table, name), nullptr) << name;
  }
  EXPECT_EQ(t.total_runs(), 0);
  EXPECT_NE(shell::find_command(t.table, "auth_state"), nullptr);
}

TEST(Dispatch, BadArgumentsAreRefusedBeforeTheBodyRuns) {
  struct Case {
    const char* command;
    const char* args;
    const char* text;
  };
  const Case cases[] = {
      {"sign_in", R"({"email":"a@b.c","password":"pw"})", R"(command sign_in: missing argument "remember")"},
      {"sign_in", R"({})", R"(command sign_in: missing argument "email")"},
      {"sign_in", R"({"email":"a@b.c","remember":true})", R"(command sign_in: missing argument "password")"},
      {"sign_in", R"({"email":"a@b.c","password":"pw","remember":"yes"})",
       R"(command sign_in: invalid type for argument "remember", expected a boolean)"},
      {"sign_in", R"({"email":"a@b.c","password":"pw","remember":null})",
       R"(command sign_in: invalid type for argument "remember", expected a boolean)"},
      {"sign_in", R"({"email":5,"password":"pw","remember":true})",
       R"(command sign_in: invalid type for argument "email", expected a string)"},
      {"sign_in", R"({"email":null,"password":"pw","remember":true})",
       R"(command sign_in: invalid type for argument "email", expected a string)"},
      {"sign_in", R"(["a@b.c","pw",true])", R"(command sign_in: arguments must be a JSON object)"},
      {"sign_in", R"(null)", R"(command sign_in: arguments must be a JSON object)"},
      {"switch_account", R"({"password":"pw"})", R"(command switch_account: missing argument "email")"},
      {"switch_account", R"({"email":"a@b.c","password":5})",
       R"(command switch_account: invalid type for argument "password", expected a string or null)"},
      {"switch_account", R"({"email":"a@b.c","password":false})",
       R"(command switch_account: invalid type for argument "password", expected a string or null)"},
  };
  testsupport::TestApp app;
  TestTable t;
  for (const auto& c : cases) {
    Answer answer;
    ASSERT_TRUE(
        shell::dispatch(*app.ctx, t.table, c.command, core::parse_strict(c.args).value(), answer.reply()));
    // The refusal is answered at once, even for an async command: nothing was queued.
    ASSERT_EQ(answer.future.wait_for(std::chrono::seconds(0)), std::future_status::ready) << c.args;
    auto result = answer.get();
    ASSERT_FALSE(result) << c.args;
    EXPECT_EQ(result.error(), c.text);
    EXPECT_EQ(answer.replies, 1);
  }
  EXPECT_EQ(t.total_runs(), 0);
}

TEST(Dispatch, OptionalPasswordNullOrAbsentMeansNone) {
  struct Case {
    const char* args;
    Json expected;
  };
  const Case cases[] = {
      {R"({"email":"a@b.c"})", nullptr},
      {R"({"email":"a@b.c","password":null})", nullptr},
      {R"({"email":"a@b.c","password":"secret"})", "secret"},
      {R"({"email":"a@b.c","password":"","unrelated":1})", ""},
  };
  testsupport::TestApp app;
  TestTable t;
  for (const auto& c : cases) {
    Answer answer;
    ASSERT_TRUE(shell::dispatch(*app.ctx, t.table, "switch_account", core::parse_strict(c.args).value(),
                                answer.reply()));
    auto result = answer.get();
    ASSERT_TRUE(result) << c.args << ": " << result.error();
    EXPECT_EQ(*result, c.expected) << c.args;
  }
  EXPECT_EQ(t.runs["switch_account"], 4);
}

TEST(Dispatch, SyncRunsOnTheCallerAsyncOnThePool) {
  testsupport::TestApp app;
  TestTable t;
  Answer sync;
  ASSERT_TRUE(shell::dispatch(*app.ctx, t.table, "auth_state", Json::object(), sync.reply()));
  ASSERT_EQ(sync.future.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_EQ(sync.get().value()["thread"], this_thread_name());

  Answer async;
  ASSERT_TRUE(shell::dispatch(*app.ctx, t.table, "quick_async", Json::object(), async.reply()));
  EXPECT_NE(async.get().value()["thread"], this_thread_name());
  EXPECT_EQ(async.replies, 1);

  Answer sign_in;
  ASSERT_TRUE(shell::dispatch(*app.ctx, t.table, "sign_in",
                              Json{{"email", "a@b.c"}, {"password", "pw"}, {"remember", false}},
                              sign_in.reply()));
  EXPECT_EQ(sign_in.get().value(), "a@b.c");
}

TEST(Dispatch, FailureTextsReachTheCallerUnchanged) {
  testsupport::TestApp app;
  TestTable t;
  struct Case {
    const char* command;
    const char* text;
  };
  for (const auto& c : {Case{"failing_sync", "the disk is full"},
                        Case{"failing_async", "error sending request for url (https://x.example/)"}}) {
    Answer answer;
    ASSERT_TRUE(shell::dispatch(*app.ctx, t.table, c.command, Json::object(), answer.reply()));
    auto result = answer.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.text);
    EXPECT_EQ(answer.replies, 1);
  }
}

TEST(Dispatch, ASlowAsyncCommandHoldsUpNothingElse) {
  testsupport::TestApp app;
  TestTable t;
  std::promise<void> release;
  t.release_slow = release.get_future().share();
  auto started = t.slow_started.get_future();

  Answer slow;
  ASSERT_TRUE(shell::dispatch(*app.ctx, t.table, "slow", Json::object(), slow.reply()));
  ASSERT_EQ(started.wait_for(std::chrono::seconds(30)), std::future_status::ready);

  // While it waits, a sync command and other async commands are answered.
  Answer state;
  ASSERT_TRUE(shell::dispatch(*app.ctx, t.table, "auth_state", Json::object(), state.reply()));
  EXPECT_TRUE(state.get());
  for (int i = 0; i < 3; ++i) {
    Answer other;
    ASSERT_TRUE(shell::dispatch(*app.ctx, t.table, "quick_async", Json::object(), other.reply()));
    EXPECT_TRUE(other.get());
  }
  EXPECT_EQ(slow.replies, 0) << "the slow command is still running";

  release.set_value();
  EXPECT_EQ(slow.get().value(), "slow done");
  EXPECT_EQ(slow.replies, 1);
}

// The launcher's own table: a sign_in without "remember" never reaches the auth service, and a get_manifest
// waiting on a slow publisher does not hold up auth_state.
TEST(RealTable, ArgumentsAreCheckedBeforeAnyRequestAndAsyncCommandsOverlap) {
  std::mutex mutex;
  std::condition_variable changed;
  int requests = 0;
  bool manifest_asked = false;
  bool release = false;
  testsupport::HttpsServer server;
  server.server().set_pre_routing_handler([&](const httplib::Request&, httplib::Response&) {
    std::lock_guard lock(mutex);
    ++requests;
    return httplib::Server::HandlerResponse::Unhandled;
  });
  server.server().Get("/launcher/manifest", [&](const httplib::Request&, httplib::Response& res) {
    std::unique_lock lock(mutex);
    manifest_asked = true;
    changed.notify_all();
    changed.wait_for(lock, std::chrono::seconds(30), [&] { return release; });
    res.set_content(R"({"version":"2.0.0","downloadUrl":"https://127.0.0.1:1/g.zip","sizeBytes":5})",
                    "application/json");
  });
  server.start();
  testsupport::TestApp app(server.url());
  const auto& table = shell::command_table();

  for (const char* name : {"AUTH_STATE", "Sign_In", "install-update", "get_manifests"}) {
    Answer declined;
    EXPECT_FALSE(shell::dispatch(*app.ctx, table, name, Json::object(), declined.reply())) << name;
    EXPECT_EQ(declined.replies, 0);
  }

  Answer sign_in;
  ASSERT_TRUE(shell::dispatch(*app.ctx, table, "sign_in", Json{{"email", "a@b.example"}, {"password", "pw"}},
                              sign_in.reply()));
  auto refused = sign_in.get();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), R"(command sign_in: missing argument "remember")");
  EXPECT_FALSE(std::filesystem::exists(*app.ctx->dirs.config / "config.json"));

  Answer manifest;
  ASSERT_TRUE(shell::dispatch(*app.ctx, table, "get_manifest", Json::object(), manifest.reply()));
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return manifest_asked; }));
    EXPECT_EQ(requests, 1) << "only the manifest request: the refused sign_in sent nothing";
  }
  Answer state;
  ASSERT_TRUE(shell::dispatch(*app.ctx, table, "auth_state", Json::object(), state.reply()));
  auto answered = state.get();
  ASSERT_TRUE(answered) << answered.error();
  EXPECT_EQ((*answered)["email"], nullptr);
  EXPECT_EQ(manifest.replies, 0) << "get_manifest is still waiting for the publisher";
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  changed.notify_all();
  auto fetched = manifest.get();
  ASSERT_TRUE(fetched) << fetched.error();
  EXPECT_EQ((*fetched)["version"], "2.0.0");
}

// Eight calls that a publisher holds unanswered, then a ninth: the ninth is answered while the eight still
// wait, so no asynchronous command ever waits for others to finish.
TEST(RealTable, EightHeldCallsHoldUpNoNinth) {
  testsupport::HoldingPublisher publisher;
  testsupport::TestApp app(publisher.url());
  const auto& table = shell::command_table();

  std::vector<std::unique_ptr<Answer>> held;
  for (int i = 0; i < 8; ++i) {
    held.push_back(std::make_unique<Answer>());
    ASSERT_TRUE(shell::dispatch(*app.ctx, table, "get_manifest", Json::object(), held.back()->reply()));
  }
  EXPECT_TRUE(publisher.wait_until_held(8, std::chrono::seconds(30)))
      << "only " << publisher.held() << " of the eight calls reached the publisher";

  Answer ninth;
  ASSERT_TRUE(
      shell::dispatch(*app.ctx, table, "reset_password", Json{{"email", "a@b.example"}}, ninth.reply()));
  const bool answered = ninth.future.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  EXPECT_TRUE(answered) << "the ninth call waited for the held ones";
  for (const auto& call : held) EXPECT_EQ(call->replies, 0) << "the publisher still holds the eight";

  publisher.release();
  if (answered) {
    EXPECT_EQ(ninth.get().value(), nullptr);
  }
  for (const auto& call : held) {
    auto fetched = call->get();
    ASSERT_TRUE(fetched) << fetched.error();
    EXPECT_EQ((*fetched)["version"], "2.0.0");
  }
}

TEST(CommandTable, EveryNameIsUniqueSnakeCaseAndFound) {
  const auto& table = shell::command_table();
  std::set<std::string> names;
  const std::regex snake_case("[a-z]+(_[a-z]+)*");
  for (const auto& command : table) {
    EXPECT_TRUE(std::regex_match(command.name, snake_case)) << command.name;
    EXPECT_TRUE(names.insert(command.name).second) << "twice: " << command.name;
    EXPECT_EQ(shell::find_command(table, command.name), &command);
    EXPECT_TRUE(command.handler) << command.name;
    std::set<std::string> keys;
    for (const auto& arg : command.args)
      EXPECT_TRUE(keys.insert(arg.key).second) << command.name << " " << arg.key;
  }
}

}  // namespace

namespace {

std::string log_text(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Every answer leaves one line in the support log: the command, its outcome with a failure's text, its time.
// What the caller sent (a password) never does, nor a whole e-mail address.
TEST(SupportLog, EachAnswerIsOneLineWithoutArgumentsOrAddresses) {
  testsupport::TestApp app;
  TestTable t;
  app.ctx->log.open(app.home.path() / "state");
  for (const auto& [name, args] :
       {std::pair<const char*, Json>{
            "sign_in",
            {{"email", "pilot.one@example.com"}, {"password", "hunter2-secret"}, {"remember", true}}},
        {"failing_sync", Json::object()},
        {"failing_async", Json::object()}}) {
    Answer answer;
    ASSERT_TRUE(shell::dispatch(*app.ctx, t.table, name, args, answer.reply()));
    (void)answer.get();
  }
  const std::string text = log_text(app.home.path() / "state" / "launcher.log");
  const std::regex line(
      R"re(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ command (sign_in ok|failing_sync error "the disk is full"|)re"
      R"re(failing_async error "error sending request for url \(https://x\.example/\)") \d+ms)re");
  std::istringstream lines(text);
  int count = 0;
  for (std::string entry; std::getline(lines, entry); ++count)
    EXPECT_TRUE(std::regex_match(entry, line)) << entry;
  EXPECT_EQ(count, 3) << text;
  EXPECT_EQ(text.find("hunter2"), std::string::npos);
  EXPECT_EQ(text.find("pilot.one"), std::string::npos);
}

// Every line passes one sanitiser: no URL query or fragment (signed download links carry tokens there), no
// whole e-mail address (quoted and non-ASCII ones included), control characters written out visibly, line
// breaks as spaces, and always valid UTF-8, cut on a character boundary when too long.
TEST(SupportLog, EveryLineIsSanitised) {
  struct Case {
    const char* label;
    std::string in;
    std::string out;
  };
  const std::string long_prefix(core::log_line_limit - 1, 'a');
  const Case cases[] = {
      {"address", "no account for pilot.one@example.com here", "no account for p\u2026@example.com here"},
      {"two addresses", "a@b.c and zed+x@y.org", "a\u2026@b.c and z\u2026@y.org"},
      {"lone at sign", "an @ alone", "an @ alone"},
      {"line breaks", "two\nlines\r", "two lines "},
      {"quoted local part", R"(no account for "john doe"@example.com)", "no account for j\u2026@example.com"},
      {"quoted local part with an escaped quote", R"("jo \"x\" doe"@example.com, done)",
       "j\u2026@example.com, done"},
      {"quoted text that is no address", R"(say "hi" @ once)", R"(say "hi" @ once)"},
      {"non-ASCII local part", "J\u00fcrgen: j\u00fcrgen@ex\u00e4mple.de",
       "J\u00fcrgen: j\u2026@ex\u00e4mple.de"},
      {"non-ASCII first character", "\u00fcber@example.de", "\u00fc\u2026@example.de"},
      {"address in quotes", "no account for 'pilot@example.com'", "no account for 'p\u2026@example.com'"},
      {"address shortened before", "p\u2026@example.com", "p\u2026@example.com"},
      {"query of a download URL", "GET https://cdn.example.com/game.zip?token=abc&sig=xyz took 3s",
       "GET https://cdn.example.com/game.zip?\u2026 took 3s"},
      {"query in the layer's error text",
       "error sending request for url (https://cdn.example.com/g.zip?token=a)",
       "error sending request for url (https://cdn.example.com/g.zip?\u2026)"},
      {"fragment", "see http://x.example/a#secret", "see http://x.example/a#\u2026"},
      {"scheme in capitals", "HTTPS://CDN.example.com/x?Sig=1", "HTTPS://CDN.example.com/x?\u2026"},
      {"query without a path", "https://x.example?token=abc", "https://x.example?\u2026"},
      {"address in a query", "https://x.example/?email=pilot@example.com", "https://x.example/?\u2026"},
      {"control character inside a query",
       "https://x.example/?t=ab\x1b"
       "cd",
       "https://x.example/?\u2026"},
      {"user and password in a URL", "https://user:pw@host.example/x", "https://\u2026@host.example/x"},
      {"URL without query", "https://x.example/a/b.zip", "https://x.example/a/b.zip"},
      {"escape sequence", "a\x1b[31mred\x07", "a\\x1b[31mred\\x07"},
      {"tab, NUL and DEL", std::string("a\tb\0c\x7f", 6), "a\\tb\\x00c\\x7f"},
      {"C1 controls", "a\u0085b\u009b", "a\\u0085b\\u009b"},
      {"Unicode line separators", "a\u2028b\u2029", "a\\u2028b\\u2029"},
      {"bidirectional controls", "file \u202Egpj.exe\u202C", "file \\u202egpj.exe\\u202c"},
      {"cut in a character", "cut \xC3", "cut \uFFFD"},
      {"bytes that are no UTF-8", "bad \xFF\xFE ok \xED\xA0\x80", "bad \uFFFD\uFFFD ok \uFFFD\uFFFD\uFFFD"},
      {"address cut in a character", "j\xC3@example.com", "j\u2026@example.com"},
      {"long line ending in a two-byte character", long_prefix + "\u00fc", long_prefix + "\u2026"},
      {"long line ending in a control character", long_prefix + "\x1b", long_prefix + "\u2026"},
  };
  for (const auto& c : cases) {
    const std::string redacted = core::redact_for_log(c.in);
    EXPECT_EQ(redacted, c.out) << c.label;
    EXPECT_TRUE(core::is_utf8(redacted)) << c.label;
  }
}

// SupportLog::write applies the sanitiser itself, so no caller can put a raw line into the file.
TEST(SupportLog, WrittenLinesAreSanitised) {
  testsupport::TempDir dir;
  core::SupportLog log;
  log.open(dir.path());
  log.write(
      "download https://cdn.example.com/game.zip?token=abc failed for \"john "
      "doe\"@example.com:\x1b[2J\n\xC3");
  const std::string text = log_text(dir.path() / "launcher.log");
  const std::size_t stamp = std::string_view("2024-01-01T00:00:00Z ").size();
  ASSERT_GT(text.size(), stamp) << text;
  EXPECT_TRUE(std::regex_match(text.substr(0, stamp), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ )")))
      << text;
  EXPECT_EQ(
      text.substr(stamp),
      "download https://cdn.example.com/game.zip?\u2026 failed for j\u2026@example.com:\\x1b[2J \uFFFD\n");
}

// The log never grows past two files of about a megabyte: the full one moves aside and a new one begins.
TEST(SupportLog, RotatesIntoOneOlderFile) {
  testsupport::TempDir dir;
  core::SupportLog log;
  log.write("before opening: goes nowhere");
  log.open(dir.path() / "state");
  const std::string filler(1000, 'x');
  for (std::uint64_t i = 0; i < 3 * core::SupportLog::rotate_at / filler.size(); ++i) log.write(filler);
  log.write("the last line");
  const auto file = dir.path() / "state" / "launcher.log";
  EXPECT_LE(std::filesystem::file_size(file), core::SupportLog::rotate_at + 2000);
  EXPECT_LE(std::filesystem::file_size(dir.path() / "state" / "launcher.log.1"),
            core::SupportLog::rotate_at + 2000);
  EXPECT_NE(log_text(file).find("the last line"), std::string::npos);
  EXPECT_EQ(log_text(file).find("before opening"), std::string::npos);
  EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

}  // namespace
