// SPDX-License-Identifier: MIT
// Runs install_run_child (one install, repair, uninstall or move in a process of its own), reads what it
// writes line by line and kills it with SIGKILL when the test says so, for tests of what a kill at any point
// leaves behind.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace installtest {

struct KilledRun {
  bool killed = false;
  std::string last_phase = "start";  // the phase of the last progress event it wrote
  std::string outcome;               // its last line when it ended by itself ("ok ..." or "error ...")
  std::chrono::microseconds took{};  // from the start to its end
};

struct ChildOptions {
  std::vector<std::string> wrapper = {};  // a command the child runs under, looked up on PATH
  // Kills the child once this much time has passed since its start.
  std::optional<std::chrono::microseconds> kill_after = std::nullopt;
  // Told of each line as it arrives; may answer a time from now after which the child is killed.
  std::function<std::optional<std::chrono::microseconds>(const std::string& line)> on_line = {};
  // Holds the child's process id while it runs (0 otherwise), for kills triggered elsewhere.
  std::atomic<pid_t>* running = nullptr;
};

// Runs the child with `args` (after the program); a run that takes longer than two minutes is killed and
// counts as a failure of the caller's test.
KilledRun run_child(const std::vector<std::string>& args, const ChildOptions& options);

// Runs the child and kills it once `kill_after` has passed.
KilledRun run_child_killed_after(const std::vector<std::string>& args, std::chrono::microseconds kill_after);

}  // namespace installtest
