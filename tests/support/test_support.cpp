// SPDX-License-Identifier: MIT
#include "test_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace testsupport {

std::string read_file(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) throw std::runtime_error("cannot read " + path.string());
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

void write_file(const std::filesystem::path& path, std::string_view bytes, unsigned mode) {
  // A bare file name has an empty parent, which is not a directory that could be created.
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  {
    // The inner scope closes the file before its mode is changed. The explicit flush brings a late
    // write error, such as a full disk, to the check; the destructor would swallow it.
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!file.flush()) throw std::runtime_error("cannot write " + path.string());
  }
  std::filesystem::permissions(path, static_cast<std::filesystem::perms>(mode));
}

namespace {

void run(const std::string& command) {
  // The command goes through the shell with its output discarded, so the exception's command text
  // is all that a failure reports.
  if (std::system((command + " >/dev/null 2>&1").c_str()) != 0)
    throw std::runtime_error("command failed: " + command);
}

// Makes a CA in `dir` and a server certificate signed by it for `names` (subjectAltName entries).
TestCa make_ca(const std::filesystem::path& dir, const std::string& names) {
  std::filesystem::create_directories(dir);
  const std::string d = dir.string();
  // Here and below, -nodes leaves the private key unencrypted, so that no step and no server has
  // to ask for a passphrase.
  run("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj '/CN=Brisvane Test CA' -keyout " + d +
      "/ca.key -out " + d +
      "/ca.pem -addext basicConstraints=critical,CA:TRUE -addext keyUsage=keyCertSign,cRLSign");
  run("openssl req -newkey rsa:2048 -nodes -subj '/CN=test server' -keyout " + d + "/server.key -out " + d +
      "/server.csr");
  // The names are passed in an extension file at signing time, because by default `openssl x509
  // -req` does not copy extensions from the request.
  write_file(dir / "ext.cnf", "subjectAltName=" + names + "\nbasicConstraints=CA:FALSE\n");
  run("openssl x509 -req -in " + d + "/server.csr -CA " + d + "/ca.pem -CAkey " + d +
      "/ca.key -CAcreateserial -days 2 -out " + d + "/server.pem -extfile " + d + "/ext.cnf");
  return {dir / "ca.pem", dir / "server.pem", dir / "server.key"};
}

std::filesystem::path ca_root() {
  // One directory serves all the generated CAs. As a function-local static it is made on first use
  // and deleted with its contents when the process exits.
  static TempDir root;
  return root.path();
}

}  // namespace

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "brisvane-test-XXXXXX").string();
  // mkdtemp replaces the X's in the buffer itself, so `pattern` holds the real directory name
  // afterwards.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  m_path = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // A test may have taken permissions away from the directory, which would keep remove_all from
  // emptying it. The error_code overloads keep the destructor from throwing.
  std::filesystem::permissions(m_path, std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                               ignored);
  std::filesystem::remove_all(m_path, ignored);
}

const TestCa& test_ca() {
  static const TestCa ca = make_ca(ca_root() / "trusted", "IP:127.0.0.1,DNS:localhost");
  return ca;
}

const TestCa& untrusted_ca() {
  // It has the same names as the trusted certificate, so a client that rejects it can only be
  // objecting to the issuer.
  static const TestCa ca = make_ca(ca_root() / "untrusted", "IP:127.0.0.1,DNS:localhost");
  return ca;
}

const TestCa& wrong_host_ca() {
  static const TestCa ca = [] {
    // Signs with the trusted CA's key, which make_ca leaves next to ca.pem. The chain therefore
    // verifies, and only the name, elsewhere.example, does not fit 127.0.0.1.
    const TestCa& trusted = test_ca();
    const auto dir = ca_root() / "wrong-host";
    std::filesystem::create_directories(dir);
    const std::string d = dir.string();
    const std::string t = trusted.ca_file.parent_path().string();
    run("openssl req -newkey rsa:2048 -nodes -subj '/CN=elsewhere' -keyout " + d + "/server.key -out " + d +
        "/server.csr");
    write_file(dir / "ext.cnf", "subjectAltName=DNS:elsewhere.example\n");
    run("openssl x509 -req -in " + d + "/server.csr -CA " + t + "/ca.pem -CAkey " + t +
        "/ca.key -CAcreateserial -days 2 -out " + d + "/server.pem -extfile " + d + "/ext.cnf");
    return TestCa{trusted.ca_file, dir / "server.pem", dir / "server.key"};
  }();
  return ca;
}

