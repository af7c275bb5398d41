// SPDX-License-Identifier: MIT
#include "core/http.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>

#include "core/json.h"
#include "test_support.h"

namespace {

using core::http::Client;
using core::http::Options;
using core::http::Request;
using core::http::Stage;
using testsupport::HttpsServer;

// Leaves everything but the URL at the request's defaults; a test that needs a method, headers, a
// cap or a cancel flag sets them on the result.
Request get(std::string url) {
  Request request;
  request.url = std::move(url);
  return request;
}

// Adds the CA behind the default HttpsServer's certificate to whatever options the test passes.
// Without it each HTTPS fetch from the test server would fail at the handshake.
Client trusting_client(Options options = {}) {
  options.extra_ca_file = testsupport::test_ca().ca_file.string();
  auto client = Client::create(options);
  EXPECT_TRUE(client) << client.error();
  return std::move(*client);
}

// A port on 127.0.0.1 where nothing listens: bound once to learn a free number, then closed.
int closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zero-initialised, so the port is 0 and bind() lets the kernel choose a free one; getsockname()
  // then writes the chosen port back into the same structure.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

constexpr std::size_t mib = 1024 * 1024;

// A plain-HTTP server on 127.0.0.1 that answers one connection with fixed bytes and then closes it: for
// replies that no well-behaved server library would send.
class RawReply {
 public:
  // The socket is already listening when the constructor returns. A client may therefore connect
  // before the thread reaches accept(), since the kernel queues the connection.
  explicit RawReply(std::string reply) : m_reply(std::move(reply)) {
    m_listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (m_listener < 0 || ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(m_listener, 1) != 0 ||
        ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      throw std::runtime_error("the raw test server could not listen");
    m_port = ntohs(address.sin_port);
    // Started last, once the listener, port and reply are set, because the thread reads them
    // without a lock.
    m_thread = std::thread([this] { answer_one(); });
  }
  ~RawReply() {
    // Shutting the listener down wakes an accept() that no client came to.
    ::shutdown(m_listener, SHUT_RDWR);
    // The descriptor is closed only after the join. Closed earlier, its number could be reused
    // while the thread was still about to call accept() on it.
    m_thread.join();
    ::close(m_listener);
  }
  // The thread captured this, so the object must stay where it was built.
  RawReply(const RawReply&) = delete;
  RawReply& operator=(const RawReply&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(m_port) + "/raw"; }

 private:
  // Reads one request, sends the reply, then closes in two steps so that the client gets each byte
  // and then a clean end of stream. The client's view of the end matters: for a reply without a
  // length, closing is what marks it complete.
  void answer_one() {
    const int connection = ::accept(m_listener, nullptr, nullptr);
    // Reached when the destructor shuts the listener down before any client has connected.
    if (connection < 0) return;
    std::string request;
    char buffer[4096];
    // Searches all that has arrived so far, so a blank line split between two reads is still
    // found. A body after the headers is not waited for.
    while (request.find("\r\n\r\n") == std::string::npos) {
      const ssize_t got = ::recv(connection, buffer, sizeof buffer, 0);
      if (got <= 0) break;
      request.append(buffer, static_cast<size_t>(got));
    }
    for (size_t sent = 0; sent < m_reply.size();) {
      // send() may take only part of the reply, hence the loop. MSG_NOSIGNAL turns a client that
      // has hung up, as one does after refusing the head, into an error return; otherwise SIGPIPE
      // would end the whole test program.
      const ssize_t put = ::send(connection, m_reply.data() + sent, m_reply.size() - sent, MSG_NOSIGNAL);
      if (put <= 0) break;
      sent += static_cast<size_t>(put);
    }
    ::shutdown(connection, SHUT_WR);
    // Waits for the client to close its side. Closing with unread input can make TCP send a reset,
    // which may discard reply bytes the client has not read yet.
    while (::recv(connection, buffer, sizeof buffer, 0) > 0) {
    }
    ::close(connection);
  }

  std::string m_reply;
  int m_listener = -1;
  int m_port = 0;
  std::thread m_thread;
};

// A server with the routes most cases need.
class HttpLayer : public ::testing::Test {
 protected:
  // Registers the routes before start(), so no request can arrive while the table is still being
  // filled.
  void SetUp() override {
    auto& s = server.server();
    s.Get("/hello", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("X-Answer", "42");
      res.set_content("hello body", "text/plain");
    });
    s.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
      core::Json echo = {{"method", req.method},
                         {"content_type", req.get_header_value("Content-Type")},
                         {"custom", req.get_header_value("X-Custom")},
                         {"body", req.body}};
      // Not 200, so the test can tell that the status comes from the handler and not from a
      // default.
      res.status = 201;
      res.set_content(echo.dump(), "application/json");
    });
    s.Get("/chunks", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/octet-stream", [](size_t, httplib::DataSink& sink) {
        for (const char* piece : {"first,", "second,", "third"}) sink.write(piece, std::strlen(piece));
        sink.done();
        return true;
      });
    });
    s.Get("/redirect", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/hello"); });
    s.Get("/to-file",
          [](const httplib::Request&, httplib::Response& res) { res.set_redirect("file:///etc/passwd"); });
    // Each hop leads to a URL not seen before, so looking for a repeated address would not end the
    // chain; only a limit on the number of hops does.
    s.Get(R"(/loop/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      res.set_redirect("/loop/" + std::to_string(std::stoi(req.matches[1]) + 1));
    });
    // The number is how many redirects are left: /hops/2 leads to /hops/1, then to /hops/0, which
    // answers. /hops/N thus costs exactly N redirects.
    s.Get(R"(/hops/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      const int left = std::stoi(req.matches[1]);
      if (left == 0) return res.set_content("arrived", "text/plain");
      res.set_redirect("/hops/" + std::to_string(left - 1));
    });
    // Promises 1000 bytes, sends 5, then closes the connection.
    s.Get("/cut", [](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(1000, "application/octet-stream", [](size_t, size_t, httplib::DataSink& sink) {
        sink.write("12345", 5);
        // Returning false makes the server drop the connection with 995 of the promised bytes
        // unsent.
        return false;
      });
    });
    // Promises 1000 bytes, sends 5, then goes quiet until the test lets it close.
    s.Get("/stall", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(
          1000, "application/octet-stream", [this](size_t, size_t, httplib::DataSink& sink) {
            sink.write("12345", 5);
            std::unique_lock lock(m_mutex);
            // The predicate makes a release that comes before the wait count too. Thirty seconds
            // is the longest the handler stays if nobody releases it.
            m_released.wait_for(lock, std::chrono::seconds(30), [this] { return m_release; });
            return false;
          });
    });
    // Declares ten MiB and then sends nothing until the test lets it close.
    s.Get("/declared-huge", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(
          10 * mib, "application/octet-stream", [this](size_t, size_t, httplib::DataSink&) {
            std::unique_lock lock(m_mutex);
            m_released.wait_for(lock, std::chrono::seconds(30), [this] { return m_release; });
            return false;
          });
    });
    s.Get(R"(/sized/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(std::string(std::stoul(req.matches[1]), 'x'), "application/octet-stream");
    });
    // A chunked body that goes on until the client hangs up (or, should it never, for 64 MiB).
    s.Get("/endless", [](const httplib::Request&, httplib::Response& res) {
      // Pieces are 64 KiB, so 1024 of them make the 64 MiB. The piece that reaches the total also
      // calls done(), which ends the body properly; a failed write means the client has gone and
      // returns false at once.
      res.set_chunked_content_provider("application/json", [](size_t offset, httplib::DataSink& sink) {
        const std::string piece(64 * 1024, ' ');
        if (offset >= 64 * mib || !sink.write(piece.data(), piece.size())) return false;
        if (offset + piece.size() >= 64 * mib) sink.done();
        return true;
      });
    });
    server.start();
  }

  // The order matters. Stalled handlers are released first, so stop() does not have to sit out
  // their 30 seconds. The server must also be stopped here, because the mutex and condition
  // variable are declared after it and so are destroyed before it, while a running handler may
  // still use them.
  void TearDown() override {
    {
      // Set under the lock that the waiting handlers hold when they test the flag, so the wake-up
      // cannot fall between their test and their sleep.
      std::lock_guard lock(m_mutex);
      m_release = true;
    }
    m_released.notify_all();
    server.stop();
  }

  std::string url(const std::string& path) const { return server.url() + path; }

  HttpsServer server;

 private:
  std::mutex m_mutex;
  std::condition_variable m_released;
  bool m_release = false;
};

