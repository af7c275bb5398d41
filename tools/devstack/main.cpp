// SPDX-License-Identifier: MIT
// launcher-devstack: the local publisher stack for the demo and the end-to-end tests, and its admin commands.
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "auth_service.h"
#include "catalog.h"
#include "launcher_updates.h"
#include "server.h"

namespace fs = std::filesystem;
using namespace devstack;

namespace {

// Goes to standard output for --help and to standard error, with exit status 2, for a command line
// that can't be understood. The numeric defaults quoted here are held again in serve(): 16777216
// is its 16ll << 20 and 2592000 its 30ll * 24 * 3600, so change both places together.
constexpr const char* usage = R"(usage: launcher-devstack [COMMAND] [OPTIONS]

Commands (all take --data-dir DIR; default $XDG_DATA_HOME/brisvane-devstack):
  serve                      serve over HTTPS on 127.0.0.1 until interrupted (the default command)
      --port N               port to listen on (default: any free port)
      --publishable-key KEY  the auth service's key (default: the key stored in the data folder)
      --confirm-email        new accounts must confirm their e-mail first (--no-confirm-email: not)
      --release N            game release to serve, 1 to 3 (default: the last one chosen)
      --game-exe PATH        the demo game executable (default: brisvane-demo-game beside this program)
      --payload-size BYTES   size of the largest content file (default 16777216)
      --download-rate BYTES  bytes per second for downloads (default: unlimited)
      --drop-once            every game download breaks off once, half way through its body, so a launcher's
                             retry and resume can be watched (--no-drop-once: not; default: as last chosen)
      --access-ttl SECONDS   access token lifetime (default 3600)
      --refresh-ttl SECONDS  refresh token lifetime (default 2592000)
      --email-interval SECONDS  least time between two e-mails to one account (default 60)
  init [--publishable-key KEY]  prepare the data folder and print what a launcher build needs, as JSON
  info                       print the same JSON for an existing data folder
  release N                  serve game release N from now on
  confirm-email on|off       whether new accounts must confirm their e-mail first
  drop-once on|off           whether each game download breaks off once (each "on" drops every file again)
  confirm EMAIL              mark an account as confirmed
  revoke EMAIL               revoke every session (refresh token) of an account
  accounts                   list the accounts
  publish-update --bundle DIR --version V [--notes TEXT] [--tamper]
                             pack, sign and publish a launcher bundle as the launcher update
  unpublish-update           withdraw the launcher update
)";

// The split command line. Keys in values and flags are the full option spellings, dashes included.
// A flag is stored only when given, so callers test contains() and don't read the bool. A value
// option given twice keeps its last value.
struct Args {
  std::string command = "serve";
  std::vector<std::string> positional;
  std::map<std::string, std::string> values;
  std::map<std::string, bool> flags;
};

// These options swallow the next word. Matching is exact, so "--port=8080" counts as an unknown
// option; the value has to be a separate word.
const std::vector<std::string> value_options = {"--data-dir",       "--port",       "--publishable-key",
                                                "--release",        "--game-exe",   "--payload-size",
                                                "--download-rate",  "--access-ttl", "--refresh-ttl",
                                                "--email-interval", "--bundle",     "--version",
                                                "--notes"};
const std::vector<std::string> flag_options = {"--confirm-email", "--no-confirm-email", "--drop-once",
                                               "--no-drop-once",  "--tamper",           "--help"};

// Options may stand before or after the command. The first bare word is the command and later ones
// are its arguments: "release 2 --data-dir /tmp/x" gives command "release", positional {"2"} and
// one entry in values. Which options a command needs is left to main() and serve().
std::expected<Args, std::string> parse_args(int argc, char** argv) {
  Args args;
  bool have_command = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (std::find(value_options.begin(), value_options.end(), a) != value_options.end()) {
      if (i + 1 >= argc) return std::unexpected(a + " needs a value");
      // The next word is taken whatever it looks like, so a value may begin with a dash. Stepping
      // i here keeps it from being read again as a command or option.
      args.values[a] = argv[++i];
    } else if (std::find(flag_options.begin(), flag_options.end(), a) != flag_options.end()) {
      args.flags[a] = true;
    } else if (a.starts_with("-")) {
      // Must stay below both list look-ups, since known options begin with a dash too.
      return std::unexpected("unknown option " + a);
    } else if (!have_command) {
      args.command = a;
      have_command = true;
    } else {
      args.positional.push_back(a);
    }
  }
  return args;
}

