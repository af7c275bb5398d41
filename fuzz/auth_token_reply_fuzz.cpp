// SPDX-License-Identifier: MIT
// The auth service's token reply: the first eight bytes are the current time, the rest is the reply body.
// A session read from it never expires before the time it was read at, unless the reply names the expiry.
#include <cstring>

#include "auth/client.h"
#include "core/json.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::uint64_t current_time = 0;
  if (size >= sizeof current_time) {
    std::memcpy(&current_time, data, sizeof current_time);
    data += sizeof current_time;
    size -= sizeof current_time;
  }
  const std::string_view body = fuzz::as_text(data, size);
  (void)auth::trim_email(body);
  const auto document = core::parse_strict(body);
  if (!document) return 0;
  const auto token = auth::read_token_reply(*document, current_time);
  if (!token) return 0;
  if (!core::get_u64(*document, "expires_at"))
    fuzz::require(token->expires_at >= current_time, "a lifetime wrapped the expiry into the past");
  return 0;
}