TEST_F(HttpLayer, GetReadsStatusHeadersAndBody) {
  auto client = trusting_client();
  auto response = client.fetch(get(url("/hello")));
  ASSERT_TRUE(response) << response.error();
  EXPECT_EQ(response->head.status, 200);
  EXPECT_EQ(response->body, "hello body");
  // "hello body" is ten bytes.
  EXPECT_EQ(response->head.content_length, 10u);
  EXPECT_EQ(response->head.url, url("/hello"));
  const auto& headers = response->head.headers;
  // The server sent "X-Answer"; the client reports header names in lower case, so lookups must use
  // that form.
  EXPECT_TRUE(std::ranges::find(headers, std::pair<std::string, std::string>{"x-answer", "42"}) !=
              headers.end());

  // The same client serves a second request.
  auto again = client.fetch(get(url("/hello")));
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->body, "hello body");
}

TEST_F(HttpLayer, PostSendsHeadersAndJsonBody) {
  auto client = trusting_client();
  const std::string body = R"({"email":"a@b.c","password":"pw"})";
  Request post = get(url("/echo"));
  post.method = "POST";
  post.headers = {{"Content-Type", "application/json"}, {"X-Custom", "yes"}};
  // The handler returns what it received as JSON, so the checks below see the request as the
  // server parsed it and not as the client meant it.
  post.body = body;
  auto response = client.fetch(post);
  ASSERT_TRUE(response) << response.error();
  EXPECT_EQ(response->head.status, 201);
  auto echo = core::parse_strict(response->body);
  ASSERT_TRUE(echo) << response->body;
  EXPECT_EQ((*echo)["method"], "POST");
  EXPECT_EQ((*echo)["content_type"], "application/json");
  EXPECT_EQ((*echo)["custom"], "yes");
  EXPECT_EQ((*echo)["body"], body);
}

