// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <utility>

namespace core {

// A value or the text the user will read about why there is none.
template <class T>
using Result = std::expected<T, std::string>;

// Shorthand for returning a failure: `return core::fail("text");`
inline std::unexpected<std::string> fail(std::string text) {
  return std::unexpected(std::move(text));
}

// Returns from the enclosing function with the failure of a Result-valued expression; on success its value,
// if any, is dropped: `TRY(write_config(ctx, config));`. The enclosing function returns a Result too.
#define TRY(...)                                            \
  do {                                                      \
    if (auto try_outcome_ = (__VA_ARGS__); !try_outcome_)   \
      return ::core::fail(std::move(try_outcome_).error()); \
  } while (false)

// The operating system's description of an error number followed by " (os error N)".
[[nodiscard]] std::string system_error_text(int code);

// The current time as whole Unix seconds; 0 when the clock reads before 1970.
[[nodiscard]] std::uint64_t now();

}  // namespace core