// An absent option returns the fallback without comparing it with min, which lets --release pass 0
// for "not given" although 1 is the least a user may type.
std::expected<std::int64_t, std::string> integer(const Args& args, const std::string& name,
                                                 std::int64_t fallback, std::int64_t min) {
  const auto it = args.values.find(name);
  if (it == args.values.end()) return fallback;
  try {
    std::size_t used = 0;
    const long long v = std::stoll(it->second, &used);
    // std::stoll stops at the first character that isn't part of a number, so "80x" parses as 80
    // with used at 2 of 3 and is refused here. The throw joins stoll's own exceptions for no
    // number and for overflow, giving one message for them all.
    if (used != it->second.size() || v < min) throw std::invalid_argument("range");
    return v;
  } catch (const std::exception&) {
    return std::unexpected(name + " wants a whole number of at least " + std::to_string(min) + ", not \"" +
                           it->second + "\"");
  }
}

// Only absolute paths from the environment count; an unset, empty or relative XDG_DATA_HOME falls
// through to HOME, and the same test on HOME falls through to the current folder.
fs::path default_data_dir() {
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && *xdg == '/')
    return fs::path(xdg) / "brisvane-devstack";
  if (const char* home = std::getenv("HOME"); home != nullptr && *home == '/')
    return fs::path(home) / ".local" / "share" / "brisvane-devstack";
  return fs::current_path() / "devstack-data";
}

// The link names the running binary itself, so the demo game is found beside it even when the
// program was started through PATH or a symbolic link. If the link can't be read, the current
// folder is used.
fs::path default_game_executable() {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return (ec ? fs::current_path() : self.parent_path()) / "brisvane-demo-game";
}

// Whole seconds since 1970, held at 0 for a clock set earlier than that.
std::int64_t system_now() {
  return std::max<std::int64_t>(
      0, std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
             .count());
}

// Returns 1 so that callers can print and leave in one statement. Status 2 is kept for command
// lines that are wrong in form.
int fail(const std::string& text) {
  std::cerr << "launcher-devstack: " << text << "\n";
  return 1;
}

// Changes the stack's state under its lock; 0 once the change is written, else fail()'s status.
int change_state(const fs::path& data_dir, const std::function<void(StackState&)>& change) {
  // Held from before the read until after the write; otherwise two commands could read the same
  // state and the later write would undo the earlier change.
  auto lock = DataLock::acquire(data_dir);
  if (!lock) return fail(lock.error());
  auto state = read_state(data_dir);
  if (!state) return fail(state.error());
  // Works on a copy in memory; nothing is stored until write_state succeeds.
  change(*state);
  if (auto ok = write_state(data_dir, *state); !ok) return fail(ok.error());
  return 0;
}

