// SPDX-License-Identifier: MIT
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string_view>
#include <vector>

#include "selfupdate/installation.h"
#include "selfupdate/updater.h"

extern char** environ;

namespace selfupdate {

namespace fs = std::filesystem;

namespace {

struct SpawnAttributes {
  posix_spawnattr_t value{};
  SpawnAttributes() { posix_spawnattr_init(&value); }
  ~SpawnAttributes() { posix_spawnattr_destroy(&value); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
};

struct SpawnFileActions {
  posix_spawn_file_actions_t value{};
  SpawnFileActions() { posix_spawn_file_actions_init(&value); }
  ~SpawnFileActions() { posix_spawn_file_actions_destroy(&value); }
  SpawnFileActions(const SpawnFileActions&) = delete;
  SpawnFileActions& operator=(const SpawnFileActions&) = delete;
};

// The arguments the running program was started with, its own name excluded.
core::Result<std::vector<std::string>> own_arguments() {
  std::ifstream file("/proc/self/cmdline", std::ios::binary);
  if (!file) return core::fail("could not read the launcher's arguments");
  const std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  std::vector<std::string> arguments;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find('\0', start);
    arguments.emplace_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  if (!arguments.empty()) arguments.erase(arguments.begin());
  return arguments;
}

}  // namespace

core::Result<void> restart(const core::Context& ctx) {
  // Only an installed launcher restarts itself (a development build or tool that happens to run this code
  // does not).
  auto executable = running_executable(ctx);
  if (!executable) return core::fail(executable.error());
  auto installation = installation_of(*executable);
  if (!installation) return core::fail(installation.error());
  return restart(*installation);
}

std::string take_updated_from() {
  const std::string name(updated_from_variable);
  const char* value = std::getenv(name.c_str());
  std::string version = value ? value : "";
  // NOLINTNEXTLINE(concurrency-mt-unsafe): called once at start, before any thread of the program exists.
  unsetenv(name.c_str());
  // Only a plain version is taken: the text goes to the page.
  const bool plain = version.size() <= 64 && std::ranges::all_of(version, [](unsigned char c) {
                       return std::isalnum(c) || c == '.' || c == '-' || c == '+';
                     });
  return plain ? version : std::string();
}

core::Result<void> restart(const Installation& installation, std::string_view replaced_version) {
  // After an update the executable's path holds the new launcher.
  const std::string program = installation.executable.string();
  struct stat info {};
  if (stat(program.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || access(program.c_str(), X_OK) != 0)
    return core::fail("the launcher \"" + program + "\" cannot be started");
  auto arguments = own_arguments();
  if (!arguments) return core::fail(arguments.error());

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (auto& argument : *arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);

  // The new launcher runs in its own session, so it outlives this one, and inherits none of its open files
  // (listening sockets included) besides the standard streams.
  // Signals this process blocks or ignores (a host waiting for SIGTERM with sigwait, say) are the new one's
  // to handle afresh.
  SpawnAttributes attributes;
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigfillset(&defaults);
  sigdelset(&defaults, SIGKILL);
  sigdelset(&defaults, SIGSTOP);
  posix_spawnattr_setsigmask(&attributes.value, &none);
  posix_spawnattr_setsigdefault(&attributes.value, &defaults);
  posix_spawnattr_setflags(&attributes.value,
                           POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  SpawnFileActions actions;
  posix_spawn_file_actions_addclosefrom_np(&actions.value, 3);
  // The new launcher starts where this one was started: when that was inside the old bundle, the same path
  // now leads into the new one (this process's own working directory went away with the old bundle).
  struct stat dir {};
  if (!installation.working_dir.empty() && stat(installation.working_dir.c_str(), &dir) == 0 &&
      S_ISDIR(dir.st_mode))
    posix_spawn_file_actions_addchdir_np(&actions.value, installation.working_dir.c_str());
  // This process's environment, without an earlier update's note, and with this update's when there is one.
  std::string prefix(updated_from_variable);
  prefix += '=';
  std::string note;
  std::vector<char*> envp;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry)
    if (!std::string_view(*entry).starts_with(prefix)) envp.push_back(*entry);
  if (!replaced_version.empty()) {
    note = prefix;
    note.append(replaced_version);
    envp.push_back(note.data());
  }
  envp.push_back(nullptr);
  pid_t pid = 0;
  if (const int error =
          posix_spawn(&pid, program.c_str(), &actions.value, &attributes.value, argv.data(), envp.data());
      error != 0)
    return core::fail("could not start the launcher \"" + program + "\": " + core::system_error_text(error));
  return {};
}

}  // namespace selfupdate
