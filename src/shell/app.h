// SPDX-License-Identifier: MIT
#pragma once

#include <functional>
#include <string>

#include "core/context.h"
#include "core/result.h"

namespace shell {

// What code running beside the window may do with the page once it has loaded (the self-test executable uses
// it to drive the real page through the real door).
class PageDriver {
 public:
  virtual ~PageDriver() = default;
  // Runs `body` as the body of an async function in the page and hands its result, converted to a string, or
  // the script's error to `done` on the main thread.
  virtual void run_script(const std::string& body, std::function<void(core::Result<std::string>)> done) = 0;
  // The application handle the page's calls run against.
  virtual core::Context& context() = 0;
  // Ends the event loop; the program then leaves with `status`.
  virtual void quit(int status) = 0;
  // What the window holds right now, for tests: who has the keyboard, the web view's minimum size, its
  // background colour and whether the window is full screen.
  virtual core::Json window_state() = 0;
};

struct RunOptions {
  // Called on the main thread the first time the page has finished loading.
  std::function<void(PageDriver&)> on_page_loaded;
  // Called on the main thread right after each answer to a call from the page has been handed to WebKit, with
  // the kind of call ("invoke", "checkUpdate", ...) and, for commands, the command's name.
  std::function<void(std::string_view kind, std::string_view name)> on_answer;
};

// Builds the application (the compiled-in context on a thread with an 8 MiB stack, the worker pool, the
// credential store) and runs the window until the user quits or the page ends the program, then leaves the
// process with the exit status. Start-up failures print one line to stderr and leave with status 101.
[[noreturn]] void run(int argc, char** argv, const RunOptions& options = {});

}  // namespace shell
