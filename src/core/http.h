// SPDX-License-Identifier: MIT
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"

namespace core::http {

// Where trusted CA certificates are read from.
struct CaLocations {
  std::string file;       // a PEM bundle; empty for none
  std::string directory;  // certificates named by subject hash; empty for none
};

struct Options {
  std::string extra_ca_file;  // PEM bundle trusted besides the system store; empty for none
  // The CA file and directory libcurl was built to use; unset: asked of libcurl. Set only to stand in for a
  // libcurl built another way.
  std::optional<CaLocations> curl_ca;
  long connect_timeout_seconds = 30;
  long stall_timeout_seconds = 60;  // fail when no byte arrives for this long; there is no total limit
  std::string user_agent;           // empty: no User-Agent header
};

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::optional<std::string> body;  // sent as is; set a Content-Type header with it
  // The most body bytes fetch() holds in memory; stream() hands bodies on and ignores it.
  std::uint64_t max_body = std::uint64_t{4} << 20;
  // When set, the transfer stops within a second of this turning true.
  const std::atomic<bool>* cancel = nullptr;
};

// What is known once the response head has arrived.
struct Head {
  long status = 0;
  std::optional<std::uint64_t> content_length;
  Headers headers;  // names in lower case
  std::string url;  // the URL of the final response, after redirects
};

struct Response {
  Head head;
  std::string body;
};

// The failure texts of the layer.
[[nodiscard]] std::string sending_error(std::string_view url);  // "error sending request for url (URL)"
inline constexpr const char* body_error = "request or response body error";
inline constexpr const char* decode_error = "error decoding response body";
// "The proxy refused the connection (CODE). Check the proxy settings."
[[nodiscard]] std::string proxy_refused_error(long code);

// Called with each piece of the body as it arrives; a failure stops the transfer and becomes its result.
using ChunkHandler = std::function<Result<void>(std::string_view chunk)>;
// Called once when the head arrives, before any chunk; a failure stops the transfer and becomes its result.
using HeadHandler = std::function<Result<void>(const Head& head)>;

// The outcome of a streamed transfer: which stage failed decides how callers word the failure.
// request: no response arrived; body: the body broke off; handler: a handler failed; reply: a head arrived
// that cannot be read (a length that is not a number); proxy: the proxy refused the tunnel (401 or 407);
// cancelled: the request's cancel flag stopped it.
enum class Stage { request, body, handler, reply, proxy, cancelled };
struct Failure {
  Stage stage;
  std::string text;  // the layer's text, or the handler's own text unchanged
  // False for a request that cannot be sent as it stands (a URL that does not parse, a redirect loop): sending
  // it again cannot help.
  bool resend_helps = true;
};

// Whether the same request may succeed when sent again: one that found no server or broke off may; a URL that
// does not parse, a redirect loop, an unreadable head, a refusing proxy or a cancel will not.
[[nodiscard]] bool worth_retrying(const Failure& failure);

// An HTTP client for one run of work: one connection cache serves every request made through it. Only
// https and http are spoken; at most 10 redirects are followed; servers are verified against the system
// trust store plus the optional extra CA file. The system trust store is the CA file and directory libcurl
// was built with, or, when it names neither, OpenSSL's defaults ($SSL_CERT_FILE and $SSL_CERT_DIR, else the
// places OpenSSL was built with). Not for use from two threads at once.
class Client {
 public:
  [[nodiscard]] static Result<Client> create(const Options& options);
  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;
  ~Client();

  // Sends the request and reads the whole body. Fails with the layer's texts: sending_error(url) when no
  // response arrives, body_error when the body breaks off, decode_error when it is longer than the request's
  // max_body, "builder error" for a URL that does not parse. An on_head handler may refuse the response
  // before its body is read; its text is the result then.
  [[nodiscard]] Result<Response> fetch(const Request& request, const HeadHandler& on_head = {});

  // Sends the request and hands the body to on_chunk as it arrives, without holding it.
  [[nodiscard]] std::expected<Head, Failure> stream(const Request& request, const HeadHandler& on_head,
                                                    const ChunkHandler& on_chunk);

 private:
  struct State;
  explicit Client(std::unique_ptr<State> state);
  std::unique_ptr<State> m_state;
};

}  // namespace core::http