TEST_F(HttpLayer, StreamHandsTheHeadOnceThenEveryChunk) {
  auto client = trusting_client();
  int heads = 0;
  std::string collected;
  auto head = client.stream(
      get(url("/chunks")),
      [&](const core::http::Head& h) -> core::Result<void> {
        ++heads;
        EXPECT_EQ(h.status, 200);
        // Still empty here, which shows that the head handler runs before the first chunk is
        // handed on.
        EXPECT_TRUE(collected.empty());
        EXPECT_FALSE(h.content_length);  // chunked: no length known
        return {};
      },
      [&](std::string_view chunk) -> core::Result<void> {
        collected.append(chunk);
        return {};
      });
  ASSERT_TRUE(head) << head.error().text;
  EXPECT_EQ(heads, 1);
  // Only the joined text is compared: the client's chunks need not match the pieces the server
  // wrote.
  EXPECT_EQ(collected, "first,second,third");
}

TEST_F(HttpLayer, FollowsRedirectsUpToTen) {
  auto client = trusting_client();
  auto moved = client.fetch(get(url("/redirect")));
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(moved->head.status, 200);
  EXPECT_EQ(moved->body, "hello body");
  // After a redirect the head carries the address that finally answered, not the one asked for.
  EXPECT_EQ(moved->head.url, url("/hello"));

  // Ten redirects are still followed and the eleventh is refused, so these two cases fix the limit
  // from both sides.
  auto ten = client.fetch(get(url("/hops/10")));
  ASSERT_TRUE(ten) << ten.error();
  EXPECT_EQ(ten->body, "arrived");

  auto eleven = client.fetch(get(url("/hops/11")));
  ASSERT_FALSE(eleven);
  // The error names the address first asked for, although the chain had got much further by then.
  EXPECT_EQ(eleven.error(), "error following redirect for url (" + url("/hops/11") + ")");

  auto endless = client.fetch(get(url("/loop/0")));
  ASSERT_FALSE(endless);
  EXPECT_EQ(endless.error(), "error following redirect for url (" + url("/loop/0") + ")");
}

