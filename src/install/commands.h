// SPDX-License-Identifier: MIT
#pragma once

#include <vector>

#include "core/command.h"

namespace install {

// The page's commands of the game installation: get_manifest, install_update and uninstall_game.
[[nodiscard]] std::vector<core::Command> commands();

}  // namespace install
