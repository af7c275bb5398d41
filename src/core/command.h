// SPDX-License-Identifier: MIT
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/json.h"
#include "core/result.h"

namespace core {

// How a command runs: to completion on the calling thread, or as a task on the worker pool.
enum class Mode { sync, async };

// The JSON type an argument must have. `optional_string` accepts a string, null, or no member at all.
enum class ArgType { string, boolean, optional_string };

struct Arg {
  std::string key;
  ArgType type;
};

// One entry of the command table. The handler receives the call's argument object after the dispatcher has
// checked every argument's presence and type, so it may read them without further checks.
struct Command {
  std::string name;
  Mode mode;
  std::vector<Arg> args;
  std::function<Result<Json>(Context&, const Json& args)> handler;
};

}  // namespace core
