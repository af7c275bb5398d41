// SPDX-License-Identifier: MIT
#pragma once

#include <vector>

#include "core/command.h"

namespace shell {

// The commands of every subsystem, gathered into the table.
[[nodiscard]] std::vector<core::Command> all_commands();

}  // namespace shell