// Runs until a signal arrives. Release, key, confirm-email and drop-once are set in the options
// only when given, because Stack::start stores whichever of them are set and otherwise keeps what
// the data folder holds.
int serve(const Args& args, const fs::path& data_dir) {
  StackOptions options;
  options.data_dir = data_dir;
  const auto port = integer(args, "--port", 0, 0);
  const auto release = integer(args, "--release", 0, 1);
  const auto payload = integer(args, "--payload-size", 16ll << 20, 64);
  const auto rate = integer(args, "--download-rate", 0, 0);
  const auto access_ttl = integer(args, "--access-ttl", 3600, 1);
  const auto refresh_ttl = integer(args, "--refresh-ttl", 30ll * 24 * 3600, 1);
  const auto email_interval = integer(args, "--email-interval", 60, 0);
  // Each result has to pass here before it is dereferenced below. With several bad options, the
  // first in this list is the one reported.
  for (const auto* r : {&port, &release, &payload, &rate, &access_ttl, &refresh_ttl, &email_interval})
    if (!*r) return fail(r->error());
  // integer() checks only a lower bound, so the upper one is checked here. Port 0 stays valid and
  // makes the stack bind to any free port.
  if (*port > 65535) return fail("--port wants a number from 0 to 65535");
  options.port = static_cast<int>(*port);
  if (args.values.contains("--release")) options.release = static_cast<int>(*release);
  if (args.values.contains("--publishable-key"))
    options.publishable_key = args.values.at("--publishable-key");
  if (args.flags.contains("--confirm-email")) options.confirm_email = true;
  // Tested after its opposite, so the "no" form wins when both are given; the drop-once pair works
  // the same way.
  if (args.flags.contains("--no-confirm-email")) options.confirm_email = false;
  // Stack::start opens a new drop round only if the stored setting was off, while the drop-once
  // command opens one at every "on".
  if (args.flags.contains("--drop-once")) options.drop_once = true;
  if (args.flags.contains("--no-drop-once")) options.drop_once = false;
  options.game_executable =
      args.values.contains("--game-exe") ? fs::path(args.values.at("--game-exe")) : default_game_executable();
  options.payload_size = static_cast<std::uint64_t>(*payload);
  // 0 stands for unlimited: the download code paces a transfer only when the rate is above 0.
  options.download_rate = static_cast<std::uint64_t>(*rate);
  options.access_ttl = *access_ttl;
  options.refresh_ttl = *refresh_ttl;
  options.email_interval = *email_interval;
  // Both callbacks share ownership, as they move into the stack with the options and are called
  // from its threads. One mutex for both streams keeps mail and log lines from mixing on a
  // terminal.
  auto out_mutex = std::make_shared<std::mutex>();
  options.mail = [out_mutex](const std::string& line) {
    std::lock_guard lock(*out_mutex);
    // std::endl flushes, so a program reading this output through a pipe gets each line at once.
    std::cout << line << std::endl;
  };
  options.log = [out_mutex](const std::string& line) {
    std::lock_guard lock(*out_mutex);
    std::cerr << line << std::endl;
  };

  // Signals are taken synchronously by this thread; the server's threads inherit the blocked mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  // Has to happen before Stack::start creates its thread. A thread started earlier would leave
  // these signals unblocked, and one delivered to it would end the process without stop().
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  (void)std::signal(SIGPIPE, SIG_IGN);

  auto stack = Stack::start(std::move(options));
  if (!stack) return fail(stack.error());
  {
    // Requests may already be logging by now, hence the lock. The inner block releases it before
    // sigwait; held any longer, it would block each server thread at its next log or mail line.
    std::lock_guard lock(*out_mutex);
    // With port 0, the URL in this line is how a caller learns which port was chosen.
    std::cout << "devstack listening on " << (*stack)->url() << " ca " << (*stack)->info().ca_file.string()
              << std::endl;
  }
  int signal = 0;
  sigwait(&signals, &signal);
  (*stack)->stop();
  std::cerr << "devstack stopped\n";
  return 0;
}

}  // namespace

