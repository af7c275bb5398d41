// SPDX-License-Identifier: MIT
// The dev host's routes in process, over a table of test commands.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <thread>

#include "devhost.h"
#include "test_support.h"

namespace {

using core::ArgType;
using core::Json;
using core::Mode;

// Runs the dev host's routes on a real loopback server inside the test process, with a table of
// small commands that make ordering and overlap visible. SetUp fills the table, builds the context
// and the host around the shared event hub, and binds the port before it adds the routes and
// starts the listener. Tests call commands through invoke and read events through EventReader.
// State such as slow_started and max_active_sync passes between a command's handler and the test,
// so each test gets a fresh fixture.
class DevhostRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    table = {
        {"auth_state",
         Mode::sync,
         {},
         [](core::Context&, const Json&) -> core::Result<Json> {
           return Json{{"email", nullptr}};
         }},
        {"sign_in",
         Mode::async,
         {{"email", ArgType::string}, {"password", ArgType::string}, {"remember", ArgType::boolean}},
         [](core::Context&, const Json& args) -> core::Result<Json> { return args["email"]; }},
        {"slow",
         Mode::async,
         {},
         [this](core::Context&, const Json&) -> core::Result<Json> {
           // A promise can be set only once, so a test may call this command a single time. The
           // handler then blocks until the test lets it go.
           slow_started.set_value();
           release_slow.wait();
           return Json("slow done");
         }},
        {"one_at_a_time",
         Mode::sync,
         {},
         [this](core::Context&, const Json&) -> core::Result<Json> {
           // Each call counts itself in and raises the maximum if needed. A failed exchange
           // reloads seen: with now at 2 and another thread storing 3 meanwhile, seen becomes 3
           // and the loop ends without lowering it.
           const int now = ++active_sync;
           int seen = max_active_sync.load();
           while (now > seen && !max_active_sync.compare_exchange_weak(seen, now)) {
           }
           // Staying inside for a while gives calls that are not kept apart a real chance to
           // overlap.
           std::this_thread::sleep_for(std::chrono::milliseconds(20));
           --active_sync;
           return Json(nullptr);
         }},
        {"failing",
         Mode::async,
         {},
         [](core::Context&, const Json&) -> core::Result<Json> {
           return core::fail("the download broke off");
         }},
        {"progress",
         Mode::async,
         {},
         [](core::Context& ctx, const Json&) -> core::Result<Json> {
           // Sends 100, 200 and 300 of 300, and the line after the loop adds a final done event,
           // so one call makes four events.
           for (int i = 1; i <= 3; ++i)
             ctx.events.emit("install-progress",
                             {{"phase", "download"}, {"downloaded", i * 100}, {"total", 300}});
           ctx.events.emit("install-progress", {{"phase", "done"}, {"downloaded", 300}, {"total", 300}});
           return Json("1.0.0");
         }},
    };
    ctx.reset(new core::Context{
        .settings = {}, .dirs = {}, .credentials = credentials, .events = hub, .pool = pool});
    ctx->settings.website_base_url = "https://www.example";
    // The keep-alive interval is short so that an idle stream shows one quickly, and request_exit
    // does nothing so that no route can end the test program.
    host.reset(new devhost::Host{.ctx = *ctx,
                                 .table = table,
                                 .events = hub,
                                 .page = {page.path()},
                                 .token = "secret-token",
                                 .keep_alive = std::chrono::milliseconds(50),
                                 .request_exit = [](int) {}});
    std::ofstream(page.path() / "index.html") << "<html><head><title>x</title></head><body></body></html>";
    // Binding comes before listening because add_routes needs the port number the system has
    // picked.
    port = server.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    devhost::add_routes(server, *host, port);
    // The listener gets its own thread, as listen_after_bind returns only once the server stops.
    // The loop below waits until it runs, so no test connects too early.
    listener = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }

  void TearDown() override {
    // Open event streams are ended first, so that none keeps a server thread busy while the
    // listener is being joined.
    hub.close_all();
    server.stop();
    // The thread was never started if SetUp failed at the port check.
    if (listener.joinable()) listener.join();
  }

  httplib::Client client() {
    httplib::Client c("127.0.0.1", port);
    c.set_default_headers({{"X-Launcher-Token", "secret-token"}});
    c.set_read_timeout(30, 0);
    return c;
  }

  // POSTs to /invoke/NAME and returns status and parsed body.
  std::pair<int, Json> invoke(const std::string& name, const std::string& body) {
    auto c = client();
    auto res = c.Post("/invoke/" + name, body, "application/json");
    // Status 0 stands for no answer at all, which no HTTP reply can have.
    if (!res) return {0, nullptr};
    auto parsed = core::parse_strict(res->body);
    // A body that is not valid JSON comes back as a JSON string, so a failed comparison still
    // shows it.
    return {res->status, parsed ? *parsed : Json(res->body)};
  }

  // Declared ahead of ctx and host, which are built from these members, so they are destroyed
  // after them.
  std::vector<core::Command> table;
  store::MemoryCredentialStore credentials;
  devhost::EventHub hub;
  core::WorkerPool pool;
  std::unique_ptr<core::Context> ctx;
  testsupport::TempDir page;
  std::unique_ptr<devhost::Host> host;
  httplib::Server server;
  std::thread listener;
  int port = 0;
  std::promise<void> slow_started;
  // Holds no shared state until a test assigns one, and waiting on it before then is undefined;
  // set it before calling slow.
  std::shared_future<void> release_slow;
  std::atomic<int> active_sync{0};
  std::atomic<int> max_active_sync{0};
};

