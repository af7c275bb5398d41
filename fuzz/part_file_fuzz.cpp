// SPDX-License-Identifier: MIT
// What a download reads that it did not write itself in this run: a part file's record (left on disk by an
// earlier run, possibly cut short or edited) and a 206 reply's Content-Range. A record that reads back
// writes out as text that reads back to the same record; a range that reads keeps FIRST <= LAST < COMPLETE
// and reads the same from its plain form.
#include "fuzz_support.h"
#include "install/download.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);

  if (const auto record = install::parse_part_record(text)) {
    const auto again = install::parse_part_record(install::format_part_record(*record));
    fuzz::require(again.has_value(), "a written record does not read back");
    fuzz::require(again->sha256 == record->sha256 && again->size == record->size &&
                      again->url == record->url && again->validator == record->validator,
                  "a written record reads back as another");
  }

  if (const auto range = install::parse_content_range(text)) {
    fuzz::require(range->first <= range->last && range->last < range->complete, "a range out of order reads");
    const std::string plain = "bytes " + std::to_string(range->first) + "-" + std::to_string(range->last) +
                              "/" + std::to_string(range->complete);
    const auto again = install::parse_content_range(plain);
    fuzz::require(again && again->first == range->first && again->last == range->last &&
                      again->complete == range->complete,
                  "the plain form of a range reads as another");
    // Leading zeros are allowed digits; signs, spaces and anything else are not.
    fuzz::require(text.substr(6).find_first_not_of("0123456789-/") == std::string_view::npos,
                  "a range with other characters than digits reads");
  }
  return 0;
}
