// SPDX-License-Identifier: MIT
// Side-by-side timings of what the install pipeline does with gigabytes, against the commands a player would
// otherwise script. A real nginx serves the files over TLS on 127.0.0.1 (the test CA, its own config and a
// free port); our side is the launcher's own `install_update`, asked through launcher-devhost as the page
// asks it. Ours and the reference take turns, each row runs three times, and the table shows the medians and
// their ratio (ours / reference). Only ratios mean anything on a shared machine.
//
//   transfer_rows [--runs N] [--rows 1,2,3,4] [--devhost PATH]   (rows 1 to 10)
//
// Rows 5, 6 and 7 (only when asked for) repeat rows 1, 2 and 3 with the reference's output flushed to the
// disk too (`sync`), as ours is: they show how much of a row the disk's own speed decides.
// Rows 9 and 10 (only when asked for) are about broken downloads: 9 kills the dev host (kill -9) at 60% of a
// 1 GiB content file and compares what the rerun fetches (nginx's own count of body bytes) with what was
// missing; 10 runs a 1 GiB download through a relay that breaks the connection 10 times against the same
// download through the relay unbroken, in this process with the retry waits set to zero.
//   transfer_rows --write-shell-zip PATH     (only writes the fresh-install row's archive, for profiling)
//
// The files nginx serves live in /dev/shm (the server's side of a network); everything the launcher and the
// reference commands write goes to the temp directory's disk.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/http.h"
#include "core/json.h"
#include "install/pipeline.h"
#include "store/config.h"
#include "test_support.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t mib = 1ull << 20;
constexpr std::uint64_t gib = 1ull << 30;
constexpr std::size_t block = 1 << 20;
constexpr const char* shell_version = "1.0.0";

[[noreturn]] void die(const std::string& text) {
  throw std::runtime_error(text);
}

// ---- bytes ----------------------------------------------------------------------------------------------

// Fast deterministic filler: a xorshift stream per (seed, offset) block, so any file is reproducible.
void fill_random(std::uint64_t seed, std::uint64_t offset, char* out, std::size_t length) {
  std::uint64_t state = (seed + 1) * 0x9E3779B97F4A7C15ull ^ (offset + 0x632BE59BD9B4E019ull);
  for (std::size_t i = 0; i < length; i += 8) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    const std::uint64_t word = state * 0x2545F4914F6CDD1Dull;
    std::memcpy(out + i, &word, std::min<std::size_t>(8, length - i));
  }
}

// Half random, half text: what game files compress like.
void fill_game(std::uint64_t seed, std::uint64_t offset, char* out, std::size_t length) {
  fill_random(seed, offset, out, length);
  static constexpr std::string_view phrase = "runway heading 270, wind calm, cleared to land; ";
  for (std::size_t i = length / 2; i < length; ++i) out[i] = phrase[(offset + i) % phrase.size()];
}

struct Digest {
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  Digest() { EVP_DigestInit_ex(context, EVP_sha256(), nullptr); }
  ~Digest() { EVP_MD_CTX_free(context); }
  void update(const char* data, std::size_t length) { EVP_DigestUpdate(context, data, length); }
  std::string hex() {
    unsigned char value[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context, value, &length);
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
      text.push_back(digits[value[i] >> 4]);
      text.push_back(digits[value[i] & 15]);
    }
    return text;
  }
};

// Writes `size` random bytes to `path` and yields their SHA-256.
std::string write_random_file(const fs::path& path, std::uint64_t seed, std::uint64_t size) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) die("cannot write " + path.string());
  Digest digest;
  std::vector<char> buffer(block);
  for (std::uint64_t offset = 0; offset < size; offset += block) {
    const auto length = static_cast<std::size_t>(std::min<std::uint64_t>(block, size - offset));
    fill_random(seed, offset, buffer.data(), length);
    digest.update(buffer.data(), length);
    out.write(buffer.data(), static_cast<std::streamsize>(length));
  }
  out.close();
  if (!out) die("cannot write " + path.string());
  return digest.hex();
}

std::string file_digest(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  Digest digest;
  std::vector<char> buffer(block);
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    digest.update(buffer.data(), static_cast<std::size_t>(in.gcount()));
  }
  return digest.hex();
}

