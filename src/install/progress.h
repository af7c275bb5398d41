// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <string_view>

#include "core/context.h"
#include "core/json.h"

namespace install {

// The name of the event that carries install progress to the page.
inline constexpr std::string_view progress_event = "install-progress";

// The payload of one progress event: {"phase", "downloaded", "total"} in that order.
[[nodiscard]] core::Json progress_payload(std::string_view phase, std::uint64_t downloaded,
                                          std::uint64_t total);

// Sends one progress event to every listener; a failure to deliver never ends the run.
void emit_progress(core::Context& ctx, std::string_view phase, std::uint64_t downloaded, std::uint64_t total);

}  // namespace install
