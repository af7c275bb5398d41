// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <expected>
#include <string>

namespace core {

// A value or the text the user will read about why there is none.
template <class T>
using Result = std::expected<T, std::string>;

// Shorthand for returning a failure: `return core::fail("text");`
inline std::unexpected<std::string> fail(std::string text) {
  return std::unexpected(std::move(text));
}

// The operating system's description of an error number followed by " (os error N)".
[[nodiscard]] std::string system_error_text(int code);

// The current time as whole Unix seconds; 0 when the clock reads before 1970.
[[nodiscard]] std::uint64_t now();

}  // namespace core
