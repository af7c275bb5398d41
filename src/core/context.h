// SPDX-License-Identifier: MIT
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"
#include "core/worker_pool.h"

namespace core {

// The launcher's identity and the values fixed when it is built.
struct Settings {
  std::string product_name = "Brisvane Launcher";
  std::string version = "1.0.1";
  std::string identifier = "com.brisvane.launcher";
  std::string api_base_url;      // https://host, no trailing slash
  std::string website_base_url;  // https://host, no trailing slash
  std::string auth_base_url;     // https URL of the auth project, no trailing slash
  std::string publishable_key;
  std::string update_pubkey;  // base64 of a minisign public-key file
  std::string extra_ca_file;  // empty: trust only the system store
  // A download that breaks off waits this long before its first retry, about twice as long before each
  // further one. Every retry wait, a server's Retry-After included, scales with it; tests shrink it.
  std::chrono::milliseconds download_retry_wait{1000};
  // A download that receives no byte for this many seconds counts as broken off.
  long download_stall_seconds = 30;
};

// The settings compiled into this build.
[[nodiscard]] Settings compiled_settings();

// The per-user base directories of the launcher, already joined with the identifier. Empty when the user's
// home cannot be determined (the path operations then report "unknown path").
struct Dirs {
  std::optional<std::filesystem::path> config;
  std::optional<std::filesystem::path> data;
  std::optional<std::filesystem::path> cache;
};

// Resolves the XDG directories from the environment ($XDG_CONFIG_HOME, $XDG_DATA_HOME, $XDG_CACHE_HOME, else
// under $HOME, else under the home directory of the password database).
[[nodiscard]] Dirs resolve_dirs(std::string_view identifier);

// The system credential store of refresh tokens, one secret per account e-mail (compared byte for byte).
class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // The stored token of an e-mail, or nothing when there is none or it cannot be read.
  virtual std::optional<std::string> lookup(const std::string& email) = 0;
  // Stores the token of an e-mail, replacing an earlier one.
  [[nodiscard]] virtual Result<void> store(const std::string& email, const std::string& token) = 0;
  // Deletes the token of an e-mail; deleting a token that does not exist succeeds.
  [[nodiscard]] virtual Result<void> remove(const std::string& email) = 0;
  // Every e-mail that has a stored token, in one request to the store.
  [[nodiscard]] virtual Result<std::set<std::string>> stored_emails() = 0;
};

// Where native events go: the window's page, the dev host's event stream, or a test's recorder.
class EventSink {
 public:
  virtual ~EventSink() = default;
  // Delivers one event; called from any thread, events of one thread arrive in order.
  virtual void emit(std::string_view name, const Json& payload) = 0;
};

// The one live session of the launcher. Never written to disk.
struct LiveSession {
  std::string email;
  std::string access_token;
  std::string refresh_token;
  std::uint64_t expires_at = 0;  // Unix seconds
};

// A process the launcher started and keeps an eye on; the platform code that started it says whether it still
// runs.
class WatchedProcess {
 public:
  virtual ~WatchedProcess() = default;
  [[nodiscard]] virtual bool running() const = 0;
};

// The game launch_game started last, so that Play while it runs does not start a second copy.
struct StartedGame {
  std::mutex mutex;
  std::unique_ptr<WatchedProcess> process;  // empty: none started, or it could not be watched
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

// The application handle every command receives.
struct Context {
  Settings settings;
  Dirs dirs;
  CredentialStore& credentials;
  EventSink& events;
  WorkerPool& pool;
  Sessions sessions{};
  // Set while an install or update runs, so a second one is refused.
  std::atomic<bool> install_running{false};
  // Raised by pause_install: the running install stops, keeping what it downloaded. Lowered when a run
  // starts.
  std::atomic<bool> install_paused{false};
  // The path the self-updater treats as the running executable (empty: /proc/self/exe).
  std::filesystem::path self_path{};
  StartedGame game{};
};

}  // namespace core
