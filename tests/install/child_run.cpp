// SPDX-License-Identifier: MIT
#include "child_run.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>

namespace installtest {

// Starts the helper program with its standard output on a pipe, optionally under a wrapper
// command, and turns its lines into a KilledRun. A single loop waits on the pipe and on the nearer
// of two deadlines, the requested kill and the two-minute limit. A kill does not leave the loop:
// reading goes on until the pipe ends, so lines written before the kill still count, and only then
// is the child reaped and its exit status judged.
KilledRun run_child(const std::vector<std::string>& args, const ChildOptions& options) {
  using Clock = std::chrono::steady_clock;
  const auto helper = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "install_run_child";
  std::vector<std::string> all = options.wrapper;
  all.push_back(helper.string());
  all.insert(all.end(), args.begin(), args.end());
  // The pointers lead into the strings of `all`, which must stay unchanged until the exec.
  std::vector<char*> argv;
  for (auto& arg : all) argv.push_back(arg.data());
  argv.push_back(nullptr);
  int out[2];
  // Close-on-exec drops the child's two pipe descriptors at the exec, leaving its standard output
  // as the writing end.
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  const auto started = Clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  if (options.running != nullptr) options.running->store(pid);

  KilledRun run;
  std::string pending;
  auto kill_time = options.kill_after ? started + *options.kill_after : Clock::time_point::max();
  const auto give_up = started + std::chrono::minutes(2);
  for (;;) {
    const auto now = Clock::now();
    if (now >= kill_time) {
      ::kill(pid, SIGKILL);
      kill_time = Clock::time_point::max();
    }
    if (now >= give_up) {
      ::kill(pid, SIGKILL);
      ADD_FAILURE() << "a child run did not end within two minutes";
    }
    const auto until = std::min(kill_time, give_up);
    // The cast rounds down, so one millisecond is added to avoid waking just before the deadline.
    const int wait_ms =
        static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count()) + 1;
    pollfd poll_fd{out[0], POLLIN, 0};
    if (::poll(&poll_fd, 1, wait_ms) <= 0) continue;
    char buffer[4096];
    const ssize_t got = ::read(out[0], buffer, sizeof buffer);
    if (got <= 0) break;
    pending.append(buffer, static_cast<std::size_t>(got));
    for (std::size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
      const std::string line = pending.substr(0, end);
      // "event content 5" gives the phase "content": the space is found at 13, and 13 - 6 is its
      // length.
      if (line.starts_with("event "))
        run.last_phase = line.substr(6, line.find(' ', 6) - 6);
      else
        run.outcome = line;
      if (options.on_line) {
        // An answer can only bring the kill forward, never put it off.
        if (const auto delay = options.on_line(line)) kill_time = std::min(kill_time, Clock::now() + *delay);
      }
    }
  }
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (options.running != nullptr) options.running->store(0);
  run.took = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - started);
  run.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  return run;
}

KilledRun run_child_killed_after(const std::vector<std::string>& args, std::chrono::microseconds kill_after) {
  return run_child(args, {.kill_after = kill_after});
}

}  // namespace installtest