// Reads /events on its own thread and collects what arrives.
class EventReader {
 public:
  EventReader(int port, std::string token) {
    // Port and token are captured by copy because the constructor's parameters are gone long
    // before the thread ends.
    m_thread = std::thread([this, port, token] {
      httplib::Client c("127.0.0.1", port);
      c.set_read_timeout(30, 0);
      auto res = c.Get(
          "/events", {{"X-Launcher-Token", token}},
          [this](const httplib::Response& response) {
            std::lock_guard lock(m_mutex);
            m_content_type = response.get_header_value("Content-Type");
            return true;
          },
          [this](const char* data, size_t length) {
            std::lock_guard lock(m_mutex);
            m_text.append(data, length);
            m_changed.notify_all();
            return true;
          });
      // Reached also when the connection fails or breaks off, so waiting callers wake up instead
      // of sitting out their 30 s.
      std::lock_guard lock(m_mutex);
      m_ended = true;
      m_changed.notify_all();
    });
  }
  // Blocks until the stream has ended, so a test has to close the hub before its reader goes out
  // of scope.
  ~EventReader() { m_thread.join(); }

  // Waits until the collected text contains `part` (or the stream ends); returns everything so far.
  std::string wait_for(const std::string& part) {
    std::unique_lock lock(m_mutex);
    // A timeout is not reported: the text comes back either way and the caller has to look for the
    // part in it.
    m_changed.wait_for(lock, std::chrono::seconds(30),
                       [&] { return m_ended || m_text.find(part) != std::string::npos; });
    return m_text;
  }
  bool wait_end() {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::seconds(30), [&] { return m_ended; });
  }
  std::string content_type() {
    std::lock_guard lock(m_mutex);
    return m_content_type;
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::string m_text;
  std::string m_content_type;
  bool m_ended = false;
  std::thread m_thread;
};

TEST_F(DevhostRoutes, InvokeAnswersOkOrErrorAndRefusesUnknownNames) {
  struct Case {
    const char* name;
    const char* body;
    int status;
    Json answer;
  };
  // A failing command and a missing argument still give 200 with an error; only names outside the
  // table give 404, and AUTH_STATE shows that case matters.
  const Case cases[] = {
      {"auth_state", "{}", 200, {{"ok", {{"email", nullptr}}}}},
      {"sign_in", R"({"email":"a@b.c","password":"pw","remember":true})", 200, {{"ok", "a@b.c"}}},
      {"sign_in",
       R"({"email":"a@b.c","password":"pw"})",
       200,
       {{"error", R"(command sign_in: missing argument "remember")"}}},
      {"failing", "{}", 200, {{"error", "the download broke off"}}},
      {"nope", "{}", 404, {{"error", "unknown command \"nope\""}}},
      {"AUTH_STATE", "{}", 404, {{"error", "unknown command \"AUTH_STATE\""}}},
  };
  for (const auto& c : cases) {
    auto [status, answer] = invoke(c.name, c.body);
    EXPECT_EQ(status, c.status) << c.name << " " << c.body;
    EXPECT_EQ(answer, c.answer) << c.name << " " << c.body;
  }
}

TEST_F(DevhostRoutes, BodiesThatAreNotJsonObjectsAreRefused) {
  // Besides other JSON types this tries a repeated key and a second value after the first, both of
  // which a lenient parser might let through.
  for (const char* body : {"", "[]", "null", "\"text\"", "not json", R"({"a":1,"a":2})", "{} {}"}) {
    auto [status, answer] = invoke("auth_state", body);
    EXPECT_EQ(status, 400) << body;
    ASSERT_TRUE(answer.contains("error")) << body;
    EXPECT_TRUE(answer["error"].get<std::string>().starts_with(
        "command auth_state: the request body must be a JSON object of arguments"))
        << answer;
  }
}

