// SPDX-License-Identifier: MIT
#include "shaped_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <stdexcept>
#include <string_view>

namespace installtest {

namespace {

// Looks a header up by name and returns its value without leading spaces, or "" when it is absent.
// Only the request's side is lower-cased, so `name` must be given in lower case. The search begins
// after the first CRLF, which skips the request line.
std::string header_value(std::string_view request, std::string_view name) {
  std::size_t at = 0;
  while ((at = request.find("\r\n", at)) != std::string_view::npos) {
    at += 2;
    const std::size_t end = request.find("\r\n", at);
    const std::string_view line = request.substr(at, end - at);
    const std::size_t colon = line.find(':');
    // Comparing lengths first keeps the character loop below within both strings and stops "range"
    // from matching "if-range".
    if (colon == std::string_view::npos || colon != name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < colon; ++i)
      same = same && std::tolower(static_cast<unsigned char>(line[i])) == name[i];
    if (!same) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    return std::string(value);
  }
  return "";
}

// send() may take only part of the bytes, so the view shrinks by what was taken until nothing is
// left. MSG_NOSIGNAL turns a client that hung up into a false return instead of a SIGPIPE that
// would end the test program.
bool send_all(int connection, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t put = ::send(connection, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (put <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(put));
  }
  return true;
}

}  // namespace

ShapedServer::ShapedServer(Responder responder) : m_responder(std::move(responder)) {
  m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is still zero here, so bind() lets the system pick a free one; getsockname() then
  // writes the chosen port back into `address`.
  socklen_t length = sizeof address;
  if (m_listener < 0 || ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(m_listener, 8) != 0 ||
      ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    throw std::runtime_error("the shaped test server could not listen");
  m_port = ntohs(address.sin_port);
  // Started last, because serve() uses the listener from its own thread at once.
  m_thread = std::thread([this] { serve(); });
}

ShapedServer::~ShapedServer() {
  {
    // The flag is set before the shutdown and the join, since a stalled answer() leaves its loop
    // only on this flag or when its client goes.
    std::lock_guard lock(m_mutex);
    m_stopping = true;
  }
  // Shutting the listener down wakes an accept() that no client came to.
  ::shutdown(m_listener, SHUT_RDWR);
  // The descriptor is closed only after the join, so the thread cannot call accept on a number
  // that has been given to something else.
  m_thread.join();
  ::close(m_listener);
}

std::string ShapedServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(m_port) + path;
}

std::vector<SeenRequest> ShapedServer::requests() const {
  // Returns a copy made under the lock, because the server thread may append while the test reads.
  std::lock_guard lock(m_mutex);
  return m_requests;
}

std::uint64_t ShapedServer::body_bytes_sent() const {
  std::lock_guard lock(m_mutex);
  return m_sent;
}

// Answers one connection at a time, so a stalled answer keeps later clients waiting in the listen
// queue. A failed accept, which the destructor brings about by shutting the listener down, ends
// the thread.
void ShapedServer::serve() {
  for (;;) {
    const int connection = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) return;
    answer(connection);
    ::close(connection);
  }
}

void ShapedServer::answer(int connection) {
  std::string request;
  char buffer[4096];
  // The end of the headers may arrive split over several reads, so the whole text gathered so far
  // is searched each time. A client that leaves before the blank line is not recorded.
  while (request.find("\r\n\r\n") == std::string::npos) {
    const ssize_t got = ::recv(connection, buffer, sizeof buffer, 0);
    if (got <= 0) return;
    request.append(buffer, static_cast<std::size_t>(got));
  }
  SeenRequest seen;
  {
    std::lock_guard lock(m_mutex);
    // Taken before the push, so the first request gets 0.
    seen.index = m_requests.size();
    seen.range = header_value(request, "range");
    seen.if_range = header_value(request, "if-range");
    m_requests.push_back(seen);
  }
  // Called without the lock, so a responder may itself call requests() or body_bytes_sent().
  const RawAnswer reply = m_responder(seen);
  // A cut past the end changes nothing: a body of 4 with a cut after 10 sends 4, a body of 100
  // sends 10. The head goes out as written, so its Content-Length can promise more than is sent.
  const std::size_t length = std::min(reply.body.size(), reply.cut_after.value_or(reply.body.size()));
  if (!send_all(connection, reply.head + "\r\nConnection: close\r\n\r\n")) return;
  if (!send_all(connection, std::string_view(reply.body).substr(0, length))) return;
  {
    std::lock_guard lock(m_mutex);
    // Reached only when the whole body part was sent; an answer whose sending failed adds nothing.
    m_sent += length;
  }
  // A stalled answer holds the connection until the client gives up on it or the server stops.
  while (reply.stall) {
    {
      std::lock_guard lock(m_mutex);
      if (m_stopping) return;
    }
    pollfd watched{connection, POLLIN, 0};
    // Waking every 50 ms lets the loop see m_stopping even when the client stays silent.
    const int ready = ::poll(&watched, 1, 50);
    // Anything the client still sends is read and dropped; zero or an error means it has gone.
    if (ready > 0 && ::recv(connection, buffer, sizeof buffer, 0) <= 0) return;
  }
}

RawAnswer whole_file(const std::string& body, const std::string& etag) {
  std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size());
  if (!etag.empty()) head += "\r\nETag: " + etag;
  return {head, body};
}

RawAnswer rest_of_file(const std::string& body, std::size_t from, const std::string& etag) {
  // The last position in Content-Range is inclusive: a body of 10 from 4 gives a length of 6 and
  // "bytes 4-9/10".
  std::string head = "HTTP/1.1 206 Partial Content\r\nContent-Length: " + std::to_string(body.size() - from) +
                     "\r\nContent-Range: bytes " + std::to_string(from) + "-" +
                     std::to_string(body.size() - 1) + "/" + std::to_string(body.size());
  if (!etag.empty()) head += "\r\nETag: " + etag;
  return {head, body.substr(from)};
}

std::optional<std::size_t> range_start(const SeenRequest& request) {
  // Only the open-ended form counts; "bytes=0-99" yields nothing.
  if (!request.range.starts_with("bytes=") || !request.range.ends_with("-")) return std::nullopt;
  // The 7 is "bytes=" plus the closing dash: "bytes=100-" has 10 characters, so the 3 from
  // position 6 are read, giving 100.
  return std::stoull(request.range.substr(6, request.range.size() - 7));
}

RawAnswer honest_answer(const SeenRequest& request, const std::string& body, const std::string& etag) {
  const auto from = range_start(request);
  // An offset at or past the end falls through to the whole file, which also keeps rest_of_file
  // from computing a negative length.
  if (from && request.if_range == etag && *from < body.size()) return rest_of_file(body, *from, etag);
  return whole_file(body, etag);
}

}  // namespace installtest