TEST_F(HttpLayer, RefusesOtherSchemesAndUnparsableUrls) {
  auto client = trusting_client();
  auto file = client.fetch(get("file:///etc/passwd"));
  ASSERT_FALSE(file);
  // A URL that parses but has a refused scheme is named in the error. One that does not parse
  // gives the bare text, as the next case shows.
  EXPECT_EQ(file.error(), "builder error for url (file:///etc/passwd)");

  auto garbage = client.fetch(get("not a url"));
  ASSERT_FALSE(garbage);
  EXPECT_EQ(garbage.error(), "builder error");

  // Empty handlers are allowed. Nothing is sent for a refused scheme, so the failure belongs to
  // the request stage.
  auto streamed = client.stream(get("ftp://127.0.0.1/x"), {}, {});
  ASSERT_FALSE(streamed);
  EXPECT_EQ(streamed.error().stage, Stage::request);

  // A redirect may not lead out of http and https either.
  auto redirected = client.fetch(get(url("/to-file")));
  ASSERT_FALSE(redirected);
  EXPECT_EQ(redirected.error(), "error following redirect for url (" + url("/to-file") + ")");
}

TEST_F(HttpLayer, BodyCutAfterTheHeadIsABodyError) {
  auto client = trusting_client();
  // The same broken reply goes through both calls: fetch gives only the error text, while stream
  // also gives the stage and whatever arrived before the break.
  auto fetched = client.fetch(get(url("/cut")));
  ASSERT_FALSE(fetched);
  EXPECT_EQ(fetched.error(), "request or response body error");

  std::string collected;
  bool head_seen = false;
  auto streamed = client.stream(
      get(url("/cut")),
      [&](const core::http::Head& head) -> core::Result<void> {
        head_seen = true;
        EXPECT_EQ(head.content_length, 1000u);
        return {};
      },
      [&](std::string_view chunk) -> core::Result<void> {
        collected.append(chunk);
        return {};
      });
  ASSERT_FALSE(streamed);
  EXPECT_EQ(streamed.error().stage, Stage::body);
  EXPECT_EQ(streamed.error().text, "request or response body error");
  EXPECT_TRUE(head_seen);
  // Bytes received before the break have already been handed on. A caller that writes chunks to a
  // file therefore has a partial file when stream fails.
  EXPECT_EQ(collected, "12345");
}

TEST_F(HttpLayer, FetchHoldsNoBodyPastItsCap) {
  struct Case {
    const char* what;
    std::string path;
    // The cap is inclusive: with a cap of 1,048,576 a body of that size is returned whole and one
    // of 1,048,577 is refused.
    std::optional<std::uint64_t> cap;  // nullopt: the request's default
    bool whole;
  };
  const Case cases[] = {
      {"a body exactly at the cap", "/sized/" + std::to_string(mib), mib, true},
      {"a body one byte past the cap", "/sized/" + std::to_string(mib + 1), mib, false},
      // The server sends nothing after the head, so only a refusal at the head lets the call return.
      {"a declared length past the cap", "/declared-huge", mib, false},
      {"a chunked body running past the cap", "/endless", mib, false},
      {"an endless body under the default cap", "/endless", std::nullopt, false},
  };
  auto client = trusting_client();
  for (const auto& c : cases) {
    Request request = get(url(c.path));
    // Leaves max_body alone for the row without a cap, so that row tests the default, which has to
    // be below the 64 MiB that /endless sends.
    if (c.cap) request.max_body = *c.cap;
    auto fetched = client.fetch(request);
    ASSERT_EQ(fetched.has_value(), c.whole) << c.what;
    if (fetched) {
      // Reading c.cap is valid here because the one row that succeeds has a cap.
      EXPECT_EQ(fetched->body.size(), *c.cap) << c.what;
    } else {
      EXPECT_EQ(fetched.error(), "error decoding response body") << c.what;
    }
  }
  // The cap holds bodies in memory only: a stream hands on the whole endless body.
  std::uint64_t streamed = 0;
  auto head = client.stream(get(url("/endless")), {}, [&](std::string_view chunk) -> core::Result<void> {
    streamed += chunk.size();
    return {};
  });
  ASSERT_TRUE(head) << head.error().text;
  // Reaching the full 64 MiB also shows that the body ended through done() and not through a
  // client that stopped reading.
  EXPECT_EQ(streamed, 64 * mib);
}

