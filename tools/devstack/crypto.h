// SPDX-License-Identifier: MIT
// Small cryptographic helpers of the dev stack, all on OpenSSL: random tokens, base64, SHA-256, password
// hashes and signed access tokens.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace devstack {

template <class T>
using Result = std::expected<T, std::string>;

// `bytes` random bytes from the system's generator, as unpadded base64url text.
[[nodiscard]] std::string random_token(std::size_t bytes);

// Random text of `length` characters from [0-9A-Za-z].
[[nodiscard]] std::string random_alnum(std::size_t length);

// A random version-4 UUID in its usual lower-case form.
[[nodiscard]] std::string random_uuid();

// Standard base64 with padding.
[[nodiscard]] std::string base64_encode(std::string_view bytes);
// base64url without padding.
[[nodiscard]] std::string base64url_encode(std::string_view bytes);
// Decodes standard base64 (padding required); nullopt on any malformed input.
[[nodiscard]] std::optional<std::string> base64_decode(std::string_view text);

// SHA-256 of `bytes` as 64 lower-case hex digits.
[[nodiscard]] std::string sha256_hex(std::string_view bytes);

// A salted scrypt hash of `password` in the self-describing form "scrypt$N$r$p$SALT$HASH".
[[nodiscard]] Result<std::string> hash_password(std::string_view password);
// Whether `password` matches a hash made by hash_password (constant-time compare of the derived key).
[[nodiscard]] bool verify_password(std::string_view password, std::string_view stored);

// An HS256 JSON Web Token over `claims_json` (the payload object as JSON text).
[[nodiscard]] std::string sign_jwt(std::string_view claims_json, std::string_view secret);

// Unix time as an RFC 3339 UTC text with a "Z" suffix.
[[nodiscard]] std::string rfc3339(std::int64_t unix_seconds);

}  // namespace devstack
