// SPDX-License-Identifier: MIT
// The real launcher-devhost binary, started as a child process on a temporary home.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <regex>
#include <thread>

#include "core/json.h"
#include "test_support.h"

// Starts the dev host as a child process and checks over HTTP what it answers, so flags,
// environment, routes and exit status are tested together. DevhostProcess owns the child, its
// stdout pipe and its temporary home; a test reads the ready line, gets port and token from it
// through parse_ready, and only then sends requests. Tests on the fixture start the program with a
// small page folder and in-memory credentials, while the others start it with their own flags and
// in some cases a publisher run inside the test. POSIX leaves the declaration of environ to the
// program, hence the line below.
extern char** environ;

namespace {

// A running dev host; stopped with SIGTERM when the value goes away.
class DevhostProcess {
 public:
  // `prepare` may put files into the home before the program starts.
  explicit DevhostProcess(std::vector<std::string> args,
                          const std::function<void(const std::filesystem::path&)>& prepare = {}) {
    // Runs before the spawn, so what it writes is already there when the program first looks into
    // its home.
    if (prepare) prepare(home.path());
    // The child gets this process's environment without HOME and XDG_*, because an inherited XDG_
    // path could lead it out of the temporary home and into the real user's files.
    std::vector<std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string_view text = *entry;
      if (text.starts_with("HOME=") || text.starts_with("XDG_")) continue;
      env.emplace_back(text);
    }
    env.push_back("HOME=" + home.path().string());

    int out[2];
    // With O_CLOEXEC the child keeps neither pipe descriptor of its own accord; only the copy that
    // dup2 makes as stdout stays open, as dup2 does not carry the flag over.
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    args.insert(args.begin(), DEVHOST_BINARY);
    std::vector<char*> argv;
    // These pointers lead into the strings' own buffers, so args must not change between here and
    // the spawn; the same goes for env below. Both arrays have to end in a null pointer.
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);
    // posix_spawn returns the error number itself, so the result is kept and checked after the
    // clean-up.
    const int spawned = posix_spawn(&m_pid, DEVHOST_BINARY, &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    // The parent's write end is closed by now. If it stayed open, the pipe would never report its
    // end after the child has gone, and first_line would wait out its timeout instead.
    m_out = out[0];
    if (spawned != 0) throw std::runtime_error("could not start the dev host");
  }

  // A child that stop() or wait() has already reaped is not signalled again. The pipe closes last,
  // so the child keeps a reader for its stdout while it shuts down.
  ~DevhostProcess() {
    if (m_pid > 0) (void)stop();
    ::close(m_out);
  }

  // The first line on stdout, waiting up to 30 s; empty when the process ended without one.
  std::string first_line() {
    std::string line;
    // One read may bring only part of the line, so pieces are collected until a newline shows up.
    while (line.find('\n') == std::string::npos) {
      pollfd ready{m_out, POLLIN, 0};
      // A timeout gives 0 and an error gives -1; both end the wait with whatever has been read.
      if (::poll(&ready, 1, 30000) <= 0) break;
      char buffer[256];
      const ssize_t n = ::read(m_out, buffer, sizeof buffer);
      if (n <= 0) break;
      line.append(buffer, static_cast<size_t>(n));
    }
    // Without a newline find gives npos and substr returns all the text, so a broken-off line
    // comes back as it is. What was read after the newline is dropped and a second call would not
    // see it.
    return line.substr(0, line.find('\n'));
  }