TEST(HttpLayerFailures, ABodyShorterThanItsDeclaredLengthIsABodyError) {
  struct Case {
    const char* what;
    std::string head;
    bool complete;
    std::optional<std::uint64_t> length;  // what the head reports
  };
  const std::string body(1000, 'b');
  // The first two lengths do not fit in a signed 64-bit number, which ends at 2^63-1, so these
  // rows fail if the length is kept in one. 1001 is the smallest possible shortfall for the 1000
  // bytes sent.
  const Case cases[] = {
      {"length 2^64-1", "Content-Length: 18446744073709551615", false, 18446744073709551615u},
      {"length 2^63", "Content-Length: 9223372036854775808", false, 9223372036854775808u},
      {"length one more than sent", "Content-Length: 1001", false, 1001},
      {"length as sent", "Content-Length: 1000", true, 1000},
      {"no length, ended by closing", "Connection: close", true, std::nullopt},
      // A chunked body's length is its chunks'; a Content-Length beside it declares nothing.
      {"chunked with a length beside it", "Transfer-Encoding: chunked\r\nContent-Length: 5000", true,
       std::nullopt},
  };
  for (const auto& c : cases) {
    const bool chunked = std::string_view(c.head).starts_with("Transfer-Encoding");
    // Chunk sizes are written in hexadecimal: 3e8 is 1000, the size of the body. The chunk of size
    // 0 and the blank line after it end the body.
    const std::string sent = chunked ? "3e8\r\n" + body + "\r\n0\r\n\r\n" : body;
    // A new server for each row, since one answers a single connection.
    RawReply server("HTTP/1.1 200 OK\r\n" + c.head + "\r\n\r\n" + sent);
    auto client = trusting_client();
    std::optional<std::uint64_t> reported;
    std::string received;
    auto head = client.stream(
        get(server.url()),
        [&](const core::http::Head& h) -> core::Result<void> {
          reported = h.content_length;
          return {};
        },
        [&](std::string_view chunk) -> core::Result<void> {
          received.append(chunk);
          return {};
        });
    // Checked for the failing rows too: the head is reported, and all 1000 bytes are handed on,
    // before the shortfall can be known.
    EXPECT_EQ(reported, c.length) << c.what;
    EXPECT_EQ(received, body) << c.what;
    EXPECT_EQ(head.has_value(), c.complete) << c.what;
    if (!head) {
      EXPECT_EQ(head.error().stage, Stage::body) << c.what;
      EXPECT_EQ(head.error().text, "request or response body error") << c.what;
    }
  }
}

// A length that is not a number could be anything: such a reply is refused at its head rather than read until
// the connection closes and taken for complete.
TEST(HttpLayerFailures, ALengthThatIsNotANumberMakesTheReplyAnError) {
  const std::pair<const char*, const char*> cases[] = {
      {"past 64 bits", "100000000000000000000000"},
      {"trailing letters", "12abc"},
      {"negative", "-5"},
      {"empty", ""},
  };
  for (const auto& [what, length] : cases) {
    // The body is sent regardless, so a client that ignored the bad length would receive "short
    // body" and trip the chunk check below.
    RawReply server(std::string("HTTP/1.1 200 OK\r\nContent-Length: ") + length + "\r\n\r\n" + "short body");
    auto client = trusting_client();
    bool chunk_seen = false;
    auto head = client.stream(get(server.url()), {}, [&](std::string_view) -> core::Result<void> {
      chunk_seen = true;
      return {};
    });
    ASSERT_FALSE(head) << what;
    // A stage of its own, apart from Stage::body: the reply is rejected for what its head says,
    // before any of its body is handed on.
    EXPECT_EQ(head.error().stage, Stage::reply) << what;
    EXPECT_EQ(head.error().text, "error decoding response body for url (" + server.url() + ")") << what;
    EXPECT_FALSE(chunk_seen) << what;
  }
}

