// SPDX-License-Identifier: MIT
// The command table and the dispatcher that runs the page's calls against it. Links no GTK: the window, the
// dev host and the tests share it.
#pragma once

#include <functional>
#include <string_view>
#include <vector>

#include "core/command.h"
#include "core/context.h"

namespace shell {

// Every command the page can call, in one table.
[[nodiscard]] const std::vector<core::Command>& command_table();

// The entry of `name`, matched exactly (letter case included), or null.
[[nodiscard]] const core::Command* find_command(const std::vector<core::Command>& table,
                                                std::string_view name);

// Checks the call's arguments against the command's list: a missing member or one of the wrong JSON type
// fails with a text naming the key and the command, e.g. `command sign_in: missing argument "remember"`.
[[nodiscard]] core::Result<void> check_arguments(const core::Command& command, const core::Json& args);

// How an answer goes back to the caller. For async commands it is called on a worker thread; the caller
// moves it to its own thread when it needs to.
using Reply = std::function<void(core::Result<core::Json>)>;

// Runs one call: a sync command runs now and replies before this returns; an async one is queued on the
// worker pool and replies when it ends. Returns false, running nothing, when the name is not in the table.
bool dispatch(core::Context& ctx, const std::vector<core::Command>& table, std::string_view name,
              const core::Json& args, Reply reply);

}  // namespace shell
