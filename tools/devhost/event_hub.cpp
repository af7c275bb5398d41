// SPDX-License-Identifier: MIT
#include <algorithm>

#include "devhost.h"

namespace devhost {

namespace {

// A stream that falls this far behind is cut off rather than let the queue grow without bound; the page's
// bridge reconnects.
constexpr std::size_t max_pending = 10000;

// The blank line at the end closes the event, and a bare line break in the name would end its
// field early, so both kinds become spaces: id 7 and name "a\nb" give "id: 7", "event: a b" and
// the data line.
std::string encode_event(std::uint64_t id, std::string_view name, const core::Json& payload) {
  std::string line_safe_name(name);
  std::ranges::replace(line_safe_name, '\n', ' ');
  std::ranges::replace(line_safe_name, '\r', ' ');
  // dump() without indentation escapes every line break inside strings, so the data is one line.
  return "id: " + std::to_string(id) + "\nevent: " + line_safe_name + "\ndata: " + payload.dump() + "\n\n";
}

}  // namespace

void EventHub::emit(std::string_view name, const core::Json& payload) {
  {
    // Numbering and queueing share one lock, so each stream holds events in id order.
    std::lock_guard lock(m_mutex);
    const std::string text = encode_event(++m_sequence, name, payload);
    for (const auto& stream : m_streams) {
      if (stream->closed) continue;
      // The cut-off stream stays in m_streams until unsubscribe, but takes no more events, and
      // next() ends it without sending its backlog.
      if (stream->pending.size() >= max_pending) {
        stream->closed = true;
        continue;
      }
      stream->pending.push_back(text);
    }
  }
  m_changed.notify_all();
}

std::shared_ptr<EventHub::Stream> EventHub::subscribe() {
  auto stream = std::make_shared<Stream>();
  std::lock_guard lock(m_mutex);
  // A stream that subscribes after close_all starts closed, so its first next() returns nothing
  // instead of waiting.
  stream->closed = m_closed;
  // Read under the same lock as the registration: with start 12, the first event queued here is
  // number 13.
  stream->start = m_sequence;
  m_streams.push_back(stream);
  return stream;
}

void EventHub::unsubscribe(const std::shared_ptr<Stream>& stream) {
  std::lock_guard lock(m_mutex);
  std::erase(m_streams, stream);
}

std::optional<std::string> EventHub::next(const std::shared_ptr<Stream>& stream,
                                          std::chrono::milliseconds idle) {
  std::unique_lock lock(m_mutex);
  m_changed.wait_for(lock, idle, [&] { return stream->closed || !stream->pending.empty(); });
  // Closing wins over queued events, which are then dropped.
  if (stream->closed) return std::nullopt;
  if (stream->pending.empty()) return std::string(": keep-alive\n\n");
  // Everything queued goes out as one text; each event keeps its own terminating blank line.
  std::string text;
  while (!stream->pending.empty()) {
    text += stream->pending.front();
    stream->pending.pop_front();
  }
  return text;
}

void EventHub::close_all() {
  {
    std::lock_guard lock(m_mutex);
    m_closed = true;
    for (const auto& stream : m_streams) stream->closed = true;
  }
  m_changed.notify_all();
}

std::uint64_t EventHub::sequence() const {
  std::lock_guard lock(m_mutex);
  return m_sequence;
}

std::size_t EventHub::stream_count() const {
  std::lock_guard lock(m_mutex);
  return m_streams.size();
}

}  // namespace devhost
