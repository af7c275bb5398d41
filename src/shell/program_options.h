// SPDX-License-Identifier: MIT
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "core/context.h"

namespace shell {

// Answers the options that print and leave before anything else runs: "--help" (or "-h") prints the usage and
// "--version" the launcher's name and version, to `out`. Yields the exit status when one of them was given
// (the first one given wins), and nothing when the window should open. Nothing on disk is touched. Other
// arguments are left to the window, which ignores them.
[[nodiscard]] std::optional<int> answer_program_options(const std::vector<std::string>& arguments,
                                                        const core::Settings& settings, std::ostream& out);

}  // namespace shell