TEST_F(HttpLayer, ACancelFlagStopsAStalledTransferWithinASecond) {
  std::atomic<bool> cancel{false};
  Request request = get(url("/stall"));
  // The request holds a pointer to the flag, so the flag has to outlive the call; another thread
  // may raise it at any time, hence the atomic.
  request.cancel = &cancel;
  std::thread raiser([&] {
    // Gives the transfer time to receive its five bytes and go quiet, so the flag is raised while
    // the client is waiting for data.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cancel.store(true);
  });
  auto client = trusting_client();  // its stall limit is a minute: only the flag can end this soon
  const auto started = std::chrono::steady_clock::now();
  auto streamed = client.stream(request, {}, {});
  const auto took = std::chrono::steady_clock::now() - started;
  // Joined before the first ASSERT, which returns from the test on failure; destroying a thread
  // that is still joinable would end the program.
  raiser.join();
  ASSERT_FALSE(streamed);
  EXPECT_EQ(streamed.error().stage, Stage::cancelled);
  // Well under both the client's one-minute stall limit and the 30 seconds the server holds the
  // connection, so neither of them can have ended the call.
  EXPECT_LT(took, std::chrono::seconds(5));
}

TEST_F(HttpLayer, HandlerFailuresPassTheirTextUnchanged) {
  auto client = trusting_client();
  auto on_head = client.stream(
      get(url("/chunks")),
      [](const core::http::Head&) -> core::Result<void> { return core::fail("the head was not wanted"); },
      [](std::string_view) -> core::Result<void> {
        ADD_FAILURE() << "no chunk after a failed head";
        return {};
      });
  ASSERT_FALSE(on_head);
  // Stage::handler tells the caller that its own code stopped the transfer, and the text comes
  // back without a prefix or URL.
  EXPECT_EQ(on_head.error().stage, Stage::handler);
  EXPECT_EQ(on_head.error().text, "the head was not wanted");

  int chunks = 0;
  auto on_chunk = client.stream(get(url("/chunks")), {}, [&](std::string_view) -> core::Result<void> {
    ++chunks;
    return core::fail("disk full (os error 28)");
  });
  ASSERT_FALSE(on_chunk);
  EXPECT_EQ(on_chunk.error().stage, Stage::handler);
  EXPECT_EQ(on_chunk.error().text, "disk full (os error 28)");
  // The first failure ends the transfer; the handler is not called again for the data that
  // remains.
  EXPECT_EQ(chunks, 1);
}

TEST_F(HttpLayer, StalledBodyFailsOnceTheStallLimitPasses) {
  Options options;
  // One second against a server that stays quiet for up to 30. The error is the same as for a
  // connection that was cut, so callers cannot tell the two apart by stage or text.
  options.stall_timeout_seconds = 1;
  auto client = trusting_client(options);
  auto streamed = client.stream(get(url("/stall")), {}, {});
  ASSERT_FALSE(streamed);
  EXPECT_EQ(streamed.error().stage, Stage::body);
  EXPECT_EQ(streamed.error().text, "request or response body error");
}

TEST(HttpLayerFailures, RefusedConnectionIsASendingError) {
  auto client = trusting_client();
  // The port was closed just before, so the connection is refused and TLS never begins.
  const std::string target = "https://127.0.0.1:" + std::to_string(closed_port()) + "/x";
  auto fetched = client.fetch(get(target));
  ASSERT_FALSE(fetched);
  EXPECT_EQ(fetched.error(), "error sending request for url (" + target + ")");
  auto streamed = client.stream(get(target), {}, {});
  ASSERT_FALSE(streamed);
  EXPECT_EQ(streamed.error().stage, Stage::request);
}

