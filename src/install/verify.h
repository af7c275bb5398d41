// SPDX-License-Identifier: MIT
// Checking the installed game against its receipt, and bringing back only what is broken.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/result.h"

namespace install {

inline constexpr std::string_view not_installed_error = "The game is not installed.";

// Checks every file of the installed shell and every content file of the installed release, on every core,
// sending "install-progress" events of phase "verify" (bytes read of bytes to read). Answers the files that
// are missing or damaged, as "game/<path>" and "content/<name>"; empty when all is whole. A game installed
// before receipts were kept gets one first, from the publisher's download of the installed shell (when the
// publisher still serves it). Refuses to start while an install or another care run is under way.
[[nodiscard]] core::Result<std::vector<std::string>> verify_game(core::Context& ctx);

// Brings back exactly what verify finds broken, from where the installed release came from: content files one
// by one, the shell through the same staged swap as an install (so the old shell stays whole until the new
// one is complete, and a download that unpacks to another shell is refused). Never moves to another release;
// says so when the publisher no longer serves the installed one. Succeeds once verify finds nothing.
[[nodiscard]] core::Result<void> repair_game(core::Context& ctx);

}  // namespace install