HttpsServer::HttpsServer(const TestCa& ca)
    : m_server(std::make_unique<httplib::SSLServer>(ca.cert_file.c_str(), ca.key_file.c_str())) {
  if (!m_server->is_valid()) throw std::runtime_error("test HTTPS server could not load its certificate");
  // Binding already happens here, so port() and url() are valid before start() and handlers can
  // use them.
  m_port = m_server->bind_to_any_port("127.0.0.1");
  if (m_port <= 0) throw std::runtime_error("test HTTPS server could not bind");
}

HttpsServer::~HttpsServer() {
  stop();
}

void HttpsServer::start() {
  // listen_after_bind blocks until the server is stopped, hence the thread. start() returns only
  // once the server reports that it is running.
  m_thread = std::thread([this] { m_server->listen_after_bind(); });
  while (!m_server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

void HttpsServer::stop() {
  // The thread is not joinable before start() or after an earlier stop(), so calling stop() again,
  // as the destructor may, does nothing.
  if (m_thread.joinable()) {
    m_server->stop();
    m_thread.join();
  }
}

std::string HttpsServer::url() const {
  return "https://127.0.0.1:" + std::to_string(m_port);
}

namespace {

// A port on 127.0.0.1 that was free a moment ago: bound to learn its number, then closed.
int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The port in `address` is still 0, which lets the kernel choose one; getsockname then writes
  // the chosen number back into `address`. Another process may take the port after the close,
  // which is why callers retry with a new one.
  const bool ok = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
  if (fd >= 0) ::close(fd);
  if (!ok) throw std::runtime_error("no free port on 127.0.0.1");
  return ntohs(address.sin_port);
}

bool accepts_connections(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  if (fd >= 0) ::close(fd);
  return ok;
}

}  // namespace

namespace {

// Starts a server program with its output discarded and waits until it listens on `port`; -1 when it exited
// first or did not come up (it is killed then). Spawned rather than forked by hand: the test process runs
// server threads.
pid_t spawn_listening(const std::vector<std::string>& args, int port) {
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO})
    posix_spawn_file_actions_addopen(&files, fd, "/dev/null", O_RDWR, 0);
  std::vector<char*> argv;
  // The pointers refer to the strings in `args`, which stay alive through the spawn. The list must
  // end with a null pointer.
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawnp looks the program up in PATH and returns the error number instead of setting
  // errno.
  const int spawned = ::posix_spawnp(&pid, argv[0], &files, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&files);
  if (spawned != 0) throw std::runtime_error(args[0] + " could not be started (scripts/setup installs it)");
  // Wait until it listens, or until it has exited (a port taken in the meantime, say).
  for (int wait = 0; wait < 3000; ++wait) {
    // This comes before the port check: if another program took the port, a connection would
    // succeed although this child has exited. A successful waitpid also reaps the child, so
    // nothing is left to clean up.
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return -1;
    if (accepts_connections(port)) return pid;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // SIGKILL cannot be caught, so the blocking wait ends and leaves no zombie behind.
  if (::kill(pid, SIGKILL) == 0) ::waitpid(pid, nullptr, 0);
  return -1;
}

}  // namespace

Tinyproxy::Tinyproxy(const std::string& extra_config) {
  const auto config = m_dir.path() / "tinyproxy.conf";
  // Foreground (-d), loopback only, every CONNECT port allowed (no ConnectPort lines), a log to read back.
  for (int attempt = 0; attempt < 5 && m_pid < 0; ++attempt) {
    // m_pid stays -1 until a server listens, so each of up to five attempts takes a new port and
    // rewrites the configuration to match.
    m_port = free_port();
    write_file(config, "Port " + std::to_string(m_port) + "\nListen 127.0.0.1\nTimeout 60\nMaxClients 50\n" +
                           "Allow 127.0.0.1\nLogLevel Connect\nLogFile \"" + (m_dir.path() / "log").string() +
                           "\"\nPidFile \"" + (m_dir.path() / "pid").string() + "\"\n" + extra_config);
    // The foreground flag matters here: a proxy that put itself in the background would exit its
    // first process, which spawn_listening takes for a failed start, and the pid would be of no
    // use for stopping it.
    m_pid = spawn_listening({"tinyproxy", "-d", "-c", config.string()}, m_port);
  }
  if (m_pid < 0) throw std::runtime_error("tinyproxy did not start");
}

