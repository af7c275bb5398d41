// SPDX-License-Identifier: MIT
#pragma once

#include <atomic>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/result.h"

namespace install {

inline constexpr std::string_view sign_in_first = "Sign in first.";
inline constexpr std::string_view already_running = "An install is already running.";

// Holds the process-wide "install running" flag for the length of one run that changes the installed game
// (an install or an uninstall), so that no two such runs overlap.
class RunGuard {
 public:
  explicit RunGuard(std::atomic<bool>& flag) : m_flag(flag), m_owned(!flag.exchange(true)) {}
  RunGuard(const RunGuard&) = delete;
  RunGuard& operator=(const RunGuard&) = delete;
  ~RunGuard() {
    if (m_owned) m_flag.store(false);
  }
  [[nodiscard]] bool owned() const { return m_owned; }

 private:
  std::atomic<bool>& m_flag;
  bool m_owned;
};

// Brings the installed game up to the publisher's current release: fetches the manifest, replaces the game
// shell when its version changed or no bundle is installed, downloads the content files that are missing or
// stale, removes stale patch files and records the installed versions, reporting "install-progress" events on
// the way. Yields the version now installed. Refuses to start while another run is under way.
[[nodiscard]] core::Result<std::string> install_update(core::Context& ctx);

// Asks the running install to stop: it ends within a second with "Install paused.", keeping its part files
// for the next run. Does nothing when no install runs.
void pause_install(core::Context& ctx);

}  // namespace install
