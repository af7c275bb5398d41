// SPDX-License-Identifier: MIT
// The window's desktop: the folder dialog of the desktop (a portal where there is one) and its file manager.
#pragma once

#include <gtk/gtk.h>

#include <functional>

#include "core/desktop.h"

namespace shell {

class GtkDesktop final : public core::Desktop {
 public:
  // `parent` answers the window the dialog belongs to (null once it is gone); it is asked on the main thread.
  explicit GtkDesktop(std::function<GtkWindow*()> parent) : m_parent(std::move(parent)) {}

  [[nodiscard]] core::Result<std::optional<std::filesystem::path>> choose_folder(
      const std::filesystem::path& start) override;
  [[nodiscard]] core::Result<void> open_folder(const std::filesystem::path& folder) override;

 private:
  std::function<GtkWindow*()> m_parent;
};

}  // namespace shell
