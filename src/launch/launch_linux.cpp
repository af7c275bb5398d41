// SPDX-License-Identifier: MIT
// Starting a game bundle on Linux: the bundle's executable is run directly, in a process of its own session
// whose parent has already exited, so the launcher never has to wait for it. The launcher keeps a process
// descriptor (pidfd) of the game, which tells when it has ended.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>

#include "launch/launch.h"

extern char** environ;

namespace launch {

namespace {

// Info.plist files are small; anything larger is not read.
constexpr std::streamsize max_plist_bytes = 1 << 20;

std::unexpected<std::string> launch_failure(int code) {
  return core::fail("could not launch the game: " + core::system_error_text(code));
}

std::string decode_entities(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '&') {
      out.push_back(text[i]);
      continue;
    }
    static constexpr std::pair<std::string_view, char> entities[] = {
        {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
    bool matched = false;
    for (const auto& [entity, c] : entities) {
      if (text.substr(i, entity.size()) == entity) {
        out.push_back(c);
        i += entity.size() - 1;
        matched = true;
        break;
      }
    }
    if (!matched) out.push_back('&');
  }
  return out;
}

// The CFBundleExecutable value of an XML property list: the <string> that follows its <key>.
std::optional<std::string> bundle_executable_name(const std::filesystem::path& plist) {
  std::ifstream in(plist, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text(static_cast<std::size_t>(max_plist_bytes), '\0');
  in.read(text.data(), max_plist_bytes);
  text.resize(static_cast<std::size_t>(in.gcount()));

  constexpr std::string_view key = "<key>CFBundleExecutable</key>";
  const auto at = text.find(key);
  if (at == std::string::npos) return std::nullopt;
  std::size_t pos = at + key.size();
  while (pos < text.size() &&
         (text[pos] == ' ' || text[pos] == '\t' || text[pos] == '\n' || text[pos] == '\r'))
    ++pos;
  constexpr std::string_view open = "<string>";
  constexpr std::string_view close = "</string>";
  if (text.compare(pos, open.size(), open) != 0) return std::nullopt;
  const auto end = text.find(close, pos + open.size());
  if (end == std::string::npos) return std::nullopt;
  return decode_entities(std::string_view(text).substr(pos + open.size(), end - pos - open.size()));
}

// A regular file with an execute bit (links followed) that lies inside the bundle once links are resolved,
// so a link in the download cannot point the launcher at a program elsewhere on the system.
bool is_bundle_executable(const std::filesystem::path& path, const std::filesystem::path& bundle_root) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || (info.st_mode & 0111) == 0) return false;
  std::error_code error;
  const auto real = std::filesystem::canonical(path, error);
  if (error) return false;
  const auto [root_end, real_it] =
      std::mismatch(bundle_root.begin(), bundle_root.end(), real.begin(), real.end());
  return root_end == bundle_root.end();
}

// The program of a bundle: Contents/MacOS/<CFBundleExecutable> when Info.plist names a plain file name there,
// else the first regular executable file of Contents/MacOS in listing order.
core::Result<std::filesystem::path> bundle_program(const std::filesystem::path& bundle) {
  std::error_code error;
  const auto root = std::filesystem::canonical(bundle, error);
  if (error) return launch_failure(error.value());
  const auto macos = bundle / "Contents" / "MacOS";
  if (auto name = bundle_executable_name(bundle / "Contents" / "Info.plist")) {
    const bool plain = !name->empty() && *name != "." && *name != ".." &&
                       name->find('/') == std::string::npos && name->find('\0') == std::string::npos;
    if (plain && is_bundle_executable(macos / *name, root)) return macos / *name;
  }
  std::filesystem::directory_iterator it(macos, error);
  if (error) return launch_failure(error.value());
  for (const std::filesystem::directory_iterator end; it != end; it.increment(error)) {
    if (error) break;
    if (is_bundle_executable(it->path(), root)) return it->path();
  }
  return launch_failure(ENOENT);
}

template <class T>
bool write_value(int fd, T value) {
  ssize_t written;
  do {
    written = ::write(fd, &value, sizeof value);
  } while (written < 0 && errno == EINTR);
  return written == sizeof value;
}

// Reads one value, or nothing when the other end closed first.
template <class T>
std::optional<T> read_value(int fd) {
  T value{};
  ssize_t got;
  do {
    got = ::read(fd, &value, sizeof value);
  } while (got < 0 && errno == EINTR);
  if (got != sizeof value) return std::nullopt;
  return value;
}

// Both ends of a pipe, closed when the value goes unless closed before.
struct Pipe {
  int read_end = -1;
  int write_end = -1;
  Pipe() = default;
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  ~Pipe() {
    close_read();
    close_write();
  }
  bool open() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return false;
    read_end = ends[0];
    write_end = ends[1];
    return true;
  }
  void close_read() {
    if (read_end >= 0) ::close(read_end);
    read_end = -1;
  }
  void close_write() {
    if (write_end >= 0) ::close(write_end);
    write_end = -1;
  }
};

