// SPDX-License-Identifier: MIT
#include "store/credentials.h"

namespace store {

// Returns a copy made under the lock, so it stays valid when another thread replaces or removes
// the entry.
std::optional<std::string> MemoryCredentialStore::lookup(const std::string& email) {
  std::lock_guard lock(m_mutex);
  const auto it = m_tokens.find(email);
  if (it == m_tokens.end()) return std::nullopt;
  return it->second;
}

core::Result<void> MemoryCredentialStore::store(const std::string& email, const std::string& token) {
  std::lock_guard lock(m_mutex);
  // A second store for the same e-mail replaces the first token.
  m_tokens[email] = token;
  return {};
}

core::Result<void> MemoryCredentialStore::remove(const std::string& email) {
  std::lock_guard lock(m_mutex);
  // Erasing an unknown e-mail does nothing and still counts as success.
  m_tokens.erase(email);
  return {};
}

core::Result<std::set<std::string>> MemoryCredentialStore::stored_emails() {
  std::lock_guard lock(m_mutex);
  // Counted under the same lock that listings takes to read it.
  ++m_listings;
  std::set<std::string> emails;
  for (const auto& [email, token] : m_tokens) emails.insert(email);
  return emails;
}

int MemoryCredentialStore::listings() const {
  std::lock_guard lock(m_mutex);
  return m_listings;
}

}  // namespace store
