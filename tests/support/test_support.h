// SPDX-License-Identifier: MIT
// Shared helpers for the native tests: temp directories, a generated test CA, an in-process HTTPS server
// on 127.0.0.1 and an application handle built on a temp home.
#pragma once

#include <httplib.h>
#include <linux/capability.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/context.h"
#include "store/credentials.h"

namespace testsupport {

// A fresh directory under the system temp dir, removed with everything in it when the value goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return m_path; }

 private:
  std::filesystem::path m_path;
};

// The whole content of a file; throws when it cannot be read.
std::string read_file(const std::filesystem::path& path);

// Writes `bytes` as the whole file, making its parent directories, and gives it `mode`; throws on failure.
void write_file(const std::filesystem::path& path, std::string_view bytes, unsigned mode = 0644);

// A CA and a server certificate it signed for "127.0.0.1" and "localhost", made with the openssl tool.
struct TestCa {
  std::filesystem::path ca_file;    // PEM of the CA certificate: what clients trust
  std::filesystem::path cert_file;  // server certificate
  std::filesystem::path key_file;   // server private key
};

// The CA of this test process, made once on first use.
const TestCa& test_ca();
// A second CA that nobody trusts, with its own server certificate (for "untrusted certificate" cases).
const TestCa& untrusted_ca();
// A certificate from the trusted CA made out to a name that is not the server's ("wrong host" cases).
const TestCa& wrong_host_ca();

// An httplib HTTPS server on 127.0.0.1 with a free port, run on its own thread.
class HttpsServer {
 public:
  explicit HttpsServer(const TestCa& ca = test_ca());
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  // Register handlers on this before calling start().
  httplib::SSLServer& server() { return *m_server; }
  void start();
  void stop();
  int port() const { return m_port; }
  // "https://127.0.0.1:PORT"
  std::string url() const;

 private:
  std::unique_ptr<httplib::SSLServer> m_server;
  std::thread m_thread;
  int m_port = 0;
};

// A real tinyproxy on 127.0.0.1 with its own configuration, log and free port, started by the constructor and
// stopped by the destructor. Throws when tinyproxy is not installed or does not come up.
class Tinyproxy {
 public:
  // `extra_config`: more lines for its configuration file, e.g. "BasicAuth user password\n".
  explicit Tinyproxy(const std::string& extra_config = "");
  ~Tinyproxy();
  Tinyproxy(const Tinyproxy&) = delete;
  Tinyproxy& operator=(const Tinyproxy&) = delete;

  // "http://127.0.0.1:PORT", the form https_proxy takes.
  std::string url() const;
  // The CONNECT requests the proxy has logged so far, as "HOST:PORT".
  std::vector<std::string> tunnels() const;

 private:
  TempDir m_dir;
  int m_port = 0;
  pid_t m_pid = -1;
};

// A real nginx serving the files under root() over HTTPS on 127.0.0.1 with the test CA's certificate, as a
// CDN would: Range, If-Range and ETags. Started by the constructor, stopped by the destructor; throws when
// nginx is not installed or does not come up. `server_config`: more directives for its server block.
class Nginx {
 public:
  explicit Nginx(const std::string& server_config = "");
  ~Nginx();
  Nginx(const Nginx&) = delete;
  Nginx& operator=(const Nginx&) = delete;

  std::filesystem::path root() const { return m_dir.path() / "root"; }
  // "https://127.0.0.1:PORT" + path
  std::string url(const std::string& path) const;
  // The requests answered so far, one line each: status, body bytes sent and the Range header in quotes.
  std::vector<std::string> requests() const;

 private:
  TempDir m_dir;
  int m_port = 0;
  pid_t m_pid = -1;
};

// A publisher on HTTPS whose manifest requests are held unanswered until released; every other request is
// answered at once with 200 "{}". For tests of calls that must not wait for each other.
class HoldingPublisher {
 public:
  HoldingPublisher();
  // Releases whatever is still held, then stops.
  ~HoldingPublisher();
  HoldingPublisher(const HoldingPublisher&) = delete;
  HoldingPublisher& operator=(const HoldingPublisher&) = delete;

  std::string url() const { return m_server.url(); }
  // Waits until `count` manifest requests are held, at most `limit`; false when fewer arrived.
  bool wait_until_held(int count, std::chrono::seconds limit);
  int held() const;
  // Answers every held request, and every later one at once.
  void release();

 private:
  mutable std::mutex m_mutex;
  std::condition_variable m_changed;
  int m_held = 0;
  bool m_released = false;
  HttpsServer m_server;
};

// Events the code under test emitted, in order.
class RecordingSink final : public core::EventSink {
 public:
  void emit(std::string_view name, const core::Json& payload) override;
  std::vector<std::pair<std::string, core::Json>> events() const;
  void clear();
  // Calls `hook` with each event after it is recorded, on the emitting thread: a test acts at an exact moment
  // of a run (a pause as a step begins). An empty hook removes it.
  void on_emit(std::function<void(std::string_view name, const core::Json& payload)> hook);

 private:
  mutable std::mutex m_mutex;
  std::vector<std::pair<std::string, core::Json>> m_events;
  std::function<void(std::string_view, const core::Json&)> m_hook;
};

// While it lives, the calling thread, and every thread it starts, is held to file permissions even as root:
// the two capabilities that let root read and write past them leave its effective set (and come back at the
// end). Other threads keep theirs.
class PermissionsApplyToRoot {
 public:
  PermissionsApplyToRoot();
  ~PermissionsApplyToRoot();
  PermissionsApplyToRoot(const PermissionsApplyToRoot&) = delete;
  PermissionsApplyToRoot& operator=(const PermissionsApplyToRoot&) = delete;

 private:
  __user_cap_header_struct m_header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct m_saved[2]{};
  bool m_lowered = false;
};

// An application handle on a temp home, the in-memory credential store (unless one is given), the test CA
// as extra CA, and every base URL pointing at `server_url`.
struct TestApp {
  explicit TestApp(const std::string& server_url = "https://127.0.0.1:1",
                   core::CredentialStore* credentials = nullptr);
  TempDir home;
  store::MemoryCredentialStore memory_credentials;
  RecordingSink events;
  core::WorkerPool pool;
  std::unique_ptr<core::Context> ctx;
};

}  // namespace testsupport