// Exit status is 0 for success, 1 when a command fails and 2 for a wrong command line. Each
// command's branch returns, so control gets to the end only for an unknown name.
int main(int argc, char** argv) {
  auto parsed = parse_args(argc, argv);
  if (!parsed) {
    std::cerr << "launcher-devstack: " << parsed.error() << "\n\n" << usage;
    return 2;
  }
  const Args& args = *parsed;
  if (args.flags.contains("--help") || args.command == "help") {
    std::cout << usage;
    return 0;
  }
  // Made absolute because paths below this folder are printed for use by other programs, which may
  // run elsewhere.
  const fs::path data_dir =
      args.values.contains("--data-dir") ? fs::absolute(args.values.at("--data-dir")) : default_data_dir();
  const auto want_positional = [&](std::size_t n) {
    if (args.positional.size() == n) return true;
    std::cerr << "launcher-devstack: " << args.command << " takes " << n << " argument(s)\n\n" << usage;
    return false;
  };

  if (args.command == "serve") return want_positional(0) ? serve(args, data_dir) : 2;
  // Both commands run init_stack, which creates what is missing and keeps what exists. Only init
  // passes a key on; without one, the stored key is used, or a new one is generated if there is
  // none.
  if (args.command == "init" || args.command == "info") {
    if (!want_positional(0)) return 2;
    std::optional<std::string> key;
    if (args.command == "init" && args.values.contains("--publishable-key"))
      key = args.values.at("--publishable-key");
    auto info = init_stack(data_dir, key);
    if (!info) return fail(info.error());
    std::cout << info_json(*info).dump(2) << "\n";
    return 0;
  }
  // serve and init reach this step through init_stack; the commands below work on the folder
  // directly and need it to exist first.
  if (auto ok = ensure_data_dir(data_dir); !ok) return fail(ok.error());
  if (args.command == "release") {
    if (!want_positional(1)) return 2;
    const std::string& n = args.positional[0];
    // Compares one character, so it holds only while release_count is at most 9. With a count of
    // 3, "1" to "3" pass and "0", "4" and "12" are refused.
    if (n.size() != 1 || n[0] < '1' || n[0] > '0' + release_count)
      return fail("there is no release \"" + n + "\" (there are 1 to " + std::to_string(release_count) + ")");
    // '2' - '0' gives 2. A running server reads the state at each manifest request, so the new
    // release shows without a restart.
    if (const int status = change_state(data_dir, [&](StackState& state) { state.release = n[0] - '0'; }))
      return status;
    std::cout << "serving game release " << n << "\n";
    return 0;
  }
  if (args.command == "confirm-email") {
    if (!want_positional(1)) return 2;
    const std::string& v = args.positional[0];
    if (v != "on" && v != "off") return fail("confirm-email wants on or off");
    if (const int status =
            change_state(data_dir, [&](StackState& state) { state.confirm_email = v == "on"; }))
      return status;
    std::cout << "e-mail confirmation " << v << "\n";
    return 0;
  }
  if (args.command == "drop-once") {
    if (!want_positional(1)) return 2;
    const std::string& v = args.positional[0];
    if (v != "on" && v != "off") return fail("drop-once wants on or off");
    // A running server compares drop_round with the round it last saw and forgets its dropped
    // files when they differ. Going from round 4 to 5 therefore makes every file due again, even
    // if drop-once was already on.
    const int status = change_state(data_dir, [&](StackState& state) {
      // Each "on" starts a new round, in which every game download breaks off once again.
      if (v == "on") ++state.drop_round;
      state.drop_once = v == "on";
    });
    if (status != 0) return status;
    std::cout << (v == "on" ? "each game download breaks off once from now on\n"
                            : "game downloads run whole\n");
    return 0;
  }
  if (args.command == "confirm") {
    if (!want_positional(1)) return 2;
    if (auto ok = confirm_account(data_dir, args.positional[0], system_now()); !ok) return fail(ok.error());
    std::cout << "confirmed " << normalize_email(args.positional[0]) << "\n";
    return 0;
  }
  if (args.command == "revoke") {
    if (!want_positional(1)) return 2;
    auto n = revoke_sessions(data_dir, args.positional[0], system_now());
    if (!n) return fail(n.error());
    std::cout << "revoked " << *n << " session token(s) of " << normalize_email(args.positional[0]) << "\n";
    return 0;
  }
  if (args.command == "accounts") {
    if (!want_positional(0)) return 2;
    auto list = list_accounts(data_dir);
    if (!list) return fail(list.error());
    std::cout << list->dump(2) << "\n";
    return 0;
  }
  if (args.command == "publish-update") {
    if (!want_positional(0)) return 2;
    // parse_args doesn't know which options belong to which command, so required ones are checked
    // here, before at() would throw.
    if (!args.values.contains("--bundle") || !args.values.contains("--version"))
      return fail("publish-update needs --bundle DIR and --version V");
    // Filled by position: the order must match the fields of PublishOptions.
    PublishOptions options{args.values.at("--bundle"), args.values.at("--version"),
                           args.values.contains("--notes") ? args.values.at("--notes") : std::string(),
                           system_now(), args.flags.contains("--tamper")};
    auto published = publish_update(data_dir, options);
    if (!published) return fail(published.error());
    // published->file is a bare name inside the updates folder, the same folder the server's
    // download route reads from.
    std::cout << Json{{"version", published->version},
                      {"archive", (data_dir / "updates" / published->file).string()},
                      {"signature_file", (data_dir / "updates" / (published->file + ".minisig")).string()},
                      {"tampered", options.tamper}}
                     .dump(2)
              << "\n";
    return 0;
  }
  if (args.command == "unpublish-update") {
    if (!want_positional(0)) return 2;
    if (auto ok = unpublish_update(data_dir); !ok) return fail(ok.error());
    std::cout << "launcher update withdrawn\n";
    return 0;
  }
  std::cerr << "launcher-devstack: unknown command " << args.command << "\n\n" << usage;
  return 2;
}
