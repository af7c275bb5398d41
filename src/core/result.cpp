// SPDX-License-Identifier: MIT
#include "core/result.h"

#include <chrono>
#include <cstring>

namespace core {

std::string system_error_text(int code) {
  char buffer[256];
  // The GNU strerror_r returns a pointer that may or may not be into the buffer.
  const char* description = strerror_r(code, buffer, sizeof buffer);
  return std::string(description) + " (os error " + std::to_string(code) + ")";
}

std::uint64_t now() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

}  // namespace core
