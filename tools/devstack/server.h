// SPDX-License-Identifier: MIT
// The dev stack as one HTTPS server on loopback: the auth service, the publisher API with the game's files,
// and the launcher update endpoint with its archives. Every request is logged on one line without secrets.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "auth_service.h"
#include "catalog.h"
#include "store.h"

namespace httplib {
class SSLServer;
}

namespace devstack {

// What a demo or test build of the launcher needs to know about a data folder.
struct StackInfo {
  std::filesystem::path data_dir;
  std::filesystem::path ca_file;
  std::string update_pubkey;    // base64 of the minisign public-key file
  std::string publishable_key;  // the auth service's key
};

// Prepares a data folder (CA, update signing key, publishable key); idempotent. `publishable_key`, when
// given, replaces the stored key.
[[nodiscard]] Result<StackInfo> init_stack(const std::filesystem::path& data_dir,
                                           const std::optional<std::string>& publishable_key);

// {"data_dir", "ca_file", "update_pubkey", "publishable_key"}
[[nodiscard]] Json info_json(const StackInfo& info);

struct StackOptions {
  std::filesystem::path data_dir;
  int port = 0;  // 0: any free port
  std::optional<std::string> publishable_key;
  std::optional<bool> confirm_email;  // stored in the run-time state when given
  std::optional<int> release;         // stored in the run-time state when given
  std::optional<bool> drop_once;      // stored in the run-time state when given
  std::filesystem::path game_executable;
  std::uint64_t payload_size = 16ull << 20;
  std::uint64_t download_rate = 0;  // bytes per second for game downloads; 0 = as fast as possible
  std::int64_t access_ttl = 3600;
  std::int64_t refresh_ttl = std::int64_t{30} * 24 * 3600;
  std::int64_t email_interval = 60;
  std::function<std::int64_t()> now;             // defaults to the system clock
  std::function<void(const std::string&)> mail;  // the e-mails the stack "sends"
  std::function<void(const std::string&)> log;   // one line per request
};

class Stack {
 public:
  // Prepares the data folder, builds the game's files and starts serving on 127.0.0.1.
  [[nodiscard]] static Result<std::unique_ptr<Stack>> start(StackOptions options);
  ~Stack();
  Stack(const Stack&) = delete;
  Stack& operator=(const Stack&) = delete;

  // "https://127.0.0.1:PORT"
  const std::string& url() const { return m_url; }
  int port() const { return m_port; }
  const StackInfo& info() const { return m_info; }
  const Catalog& catalog() const { return m_catalog; }
  // Stops serving: in-flight downloads and idle connections are cut off at once, also those of clients that
  // stopped reading.
  void stop();

 private:
  Stack() = default;
  void add_routes();
  // Whether a game download of `path` breaks off this time: with drop-once on, the first request for each file
  // does, once in each round (each time drop-once is switched on).
  bool drop_due(const std::string& path);
  // Waits until `until`; false when the stack stops first.
  bool wait_until(std::chrono::steady_clock::time_point until);

  StackOptions m_options;
  StackInfo m_info;
  Catalog m_catalog;
  AuthConfig m_auth;
  std::unique_ptr<httplib::SSLServer> m_server;
  std::thread m_thread;
  std::atomic<bool> m_listening_ended{false};
  std::atomic<bool> m_stopping{false};
  std::mutex m_mutex;
  std::condition_variable m_stopped;
  std::set<std::string> m_dropped;  // files broken off in drop round m_drop_round
  int m_drop_round = 0;
  std::string m_url;
  int m_port = 0;
};

}  // namespace devstack