TEST(HttpLayerFailures, UntrustedOrMisnamedCertificatesFail) {
  struct Case {
    const char* name;
    const testsupport::TestCa& ca;
  };
  const Case cases[] = {{"untrusted CA", testsupport::untrusted_ca()},
                        {"certificate for another host", testsupport::wrong_host_ca()}};
  for (const auto& c : cases) {
    HttpsServer server(c.ca);
    server.server().Get(
        "/x", [](const httplib::Request&, httplib::Response& res) { res.set_content("x", "text/plain"); });
    server.start();
    auto client = trusting_client();
    auto fetched = client.fetch(get(server.url() + "/x"));
    ASSERT_FALSE(fetched) << c.name;
    // A failed certificate check gives the same text as a refused connection: in both cases no
    // request could be sent.
    EXPECT_EQ(fetched.error(), "error sending request for url (" + server.url() + "/x)") << c.name;
  }
  // Without the extra CA even the test CA's own server is refused: nothing trusts it by default.
  HttpsServer server;
  server.server().Get(
      "/x", [](const httplib::Request&, httplib::Response& res) { res.set_content("x", "text/plain"); });
  server.start();
  auto plain = Client::create({});
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->fetch(get(server.url() + "/x")));
  // The counterpart to the refusal above: the same server answers once its CA is added, so trust
  // alone made the difference.
  auto trusting = trusting_client();
  EXPECT_TRUE(trusting.fetch(get(server.url() + "/x")));
}

// A download that reconnects after every break must not pay for reading the trust store each time: a client
// reads its trust once and every later connection verifies against the same store. Seen here through the
// extra CA file, which is no longer read once the first connection has been made.
TEST(HttpLayerTrust, AClientReadsItsTrustOnceForAllItsConnections) {
  testsupport::TempDir dir;
  // A private copy, because the test overwrites it below and the other tests share the original.
  const auto ca_copy = dir.path() / "ca.pem";
  std::filesystem::copy_file(testsupport::test_ca().ca_file, ca_copy);
  HttpsServer server;
  std::mutex mutex;
  std::set<int> client_ports;
  server.server().Get("/x", [&](const httplib::Request& req, httplib::Response& res) {
    const std::lock_guard lock(mutex);
    // Every new connection comes from a client port of its own here, so the size of the set counts
    // connections.
    client_ports.insert(req.remote_port);
    res.set_header("Connection", "close");  // each request comes on a connection of its own
    res.set_content("x", "text/plain");
  });
  server.start();
  Options options;
  options.extra_ca_file = ca_copy.string();
  auto client = Client::create(options);
  ASSERT_TRUE(client) << client.error();
  // This fetch has to come before the file is overwritten, since the client loads its trust when
  // it first connects.
  ASSERT_TRUE(client->fetch(get(server.url() + "/x")));

  std::ofstream(ca_copy, std::ios::trunc) << "not a certificate\n";
  for (int i = 0; i < 3; ++i) {
    auto again = client->fetch(get(server.url() + "/x"));
    EXPECT_TRUE(again) << (again ? "" : again.error());
  }
  // One connection before the file was spoiled and three after it. Fewer would mean that a
  // connection was reused and its certificate not verified again.
  EXPECT_EQ(client_ports.size(), 4U);

  // A new client reads the file as it now stands, and cannot use it.
  auto fresh = Client::create(options);
  // Creation succeeds although the file holds no certificate; the fault shows only when a
  // connection needs the trust. A file that does not exist is refused at creation instead.
  ASSERT_TRUE(fresh);
  EXPECT_FALSE(fresh->fetch(get(server.url() + "/x")));
}

// Sets or unsets an environment variable for one scope and puts back what it held.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const std::optional<std::string>& value) : m_name(name) {
    // The old value is copied before put() runs, because setenv() may invalidate the pointer that
    // getenv() returned.
    if (const char* old = std::getenv(name); old != nullptr) m_old = old;
    put(value);
  }
  ~ScopedVariable() { put(m_old); }
  // A copy would restore the variable a second time, possibly after something else had set it.
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  // No value means unset, which differs from set to an empty string. The environment belongs to
  // the whole process, so every thread sees the change.
  void put(const std::optional<std::string>& value) const {
    if (value)
      ::setenv(m_name.c_str(), value->c_str(), 1);
    else
      ::unsetenv(m_name.c_str());
  }
  std::string m_name;
  // Empty when the variable did not exist, in which case the destructor removes it again.
  std::optional<std::string> m_old;
};