  // Sends SIGTERM and returns the wait status; a process still there after 20 s is killed (and so reported as
  // ended by a signal) instead of hanging the test.
  int stop() {
    if (m_pid <= 0) return 0;  // already reaped: never signal a pid of -1 (every process)
    ::kill(m_pid, SIGTERM);
    // 2000 rounds of 10 ms make up the 20 s.
    for (int i = 0; i < 2000; ++i) {
      int status = 0;
      // With WNOHANG waitpid returns 0 while the child still runs and its pid once it has been
      // reaped.
      if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
        // A reaped pid may be given to another process, so it is forgotten at once.
        m_pid = -1;
        return status;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(m_pid, SIGKILL);
    // SIGKILL cannot be caught, so this blocking wait comes to an end.
    return wait();
  }
  // Waits without a time limit and sends no signal, so it suits only a child that ends by itself.
  // With no child left it returns 0, which reads like a clean exit.
  int wait() {
    if (m_pid <= 0) return 0;
    int status = 0;
    ::waitpid(m_pid, &status, 0);
    m_pid = -1;
    return status;
  }

  // Built before the constructor body needs it and destroyed after the destructor body has stopped
  // the child, so the home exists for as long as the program runs.
  testsupport::TempDir home;

 private:
  // A value of -1 means there is no child to signal or reap.
  pid_t m_pid = -1;
  int m_out = -1;
};

// Port 0 means that no valid ready line was seen; tests check for a port above 0 before they
// connect.
struct Ready {
  int port = 0;
  std::string token;
};

// regex_match has to cover the whole line, so text before or after it, another address or a token
// of 63 digits gives an empty Ready instead of a half-filled one.
Ready parse_ready(const std::string& line) {
  static const std::regex pattern(R"(devhost listening on http://127\.0\.0\.1:(\d+)/ token ([0-9a-f]{64}))");
  std::smatch match;
  if (!std::regex_match(line, match, pattern)) return {};
  return {std::stoi(match[1]), match[2]};
}

// Header names ignore case, so each is lowered before the comparison; the prefix catches the whole
// Access-Control family and not just Allow-Origin.
bool has_cors_header(const httplib::Headers& headers) {
  for (const auto& [name, value] : headers) {
    std::string lower = name;
    // Taking the character as unsigned char matters: std::tolower is undefined for negative values
    // other than EOF, which a plain char can hold.
    std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (lower.starts_with("access-control-")) return true;
  }
  return false;
}

// Gives each test its own program on a free port, with its own home, token and page folder.
class DevhostBinary : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(page.path() / "assets");
    // The stream is a temporary that closes at the end of the statement, so the file is complete
    // before the program starts.
    std::ofstream(page.path() / "index.html")
        << "<!doctype html><html><head><meta charset=\"utf-8\"></head><body><div "
           "id=root></div></body></html>";
    std::ofstream(page.path() / "assets" / "app.js") << "export const x = 1;";
    process = std::make_unique<DevhostProcess>(
        std::vector<std::string>{"--credentials", "memory", "--page-dir", page.path().string(),
                                 "--website-url", "https://web.example/"});
    const std::string line = process->first_line();
    ready = parse_ready(line);
    // A fatal failure in SetUp keeps the test body from running, so the tests can use port and
    // token without checking them again.
    ASSERT_GT(ready.port, 0) << "ready line: " << line;
  }

  // The token goes along as a default header on each request; pass false to see what a caller
  // without it gets.
  httplib::Client client(bool with_token = true) {
    httplib::Client c("127.0.0.1", ready.port);
    if (with_token) c.set_default_headers({{"X-Launcher-Token", ready.token}});
    c.set_read_timeout(30, 0);
    return c;
  }

  // Members go away in reverse order, so the process stops before the page folder it serves from
  // is removed.
  testsupport::TempDir page;
  std::unique_ptr<DevhostProcess> process;
  Ready ready;
};

