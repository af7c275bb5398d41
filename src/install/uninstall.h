// SPDX-License-Identifier: MIT
#pragma once

#include "core/context.h"
#include "core/result.h"

namespace install {

// Removes the installed game to free its room: the game shell, the content files the publisher's current
// release lists (with their half-downloaded part files) and the download left in the cache. Files the player
// put into the content directory stay, as do the accounts. The recorded versions are forgotten first and the
// shell leaves the game directory in one rename before anything is deleted, so a run cut short at any point
// leaves the game installed or not installed, never half of it counted as installed; running it again
// finishes the job. The release's files are those the game's receipt lists and those of the publisher's
// current release, so an uninstall works offline. Refused while an install runs, and when neither the receipt
// nor the publisher can tell which files are the release's (nothing is changed then).
[[nodiscard]] core::Result<void> uninstall_game(core::Context& ctx);

}  // namespace install