// A directory that holds the test CA under its subject hash, as OpenSSL looks certificates up in one.
std::filesystem::path hashed_ca_directory(const std::filesystem::path& dir) {
  std::unique_ptr<FILE, int (*)(FILE*)> pem(std::fopen(testsupport::test_ca().ca_file.c_str(), "r"),
                                            std::fclose);
  if (!pem) throw std::runtime_error("cannot read the test CA");
  std::unique_ptr<X509, void (*)(X509*)> ca(PEM_read_X509(pem.get(), nullptr, nullptr, nullptr), X509_free);
  if (!ca) throw std::runtime_error("cannot parse the test CA");
  char name[16];
  // OpenSSL looks for the subject hash as eight hexadecimal digits, then a dot and a counter that
  // starts at 0 for certificates sharing a hash. That is ten characters and a terminator, which
  // fits the buffer.
  std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(ca.get()));
  std::filesystem::create_directories(dir);
  std::filesystem::copy_file(testsupport::test_ca().ca_file, dir / name);
  return dir;
}

// A libcurl built without a CA file or directory of its own leaves the system trust to OpenSSL's defaults,
// which SSL_CERT_FILE and SSL_CERT_DIR override; where libcurl names a place, that place is the trust.
TEST(HttpLayerTrust, WithoutLibcurlsCaPathsOpenSslsDefaultsServe) {
  testsupport::TempDir dir;
  const std::string ca_file = testsupport::test_ca().ca_file.string();
  const std::string ca_dir = hashed_ca_directory(dir.path() / "certs").string();
  const std::string empty_file = (dir.path() / "empty.pem").string();
  std::ofstream(empty_file).close();
  struct Case {
    const char* label;
    // A file and a directory, in that order; an empty string means that libcurl names none.
    core::http::CaLocations named_by_curl;
    std::optional<std::string> cert_file;  // SSL_CERT_FILE
    std::optional<std::string> cert_dir;   // SSL_CERT_DIR
    bool trusted;
  };
  // In the last row both variables would supply the right CA while libcurl's own bundle is empty.
  // The expected refusal shows that the variables are not consulted once libcurl names a place.
  const Case cases[] = {
      {"neither named, SSL_CERT_FILE names the test CA", {}, ca_file, std::nullopt, true},
      {"neither named, SSL_CERT_DIR holds the test CA", {}, std::nullopt, ca_dir, true},
      {"neither named, no variables: OpenSSL's built-in places", {}, std::nullopt, std::nullopt, false},
      {"libcurl names the test CA", {ca_file, ""}, std::nullopt, std::nullopt, true},
      {"libcurl names a directory with the test CA", {"", ca_dir}, std::nullopt, std::nullopt, true},
      {"libcurl names its own bundle: the variables are not read", {empty_file, ""}, ca_file, ca_dir, false},
  };
  HttpsServer server;
  server.server().Get(
      "/x", [](const httplib::Request&, httplib::Response& res) { res.set_content("x", "text/plain"); });
  server.start();
  for (const auto& c : cases) {
    // Both variables are set or cleared in every row, so nothing from the caller's environment
    // leaks in. They stay in force until the fetch is done, since trust is read on connecting and
    // not in create().
    const ScopedVariable file_variable("SSL_CERT_FILE", c.cert_file);
    const ScopedVariable dir_variable("SSL_CERT_DIR", c.cert_dir);
    Options options;
    // No extra CA file is given here, so trust can come only from the places the row describes.
    options.curl_ca = c.named_by_curl;
    auto client = Client::create(options);
    ASSERT_TRUE(client) << c.label << ": " << client.error();
    auto fetched = client->fetch(get(server.url() + "/x"));
    EXPECT_EQ(fetched.has_value(), c.trusted) << c.label << ": " << (fetched ? "" : fetched.error());
    if (fetched) {
      EXPECT_EQ(fetched->body, "x") << c.label;
    }
  }
}

TEST(HttpLayerFailures, MissingCaFileIsRefusedAtCreation) {
  Options options;
  options.extra_ca_file = "/nonexistent/ca.pem";
  auto client = Client::create(options);
  ASSERT_FALSE(client);
  // Only the path is looked for, leaving the rest of the wording free to change.
  EXPECT_NE(client.error().find("/nonexistent/ca.pem"), std::string::npos);
}

}  // namespace