// A game shell of `files` files totalling about `total` bytes, deflated at the fast level: one bundle with
// its executable, the rest resources spread over a few folders.
void write_shell_zip(const fs::path& path, int files, std::uint64_t total) {
  archive* writer = archive_write_new();
  archive_write_set_format_zip(writer);
  archive_write_set_format_option(writer, "zip", "compression-level", "1");
  if (archive_write_open_filename(writer, path.c_str()) != ARCHIVE_OK) die("cannot write " + path.string());
  const std::uint64_t each = total / static_cast<std::uint64_t>(files);
  std::vector<char> buffer(block);
  for (int file = 0; file < files; ++file) {
    const std::string name = file == 0 ? "Game.app/Contents/MacOS/game"
                                       : "Game.app/Contents/Resources/pack" + std::to_string(file % 16) +
                                             "/asset" + std::to_string(file) + ".bin";
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, name.c_str());
    archive_entry_set_filetype(entry, AE_IFREG);
    archive_entry_set_perm(entry, file == 0 ? 0755 : 0644);
    archive_entry_set_size(entry, static_cast<la_int64_t>(each));
    archive_write_header(writer, entry);
    for (std::uint64_t offset = 0; offset < each; offset += block) {
      const auto length = static_cast<std::size_t>(std::min<std::uint64_t>(block, each - offset));
      fill_game(static_cast<std::uint64_t>(file), offset, buffer.data(), length);
      archive_write_data(writer, buffer.data(), length);
    }
    archive_entry_free(entry);
  }
  if (archive_write_close(writer) != ARCHIVE_OK) die("cannot finish " + path.string());
  archive_write_free(writer);
}

// ---- processes ------------------------------------------------------------------------------------------

struct Child {
  pid_t pid = -1;
  int stdout_fd = -1;
};

Child spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env = {},
            bool capture_stdout = false) {
  std::vector<std::string> env_text;
  std::set<std::string> replaced;
  for (const auto& entry : extra_env) replaced.insert(entry.substr(0, entry.find('=')));
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    if (!replaced.contains(entry.substr(0, entry.find('=')))) env_text.push_back(entry);
  }
  env_text.insert(env_text.end(), extra_env.begin(), extra_env.end());
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> env;
  for (auto& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  int pipe_fds[2] = {-1, -1};
  if (capture_stdout) {
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) die("pipe failed");
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  }
  Child child;
  const int error = posix_spawnp(&child.pid, args[0], &actions, nullptr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  if (capture_stdout) {
    ::close(pipe_fds[1]);
    child.stdout_fd = pipe_fds[0];
  }
  if (error != 0) die("cannot start " + argv[0] + ": " + std::strerror(error));
  return child;
}

int wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void run_checked(const std::vector<std::string>& argv) {
  const Child child = spawn(argv);
  if (const int status = wait_for(child.pid); status != 0) {
    std::string line;
    for (const auto& a : argv) line += a + " ";
    die("command failed (" + std::to_string(status) + "): " + line);
  }
}

std::string read_line(int fd) {
  std::string line;
  char c = 0;
  while (::read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
  return line;
}

int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) die("no free port");
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

bool accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

// ---- servers --------------------------------------------------------------------------------------------

