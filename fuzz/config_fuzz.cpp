// SPDX-License-Identifier: MIT
// The configuration file reader: any bytes read without crashing, and a record that was read writes out to a
// text that reads back to the same record.
#include "fuzz_support.h"
#include "store/config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto parsed = store::parse_config(fuzz::as_text(data, size));
  if (!parsed) return 0;
  const std::string written = store::encode_config(parsed->config);
  const auto again = store::parse_config(written);
  fuzz::require(again.has_value(), "a written configuration does not read back");
  fuzz::require(again->file_tokens.empty(), "a written configuration holds tokens");
  fuzz::require(store::encode_config(again->config) == written, "a configuration changes on its way round");
  return 0;
}
