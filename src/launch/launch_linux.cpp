// SPDX-License-Identifier: MIT
// Starting a game bundle on Linux: the bundle's executable is run directly, in a process of its own session
// whose parent has already exited, so the launcher never has to wait for it.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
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

// The CFBundleExecutable value of an Info.plist file read from disk.
std::optional<std::string> bundle_executable_name(const std::filesystem::path& plist) {
  std::ifstream in(plist, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text(static_cast<std::size_t>(max_plist_bytes), '\0');
  in.read(text.data(), max_plist_bytes);
  text.resize(static_cast<std::size_t>(in.gcount()));
  return plist_bundle_executable(text);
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

bool write_error(int fd, int code) {
  ssize_t written;
  do {
    written = ::write(fd, &code, sizeof code);
  } while (written < 0 && errno == EINTR);
  return written == sizeof code;
}

}  // namespace

core::Result<void> start_bundle(const std::filesystem::path& bundle,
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

  // The exec failure of the grandchild comes back through this pipe; a successful exec closes it empty.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return launch_failure(errno);

  const pid_t child = ::fork();
  if (child < 0) {
    const int error = errno;
    ::close(report[0]);
    ::close(report[1]);
    return launch_failure(error);
  }
  if (child == 0) {
    ::close(report[0]);
    // A session of its own keeps the game alive when the launcher's terminal or process group goes away.
    ::setsid();
    const pid_t grandchild = ::fork();
    if (grandchild < 0) {
      write_error(report[1], errno);
      ::_exit(1);
    }
    if (grandchild == 0) {
      sigset_t none;
      sigemptyset(&none);
      // NOLINTNEXTLINE(concurrency-mt-unsafe): the forked child has one thread, and only this is async-signal-safe.
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      struct sigaction fallback {};
      fallback.sa_handler = SIG_DFL;
      ::sigaction(SIGPIPE, &fallback, nullptr);
      ::sigaction(SIGCHLD, &fallback, nullptr);
      // The launcher's own descriptors (sockets, files) stay with the launcher; the standard streams go
      // along.
      ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
      ::execve(argv[0], argv.data(), environ);
      write_error(report[1], errno);
      ::_exit(127);
    }
    // The grandchild is handed to the system at once, so it never becomes a zombie of the launcher.
    ::_exit(0);
  }

  ::close(report[1]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  int code = 0;
  ssize_t got;
  do {
    got = ::read(report[0], &code, sizeof code);
  } while (got < 0 && errno == EINTR);
  ::close(report[0]);
  if (got == sizeof code) return launch_failure(code);
  return {};
}

}  // namespace launch
