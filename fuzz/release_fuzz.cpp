// SPDX-License-Identifier: MIT
// The launcher's release record as the update endpoint serves it: read, then the entry of each platform
// looked up, and the dates checked.
#include "core/json.h"
#include "fuzz_support.h"
#include "selfupdate/release.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body = fuzz::as_text(data, size);
  (void)selfupdate::is_rfc3339(body);
  const auto document = core::parse_strict(body);
  if (!document) return 0;
  const auto release = selfupdate::parse_release(*document);
  if (!release) return 0;
  if (release->pub_date)
    fuzz::require(selfupdate::is_rfc3339(*release->pub_date), "a release was read with a bad date");
  for (const auto& platform :
       {selfupdate::current_platform(), selfupdate::Platform{"darwin", "aarch64", "app"},
        selfupdate::Platform{"", "", ""}}) {
    const auto entry = selfupdate::select_platform(*release, platform);
    if (!entry) fuzz::require(!entry.error().empty(), "a missing platform without a text");
  }
  return 0;
}