// nginx with its own prefix, config and port; stopped when this goes away.
class Nginx {
 public:
  Nginx(const fs::path& prefix, const fs::path& www, const testsupport::TestCa& ca) {
    fs::create_directories(prefix / "temp");
    for (int attempt = 0; attempt < 5 && m_pid < 0; ++attempt) {
      m_port = free_port();
      const fs::path conf = prefix / "nginx.conf";
      std::ofstream(conf) << config(prefix, www, ca);
      const Child child = spawn(
          {"nginx", "-p", prefix.string() + "/", "-c", conf.string(), "-e", (prefix / "error.log").string()});
      for (int i = 0; i < 500; ++i) {
        if (accepts(m_port)) {
          m_pid = child.pid;
          break;
        }
        if (::waitpid(child.pid, nullptr, WNOHANG) == child.pid) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    if (m_pid < 0) die("nginx did not start; see " + (prefix / "error.log").string());
  }
  ~Nginx() {
    ::kill(m_pid, SIGTERM);
    wait_for(m_pid);
  }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(m_port); }
  int port() const { return m_port; }
  // One line per request under /counted/: status and body bytes sent.
  static fs::path counted_log(const fs::path& prefix) { return prefix / "counted.log"; }

 private:
  std::string config(const fs::path& prefix, const fs::path& www, const testsupport::TestCa& ca) const {
    std::ostringstream c;
    c << "daemon off;\n";
    // The served files and temp folders belong to whoever runs the bench; workers must be able to read them.
    if (::geteuid() == 0) c << "user root;\n";
    c << "worker_processes 1;\n"
      << "pid " << (prefix / "nginx.pid").string() << ";\n"
      << "error_log " << (prefix / "error.log").string() << " warn;\n"
      << "events { worker_connections 64; }\n"
      << "http {\n"
      << "  access_log off;\n"
      << "  sendfile on;\n"
      << "  default_type application/octet-stream;\n"
      << "  log_format counted '$status $body_bytes_sent';\n"
      << "  client_body_temp_path " << (prefix / "temp").string() << ";\n"
      << "  proxy_temp_path " << (prefix / "temp").string() << ";\n"
      << "  server {\n"
      << "    listen 127.0.0.1:" << m_port << " ssl;\n"
      << "    ssl_certificate " << ca.cert_file.string() << ";\n"
      << "    ssl_certificate_key " << ca.key_file.string() << ";\n"
      << "    root " << www.string() << ";\n"
      << "    location = /launcher/manifest {\n"
      << "      default_type application/json;\n"
      << "      alias " << (www / "manifest.json").string() << ";\n"
      << "    }\n"
      // What row 9 fetches: each request's body bytes are logged, as nginx counts them.
      << "    location /counted/ {\n"
      << "      alias " << www.string() << "/;\n"
      << "      access_log " << counted_log(prefix).string() << " counted;\n"
      << "    }\n"
      << "    location /slow/ {\n"
      << "      alias " << www.string() << "/;\n"
      << "      limit_rate 100m;\n"
      << "    }\n"
      << "  }\n"
      << "}\n";
    return c.str();
  }
  pid_t m_pid = -1;
  int m_port = 0;
};

// launcher-devhost on its own home, talking to nginx as its publisher API; stopped when this goes away.
class Devhost {
 public:
  Devhost(const fs::path& binary, const fs::path& home, const std::string& api_url, const fs::path& ca_file) {
    const Child child = spawn(
        {binary.string(), "--api-url", api_url, "--ca-file", ca_file.string(), "--credentials", "memory"},
        {"HOME=" + home.string(), "XDG_CONFIG_HOME=" + (home / "config").string(),
         "XDG_DATA_HOME=" + (home / "data").string(), "XDG_CACHE_HOME=" + (home / "cache").string()},
        true);
    m_pid = child.pid;
    const std::string line = read_line(child.stdout_fd);
    ::close(child.stdout_fd);
    // "devhost listening on http://127.0.0.1:PORT/ token TOKEN"
    const auto url_at = line.find("http://");
    const auto token_at = line.find(" token ");
    if (url_at == std::string::npos || token_at == std::string::npos) die("devhost said: " + line);
    m_url = line.substr(url_at, token_at - url_at);
    while (m_url.ends_with('/')) m_url.pop_back();
    m_token = line.substr(token_at + 7);
    auto client = core::http::Client::create({});
    if (!client) die(client.error());
    m_client.emplace(std::move(*client));
  }
  pid_t pid() const { return m_pid; }
  ~Devhost() {
    ::kill(m_pid, SIGTERM);
    wait_for(m_pid);
  }
  // Runs install_update to its end; fails the bench when the launcher reports an error.
  void install_update() {
    auto answer = ask_install_update();
    if (!answer) die(answer.error());
  }
  // The same, for a run that may be cut short: its error instead of failing the bench.
  core::Result<void> ask_install_update() {
    core::http::Request request;
    request.method = "POST";
    request.url = m_url + "/invoke/install_update";
    request.headers = {{"X-Launcher-Token", m_token}, {"Content-Type", "application/json"}};
    request.body = "{}";
    auto response = m_client->fetch(request);
    if (!response) return core::fail("install_update: " + response.error());
    const auto answer = core::Json::parse(response->body, nullptr, false);
    if (!answer.is_object() || !answer.contains("ok"))
      return core::fail("install_update answered " + response->body);
    return {};
  }

