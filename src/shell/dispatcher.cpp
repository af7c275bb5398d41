// SPDX-License-Identifier: MIT
#include "shell/dispatcher.h"

#include <chrono>
#include <memory>
#include <string>

#include "shell/command_list.h"

namespace shell {

const std::vector<core::Command>& command_table() {
  // Built on the first call and kept until the program ends, so entry pointers from find_command
  // stay valid for queued calls.
  static const std::vector<core::Command> table = all_commands();
  return table;
}

const core::Command* find_command(const std::vector<core::Command>& table, std::string_view name) {
  // With duplicate names the first entry wins.
  for (const auto& command : table) {
    if (command.name == name) return &command;
  }
  return nullptr;
}

// Stops at the first mismatch, in the order of the command's list. Members that the list does not
// name are let through.
core::Result<void> check_arguments(const core::Command& command, const core::Json& args) {
  if (!args.is_object()) return core::fail("command " + command.name + ": arguments must be a JSON object");
  for (const auto& arg : command.args) {
    const auto presence = core::presence(args, arg.key);
    // An optional string may be left out, so only a present value has its type checked.
    if (arg.type == core::ArgType::optional_string) {
      if (presence == core::Presence::present && !args[arg.key].is_string())
        return core::fail("command " + command.name + ": invalid type for argument \"" + arg.key +
                          "\", expected a string or null");
      continue;
    }
    if (presence == core::Presence::absent)
      return core::fail("command " + command.name + ": missing argument \"" + arg.key + "\"");
    const auto& value = args[arg.key];
    // Optional strings are done by now, and whatever is not a plain string is checked as a
    // boolean. A new ArgType needs its own case here.
    const bool fits = arg.type == core::ArgType::string ? value.is_string() : value.is_boolean();
    if (!fits)
      return core::fail("command " + command.name + ": invalid type for argument \"" + arg.key +
                        "\", expected " + (arg.type == core::ArgType::string ? "a string" : "a boolean"));
  }
  return {};
}

namespace {

// The reply, with a line in the support log for each answer: the command's name, its outcome, a failure's
// text and how long it took. Arguments never reach the log (they hold passwords).
Reply logged(core::Context& ctx, std::string_view name, Reply reply) {
  // The name is copied because the reply can outlive the caller's view. The clock starts at
  // wrapping, so an async call's time includes its wait in the queue.
  return [&ctx, name = std::string(name), reply = std::move(reply),
          started = std::chrono::steady_clock::now()](core::Result<core::Json> result) {
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    // Written before `result` is moved into the reply. A success reads like `command sign_in ok
    // 12ms`.
    ctx.log.write("command " + name + (result ? " ok" : " error \"" + result.error() + "\"") + " " +
                  std::to_string(took.count()) + "ms");
    reply(std::move(result));
  };
}

}  // namespace

// On false `reply` has not been called and nothing is logged, so the caller must answer. `ctx` and
// `table` must outlive queued calls.
bool dispatch(core::Context& ctx, const std::vector<core::Command>& table, std::string_view name,
              const core::Json& args, Reply reply) {
  const core::Command* command = find_command(table, name);
  if (command == nullptr) return false;
  reply = logged(ctx, name, std::move(reply));
  // Bad arguments still return true, because the reply has been used and the caller must not
  // answer again.
  if (auto checked = check_arguments(*command, args); !checked) {
    reply(core::fail(checked.error()));
    return true;
  }
  if (command->mode == core::Mode::sync) {
    reply(command->handler(ctx, args));
    return true;
  }
  // `args` is copied since the caller's object may be gone when a worker runs this.
  ctx.pool.submit([&ctx, command, args, reply = std::move(reply)] { reply(command->handler(ctx, args)); });
  return true;
}

}  // namespace shell
