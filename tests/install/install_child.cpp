// SPDX-License-Identifier: MIT
// One run of a command that changes the installed game, in a process of its own, for tests that kill it: runs
// install_update (or repair_game, uninstall_game, move_game) against a publisher and writes each progress
// event as it happens, then the outcome, one line each on standard output:
//   event PHASE DOWNLOADED TOTAL
//   ok VERSION | error TEXT
// Usage: install_run_child API_URL CA_FILE CONFIG_DIR DATA_DIR CACHE_DIR [install|repair|uninstall|move
// FOLDER]
#include <unistd.h>

#include <cstdio>
#include <string>

#include "install/move.h"
#include "install/pipeline.h"
#include "install/uninstall.h"
#include "install/verify.h"
#include "store/credentials.h"

namespace {

// Written straight to the descriptor, so a line is out before the next step of the run begins.
void write_line(const std::string& line) {
  std::string text = line + "\n";
  std::string_view rest = text;
  while (!rest.empty()) {
    const ssize_t written = ::write(STDOUT_FILENO, rest.data(), rest.size());
    if (written <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(written));
  }
}

class LineSink final : public core::EventSink {
 public:
  void emit(std::string_view, const core::Json& payload) override {
    write_line("event " + payload["phase"].get<std::string>() + " " + payload["downloaded"].dump() + " " +
               payload["total"].dump());
  }
};

}  // namespace

int main(int argc, char** argv) {
  const std::string command = argc > 6 ? argv[6] : "install";
  const bool known = command == "install" || command == "repair" || command == "uninstall" ||
                     (command == "move" && argc == 8);
  if (argc < 6 || !known || (command != "move" && argc > 7)) {
    std::fprintf(
        stderr,
        "usage: %s API_URL CA_FILE CONFIG_DIR DATA_DIR CACHE_DIR [install|repair|uninstall|move FOLDER]\n",
        argv[0]);
    return 2;
  }
  core::Settings settings;
  settings.api_base_url = argv[1];
  settings.extra_ca_file = argv[2];
  store::MemoryCredentialStore credentials;
  LineSink events;
  core::WorkerPool pool(1);
  core::Context ctx{.settings = settings,
                    .dirs = {.config = argv[3], .data = argv[4], .cache = argv[5], .state = std::nullopt},
                    .credentials = credentials,
                    .events = events,
                    .pool = pool};
  core::Result<std::string> result = std::string("done");
  if (command == "install") {
    result = install::install_update(ctx);
  } else {
    core::Result<void> done = command == "repair"      ? install::repair_game(ctx)
                              : command == "uninstall" ? install::uninstall_game(ctx)
                                                       : install::move_game(ctx, argv[7]);
    if (!done) result = core::fail(done.error());
  }
  write_line(result ? "ok " + *result : "error " + result.error());
  return result ? 0 : 1;
}
