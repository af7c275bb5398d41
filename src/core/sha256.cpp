// SPDX-License-Identifier: MIT
#include "core/sha256.h"

#include <openssl/evp.h>

#include <array>

namespace core {

// Hashes bytes with an OpenSSL digest context that the constructor starts, update() feeds and
// finish() turns into hex; m_ok carries any failure along to finish(), which then returns nothing.
void Sha256::Deleter::operator()(evp_md_ctx_st* context) const {
  EVP_MD_CTX_free(context);
}

Sha256::Sha256() : m_context(EVP_MD_CTX_new()) {
  m_ok = m_context && EVP_DigestInit_ex(m_context.get(), EVP_sha256(), nullptr) == 1;
}
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::string_view bytes) {
  // After a failed setup or update the && skips OpenSSL, so m_ok never turns true again here.
  m_ok = m_ok && EVP_DigestUpdate(m_context.get(), bytes.data(), bytes.size()) == 1;
}

std::optional<std::string> Sha256::finish() {
  std::array<unsigned char, EVP_MAX_MD_SIZE> value{};
  unsigned int length = 0;
  if (!m_ok || EVP_DigestFinal_ex(m_context.get(), value.data(), &length) != 1) return std::nullopt;
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  text.reserve(std::size_t{length} * 2);
  for (unsigned int i = 0; i < length; ++i) {
    // High four bits first: 0xA7 gives digits[10], 'a', then digits[7], '7'.
    text.push_back(digits[value[i] >> 4]);
    text.push_back(digits[value[i] & 0x0f]);
  }
  return text;
}

}  // namespace core
