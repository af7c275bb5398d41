// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/context.h"
#include "core/json.h"

namespace install {

// The name of the event that carries install progress to the page.
inline constexpr std::string_view progress_event = "install-progress";

// The payload of one progress event: {"phase", "downloaded", "total"} in that order, then "retry_in" (whole
// seconds until a broken-off download is tried again) only while a download waits to retry.
[[nodiscard]] core::Json progress_payload(std::string_view phase, std::uint64_t downloaded,
                                          std::uint64_t total,
                                          std::optional<std::uint64_t> retry_in = std::nullopt);

// Sends one progress event to every listener; a failure to deliver never ends the run.
void emit_progress(core::Context& ctx, std::string_view phase, std::uint64_t downloaded, std::uint64_t total,
                   std::optional<std::uint64_t> retry_in = std::nullopt);

}  // namespace install
