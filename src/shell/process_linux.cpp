// SPDX-License-Identifier: MIT
#include <glib.h>

#include "shell/platform.h"

namespace shell {

core::Result<void> start_again(const std::filesystem::path& executable,
                               const std::vector<std::string>& arguments) {
  // /proc/self/exe names the running program's file even when its path has since been replaced or removed.
  const std::string program = executable.empty() ? std::string("/proc/self/exe") : executable.string();
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  // The new process sees the same argument vector, argv[0] included.
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  if (arguments.empty()) argv.push_back(const_cast<char*>(program.c_str()));
  argv.push_back(nullptr);
  GError* error = nullptr;
  const gboolean started = g_spawn_async(nullptr, argv.data(), nullptr, G_SPAWN_FILE_AND_ARGV_ZERO, nullptr,
                                         nullptr, nullptr, &error);
  if (!started) {
    std::string text = "could not start the launcher again: ";
    text += error != nullptr ? error->message : "unknown error";
    g_clear_error(&error);
    return core::fail(text);
  }
  return {};
}

}  // namespace shell
