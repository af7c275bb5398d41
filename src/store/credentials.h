// SPDX-License-Identifier: MIT
#pragma once

#include <map>
#include <memory>
#include <mutex>

#include "core/context.h"

namespace store {

// The desktop's Secret Service (gnome-keyring, KWallet) through libsecret: one item per e-mail under the
// schema "com.brisvane.launcher" with the attribute "email". Error texts are the service's own messages.
// Where no Secret Service can be reached (no session bus, or none offers the service) there is nothing to
// look up, list or remove, and storing fails with a text that tells the player to sign in without
// "Remember me".
[[nodiscard]] std::unique_ptr<core::CredentialStore> make_secret_service_store();

// A store that keeps tokens in memory, for tests of logic that is not about the keyring.
class MemoryCredentialStore final : public core::CredentialStore {
 public:
  std::optional<std::string> lookup(const std::string& email) override;
  core::Result<void> store(const std::string& email, const std::string& token) override;
  core::Result<void> remove(const std::string& email) override;
  core::Result<std::set<std::string>> stored_emails() override;

  // How many times stored_emails was asked (tests check it is asked once per roster listing).
  int listings() const;

 private:
  mutable std::mutex m_mutex;
  std::map<std::string, std::string> m_tokens;
  int m_listings = 0;
};

}  // namespace store
