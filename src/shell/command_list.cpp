// SPDX-License-Identifier: MIT
#include "shell/command_list.h"

namespace shell {

std::vector<core::Command> all_commands() {
  std::vector<core::Command> table;
  // Each subsystem appends its commands here as it is built.
  return table;
}

}  // namespace shell
