// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace core {

// The one live session of the launcher. Never written to disk.
struct LiveSession {
  std::string email;
  std::string access_token;
  std::string refresh_token;
  std::uint64_t expires_at = 0;  // Unix seconds
};

// The launcher-wide slot for at most one live session; the mutex is held only to copy a session in or out.
class Sessions {
 public:
  std::optional<LiveSession> get() const {
    std::lock_guard lock(m_mutex);
    return m_live;
  }
  void set(LiveSession session) {
    std::lock_guard lock(m_mutex);
    m_live = std::move(session);
  }
  void clear() {
    std::lock_guard lock(m_mutex);
    m_live.reset();
  }
  // Discards the live session only when it belongs to `email`, in one step so a session applied meanwhile for
  // another account survives; true when one was discarded.
  bool discard(std::string_view email) {
    std::lock_guard lock(m_mutex);
    if (!m_live || m_live->email != email) return false;
    m_live.reset();
    return true;
  }

 private:
  mutable std::mutex m_mutex;
  std::optional<LiveSession> m_live;
};

}  // namespace core
