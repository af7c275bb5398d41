// SPDX-License-Identifier: MIT
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/credential_store.h"
#include "core/desktop.h"
#include "core/event_sink.h"
#include "core/json.h"
#include "core/result.h"
#include "core/sessions.h"
#include "core/support_log.h"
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
  std::optional<std::filesystem::path> state;  // the support log
};

// Resolves the XDG directories from the environment ($XDG_CONFIG_HOME, $XDG_DATA_HOME, $XDG_CACHE_HOME,
// $XDG_STATE_HOME, else under $HOME, else under the home directory of the password database).
[[nodiscard]] Dirs resolve_dirs(std::string_view identifier);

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

  // True while the game started last still runs.
  [[nodiscard]] bool running() {
    std::lock_guard lock(mutex);
    return process && process->running();
  }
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
  // Set while a run cannot stop without leaving the player worse off than before it (the old game shell was
  // cleared to make room and the new one is not in place yet): a pause then takes effect once it is.
  std::atomic<bool> install_holding{false};
  // The path the self-updater treats as the running executable (empty: /proc/self/exe).
  std::filesystem::path self_path{};
  StartedGame game{};
  // Where command outcomes and swallowed failures are noted for support; writes nothing until opened.
  SupportLog log{};
  // In the first run after a self-update: the version it replaced. Empty otherwise.
  std::string updated_from{};
  // The player's desktop (folder dialog, file manager); null where there is none to ask.
  Desktop* desktop = nullptr;
};

}  // namespace core