// Reading page files is open to a caller without a token; commands, events, updater and process
// routes are not, and neither are other methods on page paths.
TEST_F(DevhostBinary, EverythingButPageFilesNeedsTheToken) {
  struct Case {
    const char* method;
    const char* path;
  };
  // The unknown command is listed to show that the token check comes first: without a token it
  // answers 403 and not 404, so the answer does not tell which names exist.
  const Case guarded[] = {{"POST", "/invoke/auth_state"},
                          {"POST", "/invoke/nope"},
                          {"GET", "/events"},
                          {"POST", "/updater/check"},
                          {"POST", "/process/restart"},
                          {"POST", "/index.html"},
                          {"DELETE", "/"}};
  for (const auto& c : guarded) {
    for (const char* token :
         {"", "wrong", "0000000000000000000000000000000000000000000000000000000000000000"}) {
      auto cl = client(false);
      httplib::Headers headers;
      // An empty entry sends no header at all, so both a missing and a wrong token are covered.
      if (*token != '\0') headers.emplace("X-Launcher-Token", token);
      httplib::Request request;
      request.method = c.method;
      request.path = c.path;
      request.headers = headers;
      request.body = "{}";
      auto res = cl.send(request);
      ASSERT_TRUE(res) << c.method << " " << c.path;
      EXPECT_EQ(res->status, 403) << c.method << " " << c.path << " token '" << token << "'";
      EXPECT_EQ(res->body, R"({"error":"missing or wrong X-Launcher-Token"})");
    }
  }

  auto open = client(false);
  auto index = open.Get("/");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->status, 200);
  // The bridge script has to come directly after the head tag, since scripts run in document order
  // and the page's own ones may rely on it.
  EXPECT_NE(index->body.find("<head><script src=\"/__brisvane__/bridge.js\"></script><meta"),
            std::string::npos);
  auto bridge = open.Get("/__brisvane__/bridge.js");
  ASSERT_TRUE(bridge);
  EXPECT_EQ(bridge->status, 200);
  // The page learns the token from this script, which is why the checks below care about who may
  // load it.
  EXPECT_NE(bridge->body.find("\"" + ready.token + "\""), std::string::npos);
  EXPECT_NE(bridge->body.find("const websiteBaseUrl = \"https://web.example\";"), std::string::npos);
  // This header tells browsers not to hand the script to pages of another origin.
  EXPECT_EQ(bridge->get_header_value("Cross-Origin-Resource-Policy"), "same-origin");
  // Browsers set Sec-Fetch-Site themselves and page scripts cannot change it. A refusal must not
  // carry the token in its body either.
  for (const char* site : {"cross-site", "same-site"}) {
    auto foreign = open.Get("/__brisvane__/bridge.js", {{"Sec-Fetch-Site", site}});
    ASSERT_TRUE(foreign);
    EXPECT_EQ(foreign->status, 403) << site;
    EXPECT_EQ(foreign->body.find(ready.token), std::string::npos) << site;
  }
  // The header is optional: the request without it was served above, and one from the page's own
  // origin is served here.
  auto own = open.Get("/__brisvane__/bridge.js", {{"Sec-Fetch-Site", "same-origin"}});
  ASSERT_TRUE(own);
  EXPECT_EQ(own->status, 200);
  auto asset = open.Get("/assets/app.js");
  ASSERT_TRUE(asset);
  EXPECT_EQ(asset->body, "export const x = 1;");
  EXPECT_EQ(asset->get_header_value("Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(open.Get("/missing.js")->status, 404);
}

TEST_F(DevhostBinary, AnswersOnlyItsOwnHostName) {
  for (const char* name : {"evil.example", "evil.example:80", "127.0.0.1:1"}) {
    auto cl = client();
    auto res = cl.Get("/", {{"Host", name}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 403) << name;
    EXPECT_EQ(res->body.find("bridge.js"), std::string::npos);
  }
  auto cl = client();
  // The name localhost is accepted as well, provided that the port matches.
  auto res = cl.Get("/", {{"Host", "localhost:" + std::to_string(ready.port)}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

// Without Access-Control headers a browser does not let a page of another origin read the answers.
// The requests cover a page, an unknown command, the updater, a preflight and a refusal for want
// of a token.
TEST_F(DevhostBinary, SendsNoCorsHeadersEver) {
  auto cl = client();
  const httplib::Headers origin = {{"Origin", "https://evil.example"}};
  std::vector<httplib::Result> results;
  results.push_back(cl.Get("/", origin));
  results.push_back(cl.Post("/invoke/nope", origin, "{}", "application/json"));
  results.push_back(cl.Post("/updater/check", origin, "{}", "application/json"));
  // This has the form of the preflight a browser sends before a cross-origin call with a custom
  // header; with no CORS header in the answer the real call is not made.
  results.push_back(cl.Options(
      "/invoke/auth_state", {{"Origin", "https://evil.example"}, {"Access-Control-Request-Method", "POST"}}));
  results.push_back(client(false).Post("/invoke/nope", origin, "{}", "application/json"));
  for (auto& res : results) {
    ASSERT_TRUE(res);
    EXPECT_FALSE(has_cors_header(res->headers)) << res->status;
  }
}

TEST_F(DevhostBinary, InvokeRefusesUnknownNamesAndNonObjectBodies) {
  auto cl = client();
  auto unknown = cl.Post("/invoke/no_such_command", "{}", "application/json");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 404);
  EXPECT_EQ(unknown->body, R"({"error":"unknown command \"no_such_command\""})");

  // An unknown name is refused before its body is read.
  for (const char* body : {"[]", "not json", "\"x\""}) {
    auto res = cl.Post("/invoke/no_such_command", body, "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 404) << "an unknown name is refused before its body is read";
  }

  // Command failures on these routes still come with status 200; the body tells success from
  // error.
  for (const char* path : {"/updater/check", "/updater/download-and-install", "/process/restart"}) {
    auto res = cl.Post(path, "{}", "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    // What they answer belongs to the self-updater; the dev host's part is the answer's shape.
    auto answer = core::parse_strict(res->body);
    // Asserted rather than expected, because the next check looks into the object.
    ASSERT_TRUE(answer && answer->is_object() && answer->size() == 1) << path << ": " << res->body;
    EXPECT_TRUE(answer->contains("ok") || (answer->contains("error") && (*answer)["error"].is_string()))
        << path << ": " << res->body;
  }
}

// The result of Get is not checked: the receiver ends the request itself by returning false, which
// httplib reports as a cancelled request. The checks use what the two callbacks recorded.
TEST_F(DevhostBinary, EventStreamOpensAsServerSentEvents) {
  auto cl = client();
  std::string content_type;
  std::string text;
  auto res = cl.Get(
      "/events",
      [&](const httplib::Response& response) {
        content_type = response.get_header_value("Content-Type");
        EXPECT_FALSE(has_cors_header(response.headers));
        return true;
      },
      [&](const char* data, size_t length) {
        text.append(data, length);
        return text.find("\n\n") == std::string::npos;  // stop reading after the first message
      });
  EXPECT_EQ(content_type, "text/event-stream");
  // A line that starts with a colon is a comment in server-sent events, so the greeting sets the
  // last id to 0 without firing an event in the page.
  EXPECT_EQ(text, "id: 0\n: connected\n\n");
}

// WEXITSTATUS means something only after a normal exit, hence the first check. A program that
// ignored SIGTERM would be killed by stop() and fail there.
TEST_F(DevhostBinary, StopsCleanlyOnSigterm) {
  const int status = process->stop();
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(DevhostBinary, RunsTheRealCommandTable) {
  struct Case {
    const char* name;
    const char* body;
    int status;
    const char* answer;
  };
  // A known command that fails, here for a missing argument, still answers 200 with an error. Only
  // a name outside the table gives 404, and names are case-sensitive.
  const Case cases[] = {
      {"auth_state", "{}", 200,
       R"({"ok":{"email":null,"accounts":[],"installed_version":null,"game_installed":false}})"},
      {"sign_in", R"({"email":"a@b.example","password":"pw"})", 200,
       R"({"error":"command sign_in: missing argument \"remember\""})"},
      {"Auth_State", "{}", 404, R"({"error":"unknown command \"Auth_State\""})"},
  };
  auto cl = client();
  for (const auto& c : cases) {
    auto res = cl.Post(std::string("/invoke/") + c.name, c.body, "application/json");
    ASSERT_TRUE(res) << c.name;
    EXPECT_EQ(res->status, c.status) << c.name;
    EXPECT_EQ(res->body, c.answer) << c.name;
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
  }
  // A repeated key counts as malformed too: {"a":1,"a":2} is refused rather than settled in favour
  // of one value.
  for (const char* body : {"", "[]", "null", "not json", R"({"a":1,"a":2})"}) {
    auto res = cl.Post("/invoke/auth_state", body, "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400) << body;
    auto answer = core::parse_strict(res->body);
    ASSERT_TRUE(answer) << res->body;
    EXPECT_TRUE((*answer)["error"].get<std::string>().starts_with(
        "command auth_state: the request body must be a JSON object of arguments"))
        << res->body;
  }
}

// Every one of a burst of connections, all opened before any request is sent, is answered: none is reset or
// left without an answer. Returns how many were answered with status 200; the others' fates go to `failures`.
int answered_burst(int port, const std::string& token, int connections, std::vector<std::string>& failures) {
  // A connection first sends until sent reaches the request's length and then reads until the
  // server closes. Once done is set it is no longer polled.
  struct Connection {
    int fd = -1;
    std::string request;
    std::size_t sent = 0;
    std::string reply;
    bool done = false;
  };
  // Content-Length 2 is the length of {}. Connection: close makes the server hang up after its
  // answer, so the end of the stream marks a complete reply. Host carries the port because other
  // values are refused.
  const std::string request = "POST /invoke/auth_state HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nX-Launcher-Token: " + token +
                              "\r\nContent-Type: application/json\r\nContent-Length: 2\r\n"
                              "Connection: close\r\n\r\n{}";
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::vector<Connection> burst(static_cast<std::size_t>(connections));
  for (auto& c : burst) {
    // Non-blocking sockets let the loop open all the connections without waiting for any. connect
    // then usually reports EINPROGRESS, and poll shows the socket as writable once it is through.
    c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    c.request = request;
    if (c.fd < 0 || (::connect(c.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 &&
                     errno != EINPROGRESS)) {
      failures.push_back("connect: " + core::system_error_text(errno));
      c.done = true;
    }
  }
  // One limit for the whole burst, not one per connection. As poll waits at most 1 s, the check
  // below is reached in time even when nothing happens.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  for (;;) {
    // Both lists are rebuilt each round and run in parallel: owners[i] belongs to waiting[i]. The
    // pointers stay valid because burst is never resized after it is made.
    std::vector<pollfd> waiting;
    std::vector<Connection*> owners;
    for (auto& c : burst) {
      if (c.done) continue;
      // Writing and reading are never awaited together. Asking for POLLOUT after the request is
      // sent would make poll return at once each time and the loop spin.
      waiting.push_back({c.fd, static_cast<short>(c.sent < c.request.size() ? POLLOUT : POLLIN), 0});
      owners.push_back(&c);
    }
    if (waiting.empty() || std::chrono::steady_clock::now() > deadline) break;
    if (::poll(waiting.data(), waiting.size(), 1000) < 0) break;
    for (std::size_t i = 0; i < waiting.size(); ++i) {
      Connection& c = *owners[i];
      if (waiting[i].revents == 0) continue;
      if (c.sent < c.request.size()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE would
        // end the whole test program. A short write only moves sent forward, and the rest follows
        // in a later round.
        const ssize_t n = ::send(c.fd, c.request.data() + c.sent, c.request.size() - c.sent, MSG_NOSIGNAL);
        if (n > 0) {
          c.sent += static_cast<std::size_t>(n);
        } else if (n < 0 && errno != EAGAIN) {
          failures.push_back("send: " + core::system_error_text(errno));
          c.done = true;
        }
        // Even when the request has just been completed, reading waits for the next round, which
        // polls for POLLIN.
        continue;
      }
      char buffer[4096];
      const ssize_t n = ::recv(c.fd, buffer, sizeof buffer, 0);
      if (n > 0) {
        c.reply.append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0) {
        // The server has closed its side, so the reply is as complete as it will get.
        c.done = true;
      } else if (errno != EAGAIN) {
        failures.push_back("receive: " + core::system_error_text(errno));
        c.done = true;
      }
    }
  }
  int answered = 0;
  for (auto& c : burst) {
    if (c.fd >= 0) ::close(c.fd);
    // The status alone is not enough: the body must also hold an ok object, as an error from a
    // command comes with 200 too.
    if (c.reply.starts_with("HTTP/1.1 200 ") && c.reply.find("{\"ok\":{") != std::string::npos)
      ++answered;
    else if (c.done && !c.reply.empty())
      failures.push_back("answer: " + c.reply.substr(0, 80));
    else if (!c.done)
      failures.push_back("no answer");
  }
  return answered;
}

TEST_F(DevhostBinary, AnswersEveryConnectionOfABurstOf250) {
  std::vector<std::string> failures;
  // The message is put together only after the comparison has failed, so failures is already
  // filled by then.
  EXPECT_EQ(answered_burst(ready.port, ready.token, 250, failures), 250)
      << failures.size() << " failed, the first: " << (failures.empty() ? "" : failures.front());
}

// pause_install is served from the same table: with no install running it does nothing and answers null.
TEST_F(DevhostBinary, PauseInstallIsServedAndAnswersNull) {
  httplib::Client cl("127.0.0.1", ready.port);
  auto res = cl.Post("/invoke/pause_install", {{"X-Launcher-Token", ready.token}}, "{}", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, R"({"ok":null})");
}

// The game's care commands are served from the same table; the folder dialog answers --folder-choice, and a
// folder to show is only checked.
TEST(DevhostBinaryCare, GameCareCommandsAreServed) {
  testsupport::TempDir choice;
  DevhostProcess process({"--credentials", "memory", "--folder-choice", choice.path().string()});
  const Ready ready = parse_ready(process.first_line());
  ASSERT_GT(ready.port, 0);
  httplib::Client cl("127.0.0.1", ready.port);
  cl.set_read_timeout(30, 0);
  // With no answer, or one that does not parse, this returns a JSON null, so the comparisons below
  // fail with a message instead of throwing here.
  const auto invoke = [&](const std::string& name, const std::string& body = "{}") {
    auto res = cl.Post("/invoke/" + name, {{"X-Launcher-Token", ready.token}}, body, "application/json");
    EXPECT_TRUE(res) << name;
    EXPECT_EQ(res ? res->status : 0, 200) << name;
    return res ? core::parse_strict(res->body).value_or(core::Json()) : core::Json();
  };
  EXPECT_EQ(invoke("choose_game_folder"), (core::Json{{"ok", choice.path().string()}}));
  EXPECT_EQ(invoke("open_game_folder"), (core::Json{{"ok", nullptr}}));
  EXPECT_EQ(invoke("open_log_folder"), (core::Json{{"ok", nullptr}}));
  const auto storage = invoke("game_storage");
  // The default folder lies below the temporary HOME because the child was started without XDG_
  // variables.
  EXPECT_EQ(storage["ok"]["folder"], (process.home.path() / ".local/share/com.brisvane.launcher").string());
  EXPECT_GT(storage["ok"]["free_bytes"].get<std::uint64_t>(), 0u);
  EXPECT_EQ(storage["ok"]["resumable_bytes"], 0);
  for (const char* name : {"verify_game", "repair_game"})
    EXPECT_EQ(invoke(name), (core::Json{{"error", "The game is not installed."}})) << name;
  EXPECT_EQ(invoke("move_game", "{}"),
            (core::Json{{"error", "command move_game: missing argument \"folder\""}}));
  const auto folder = choice.path() / "Games";
  // Nothing is installed, as the verify and repair answers above show, so the call only has to
  // change the folder; game_storage then reports the new one.
  EXPECT_EQ(invoke("move_game", core::Json{{"folder", folder.string()}}.dump()),
            (core::Json{{"ok", nullptr}}));
  EXPECT_EQ(invoke("game_storage")["ok"]["folder"], folder.string());
}

// Eight calls that the publisher holds unanswered, then a ninth: the dev host answers the ninth while the
// eight still wait.
TEST(DevhostBinaryConcurrency, EightHeldCallsHoldUpNoNinth) {
  testsupport::HoldingPublisher publisher;
  // Both addresses point to the same publisher, and --ca-file names the test authority for its
  // certificate.
  DevhostProcess process({"--credentials", "memory", "--api-url", publisher.url(), "--auth-url",
                          publisher.url(), "--ca-file", testsupport::test_ca().ca_file.string()});
  const auto ready = parse_ready(process.first_line());
  ASSERT_GT(ready.port, 0);
  const httplib::Headers token = {{"X-Launcher-Token", ready.token}};

  // Sized before the threads start, so each can write its own element without a lock; the bodies
  // are read only after the joins.
  std::vector<std::string> bodies(8);
  std::vector<std::thread> callers;
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    // The index is captured by copy, since the loop goes on changing its own.
    callers.emplace_back([&, i] {
      httplib::Client cl("127.0.0.1", ready.port);
      // Longer than the 30 s waits below, so the held calls do not time out while the ninth is
      // being tested.
      cl.set_read_timeout(120, 0);
      auto res = cl.Post("/invoke/get_manifest", token, "{}", "application/json");
      bodies[i] = res ? res->body : "no answer";
    });
  }
  // A failed ASSERT returns from the test at once, and destroying a thread that is still joinable
  // ends the program. The publisher is released first, as the joins would otherwise wait for the
  // held calls.
  struct JoinCallers {
    testsupport::HoldingPublisher& publisher;
    std::vector<std::thread>& callers;
    ~JoinCallers() {
      publisher.release();
      for (auto& caller : callers) caller.join();
    }
  } join{publisher, callers};
  EXPECT_TRUE(publisher.wait_until_held(8, std::chrono::seconds(30)))
      << "only " << publisher.held() << " of the eight calls reached the publisher";

  httplib::Client cl("127.0.0.1", ready.port);
  cl.set_read_timeout(30, 0);
  auto ninth = cl.Post("/invoke/reset_password", token, R"({"email":"a@b.example"})", "application/json");
  ASSERT_TRUE(ninth) << "the ninth call waited for the held ones";
  EXPECT_EQ(ninth->body, R"({"ok":null})");
  // Still eight: the ninth was answered while the others waited, not after they had been let go.
  EXPECT_EQ(publisher.held(), 8) << "the publisher still holds the eight";

  publisher.release();
  for (auto& caller : callers) caller.join();
  // Leaves the guard above with no threads, as joining one twice throws.
  callers.clear();
  for (const auto& body : bodies) EXPECT_NE(body.find(R"("version":"2.0.0")"), std::string::npos) << body;
}

// install_update emits install-progress while it downloads; a download that is not a game archive then
// fails the install, after the events went out.
TEST(DevhostBinaryEvents, InstallProgressReachesTheEventStream) {
  testsupport::HttpsServer publisher;
  const std::string archive(1000, 'x');
  // The handlers are set up before start(), while url() is called only when a request arrives.
  publisher.server().Get("/launcher/manifest", [&](const httplib::Request&, httplib::Response& res) {
    const core::Json manifest = {{"version", "1.0.0"},
                                 {"downloadUrl", publisher.url() + "/game.zip"},
                                 {"sizeBytes", archive.size()},
                                 {"sha256", nullptr}};
    res.set_content(manifest.dump(), "application/json");
  });
  publisher.server().Get("/game.zip", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(archive, "application/zip");
  });
  publisher.start();

  DevhostProcess process(
      {"--credentials", "memory", "--api-url", publisher.url(), "--ca-file",
       testsupport::test_ca().ca_file.string()},
      [](const std::filesystem::path& home) {
        // With no XDG_ variables the child finds its settings in .config below the home; this file
        // gives it an active account from the start.
        const auto dir = home / ".config" / "com.brisvane.launcher";
        std::filesystem::create_directories(dir);
        std::ofstream(dir / "config.json")
            << R"({"accounts":[{"email":"a@b.example","remember":false}],"active_email":"a@b.example"})";
      });
  const auto ready = parse_ready(process.first_line());
  ASSERT_GT(ready.port, 0);

  // Guards stream, which the reader thread appends to while the test waits for parts of it.
  std::mutex mutex;
  std::condition_variable changed;
  std::string stream;
  std::thread reader([&] {
    httplib::Client cl("127.0.0.1", ready.port);
    cl.set_read_timeout(60, 0);
    (void)cl.Get("/events", {{"X-Launcher-Token", ready.token}}, [&](const char* data, size_t length) {
      std::lock_guard lock(mutex);
      stream.append(data, length);
      changed.notify_all();
      // Returning false ends the request as soon as the wanted progress has been seen.
      return stream.find("\"downloaded\":1000") == std::string::npos;
    });
    std::lock_guard lock(mutex);
    changed.notify_all();
  });
  // Whatever fails below, the reader must not outlive the test.
  struct StopReader {
    DevhostProcess& process;
    std::thread& reader;
    ~StopReader() {
      if (!reader.joinable()) return;
      (void)process.stop();
      reader.join();
    }
  } stop_reader{process, reader};
  {
    // The install starts only after the greeting has arrived, so that its events find an open
    // stream.
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30),
                                 [&] { return stream.starts_with("id: 0\n: connected\n\n"); }));
  }

  httplib::Client cl("127.0.0.1", ready.port);
  cl.set_read_timeout(60, 0);
  auto res = cl.Post("/invoke/install_update", {{"X-Launcher-Token", ready.token}}, "{}", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  auto answer = core::parse_strict(res->body);
  ASSERT_TRUE(answer) << res->body;
  EXPECT_TRUE(answer->contains("error")) << res->body << ": 1000 bytes of x are no game archive";
  {
    // Events and answer travel on different connections, so the answer may come first. The result
    // is not checked here because the comparison at the end prints the stream.
    std::unique_lock lock(mutex);
    changed.wait_for(lock, std::chrono::seconds(30),
                     [&] { return stream.find("\"downloaded\":1000") != std::string::npos; });
  }
  process.stop();  // ends the stream in any case
  reader.join();

  // Id 1 makes this the first event after the greeting. With a single file the file's and the
  // run's figures agree: 1000 of 1000 bytes.
  EXPECT_NE(stream.find("id: 1\nevent: install-progress\ndata: "
                        "{\"phase\":\"download\",\"downloaded\":1000,\"total\":1000,\"file_index\":1,"
                        "\"file_count\":1,\"run_done\":1000,\"run_total\":1000}\n\n"),
            std::string::npos)
      << stream;
}

TEST(DevhostBinaryStart, RefusesNonLoopbackAddressesAndBadFlags) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--listen", "0.0.0.0:0"}, std::vector<std::string>{"--credentials", "plain"},
        std::vector<std::string>{"--bogus", "x"}}) {
    // Covers an address open to other machines, an unknown credentials kind and an unknown flag.
    DevhostProcess process(args);
    // A refused start prints nothing on stdout, and the end of the pipe brings first_line back
    // without the 30 s wait.
    EXPECT_EQ(process.first_line(), "");
    // wait() and not stop(): a SIGTERM could change the exit status that is checked here.
    const int status = process.wait();
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 2);
  }
}

TEST(DevhostBinaryStart, WithoutAPageDirItServesTheBuiltInPageOrSaysItHasNone) {
  DevhostProcess process({"--credentials", "memory"});
  const auto ready = parse_ready(process.first_line());
  ASSERT_GT(ready.port, 0);
  httplib::Client cl("127.0.0.1", ready.port);
  auto res = cl.Get("/");
  ASSERT_TRUE(res);
  // Whether a page is built in depends on the build, so both outcomes pass, each with its own
  // check.
  if (res->status == 200) {
    EXPECT_NE(res->body.find("/__brisvane__/bridge.js"), std::string::npos);
  } else {
    EXPECT_EQ(res->status, 404);
    EXPECT_EQ(res->body, "This dev host has no page built in: start it with --page-dir DIR.\n");
  }
}

}  // namespace
