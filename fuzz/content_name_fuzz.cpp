// SPDX-License-Identifier: MIT
// Content file names and names as text: a name found safe stays inside the content directory whatever its
// form, and the lossy UTF-8 text is always valid UTF-8, keeps valid text as it is and is stable.
#include <filesystem>

#include "fuzz_support.h"
#include "install/names.h"

namespace {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    std::uint32_t code = 0;
    if (lead < 0x80) {
      ++i;
      continue;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2, code = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3, code = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4, code = lead & 0x07;
    } else {
      return false;
    }
    if (i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3F);
    }
    if ((length == 3 && code < 0x800) || (length == 4 && code < 0x10000) || code > 0x10FFFF ||
        (code >= 0xD800 && code <= 0xDFFF))
      return false;
    i += length;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view name = fuzz::as_text(data, size);

  if (install::is_safe_content_name(name)) {
    const std::filesystem::path content = "/content";
    const auto joined = (content / std::string(name)).lexically_normal();
    const auto inside = joined.lexically_relative(content);
    fuzz::require(!inside.empty() && *inside.begin() != ".." && *inside.begin() != ".",
                  "a safe name leaves the content directory");
    fuzz::require(name.find('\0') == std::string_view::npos, "a safe name holds a NUL byte");
  }

  const std::string text = install::lossy_utf8(name);
  fuzz::require(valid_utf8(text), "lossy text is not valid UTF-8");
  fuzz::require(install::lossy_utf8(text) == text, "lossy text changes when made lossy again");
  if (valid_utf8(name)) fuzz::require(text == name, "valid UTF-8 was changed");
  return 0;
}
