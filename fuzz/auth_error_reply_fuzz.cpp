// SPDX-License-Identifier: MIT
// The auth service's error reply: the first two bytes are the HTTP status, the rest is the reply body. The
// message is the text of the first of "error_description", "msg" and "error" that is present, passed on as
// it stands (even when the service sent it empty), or the generic text with the status when that member is
// not a string or none is there.
#include "auth/client.h"
#include "core/json.h"
#include "fuzz_support.h"

#include <optional>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::uint16_t status = 400;
  if (size >= 2) {
    status = static_cast<std::uint16_t>(data[0] << 8 | data[1]);
    data += 2;
    size -= 2;
  }
  const auto document = core::parse_strict(fuzz::as_text(data, size));
  if (!document) return 0;
  const std::string message = auth::auth_error(*document, status);
  const std::string generic = "Authentication failed (" + std::to_string(status) + ").";
  std::optional<std::string> expected;
  if (document->is_object()) {
    for (const char* key : {"error_description", "msg", "error"}) {
      if (!document->contains(key)) continue;
      const auto& member = document->at(key);
      expected = member.is_string() ? member.get<std::string>() : generic;
      break;
    }
  }
  fuzz::require(message == expected.value_or(generic), "the message is not the one the reply's members name");
  return 0;
}
