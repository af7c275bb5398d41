// SPDX-License-Identifier: MIT
#include "install/progress.h"

#include <exception>

namespace install {

core::Json progress_payload(std::string_view phase, std::uint64_t downloaded, std::uint64_t total) {
  core::Json payload = core::Json::object();
  payload["phase"] = phase;
  payload["downloaded"] = downloaded;
  payload["total"] = total;
  return payload;
}

void emit_progress(core::Context& ctx, std::string_view phase, std::uint64_t downloaded,
                   std::uint64_t total) {
  // Progress is advisory: a listener that throws must not abort a download that is going well.
  try {
    ctx.events.emit(progress_event, progress_payload(phase, downloaded, total));
  } catch (const std::exception&) {
  }
}

}  // namespace install
