// SPDX-License-Identifier: MIT
// What the launcher asks of the player's desktop beyond the page: a folder chosen in the desktop's own
// dialog, and a folder shown in its file manager. The window provides one; programs without a window may not.
#pragma once

#include <filesystem>
#include <optional>

#include "core/result.h"

namespace core {

class Desktop {
 public:
  virtual ~Desktop() = default;
  // Asks the player for a folder, starting at `start`; nothing when they cancelled. Called from a worker
  // thread, which it blocks until the player answers.
  [[nodiscard]] virtual Result<std::optional<std::filesystem::path>> choose_folder(
      const std::filesystem::path& start) = 0;
  // Shows `folder` in the desktop's file manager.
  [[nodiscard]] virtual Result<void> open_folder(const std::filesystem::path& folder) = 0;
};

}  // namespace core
