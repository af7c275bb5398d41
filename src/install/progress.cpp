// SPDX-License-Identifier: MIT
#include "install/progress.h"

#include <exception>

namespace install {

core::Json progress_payload(std::string_view phase, std::uint64_t downloaded, std::uint64_t total,
                            std::optional<std::uint64_t> retry_in) {
  core::Json payload = core::Json::object();
  payload["phase"] = phase;
  payload["downloaded"] = downloaded;
  payload["total"] = total;
  if (retry_in) payload["retry_in"] = *retry_in;
  return payload;
}

void emit_progress(core::Context& ctx, std::string_view phase, std::uint64_t downloaded, std::uint64_t total,
                   std::optional<std::uint64_t> retry_in) {
  // Progress is advisory: a listener that throws must not abort a download that is going well.
  try {
    ctx.events.emit(progress_event, progress_payload(phase, downloaded, total, retry_in));
  } catch (const std::exception&) {
  }
}

}  // namespace install