 private:
  pid_t m_pid = -1;
  std::string m_url;
  std::string m_token;
  std::optional<core::http::Client> m_client;
};

// A TCP relay on 127.0.0.1 in front of a server, which cuts the connections it is told to after a number of
// bytes towards the client: what a line that drops does to a download, with the server's TLS passed through
// untouched. Connections run in order of arrival; those beyond the list run whole.
class DroppingRelay {
 public:
  explicit DroppingRelay(int upstream_port) : m_upstream(upstream_port) {
    m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(m_listener, 16) != 0)
      die("the relay cannot listen");
    socklen_t length = sizeof address;
    ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length);
    m_port = ntohs(address.sin_port);
    m_thread = std::thread([this] { accept_all(); });
  }
  ~DroppingRelay() {
    m_stopping = true;
    ::shutdown(m_listener, SHUT_RDWR);
    m_thread.join();
    {
      std::lock_guard lock(m_mutex);
      for (const int fd : m_open) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : m_connections) t.join();
    ::close(m_listener);
  }
  DroppingRelay(const DroppingRelay&) = delete;
  DroppingRelay& operator=(const DroppingRelay&) = delete;

  std::string url() const { return "https://127.0.0.1:" + std::to_string(m_port); }
  // The next connections are cut after these many bytes towards the client, one count each.
  void cut_next(std::vector<std::uint64_t> after) {
    std::lock_guard lock(m_mutex);
    m_cuts = std::move(after);
    m_next_cut = 0;
  }
  int cuts_made() const { return m_cuts_made; }

 private:
  void accept_all() {
    for (;;) {
      const int client = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0 || m_stopping) {
        if (client >= 0) ::close(client);
        return;
      }
      std::optional<std::uint64_t> cut;
      {
        std::lock_guard lock(m_mutex);
        if (m_next_cut < m_cuts.size()) cut = m_cuts[m_next_cut++];
        m_open.insert(client);
      }
      m_connections.emplace_back([this, client, cut] { relay(client, cut); });
    }
  }

  void relay(int client, std::optional<std::uint64_t> cut) {
    const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(m_upstream));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
      pump(client, server, cut);
    ::close(server);
    {
      std::lock_guard lock(m_mutex);
      m_open.erase(client);
    }
    ::close(client);
  }

  // Moves bytes both ways until either side closes, or the cut towards the client is reached.
  void pump(int client, int server, std::optional<std::uint64_t> cut) {
    std::vector<char> buffer(256 * 1024);
    std::uint64_t to_client = 0;
    pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      for (int side = 0; side < 2; ++side) {
        if ((fds[side].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        std::size_t want = buffer.size();
        if (side == 1 && cut)
          want = static_cast<std::size_t>(std::min<std::uint64_t>(want, *cut - to_client));
        const ssize_t got = ::read(fds[side].fd, buffer.data(), want);
        if (got <= 0) return;
        if (!write_all(fds[1 - side].fd, buffer.data(), static_cast<std::size_t>(got))) return;
        if (side == 1) {
          to_client += static_cast<std::uint64_t>(got);
          if (cut && to_client >= *cut) {
            ++m_cuts_made;
            return;
          }
        }
      }
    }
  }

  static bool write_all(int fd, const char* data, std::size_t length) {
    while (length > 0) {
      const ssize_t put = ::write(fd, data, length);
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) return false;
      data += put;
      length -= static_cast<std::size_t>(put);
    }
    return true;
  }

  int m_upstream;
  int m_listener = -1;
  int m_port = 0;
  std::atomic<bool> m_stopping{false};
  std::atomic<int> m_cuts_made{0};
  std::mutex m_mutex;
  std::vector<std::uint64_t> m_cuts;
  std::size_t m_next_cut = 0;
  std::set<int> m_open;
  std::thread m_thread;
  std::vector<std::thread> m_connections;  // touched by the accepting thread only, until it has ended
};

// ---- the launcher's files -------------------------------------------------------------------------------

struct Home {
  fs::path root;
  fs::path config_dir() const { return root / "config" / "com.brisvane.launcher"; }
  fs::path game_dir() const { return root / "data" / "com.brisvane.launcher" / "game"; }
  fs::path content_dir() const { return root / "data" / "com.brisvane.launcher" / "content"; }

  void write_config(bool shell_installed) const {
    store::Config config;
    config.accounts = {{"pilot@example.com", false}};
    config.active_email = "pilot@example.com";
    if (shell_installed) config.installed_shell_version = shell_version;
    fs::create_directories(config_dir());
    std::ofstream(config_dir() / "config.json", std::ios::trunc) << store::encode_config(config);
  }
  // A game that counts as installed, so that only the content step runs.
  void install_small_game() const {
    fs::remove_all(game_dir());
    fs::create_directories(game_dir() / "Game.app" / "Contents" / "MacOS");
    std::ofstream(game_dir() / "Game.app" / "Contents" / "MacOS" / "game") << "#!/bin/sh\n";
    write_config(true);
  }
};

struct Content {
  std::string name;
  std::string url;
  std::string sha256;
  std::uint64_t size = 0;
};

void write_manifest(const fs::path& www, const std::string& download_url, const std::string& sha256,
                    std::uint64_t size, const std::vector<Content>& content) {
  core::Json manifest = core::Json::object();
  manifest["version"] = "1.0.0";
  manifest["shellVersion"] = shell_version;
  manifest["downloadUrl"] = download_url;
  if (sha256.empty())
    manifest["sha256"] = nullptr;
  else
    manifest["sha256"] = sha256;
  manifest["sizeBytes"] = size;
  core::Json list = core::Json::array();
  for (const auto& file : content) {
    core::Json entry = core::Json::object();
    entry["name"] = file.name;
    entry["url"] = file.url;
    entry["sha256"] = file.sha256;
    entry["sizeBytes"] = file.size;
    list.push_back(entry);
  }
  manifest["content"] = list;
  std::ofstream(www / "manifest.json", std::ios::trunc) << manifest.dump();
}

// ---- measuring ------------------------------------------------------------------------------------------

