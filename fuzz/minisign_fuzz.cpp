// SPDX-License-Identifier: MIT
// Minisign keys and signatures: the input is a public key, a newline, a signature, a newline and the signed
// data. Whatever parses is verified; a verification that succeeds must fail once the data changes.
#include "fuzz_support.h"
#include "selfupdate/minisign.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::as_text(data, size);
  (void)selfupdate::decode_base64(input);
  const auto fields = fuzz::split(input, '\n', 3);
  const auto key = selfupdate::parse_public_key(fields[0]);
  const auto signature = selfupdate::parse_signature(fields[1]);
  if (!key || !signature) return 0;
  if (!selfupdate::verify(*key, *signature, fields[2])) return 0;
  std::string altered(fields[2]);
  altered.push_back('\0');
  fuzz::require(!selfupdate::verify(*key, *signature, altered), "a signature verifies for other data");
  return 0;
}
