// SPDX-License-Identifier: MIT
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/json.h"
#include "core/result.h"

namespace shell {

// The page's self-update operations, backed by the self-update module when the build has it. Keeps the update
// found by the last check, which is the one download_and_install installs.
class Updates {
 public:
  Updates();
  ~Updates();
  Updates(const Updates&) = delete;
  Updates& operator=(const Updates&) = delete;

  // Asks the update endpoint for a newer launcher: null when there is none, else
  // {"version","currentVersion","date","body","rawJson"}. Runs on a worker thread.
  [[nodiscard]] core::Result<core::Json> check(const core::Context& ctx);

  // Downloads, verifies and installs the update of the last check (checking first when there was none), with
  // its download events emitted as "updater-download". Runs on a worker thread.
  [[nodiscard]] core::Result<void> download_and_install(core::Context& ctx);

  // The version the update before this start replaced, taken from what the restart handed on; empty when
  // this start did not follow an update. Call before any thread starts.
  [[nodiscard]] static std::string take_updated_from();

  // Starts the launcher again with the same arguments; the caller then leaves with status 0.
  [[nodiscard]] core::Result<void> restart(const core::Context& ctx,
                                           const std::vector<std::string>& arguments);

 private:
  struct State;
  std::unique_ptr<State> m_state;
};

}  // namespace shell
