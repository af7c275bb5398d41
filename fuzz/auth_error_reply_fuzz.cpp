// SPDX-License-Identifier: MIT
// The auth service's error reply: the first two bytes are the HTTP status, the rest is the reply body. Every
// reply yields a message for the user.
#include "auth/client.h"
#include "core/json.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::uint16_t status = 400;
  if (size >= 2) {
    status = static_cast<std::uint16_t>(data[0] << 8 | data[1]);
    data += 2;
    size -= 2;
  }
  const auto document = core::parse_strict(fuzz::as_text(data, size));
  if (!document) return 0;
  fuzz::require(!auth::auth_error(*document, status).empty(), "an error reply without a message");
  return 0;
}
