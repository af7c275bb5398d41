// SPDX-License-Identifier: MIT
// launcher-devhost: the launcher's command table served over loopback HTTP, so the real page can run in any
// browser against the real native code. A developer and test tool; never shipped.
#pragma once

#include <httplib.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/command.h"
#include "core/context.h"
#include "core/result.h"

namespace devhost {

enum class CredentialKind { secret_service, memory };

// The command line, as given.
struct Options {
  std::string host = "127.0.0.1";  // always a loopback address
  int port = 0;                    // 0: any free port
  std::optional<std::string> auth_url;
  std::optional<std::string> api_url;
  std::optional<std::string> website_url;
  std::optional<std::string> publishable_key;
  std::optional<std::string> update_pubkey;
  std::optional<std::filesystem::path> ca_file;
  CredentialKind credentials = CredentialKind::secret_service;
  std::optional<std::filesystem::path> page_dir;
  std::optional<std::filesystem::path> self_path;
  // What the folder dialog answers: the dev host has no desktop to ask.
  std::optional<std::filesystem::path> folder_choice;
  bool help = false;
};

// The dev host's stand-in for the player's desktop: the folder dialog answers --folder-choice, and a folder
// to show is only checked (a browser tab opens no file manager, as it opens no address either).
class DevhostDesktop final : public core::Desktop {
 public:
  explicit DevhostDesktop(std::optional<std::filesystem::path> choice) : m_choice(std::move(choice)) {}
  [[nodiscard]] core::Result<std::optional<std::filesystem::path>> choose_folder(
      const std::filesystem::path& start) override;
  [[nodiscard]] core::Result<void> open_folder(const std::filesystem::path& folder) override;

 private:
  std::optional<std::filesystem::path> m_choice;
};

// The usage text printed for --help and after a bad command line.
[[nodiscard]] std::string usage();

// Reads the arguments after the program name; the error text names the offending flag or value.
[[nodiscard]] core::Result<Options> parse_options(const std::vector<std::string>& args);

// The compiled-in settings with the command line's replacements applied (URLs lose trailing slashes).
[[nodiscard]] core::Result<core::Settings> settings_from(const Options& options);

// A random token for one run: 64 hex digits from the kernel's random source.
[[nodiscard]] core::Result<std::string> make_token();

// The event sink of the dev host: every event goes to each connected /events stream as one server-sent event.
class EventHub final : public core::EventSink {
 public:
  // One connected stream's queue of encoded events.
  struct Stream {
    std::deque<std::string> pending;
    bool closed = false;
    std::uint64_t start = 0;  // how many events were emitted before it subscribed
  };

  void emit(std::string_view name, const core::Json& payload) override;

  // Registers a new stream; events emitted from now on are queued for it.
  [[nodiscard]] std::shared_ptr<Stream> subscribe();
  void unsubscribe(const std::shared_ptr<Stream>& stream);

  // The stream's next text to send: queued events, a keep-alive comment after `idle` without any, or nothing
  // once the stream or the hub is closed.
  [[nodiscard]] std::optional<std::string> next(const std::shared_ptr<Stream>& stream,
                                                std::chrono::milliseconds idle);

  // Ends every stream, now and later; used when the dev host stops.
  void close_all();

  // How many streams are connected.
  [[nodiscard]] std::size_t stream_count() const;

  // The number of events emitted so far. Every event carries its number as its SSE id, and every answer
  // carries this count, so the page can hold an answer until the events sent before it have arrived.
  [[nodiscard]] std::uint64_t sequence() const;

 private:
  mutable std::mutex m_mutex;
  std::uint64_t m_sequence = 0;
  std::condition_variable m_changed;
  std::vector<std::shared_ptr<Stream>> m_streams;
  bool m_closed = false;
};

// Where the page's files come from: a directory on disk, or the files built into the program.
struct PageSource {
  std::optional<std::filesystem::path> dir;  // empty: the embedded page, when this build has one
};

// A page file ready to send.
struct PageFile {
  std::string media_type;
  std::string bytes;
};

// Whether this build carries the embedded page.
[[nodiscard]] bool has_embedded_page();

// The file at a request path ("/" means "/index.html"), or nothing when there is none. Paths that climb out
// of the page directory are never served.
[[nodiscard]] std::optional<PageFile> find_page_file(const PageSource& source, std::string_view path);

// index.html with the bridge script tag placed at the start of its head, so the bridge exists before any of
// the page's own scripts run.
[[nodiscard]] std::string inject_bridge(std::string_view index_html);

// The path the bridge script is served under.
inline constexpr std::string_view bridge_path = "/__brisvane__/bridge.js";

// The bridge script: defines window.__BRISVANE__ for a page served by this dev host.
[[nodiscard]] std::string bridge_script(std::string_view token, std::string_view website_base_url,
                                        std::string_view launcher_version = {},
                                        std::string_view updated_from = {});

// What the route sets need besides the server.
struct Host {
  core::Context& ctx;
  const std::vector<core::Command>& table;
  EventHub& events;
  PageSource page;
  std::string token;
  std::chrono::milliseconds keep_alive{15000};   // comment sent on an idle event stream
  std::function<void(int status)> request_exit;  // asks the program to stop with that exit status
  std::mutex sync_commands{};  // sync commands run one at a time, as on a window's main thread
};

// Adds every route and the token and Host checks to the server. `port` is the port it listens on.
void add_routes(httplib::Server& server, Host& host, int port);

// The self-updater's and the process's routes (/updater/check, /updater/download-and-install,
// /process/restart).
void add_update_routes(httplib::Server& server, Host& host);

// The server's task queue: a thread for every connection as it comes (idle ones are reused, and end after a
// while), so neither a burst of connections nor calls that wait long make others wait.
class GrowingTaskQueue final : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> task) override { m_pool->submit(std::move(task)); }
  // Finishes what runs and joins the threads.
  void shutdown() override { m_pool.reset(); }

 private:
  std::unique_ptr<core::WorkerPool> m_pool = std::make_unique<core::WorkerPool>();
};

// Writes a JSON answer.
void answer_json(httplib::Response& response, int status, const core::Json& body);

}  // namespace devhost