// Writes back whatever earlier steps left dirty, so no run pays for another's data.
void settle() {
  ::sync();
}

double seconds_of(const std::function<void()>& work) {
  const auto start = Clock::now();
  work();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// CPU seconds (user and system) that one running process has used so far, all its threads together.
double process_cpu_seconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // Fields after the command name, which is in parentheses and may hold spaces.
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i)
    if (i == 14 || i == 15) ticks += std::stod(field);
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// CPU seconds of every child process that has ended and been waited for.
double children_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_CHILDREN, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double median(std::vector<double> values) {
  std::ranges::sort(values);
  return values[values.size() / 2];
}

struct Row {
  std::string what;
  std::string reference;
  std::string target;
  std::function<void()> prepare;  // untimed, before each run of either side
  std::function<void()> ours;
  std::function<void()> theirs;
  // Untimed, once the machine has settled, just before the timed run; told whose run it is.
  std::function<void(bool our_turn)> just_before = [](bool) {};
  // The reference runs in our process too (our own code, another way), so its CPU is counted there.
  bool reference_in_process = false;
};

// CPU time is shown beside the wall time in the log: on a busy machine it tells what each side costs even
// when the wall time mostly tells how much of the machine it got.
void run_row(const Row& row, int runs, pid_t our_process) {
  std::vector<double> ours;
  std::vector<double> theirs;
  std::vector<double> our_cpu;
  std::vector<double> their_cpu;
  for (int run = 0; run < runs; ++run) {
    // Alternate who goes first, so neither side always meets the other's leftovers.
    for (int side = 0; side < 2; ++side) {
      const bool our_turn = (side == 0) == (run % 2 == 0);
      row.prepare();
      settle();
      row.just_before(our_turn);
      auto cpu = [&] {
        return our_turn || row.reference_in_process ? process_cpu_seconds(our_process)
                                                    : children_cpu_seconds();
      };
      const double cpu_before = cpu();
      const double took = seconds_of(our_turn ? row.ours : row.theirs);
      const double cpu_used = cpu() - cpu_before;
      (our_turn ? ours : theirs).push_back(took);
      (our_turn ? our_cpu : their_cpu).push_back(cpu_used);
      std::cerr << "  " << row.what << " run " << run + 1 << (our_turn ? " ours " : " reference ") << took
                << " s, cpu " << cpu_used << " s\n";
    }
  }
  const double a = median(ours);
  const double b = median(theirs);
  char line[512];
  std::snprintf(line, sizeof line, "| %s | %s | %.2f s | %.2f s | %.2f | %s |", row.what.c_str(),
                row.reference.c_str(), a, b, a / b, row.target.c_str());
  std::cout << line << std::endl;
  std::cerr << "  " << row.what << ": cpu medians ours " << median(our_cpu) << " s, reference "
            << median(their_cpu) << " s\n";
}

void check_space(const fs::path& dir, std::uint64_t needed) {
  struct statvfs info {};
  if (::statvfs(dir.c_str(), &info) != 0) die("cannot read the free space of " + dir.string());
  const std::uint64_t free = static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
  if (free < needed)
    die(dir.string() + " has " + std::to_string(free / gib) + " GiB free; the bench needs " +
        std::to_string(needed / gib) + " GiB");
}

void remove_contents(const fs::path& dir) {
  std::error_code ignored;
  fs::remove_all(dir, ignored);
}

