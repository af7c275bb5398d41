// SPDX-License-Identifier: MIT
#include "core/utf8.h"

#include <cstdint>

namespace core {

namespace {

// Decodes UTF-8 one sequence at a time; validation and lossy conversion are both loops over that
// step. The lead byte fixes a length and a range for the second byte, the decoder reads on until a
// byte does not fit, and the loops cut the reported length off the front. That length is at least
// 1 even for malformed input, so both loops end.
constexpr std::string_view replacement = "\xEF\xBF\xBD";

// What a lead byte promises: the sequence length and the allowed range of the second byte.
struct Lead {
  std::size_t length = 0;  // 0: not a lead byte
  std::uint8_t low = 0x80;
  std::uint8_t high = 0xBF;
};

Lead lead_of(std::uint8_t byte) {
  if (byte < 0x80) return {1};
  // C0 and C1 fall through to length 0: they could only start overlong forms of code points below
  // 0x80.
  if (byte >= 0xC2 && byte <= 0xDF) return {2};
  if (byte == 0xE0) return {3, 0xA0, 0xBF};  // no overlong forms
  if (byte == 0xED) return {3, 0x80, 0x9F};  // no surrogates
  if (byte >= 0xE1 && byte <= 0xEF) return {3};
  // A second byte below 0x90 would encode a value under U+10000, which fits in three bytes.
  if (byte == 0xF0) return {4, 0x90, 0xBF};
  if (byte >= 0xF1 && byte <= 0xF3) return {4};
  if (byte == 0xF4) return {4, 0x80, 0x8F};  // nothing above U+10FFFF
  return {};
}

}  // namespace

Utf8Sequence decode_utf8(std::string_view bytes) {
  const auto first = static_cast<std::uint8_t>(bytes[0]);
  const Lead lead = lead_of(first);
  if (lead.length == 0) return {std::nullopt, 1};
  if (lead.length == 1) return {first, 1};
  // The shift leaves the payload bits of the lead byte: for length 3 the mask is 0x0F, so E2 82 AC
  // starts at 2 and ends as 0x20AC.
  char32_t point = first & (0x7F >> lead.length);
  std::size_t used = 1;
  while (used < lead.length && used < bytes.size()) {
    const auto byte = static_cast<std::uint8_t>(bytes[used]);
    const std::uint8_t low = used == 1 ? lead.low : 0x80;
    const std::uint8_t high = used == 1 ? lead.high : 0xBF;
    // The byte that does not fit is not counted, so it starts the next sequence: E2 82 41 yields
    // length 2 and the 41 is still read as "A".
    if (byte < low || byte > high) break;
    point = (point << 6) | (byte & 0x3F);
    ++used;
  }
  // Also reached when the text ends inside a sequence.
  if (used != lead.length) return {std::nullopt, used};
  return {point, used};
}

bool is_utf8(std::string_view text) {
  while (!text.empty()) {
    const Utf8Sequence sequence = decode_utf8(text);
    if (!sequence.code_point) return false;
    text.remove_prefix(sequence.length);
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  // Only a starting size: a single bad byte grows to the three bytes of the replacement.
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    const Utf8Sequence sequence = decode_utf8(bytes);
    out.append(sequence.code_point ? bytes.substr(0, sequence.length) : replacement);
    bytes.remove_prefix(sequence.length);
  }
  return out;
}

}  // namespace core