TEST_F(DevhostRoutes, SlowAsyncCommandsDoNotHoldUpOthers) {
  std::promise<void> release;
  // Set before the call, since the handler waits on it as soon as it runs.
  release_slow = release.get_future().share();
  auto started = slow_started.get_future();
  auto slow = std::async(std::launch::async, [this] { return invoke("slow", "{}"); });
  // Goes on only when the handler is really inside its wait; otherwise the calls below might
  // finish before it began.
  ASSERT_EQ(started.wait_for(std::chrono::seconds(30)), std::future_status::ready);

  // Tries one sync and one async command, as either kind could be held up by the slow one.
  EXPECT_EQ(invoke("auth_state", "{}").second, Json({{"ok", {{"email", nullptr}}}}));
  EXPECT_EQ(invoke("sign_in", R"({"email":"x@y.z","password":"p","remember":false})").second,
            Json({{"ok", "x@y.z"}}));
  // Waiting for zero seconds only asks for the state: the slow call must still be open after the
  // others have been answered.
  EXPECT_EQ(slow.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

  release.set_value();
  EXPECT_EQ(slow.get().second, Json({{"ok", "slow done"}}));
}

TEST_F(DevhostRoutes, SyncCommandsRunOneAtATime) {
  std::vector<std::future<std::pair<int, Json>>> calls;
  for (int i = 0; i < 6; ++i)
    calls.push_back(std::async(std::launch::async, [this] { return invoke("one_at_a_time", "{}"); }));
  for (auto& call : calls) EXPECT_EQ(call.get().second, Json({{"ok", nullptr}}));
  // Exactly 1: a higher figure would mean that two calls overlapped, and 0 that the command never
  // ran.
  EXPECT_EQ(max_active_sync.load(), 1);
}

TEST_F(DevhostRoutes, EventsReachEveryStreamInOrder) {
  EventReader first(port, "secret-token");
  EventReader second(port, "secret-token");
  // Both streams must be open before the command emits, or one could miss the first events.
  first.wait_for(": connected\n\n");
  second.wait_for(": connected\n\n");
  EXPECT_EQ(first.content_type(), "text/event-stream");

  EXPECT_EQ(invoke("progress", "{}").second, Json({{"ok", "1.0.0"}}));
  const std::string expected =
      "id: 1\nevent: install-progress\ndata: {\"phase\":\"download\",\"downloaded\":100,\"total\":300}\n\n"
      "id: 2\nevent: install-progress\ndata: {\"phase\":\"download\",\"downloaded\":200,\"total\":300}\n\n"
      "id: 3\nevent: install-progress\ndata: {\"phase\":\"download\",\"downloaded\":300,\"total\":300}\n\n"
      "id: 4\nevent: install-progress\ndata: {\"phase\":\"done\",\"downloaded\":300,\"total\":300}\n\n";
  for (auto* reader : {&first, &second}) {
    std::string text = reader->wait_for("\"phase\":\"done\"");
    // Keep-alive comments may fall between events; the events themselves arrive whole, numbered and in order.
    std::string events;
    for (std::size_t at = 0; at < text.size();) {
      // Each message ends in a blank line, so the text is cut there; an unfinished rest is left
      // out.
      const auto end = text.find("\n\n", at);
      if (end == std::string::npos) break;
      const std::string block = text.substr(at, end + 2 - at);
      // The greeting ("id: N" with the ": connected" comment) and keep-alive comments carry no event.
      if (block[0] != ':' && block.find(": connected") == std::string::npos) events += block;
      at = end + 2;
    }
    EXPECT_EQ(events, expected);
  }
  hub.close_all();
  EXPECT_TRUE(first.wait_end());
  EXPECT_TRUE(second.wait_end());
}

TEST_F(DevhostRoutes, IdleStreamsGetKeepAliveComments) {
  EventReader reader(port, "secret-token");
  // The keep-alive must follow the greeting directly, which shows that nothing else is sent on an
  // idle stream.
  EXPECT_NE(reader.wait_for(": keep-alive\n\n").find(": connected\n\n: keep-alive\n\n"), std::string::npos);
  hub.close_all();
  EXPECT_TRUE(reader.wait_end());
}

TEST_F(DevhostRoutes, ClosedStreamsAreForgotten) {
  {
    // The inner scope joins the reader's thread before the count is polled below, so the client
    // side is finished by then.
    EventReader reader(port, "secret-token");
    reader.wait_for(": connected");
    EXPECT_EQ(hub.stream_count(), 1u);
    hub.close_all();
    EXPECT_TRUE(reader.wait_end());
  }
  // The releaser runs once httplib is done with the response.
  for (int i = 0; i < 300 && hub.stream_count() != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The loop above allows up to 300 rounds of 10 ms, about 3 s, for the stream to be dropped.
  EXPECT_EQ(hub.stream_count(), 0u);
}

}  // namespace
