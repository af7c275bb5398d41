// SPDX-License-Identifier: MIT
#include "shell/command_list.h"

#include <algorithm>
#include <iterator>

#include "auth/accounts.h"
#include "install/commands.h"
#include "launch/launch.h"

namespace shell {

std::vector<core::Command> all_commands() {
  std::vector<core::Command> table;
  // Each subsystem appends its commands here as it is built.
  std::ranges::move(auth::commands(), std::back_inserter(table));
  std::ranges::move(install::commands(), std::back_inserter(table));
  std::ranges::move(launch::commands(), std::back_inserter(table));
  return table;
}

}  // namespace shell