// The lines of a file that grows as nginx writes its log; none while it does not exist.
std::vector<std::string> lines_of(const fs::path& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Waits until the log holds `count` lines: nginx writes a request's line once it has finished with it.
void wait_for_lines(const fs::path& path, std::size_t count) {
  for (int i = 0; i < 1000 && lines_of(path).size() < count; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (lines_of(path).size() < count) die("nginx did not log the request in " + path.string());
}

// The body bytes of the counted log's lines from `first` on ("STATUS BYTES" each).
std::uint64_t body_bytes_logged(const fs::path& path, std::size_t first) {
  const auto lines = lines_of(path);
  std::uint64_t total = 0;
  for (std::size_t i = first; i < lines.size(); ++i)
    total += std::stoull(lines[i].substr(lines[i].find(' ') + 1));
  return total;
}

void print_byte_row(const std::string& what, const std::string& reference, const std::string& target,
                    const std::vector<double>& ours, const std::vector<double>& theirs) {
  const double a = median(ours);
  const double b = median(theirs);
  char line[512];
  std::snprintf(line, sizeof line, "| %s | %s | %.1f MiB | %.1f MiB | %.3f | %s |", what.c_str(),
                reference.c_str(), a / static_cast<double>(mib), b / static_cast<double>(mib), a / b,
                target.c_str());
  std::cout << line << std::endl;
}

struct Options {
  int runs = 3;
  std::set<int> rows = {1, 2, 3, 4};
  fs::path devhost;
};

Options parse(int argc, char** argv) {
  Options options;
  options.devhost = fs::canonical("/proc/self/exe").parent_path() / "launcher-devhost";
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (i + 1 >= argc) die("usage: transfer_rows [--runs N] [--rows 1,2,3,4] [--devhost PATH]");
    const std::string value = argv[++i];
    if (flag == "--runs") {
      options.runs = std::max(1, std::stoi(value));
    } else if (flag == "--rows") {
      options.rows.clear();
      std::stringstream list(value);
      for (std::string item; std::getline(list, item, ',');) options.rows.insert(std::stoi(item));
    } else if (flag == "--devhost") {
      options.devhost = value;
    } else {
      die("unknown option " + flag);
    }
  }
  return options;
}

int run(int argc, char** argv) {
  // For profiling the unpack by hand: only write the shell archive of the fresh-install row.
  if (argc == 3 && std::string_view(argv[1]) == "--write-shell-zip") {
    write_shell_zip(argv[2], 2000, gib);
    return 0;
  }
  const Options options = parse(argc, argv);
  testsupport::TempDir work;        // the player's disk: the launcher's home and the reference's files
  const fs::path shm = "/dev/shm";  // the server's side
  check_space(work.path(), 8 * gib);
  check_space(shm, (options.rows.contains(4) ? 6 : 2) * gib + gib / 2);
  const fs::path www = shm / ("brisvane-bench-" + std::to_string(::getpid()));
  struct Cleanup {
    fs::path dir;
    ~Cleanup() { remove_contents(dir); }
  } cleanup{www};
  fs::create_directories(www);

  const auto& ca = testsupport::test_ca();
  Nginx nginx(work.path() / "nginx", www, ca);
  const Home home{work.path() / "home"};
  Devhost devhost(options.devhost, home.root, nginx.url(), ca.ca_file);
  const fs::path theirs = work.path() / "reference";
  const std::string ca_file = ca.ca_file.string();
  auto curl = [&](const std::string& url, const fs::path& out) {
    run_checked({"curl", "-sS", "--fail", "--cacert", ca_file, "-o", out.string(), url});
  };
  auto dgst = [&](std::vector<std::string> files) {
    std::vector<std::string> argv = {"openssl", "dgst", "-sha256"};
    argv.insert(argv.end(), files.begin(), files.end());
    const Child child = spawn(argv, {}, true);
    // The digests go nowhere but must be read, as a script would.
    char buffer[4096];
    while (::read(child.stdout_fd, buffer, sizeof buffer) > 0) {
    }
    ::close(child.stdout_fd);
    if (wait_for(child.pid) != 0) die("openssl dgst failed");
  };

  std::cout << "| What | Reference, same run | Ours (median) | Reference (median) | Ratio | Target |\n"
            << "|---|---|---|---|---|---|" << std::endl;

  if (options.rows.contains(1) || options.rows.contains(2)) {
    std::cerr << "making a 1 GiB content file\n";
    const std::string sha = write_random_file(www / "content" / "big_P.pak", 1, gib);
    const fs::path placed = home.content_dir() / "big_P.pak";
    // Rows 5 and 6 are rows 1 and 2 with the reference's file flushed to the disk as ours is: what the disk
    // itself costs.
    for (const int number : {1, 2, 5, 6}) {
      if (!options.rows.contains(number)) continue;
      const bool slow = number == 2 || number == 6;
      const bool durable = number >= 5;
      const std::string url = nginx.url() + (slow ? "/slow" : "") + "/content/big_P.pak";
      write_manifest(www, nginx.url() + "/shell/none.zip", "", 0, {{"big_P.pak", url, sha, gib}});
      home.install_small_game();
      std::string reference = slow ? "`curl -o F URL`" : "`curl -o F URL` then `openssl dgst -sha256 F`";
      if (durable) reference += ", then `sync F`";
      Row row{.what = slow ? "1 GiB content file, server limited to 100 MiB/s"
                           : "1 GiB content file: download + verify",
              .reference = reference,
              .target = durable ? "(the disk's share)"
                        : slow  ? "<= 1.02"
                                : "<= 1.00",
              .prepare =
                  [&] {
                    remove_contents(home.content_dir());
                    remove_contents(theirs);
                    fs::create_directories(theirs);
                  },
              .ours =
                  [&] {
                    devhost.install_update();
                    if (fs::file_size(placed) != gib) die("the content file was not placed");
                  },
              .theirs =
                  [&] {
                    const fs::path file = theirs / "big_P.pak";
                    curl(url, file);
                    if (!slow) dgst({file.string()});
                    if (durable) run_checked({"sync", file.string()});
                  }};
      run_row(row, options.runs, devhost.pid());
    }
    remove_contents(www / "content");
    remove_contents(home.content_dir());
  }

  if (options.rows.contains(3) || options.rows.contains(7) || options.rows.contains(8)) {
    std::cerr << "making a 1 GiB game shell of 2,000 files\n";
    const fs::path zip = www / "shell" / "game.zip";
    fs::create_directories(zip.parent_path());
    write_shell_zip(zip, 2000, gib);
    const std::string sha = file_digest(zip);
    const std::uint64_t size = fs::file_size(zip);
    const std::string url = nginx.url() + "/shell/game.zip";
    write_manifest(www, url, sha, size, {});
    // Row 7 is row 3 with the reference's unpacked files flushed to the disk as ours are.
    for (const int number : {3, 7}) {
      if (!options.rows.contains(number)) continue;
      const bool durable = number == 7;
      Row row{.what = "fresh install, 1 GiB game shell zip of 2,000 files",
              .reference = durable ? "`curl -o`, `openssl dgst`, `bsdtar -xf`, `sync -f` in a row"
                                   : "`curl -o`, `openssl dgst`, `bsdtar -xf` in a row",
              .target = durable ? "(the disk's share)" : "<= 1.05",
              .prepare =
                  [&] {
                    remove_contents(home.game_dir());
                    remove_contents(home.root / "cache");
                    home.write_config(false);
                    remove_contents(theirs);
                    fs::create_directories(theirs / "game");
                  },
              .ours =
                  [&] {
                    devhost.install_update();
                    if (!fs::is_regular_file(home.game_dir() / "Game.app" / "Contents" / "MacOS" / "game"))
                      die("the game was not unpacked");
                  },
              .theirs =
                  [&] {
                    const fs::path archive = theirs / "download.zip";
                    curl(url, archive);
                    dgst({archive.string()});
                    run_checked({"bsdtar", "-xf", archive.string(), "-C", (theirs / "game").string()});
                    if (durable) run_checked({"sync", "-f", (theirs / "game").string()});
                  }};
      run_row(row, options.runs, devhost.pid());
    }
    // Row 8: the same install while another program's gigabyte waits to be written to the same disk, against
    // the same install on a quiet disk. The launcher flushes only what it wrote, so the other program's
    // writes are not its to wait for.
    if (options.rows.contains(8)) {
      const fs::path noise = work.path() / "another-program.bin";
      Row row{.what = "fresh install, 1 GiB game shell, another program's 1 GiB waiting to be written",
              .reference = "the same install on a quiet disk",
              .target = "<= 1.10",
              .prepare =
                  [&] {
                    remove_contents(noise);
                    remove_contents(home.game_dir());
                    remove_contents(home.root / "cache");
                    home.write_config(false);
                  },
              .ours = [&] { devhost.install_update(); },
              .theirs = [&] { devhost.install_update(); },
              .just_before =
                  [&](bool our_turn) {
                    if (our_turn) write_random_file(noise, 7, gib);
                  }};
      run_row(row, options.runs, devhost.pid());
      remove_contents(noise);
    }
    remove_contents(www / "shell");
    remove_contents(home.game_dir());
    remove_contents(theirs);
  }

  if (options.rows.contains(4)) {
    std::cerr << "making 40 content files, 4 GiB\n";
    std::vector<Content> files;
    std::vector<std::string> paths;
    for (int i = 0; i < 40; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "pak%02d_P.pak", i);
      const std::uint64_t size = 4 * gib / 40;
      const fs::path path = home.content_dir() / name;
      const std::string sha = write_random_file(path, 100 + static_cast<std::uint64_t>(i), size);
      files.push_back({name, nginx.url() + "/content/" + name, sha, size});
      paths.push_back(path.string());
    }
    write_manifest(www, nginx.url() + "/shell/none.zip", "", 0, files);
    home.install_small_game();
    // Both sides read from the page cache: the files were just written and are now read once more.
    dgst(paths);
    Row row{.what = "no-change update, 40 current content files, 4 GiB",
            .reference = "`openssl dgst -sha256` over the 40 files, one process",
            .target = "<= 0.55",
            .prepare = [] {},
            .ours = [&] { devhost.install_update(); },
            .theirs = [&] { dgst(paths); }};
    run_row(row, options.runs, devhost.pid());
    remove_contents(home.content_dir());
  }
  if (options.rows.contains(9) || options.rows.contains(10)) {
    std::cerr << "making a 1 GiB content file\n";
    const std::string sha = write_random_file(www / "content" / "big_P.pak", 9, gib);
    const fs::path part = home.content_dir() / "big_P.part";
    const fs::path placed = home.content_dir() / "big_P.pak";

    // Row 9: kill -9 at 60%, then the rerun. nginx counts the body bytes each request was sent.
    if (options.rows.contains(9)) {
      const std::string url = nginx.url() + "/counted/content/big_P.pak";
      write_manifest(www, nginx.url() + "/shell/none.zip", "", 0, {{"big_P.pak", url, sha, gib}});
      const fs::path log = Nginx::counted_log(work.path() / "nginx");
      std::vector<double> fetched;
      std::vector<double> missing;
      for (int run = 0; run < options.runs; ++run) {
        remove_contents(home.content_dir());
        home.install_small_game();
        settle();
        {
          Devhost first(options.devhost, home.root, nginx.url(), ca.ca_file);
          const std::size_t logged = lines_of(log).size();
          std::atomic<bool> ended{false};
          std::thread install([&] {
            (void)first.ask_install_update();
            ended = true;
          });
          std::error_code error;
          while (!ended && (fs::file_size(part, error) < gib * 6 / 10 || error))
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          ::kill(first.pid(), SIGKILL);
          install.join();
          if (fs::exists(placed)) die("the download finished before the kill");
          wait_for_lines(log, logged + 1);
        }
        const std::uint64_t have = fs::file_size(part);
        const std::size_t before = lines_of(log).size();
        Devhost second(options.devhost, home.root, nginx.url(), ca.ca_file);
        second.install_update();
        if (fs::file_size(placed) != gib || file_digest(placed) != sha)
          die("the rerun did not place the file");
        wait_for_lines(log, before + 1);
        // Any further request would have been logged before the last one ended; a moment covers the order.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const std::uint64_t sent = body_bytes_logged(log, before);
        fetched.push_back(static_cast<double>(sent));
        missing.push_back(static_cast<double>(gib - have));
        std::cerr << "  kill at 60% run " << run + 1 << ": part file " << have << " bytes, rerun fetched "
                  << sent << " of the " << gib - have << " missing (" << lines_of(log).size() - before
                  << " request(s))\n";
      }
      print_byte_row("rerun after kill -9 at 60% of a 1 GiB content file: bytes fetched", "the bytes missing",
                     "<= 1.01", fetched, missing);
    }

    // Row 10: ten breaks against none, through the same relay in front of nginx, both in this process with
    // the retry waits set to zero, so only the cost of the breaks themselves shows.
    if (options.rows.contains(10)) {
      DroppingRelay relay(nginx.port());
      testsupport::TestApp app(nginx.url());
      app.ctx->settings.download_retry_wait = std::chrono::milliseconds(0);
      const Home local{app.home.path()};
      const fs::path local_placed = local.content_dir() / "big_P.pak";
      write_manifest(www, nginx.url() + "/shell/none.zip", "", 0,
                     {{"big_P.pak", relay.url() + "/content/big_P.pak", sha, gib}});
      constexpr int breaks = 10;
      int presses = 0;
      Row row{.what = "1 GiB content file, the connection broken 10 times, retry waits excluded",
              .reference = "the same download through the same relay, unbroken",
              .target = "<= 1.10",
              .prepare =
                  [&] {
                    remove_contents(local.content_dir());
                    local.install_small_game();
                    app.events.clear();
                  },
              .ours =
                  [&] {
                    relay.cut_next(std::vector<std::uint64_t>(breaks, gib / (breaks + 1)));
                    const int cuts_before = relay.cuts_made();
                    // The launcher retries a broken download 5 times by itself; then the player presses
                    // Resume, which continues the part file the same way.
                    core::Result<std::string> result = core::fail("not run");
                    for (presses = 1; presses <= 3; ++presses) {
                      const double took = seconds_of([&] { result = install::install_update(*app.ctx); });
                      std::cerr << "    run " << presses << " of install_update: " << took << " s, "
                                << (result ? std::string("done") : result.error()) << "\n";
                      if (result) break;
                    }
                    if (!result) die("the broken download did not finish: " + result.error());
                    if (relay.cuts_made() - cuts_before != breaks) die("the relay did not break 10 times");
                    if (fs::file_size(local_placed) != gib) die("the content file was not placed");
                  },
              .theirs =
                  [&] {
                    relay.cut_next({});
                    auto result = install::install_update(*app.ctx);
                    if (!result) die("the unbroken download failed: " + result.error());
                    if (fs::file_size(local_placed) != gib) die("the content file was not placed");
                  },
              .just_before = [](bool) {},
              .reference_in_process = true};
      run_row(row, options.runs, ::getpid());
      std::cerr << "  the broken download took " << presses << " run(s) of install_update\n";
      remove_contents(local.content_dir());
    }
    remove_contents(www / "content");
    remove_contents(home.content_dir());
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& error) {
    std::cerr << "transfer_rows: " << error.what() << "\n";
    return 1;
  }
}
