// SPDX-License-Identifier: MIT
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/result.h"

// The window's platform layer: the window itself, the system's default handler for addresses and starting the
// program again. One implementation per platform (window_gtk.cpp, opener_gio.cpp, process_linux.cpp).
namespace shell {

struct RunOptions;
class Updates;

// Native events on their way to the page: queued from any thread, delivered in emission order on the main
// loop to the page's listeners. Events emitted while no page of the launcher is shown are dropped.
class PageEvents final : public core::EventSink {
 public:
  PageEvents();
  ~PageEvents() override;
  PageEvents(const PageEvents&) = delete;
  PageEvents& operator=(const PageEvents&) = delete;
  void emit(std::string_view name, const core::Json& payload) override;

  struct State;
  std::unique_ptr<State> state;
};

// Everything the window needs from start-up.
struct WindowSetup {
  core::Context& ctx;
  PageEvents& events;
  Updates& updates;
  std::vector<std::string> arguments;  // the program's command line, argv[0] included
};

// Creates the application and its window on the page and runs the event loop. Returns the exit status, or the
// toolkit's reason when the application cannot be created or run.
[[nodiscard]] core::Result<int> run_window(const WindowSetup& setup, const RunOptions& options);

// Hands an address to the system's default handler; `done` runs on the main thread with the outcome.
void open_with_default_handler(const std::string& url, std::function<void(core::Result<void>)> done);

// Starts the running executable (`executable`, or /proc/self/exe when empty) again with `arguments`, detached
// from this process. The caller then leaves with status 0.
[[nodiscard]] core::Result<void> start_again(const std::filesystem::path& executable,
                                             const std::vector<std::string>& arguments);

}  // namespace shell
