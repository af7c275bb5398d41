// SPDX-License-Identifier: MIT
// Runs install_run_child (one install, repair, uninstall or move in a process of its own) and kills it with
// SIGKILL after a given time, for tests of what a kill at any point leaves behind.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace installtest {

struct KilledRun {
  bool killed = false;
  std::string last_phase = "start";  // the phase of the last progress event it wrote
  std::string outcome;               // its last line when it ended by itself ("ok ..." or "error ...")
  std::chrono::microseconds took{};  // from the start to its end
};

// Runs the child with `args` (after the program) and kills it once `kill_after` has passed; a run that takes
// longer than two minutes is killed and counts as a failure of the caller's test.
KilledRun run_child_killed_after(const std::vector<std::string>& args, std::chrono::microseconds kill_after);

}  // namespace installtest
