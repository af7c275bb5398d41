// SPDX-License-Identifier: MIT
// A plain-HTTP file server on 127.0.0.1 whose every answer the test writes byte for byte: for the shapes of
// reply that server libraries smooth over (a Range ignored or half applied, a 206 for another range, a length
// past 64 bits, a body that breaks off or stalls). One request per connection.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace installtest {

// One request as the server saw it.
struct SeenRequest {
  std::size_t index = 0;  // 0 for the first request the server answered
  std::string range;      // the Range header, empty when none
  std::string if_range;   // the If-Range header, empty when none
};

// What the server sends back.
struct RawAnswer {
  std::string head = {};                                // status line and headers, without the blank line
  std::string body = {};                                // sent after the blank line
  std::optional<std::size_t> cut_after = std::nullopt;  // close after this many body bytes
  bool stall = false;  // after the cut, keep the connection open without sending
};

using Responder = std::function<RawAnswer(const SeenRequest&)>;

class ShapedServer {
 public:
  explicit ShapedServer(Responder responder);
  ~ShapedServer();
  ShapedServer(const ShapedServer&) = delete;
  ShapedServer& operator=(const ShapedServer&) = delete;

  std::string url(const std::string& path = "/file") const;
  std::vector<SeenRequest> requests() const;
  // Body bytes sent over all requests.
  std::uint64_t body_bytes_sent() const;

 private:
  void serve();
  void answer(int connection);

  Responder m_responder;
  int m_listener = -1;
  int m_port = 0;
  mutable std::mutex m_mutex;
  bool m_stopping = false;
  std::vector<SeenRequest> m_requests;
  std::uint64_t m_sent = 0;
  std::thread m_thread;
};

// A 200 with the whole body, its length and (when given) an ETag.
RawAnswer whole_file(const std::string& body, const std::string& etag = "");
// A 206 with the body from `from` to the end, as a server that honours the range sends it.
RawAnswer rest_of_file(const std::string& body, std::size_t from, const std::string& etag = "");
// The usual well-behaved file server: honours Range when If-Range names the current ETag, else sends all.
RawAnswer honest_answer(const SeenRequest& request, const std::string& body, const std::string& etag);
// The offset of a "bytes=N-" Range, or nothing.
std::optional<std::size_t> range_start(const SeenRequest& request);

}  // namespace installtest
