// SPDX-License-Identifier: MIT
#pragma once

#include <string>
#include <string_view>

#include "core/utf8.h"

namespace install {

// A file name or path as text: bytes that are not valid UTF-8 become U+FFFD, one per maximal bad sequence.
using core::lossy_utf8;

// True when a content file name stays inside the content directory: a relative path with no ".." component
// that names a file (not empty, not ending in "/" or ".", no NUL byte).
[[nodiscard]] bool is_safe_content_name(std::string_view name);

// A relative name (a content file's, an archive entry's) in plain form, with "." and empty components
// dropped: "./a//b/" is "a/b". Two names that spell the same path give the same text.
[[nodiscard]] std::string normalized_relative_name(std::string_view name);

}  // namespace install
