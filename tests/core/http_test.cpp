// SPDX-License-Identifier: MIT
#include "core/http.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "core/json.h"
#include "test_support.h"

namespace {

using core::http::Client;
using core::http::Options;
using core::http::Request;
using core::http::Stage;
using testsupport::HttpsServer;

Request get(std::string url) {
  Request request;
  request.url = std::move(url);
  return request;
}

Client trusting_client(Options options = {}) {
  options.extra_ca_file = testsupport::test_ca().ca_file.string();
  auto client = Client::create(options);
  EXPECT_TRUE(client) << client.error();
  return std::move(*client);
}

// A port on 127.0.0.1 where nothing listens: bound once to learn a free number, then closed.
int closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

// A server with the routes most cases need.
class HttpLayer : public ::testing::Test {
 protected:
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
    s.Get(R"(/loop/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      res.set_redirect("/loop/" + std::to_string(std::stoi(req.matches[1]) + 1));
    });
    s.Get(R"(/hops/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      const int left = std::stoi(req.matches[1]);
      if (left == 0) return res.set_content("arrived", "text/plain");
      res.set_redirect("/hops/" + std::to_string(left - 1));
    });
    // Promises 1000 bytes, sends 5, then closes the connection.
    s.Get("/cut", [](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(1000, "application/octet-stream", [](size_t, size_t, httplib::DataSink& sink) {
        sink.write("12345", 5);
        return false;
      });
    });
    // Promises 1000 bytes, sends 5, then goes quiet until the test lets it close.
    s.Get("/stall", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(
          1000, "application/octet-stream", [this](size_t, size_t, httplib::DataSink& sink) {
            sink.write("12345", 5);
            std::unique_lock lock(m_mutex);
            m_released.wait_for(lock, std::chrono::seconds(30), [this] { return m_release; });
            return false;
          });
    });
    server.start();
  }

  void TearDown() override {
    {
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
  EXPECT_EQ(response->head.content_length, 10u);
  EXPECT_EQ(response->head.url, url("/hello"));
  const auto& headers = response->head.headers;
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
  EXPECT_EQ(collected, "first,second,third");
}

TEST_F(HttpLayer, FollowsRedirectsUpToTen) {
  auto client = trusting_client();
  auto moved = client.fetch(get(url("/redirect")));
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(moved->head.status, 200);
  EXPECT_EQ(moved->body, "hello body");
  EXPECT_EQ(moved->head.url, url("/hello"));

  auto ten = client.fetch(get(url("/hops/10")));
  ASSERT_TRUE(ten) << ten.error();
  EXPECT_EQ(ten->body, "arrived");

  auto eleven = client.fetch(get(url("/hops/11")));
  ASSERT_FALSE(eleven);
  EXPECT_EQ(eleven.error(), "error following redirect for url (" + url("/hops/11") + ")");

  auto endless = client.fetch(get(url("/loop/0")));
  ASSERT_FALSE(endless);
  EXPECT_EQ(endless.error(), "error following redirect for url (" + url("/loop/0") + ")");
}

TEST_F(HttpLayer, RefusesOtherSchemesAndUnparsableUrls) {
  auto client = trusting_client();
  auto file = client.fetch(get("file:///etc/passwd"));
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error(), "builder error for url (file:///etc/passwd)");

  auto garbage = client.fetch(get("not a url"));
  ASSERT_FALSE(garbage);
  EXPECT_EQ(garbage.error(), "builder error");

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
  EXPECT_EQ(collected, "12345");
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
  EXPECT_EQ(chunks, 1);
}

TEST_F(HttpLayer, StalledBodyFailsOnceTheStallLimitPasses) {
  Options options;
  options.stall_timeout_seconds = 1;
  auto client = trusting_client(options);
  auto streamed = client.stream(get(url("/stall")), {}, {});
  ASSERT_FALSE(streamed);
  EXPECT_EQ(streamed.error().stage, Stage::body);
  EXPECT_EQ(streamed.error().text, "request or response body error");
}

TEST(HttpLayerFailures, RefusedConnectionIsASendingError) {
  auto client = trusting_client();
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
  auto trusting = trusting_client();
  EXPECT_TRUE(trusting.fetch(get(server.url() + "/x")));
}

TEST(HttpLayerFailures, MissingCaFileIsRefusedAtCreation) {
  Options options;
  options.extra_ca_file = "/nonexistent/ca.pem";
  auto client = Client::create(options);
  ASSERT_FALSE(client);
  EXPECT_NE(client.error().find("/nonexistent/ca.pem"), std::string::npos);
}

}  // namespace
