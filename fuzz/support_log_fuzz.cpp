// SPDX-License-Identifier: MIT
// The support log's sanitiser: two lines of outside text with a signed download URL between them. Whatever
// the text, the result is valid UTF-8 within the line limit, holds no raw control character, C1 code,
// Unicode line separator or bidirectional control, and never the URL's token.
#include <string>

#include "core/support_log.h"
#include "core/utf8.h"
#include "fuzz_support.h"

namespace {

constexpr std::string_view token = "tok3n-0f-the-cdn";

// Whether `text` (valid UTF-8) holds a character the log must only show escaped.
bool holds_raw_control(std::string_view text) {
  while (!text.empty()) {
    const core::Utf8Sequence sequence = core::decode_utf8(text);
    const char32_t point = sequence.code_point.value_or(0xFFFD);
    if (point < 0x20 || (point >= 0x7F && point <= 0x9F) || point == 0x200E || point == 0x200F ||
        (point >= 0x2028 && point <= 0x202E) || (point >= 0x2066 && point <= 0x2069))
      return true;
    text.remove_prefix(sequence.length);
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto fields = fuzz::split(fuzz::as_text(data, size), '\n', 2);
  std::string line(fields[0]);
  line.append("https://cdn.example.com/game.zip?token=").append(token).append(fields[1]);
  const std::string redacted = core::redact_for_log(line);
  fuzz::require(core::is_utf8(redacted), "the line is not valid UTF-8");
  fuzz::require(redacted.size() <= core::log_line_limit + std::string_view("\u2026").size(),
                "the line is longer than the limit");
  fuzz::require(!holds_raw_control(redacted), "a control character is written raw");
  // The text around the URL may spell the token itself, or all of it but the last character, which the
  // sanitiser can join to it by dropping what lies between (t"n"@x becomes tn…@x); otherwise the token can
  // only come from the URL.
  const std::string_view nearly = token.substr(0, token.size() - 1);
  if (fields[0].find(nearly) == std::string_view::npos && fields[1].find(nearly) == std::string_view::npos)
    fuzz::require(redacted.find(token) == std::string::npos, "the URL's token reached the log");
  return 0;
}
