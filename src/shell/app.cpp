// SPDX-License-Identifier: MIT
#include "shell/app.h"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>

#include "build_settings.h"
#include "install/move.h"
#include "shell/page_assets.h"
#include "shell/platform.h"
#include "shell/updates.h"
#include "store/credentials.h"

namespace shell {

namespace {

constexpr int failure_status = 101;

// The part of the application fixed when the launcher was built, checked once before anything runs.
struct Materialised {
  core::Settings settings;
  core::Dirs dirs;
};

core::Result<void> check_base_url(std::string_view name, std::string_view url) {
  if (!url.starts_with("https://") || url.size() <= 8 || url.ends_with('/'))
    return core::fail(std::string(name) + " \"" + std::string(url) +
                      "\" is not an https address without a trailing slash");
  return {};
}

core::Result<Materialised> materialise() {
  Materialised out{core::compiled_settings(), {}};
  const auto& s = out.settings;
  for (const auto& [name, url] :
       {std::pair<std::string_view, std::string_view>{"the API base URL", s.api_base_url},
        {"the website base URL", s.website_base_url},
        {"the auth service base URL", s.auth_base_url}}) {
    if (auto checked = check_base_url(name, url); !checked) return core::fail(checked.error());
  }
  if (s.publishable_key.empty()) return core::fail("the publishable key is empty");
  if (s.update_pubkey.empty()) return core::fail("the update public key is empty");
  // Development builds take the page from the dev server; every other build must carry its document.
  if (!build_settings::dev_server && find_page_file("/index.html") == nullptr)
    return core::fail("the embedded page has no /index.html");
  out.dirs = core::resolve_dirs(s.identifier);
  return out;
}

// Runs materialise() on its own thread with an 8 MiB stack and waits for it. Empty when the thread could not
// be created.
std::optional<core::Result<Materialised>> materialise_on_large_stack() {
  struct Job {
    std::optional<core::Result<Materialised>> result;
  } job;
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) return std::nullopt;
  const bool sized = pthread_attr_setstacksize(&attributes, std::size_t{8} << 20) == 0;
  pthread_t thread{};
  const bool started = sized && pthread_create(
                                    &thread, &attributes,
                                    [](void* data) -> void* {
                                      static_cast<Job*>(data)->result = materialise();
                                      return nullptr;
                                    },
                                    &job) == 0;
  pthread_attr_destroy(&attributes);
  if (!started) return std::nullopt;
  pthread_join(thread, nullptr);
  return std::move(job.result);
}

// Says why the launcher cannot run and leaves at once: commands may still be running on other threads, so
// nothing is torn down on the way out.
[[noreturn]] void fail_to_start(const std::string& why) {
  (void)std::fprintf(stderr, "%s\n", why.c_str());
  (void)std::fflush(stderr);
  _exit(failure_status);
}

}  // namespace

void run(int argc, char** argv, const RunOptions& options) {
  // Taken before any thread starts: reading it also removes it from the environment.
  std::string updated_from = Updates::take_updated_from();
  auto materialised = materialise_on_large_stack();
  if (!materialised) fail_to_start("unable to create thread with 8MiB stack");
  if (!*materialised) fail_to_start("the generated context failed during creation: " + materialised->error());

  auto credentials = store::make_secret_service_store();
  PageEvents events;
  core::WorkerPool pool;  // grows with demand: no command waits for another
  Updates updates;
  core::Context ctx{.settings = std::move((*materialised)->settings),
                    .dirs = std::move((*materialised)->dirs),
                    .credentials = *credentials,
                    .events = events,
                    .pool = pool};
  if (ctx.dirs.state) ctx.log.open(*ctx.dirs.state);
  // A move of the game folder that a crash cut short is finished or undone before anything looks at the game.
  install::settle_game_move(ctx);
  ctx.log.write("start " + ctx.settings.product_name + " " + ctx.settings.version);
  // Asked off the main thread, so a slow keyring never delays the window.
  pool.submit([&ctx] {
    auto listed = ctx.credentials.stored_emails();
    ctx.log.write(listed ? "keyring: found, " + std::to_string(listed->size()) + " remembered account(s)"
                         : "keyring: not available: " + listed.error());
  });
  ctx.updated_from = std::move(updated_from);
  WindowSetup setup{ctx, events, updates, std::vector<std::string>(argv, argv + argc)};

  auto status = run_window(setup, options);
  (void)std::fflush(stdout);
  (void)std::fflush(stderr);
  if (!status) fail_to_start("running the application failed: " + status.error());
  // Leave without waiting for commands still running on the worker pool: an install can take many minutes and
  // the window is already gone. Files are replaced whole (written aside, then renamed), so an interrupted
  // command leaves the old state or the new one; an interrupted game install reads as not installed at the
  // next start.
  _exit(*status);
}

}  // namespace shell
