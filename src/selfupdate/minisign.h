// SPDX-License-Identifier: MIT
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.h"

namespace selfupdate {

// A minisign public key: its 8-byte key identifier and the 32-byte Ed25519 key.
struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

// How the signed data went into the signature.
enum class SignatureKind { legacy, prehashed };  // Ed25519 over the data / over its BLAKE2b-512 digest

// A parsed minisign signature file.
struct Signature {
  SignatureKind kind = SignatureKind::prehashed;
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};
};

// Decodes standard base64 with padding; anything else (stray characters, bad length or padding) is an error.
[[nodiscard]] core::Result<std::string> decode_base64(std::string_view text);

// Reads a public key given as base64 of the whole minisign public-key file (comment line and key line).
[[nodiscard]] core::Result<PublicKey> parse_public_key(std::string_view base64_file);

// Reads a signature given as base64 of the whole minisign signature file (four lines).
[[nodiscard]] core::Result<Signature> parse_signature(std::string_view base64_file);

// Checks that `data` was signed with `key`: matching key identifiers, the signature over the data (or its
// BLAKE2b-512 digest) and the global signature over the signature bytes followed by the trusted comment.
[[nodiscard]] core::Result<void> verify(const PublicKey& key, const Signature& signature,
                                        std::string_view data);

}  // namespace selfupdate
