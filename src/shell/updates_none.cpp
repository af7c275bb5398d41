// SPDX-License-Identifier: MIT
// The page's self-update operations in a build without the self-update module: checking and installing answer
// that the build cannot update itself; restarting starts the same executable again.
#include "shell/platform.h"
#include "shell/updates.h"

namespace shell {

struct Updates::State {};

Updates::Updates() : m_state(std::make_unique<State>()) {}
Updates::~Updates() = default;

core::Result<core::Json> Updates::check(const core::Context&) {
  return core::fail("this build of the launcher cannot update itself");
}

core::Result<void> Updates::download_and_install(core::Context&) {
  return core::fail("this build of the launcher cannot update itself");
}

std::string Updates::take_updated_from() {
  return {};
}

core::Result<void> Updates::restart(const core::Context& ctx, const std::vector<std::string>& arguments) {
  return start_again(ctx.self_path, arguments);
}

}  // namespace shell