Nginx::Nginx(const std::string& server_config) {
  const TestCa& ca = test_ca();
  // The document root exists before nginx starts, so tests can put files there at any time after
  // construction.
  std::filesystem::create_directories(root());
  const auto config = m_dir.path() / "nginx.conf";
  const std::string dir = m_dir.path().string();
  for (int attempt = 0; attempt < 5 && m_pid < 0; ++attempt) {
    m_port = free_port();
    // In the foreground, one worker running as the test's own user, every path inside the temp directory.
    write_file(config,
               "daemon off;\nmaster_process off;\nworker_processes 1;\nerror_log " + dir +
                   "/error.log;\npid " + dir + "/nginx.pid;\nevents { worker_connections 64; }\n" +
                   "http {\n  log_format brief '$status $body_bytes_sent \"$http_range\"';\n  access_log " +
                   dir + "/access.log brief;\n  client_body_temp_path " + dir + "/body;\n" +
                   "  proxy_temp_path " + dir + "/proxy;\n  fastcgi_temp_path " + dir + "/fastcgi;\n" +
                   "  uwsgi_temp_path " + dir + "/uwsgi;\n  scgi_temp_path " + dir + "/scgi;\n" +
                   "  server {\n    listen 127.0.0.1:" + std::to_string(m_port) + " ssl;\n" +
                   "    ssl_certificate " + ca.cert_file.string() + ";\n    ssl_certificate_key " +
                   ca.key_file.string() + ";\n    root " + root().string() + ";\n    " + server_config +
                   "\n  }\n}\n");
    m_pid = spawn_listening({"nginx", "-p", dir, "-c", config.string()}, m_port);
  }
  if (m_pid < 0) throw std::runtime_error("nginx did not start");
}

Nginx::~Nginx() {
  // A pid of 0 or -1 would make kill signal a whole group of processes instead of one server.
  if (m_pid <= 0) return;
  ::kill(m_pid, SIGTERM);
  // Waiting reaps the child and makes sure it has stopped using its files before m_dir is
  // destroyed and deletes them.
  int status = 0;
  ::waitpid(m_pid, &status, 0);
}

// Reads the log anew on each call. A request for the first 100 bytes gives a line like: 206 100
// "bytes=0-99"; without a Range header the quotes hold a dash.
std::vector<std::string> Nginx::requests() const {
  std::ifstream log(m_dir.path() / "access.log");
  std::vector<std::string> lines;
  for (std::string line; std::getline(log, line);) lines.push_back(line);
  return lines;
}

std::string Nginx::url(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(m_port) + path;
}

Tinyproxy::~Tinyproxy() {
  if (m_pid <= 0) return;
  ::kill(m_pid, SIGTERM);
  int status = 0;
  ::waitpid(m_pid, &status, 0);
}

std::string Tinyproxy::url() const {
  return "http://127.0.0.1:" + std::to_string(m_port);
}

std::vector<std::string> Tinyproxy::tunnels() const {
  // Lines like: CONNECT   Dec 15 09:15:36.661 [23596]: Request (file descriptor 5): CONNECT 127.0.0.1:1
  // HTTP/1.1
  std::ifstream log(m_dir.path() / "log");
  std::vector<std::string> found;
  constexpr std::string_view marker = "): CONNECT ";
  for (std::string line; std::getline(log, line);) {
    const auto at = line.find(marker);
    if (at == std::string::npos) continue;
    const std::string rest = line.substr(at + marker.size());
    found.push_back(rest.substr(0, rest.find(' ')));
  }
  return found;
}

HoldingPublisher::HoldingPublisher() {
  // A thread per connection, so the held requests never keep the others waiting in the server itself.
  m_server.server().new_task_queue = [] { return new httplib::ThreadPool(64); };
  m_server.server().Get("/launcher/manifest", [this](const httplib::Request&, httplib::Response& res) {
    std::unique_lock lock(m_mutex);
    // Counted and announced under the lock, which wakes wait_until_held(). The wait below gives
    // the mutex up, so further requests can get here and be held too.
    ++m_held;
    m_changed.notify_all();
    // The predicate is tested before sleeping, so requests that arrive after release() pass
    // straight through.
    m_changed.wait(lock, [this] { return m_released; });
    --m_held;
    res.set_content(R"({"version":"2.0.0","downloadUrl":"https://127.0.0.1:1/g.zip","sizeBytes":5})",
                    "application/json");
  });
  const auto answer_at_once = [](const httplib::Request&, httplib::Response& res) {
    res.set_content("{}", "application/json");
  };
  // httplib uses the first handler that matches, so these catch-all patterns have to be registered
  // after the manifest handler.
  m_server.server().Get(".*", answer_at_once);
  m_server.server().Post(".*", answer_at_once);
  m_server.start();
}

