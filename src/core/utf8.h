// SPDX-License-Identifier: MIT
// The one UTF-8 decoder: well-formed means no stray continuation bytes, no overlong forms, no surrogates and
// nothing above U+10FFFF.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace core {

// One sequence at the start of a text.
struct Utf8Sequence {
  std::optional<char32_t> code_point;  // empty when the sequence is malformed
  // The bytes it takes: for a malformed one, the longest start of a sequence that is still well-formed (at
  // least 1), which one replacement character stands for.
  std::size_t length = 0;
};

// Decodes the sequence that starts `bytes` (not empty).
[[nodiscard]] Utf8Sequence decode_utf8(std::string_view bytes);

// True when all of `text` is well-formed UTF-8.
[[nodiscard]] bool is_utf8(std::string_view text);

// A file name or path as text: bytes that are not valid UTF-8 become U+FFFD, one per maximal bad sequence.
[[nodiscard]] std::string lossy_utf8(std::string_view bytes);

}  // namespace core
