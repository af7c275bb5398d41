// SPDX-License-Identifier: MIT
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <thread>

#include "devhost.h"
#include "install/move.h"
#include "shell/dispatcher.h"
#include "shell/updates.h"
#include "store/credentials.h"

int main(int argc, char** argv) {
  // Taken before any thread starts: reading it also removes it from the environment.
  std::string updated_from = shell::Updates::take_updated_from();
  const std::vector<std::string> args(argv + 1, argv + argc);
  auto options = devhost::parse_options(args);
  if (!options) {
    std::cerr << "launcher-devhost: " << options.error() << "\n" << devhost::usage();
    return 2;
  }
  if (options->help) {
    std::cout << devhost::usage();
    return 0;
  }
  auto settings = devhost::settings_from(*options);
  if (!settings) {
    std::cerr << "launcher-devhost: " << settings.error() << "\n";
    return 2;
  }
  auto token = devhost::make_token();
  if (!token) {
    std::cerr << "launcher-devhost: no random token: " << token.error() << "\n";
    return 1;
  }

  // Blocked before any thread starts, so that only the waiting thread below receives them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  (void)signal(SIGPIPE, SIG_IGN);

  devhost::EventHub events;
  store::MemoryCredentialStore memory_credentials;
  std::unique_ptr<core::CredentialStore> secret_service;
  if (options->credentials == devhost::CredentialKind::secret_service)
    secret_service = store::make_secret_service_store();
  core::CredentialStore& credentials = secret_service ? *secret_service : memory_credentials;
  core::WorkerPool pool;  // grows with demand: no command waits for another
  const core::Dirs dirs = core::resolve_dirs(settings->identifier);
  core::Context ctx{.settings = std::move(*settings),
                    .dirs = dirs,
                    .credentials = credentials,
                    .events = events,
                    .pool = pool};
  if (options->self_path) ctx.self_path = *options->self_path;
  devhost::DevhostDesktop desktop(options->folder_choice);
  ctx.desktop = &desktop;
  if (ctx.dirs.state) ctx.log.open(*ctx.dirs.state);
  // A move of the game folder that a crash cut short is finished or undone before anything looks at the game.
  install::settle_game_move(ctx);
  ctx.updated_from = std::move(updated_from);

  std::mutex exit_mutex;
  std::condition_variable exit_requested;
  std::optional<int> exit_status;
  auto request_exit = [&](int status) {
    std::lock_guard lock(exit_mutex);
    if (!exit_status) exit_status = status;
    exit_requested.notify_all();
  };

  devhost::Host host{.ctx = ctx,
                     .table = shell::command_table(),
                     .events = events,
                     .page = {options->page_dir},
                     .token = *token,
                     .request_exit = request_exit};

  httplib::Server server;
  // Each connection gets a thread at once: an open event stream or a pending call holds its thread.
  server.new_task_queue = [] { return new devhost::GrowingTaskQueue(); };
  int listen_socket = -1;
  server.set_socket_options([&listen_socket](socket_t sock) {
    httplib::default_socket_options(sock);
    listen_socket = sock;
  });
  int port = options->port;
  if (port == 0)
    port = server.bind_to_any_port(options->host);
  else if (!server.bind_to_port(options->host, port))
    port = -1;
  // The library listens with a queue of 5 connections; a page opening many at once would see some refused.
  // Listening again on the same socket only enlarges the queue.
  if (port > 0 && listen_socket >= 0) ::listen(listen_socket, SOMAXCONN);
  const std::string url_host = options->host == "::1" ? "[::1]" : options->host;
  if (port <= 0) {
    std::cerr << "launcher-devhost: cannot listen on " << url_host << ":" << options->port << "\n";
    return 1;
  }
  devhost::add_routes(server, host, port);

  std::atomic<bool> listener_ended{false};
  std::thread listener([&] {
    if (!server.listen_after_bind()) request_exit(1);
    listener_ended = true;
  });
  // Announced only once the server loop runs: a stop requested before that would not reach it.
  while (!server.is_running() && !listener_ended) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (server.is_running())
    std::cout << "devhost listening on http://" << url_host << ":" << port << "/ token " << *token
              << std::endl;
  std::thread([&stop_signals, request_exit] {
    int signal_number = 0;
    if (sigwait(&stop_signals, &signal_number) == 0) request_exit(0);
  }).detach();

  int status = 0;
  {
    std::unique_lock lock(exit_mutex);
    exit_requested.wait(lock, [&] { return exit_status.has_value(); });
    status = *exit_status;
  }
  events.close_all();
  server.stop();
  listener.join();
  return status;
}