HoldingPublisher::~HoldingPublisher() {
  // Must come before stop(), which waits for the running handlers: one still held would never
  // return.
  release();
  m_server.stop();
}

bool HoldingPublisher::wait_until_held(int count, std::chrono::seconds limit) {
  std::unique_lock lock(m_mutex);
  // Compares the number held at this moment, not the total so far; it drops again as released
  // requests finish.
  return m_changed.wait_for(lock, limit, [&] { return m_held >= count; });
}

int HoldingPublisher::held() const {
  std::lock_guard lock(m_mutex);
  return m_held;
}

void HoldingPublisher::release() {
  {
    // Setting the flag under the mutex prevents a lost wake-up: otherwise a handler could test the
    // flag, miss the notification and then sleep for good.
    std::lock_guard lock(m_mutex);
    m_released = true;
  }
  m_changed.notify_all();
}

void RecordingSink::emit(std::string_view name, const core::Json& payload) {
  std::function<void(std::string_view, const core::Json&)> hook;
  {
    std::lock_guard lock(m_mutex);
    m_events.emplace_back(std::string(name), payload);
    // The hook is copied under the lock and called after it is released, so it may itself call
    // events(), clear() or on_emit() without deadlocking. The event is already recorded by then.
    hook = m_hook;
  }
  if (hook) hook(name, payload);
}

void RecordingSink::on_emit(std::function<void(std::string_view, const core::Json&)> hook) {
  std::lock_guard lock(m_mutex);
  m_hook = std::move(hook);
}

std::vector<std::pair<std::string, core::Json>> RecordingSink::events() const {
  // The copy is made under the lock, so the caller can walk through it while other threads keep
  // emitting.
  std::lock_guard lock(m_mutex);
  return m_events;
}

void RecordingSink::clear() {
  std::lock_guard lock(m_mutex);
  m_events.clear();
}

PermissionsApplyToRoot::PermissionsApplyToRoot() {
  // The header's pid of 0 means the calling thread. If the capabilities cannot be read, m_lowered
  // stays false and the destructor changes nothing.
  if (::syscall(SYS_capget, &m_header, m_saved) != 0) return;
  __user_cap_data_struct lowered[2] = {m_saved[0], m_saved[1]};
  // Both capabilities have numbers below 32 and so sit in the first of the two words. Only the
  // effective bits are cleared; the permitted ones stay, which is what allows the destructor to
  // raise them again.
  lowered[0].effective &= ~((1U << CAP_DAC_OVERRIDE) | (1U << CAP_DAC_READ_SEARCH));
  m_lowered = ::syscall(SYS_capset, &m_header, lowered) == 0;
}

PermissionsApplyToRoot::~PermissionsApplyToRoot() {
  // capset acts on the calling thread, so the object has to be destroyed on the thread that
  // created it.
  if (m_lowered) ::syscall(SYS_capset, &m_header, m_saved);
}

TestApp::TestApp(const std::string& server_url, core::CredentialStore* credentials) {
  core::Settings settings;
  settings.api_base_url = server_url;
  settings.website_base_url = server_url;
  settings.auth_base_url = server_url;
  settings.publishable_key = "sb_publishable_test_key_0123456789abcdefghijkl";
  // The first use of test_ca() in the process runs openssl, so the first TestApp takes longer to
  // build than later ones.
  settings.extra_ca_file = test_ca().ca_file.string();
  // Downloads retry what breaks off; the tests need the retries, not the waits between them.
  settings.download_retry_wait = std::chrono::milliseconds(1);
  core::Dirs dirs;
  // These paths are only named here, not created; the store's path functions make the directories
  // when called.
  dirs.config = home.path() / "config" / "com.brisvane.launcher";
  dirs.data = home.path() / "data" / "com.brisvane.launcher";
  dirs.cache = home.path() / "cache" / "com.brisvane.launcher";
  // ctx is the last member of TestApp, so it is destroyed before the store, event sink and pool
  // that it is given here.
  ctx = std::unique_ptr<core::Context>(new core::Context{
      .settings = std::move(settings),
      .dirs = std::move(dirs),
      .credentials = credentials != nullptr ? *credentials : memory_credentials,
      .events = events,
      .pool = pool,
  });
}

}  // namespace testsupport