// A started game, watched through its process descriptor: readable once the game has ended.
class PidfdProcess final : public core::WatchedProcess {
 public:
  explicit PidfdProcess(int pidfd) : m_pidfd(pidfd) {}
  ~PidfdProcess() override { ::close(m_pidfd); }
  PidfdProcess(const PidfdProcess&) = delete;
  PidfdProcess& operator=(const PidfdProcess&) = delete;

  bool running() const override {
    pollfd ended{m_pidfd, POLLIN, 0};
    int ready;
    do {
      ready = ::poll(&ended, 1, 0);
    } while (ready < 0 && errno == EINTR);
    return ready == 0;
  }

 private:
  int m_pidfd;
};

}  // namespace

core::Result<std::unique_ptr<core::WatchedProcess>> start_bundle(const std::filesystem::path& bundle,
                                                                 const std::vector<std::string>& arguments) {
  auto program = bundle_program(bundle);
  if (!program) return core::fail(program.error());

  // Everything the children need is prepared here: between fork and exec only async-signal-safe calls are
  // made.
  const std::string path = program->native();
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  // report: the exec failure of the game, from the game's process; a successful exec closes it empty.
  // game_pid: the game's process id, from the middle process. hold: closed by the launcher once it has a
  // descriptor of the game; until then the middle process stays, so the game's id cannot pass to another
  // process even when the game ends at once.
  Pipe report;
  Pipe game_pid;
  Pipe hold;
  if (!report.open() || !game_pid.open() || !hold.open()) return launch_failure(errno);

  const pid_t child = ::fork();
  if (child < 0) return launch_failure(errno);
  if (child == 0) {
    ::close(report.read_end);
    ::close(game_pid.read_end);
    ::close(hold.write_end);
    // A session of its own keeps the game alive when the launcher's terminal or process group goes away.
    ::setsid();
    const pid_t grandchild = ::fork();
    if (grandchild < 0) {
      write_value(report.write_end, errno);
      ::_exit(1);
    }
    if (grandchild == 0) {
      ::close(game_pid.write_end);
      ::close(hold.read_end);
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      struct sigaction fallback {};
      fallback.sa_handler = SIG_DFL;
      ::sigaction(SIGPIPE, &fallback, nullptr);
      ::sigaction(SIGCHLD, &fallback, nullptr);
      // The launcher's own descriptors (sockets, files) stay with the launcher; the standard streams go
      // along.
      ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
      ::execve(argv[0], argv.data(), environ);
      write_value(report.write_end, errno);
      ::_exit(127);
    }
    write_value(game_pid.write_end, grandchild);
    char ignored;
    while (::read(hold.read_end, &ignored, 1) < 0 && errno == EINTR) {
    }
    // The game is handed to the system now, so it never becomes a zombie of the launcher.
    ::_exit(0);
  }

  report.close_write();
  game_pid.close_write();
  hold.close_read();
  std::unique_ptr<core::WatchedProcess> watch;
  if (const auto pid = read_value<pid_t>(game_pid.read_end)) {
    // Without a descriptor (a kernel older than 5.3) the game still starts; it just is not watched.
    // Called directly: glibc 2.36's <sys/pidfd.h> declares pidfd_open without C linkage (fixed in 2.37).
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, *pid, 0));
    if (pidfd >= 0) watch = std::make_unique<PidfdProcess>(pidfd);
  }
  hold.close_write();
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (const auto code = read_value<int>(report.read_end)) return launch_failure(*code);
  return watch;
}

}  // namespace launch
